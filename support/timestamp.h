// Rendering of time stamps as listings and messages show them.
#pragma once

#include <ctime>

// T as "YYYY-MM-DD HH:MM", or with FULL_TIME as "YYYY-MM-DD HH:MM:SS" with
// the nonzero fraction of the second; in UTC or in local time. A time the
// calendar cannot hold shows as seconds since the epoch.
struct timestamp_text {
  char text[64];
  const char *c_str() const { return text; }
};
timestamp_text format_timestamp(timespec t, bool full_time, bool utc);
