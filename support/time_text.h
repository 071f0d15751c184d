// Times as decimal texts, as the extended headers and the command
// environment write them.
#pragma once

#include <cstddef>
#include <ctime>

// Room for the longest text code_timespec writes.
constexpr size_t TIMESPEC_STRSIZE_BOUND = 32;
// "" for 0, else "." and the nanoseconds without trailing zeros.
char *code_ns_fraction(long ns, char *buf);
// T as seconds with a decimal fraction ("5", "5.25", "-1.1"); writes BUF
// (TIMESPEC_STRSIZE_BOUND bytes) and returns it.
const char *code_timespec(timespec t, char *buf);
