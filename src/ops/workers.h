// Starting the worker threads of creation and extraction.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

// Up to COUNT threads running BODY(their index), with every signal blocked,
// so that the handlers stay the main thread's. Where fewer threads may be
// made, the run goes on with those there are; with none the caller does
// every job.
std::vector<std::thread> start_workers(unsigned count, const std::function<void(unsigned)> &body);

// Waits up to about 50 microseconds for READY without sleeping: putting a
// thread to sleep and waking it again costs more than the waits that are
// common between the workers and the loop or writer they serve, a file or
// two long. Whether READY came true.
template <class Ready>
bool spin_until(Ready ready) {
  constexpr auto spin = std::chrono::microseconds(50);
  auto until = std::chrono::steady_clock::now() + spin;
  for (;;) {
    for (int i = 0; i < 64; i++) {
      if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}
