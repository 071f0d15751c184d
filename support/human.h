// Human-readable byte counts for the --totals lines: powers of 1024 with a
// prefix letter, "i" and "B" ("512B", "1.5KiB", "10KiB", "3.0GiB").
//
// Values are rounded up, so a count is never shown smaller than it is. A
// scaled value below 10 keeps one decimal digit; from 10 on it is a whole
// number. A value that rounds up to 1024 moves to the next prefix
// ("1.0MiB", not "1024KiB").
//
// The buffer forms neither allocate nor take locks: --totals=SIGNAL prints
// from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t HUMAN_BUFSIZE = 24;

// Writes the form of N into BUF and returns BUF.
char *human_size(uint64_t n, char (&buf)[HUMAN_BUFSIZE]);
std::string human_size(uint64_t n);

// The rate BYTES / SECONDS in the same form, or "?" when SECONDS is not
// positive or the quotient does not fit 64 bits. Returns BUF.
char *human_rate(uint64_t bytes, double seconds, char (&buf)[HUMAN_BUFSIZE]);
