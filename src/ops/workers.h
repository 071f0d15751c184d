// Starting the worker threads of creation and extraction.
#pragma once

#include <functional>
#include <thread>
#include <vector>

// Up to COUNT threads running BODY(their index), with every signal blocked,
// so that the handlers stay the main thread's. Where fewer threads may be
// made, the run goes on with those there are; with none the caller does
// every job.
std::vector<std::thread> start_workers(unsigned count, const std::function<void(unsigned)> &body);
