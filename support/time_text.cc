/*
 * Renders a timespec as signed decimal seconds, building the fraction separately and appending it.
 */
#include "support/time_text.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

char *code_ns_fraction(long ns, char *buf) {
  if (ns == 0) {
    buf[0] = '\0';
    return buf;
  }
  snprintf(buf, 11, ".%09ld", ns);
  size_t len = strlen(buf);
  while (buf[len - 1] == '0') buf[--len] = '\0';
  return buf;
}

const char *code_timespec(timespec t, char *buf) {
  long ns = t.tv_nsec;
  if (ns < 0 || ns > 999999999) ns = 0;
  bool negative = t.tv_sec < 0;
  // Negative times count the fraction forward from the next lower second.
  uintmax_t s = negative ? -uintmax_t(t.tv_sec) : uintmax_t(t.tv_sec);
  // For example, -2 s and 900000000 ns become 1 and 100000000, printed "-1.1"; -1 s and 500000000
  // ns give "-0.5", so the sign cannot come from the number.
  if (negative && ns) {
    s--;
    ns = 1000000000 - ns;
  }
  char fraction[16];
  code_ns_fraction(ns, fraction);
  snprintf(buf, TIMESPEC_STRSIZE_BOUND, "%s%" PRIuMAX "%s", negative ? "-" : "", s, fraction);
  return buf;
}
