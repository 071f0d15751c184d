/*
 * Breaks the seconds into calendar fields, in UTC or local time, and prints them into a fixed
 * buffer that is returned by value. When the conversion fails, as for a year beyond int, the plain
 * seconds are printed instead.
 */
#include "support/timestamp.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

timestamp_text format_timestamp(timespec t, bool full_time, bool utc) {
  timestamp_text out;
  char *buffer = out.text;
  constexpr size_t size = sizeof out.text;
  time_t s = t.tv_sec;
  long ns = t.tv_nsec;
  if (s < 0 && ns) {
    s++;
    ns = 1000000000 - ns;
  }

  char fraction[16] = "";
  if (full_time && ns) {
    snprintf(fraction, sizeof fraction, ".%09ld", ns);
    // Trailing zeros go, so 250000000 ns prints as ".25".
    size_t len = strlen(fraction);
    while (len > 1 && fraction[len - 1] == '0') fraction[--len] = '\0';
  }

  struct tm tm;
  if (utc ? gmtime_r(&s, &tm) : localtime_r(&s, &tm)) {
    // Added as long, since a tm_year near the top of int would overflow.
    long year = tm.tm_year + 1900L;
    if (full_time)
      snprintf(buffer, size, "%04ld-%02d-%02d %02d:%02d:%02d%s", year, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    else
      snprintf(buffer, size, "%04ld-%02d-%02d %02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min);
  } else {
    snprintf(buffer, size, "%" PRIdMAX "%s", intmax_t(s), fraction);
  }
  return out;
}

