#include "support/human.h"

#include <clocale>
#include <cstring>

namespace {

constexpr char prefixes[] = "KMGTPE";

char *put_decimal(char *p, uint64_t n) {
  char digits[20];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) *p++ = digits[--k];
  return p;
}

// The locale's radix character when it is a single byte, as printf would
// write it; '.' otherwise.
char decimal_point() {
  const char *point = localeconv()->decimal_point;
  return point && point[0] && !point[1] ? point[0] : '.';
}

void put_unit(char *p, int prefix) {
  *p++ = prefixes[prefix];
  *p++ = 'i';
  *p++ = 'B';
  *p = '\0';
}

}  // namespace

char *human_size(uint64_t n, char (&buf)[HUMAN_BUFSIZE]) {
  if (n < 1024) {
    char *p = put_decimal(buf, n);
    *p++ = 'B';
    *p = '\0';
    return buf;
  }

  // The largest prefix that leaves a whole part of at least 1.
  int prefix = 0;
  while (prefix < 5 && (n >> (10 * (prefix + 2))) != 0) prefix++;
  unsigned shift = 10 * (prefix + 1);
  uint64_t unit = uint64_t(1) << shift;
  uint64_t whole = n >> shift;
  uint64_t rest = n & (unit - 1);

  uint64_t shown;
  if (whole < 10) {
    // rest * 10 stays below 2^64: rest < 2^60.
    uint64_t tenths = whole * 10 + (rest * 10 + unit - 1) / unit;
    if (tenths < 100) {
      char *p = put_decimal(buf, tenths / 10);
      *p++ = decimal_point();
      *p++ = static_cast<char>('0' + tenths % 10);
      put_unit(p, prefix);
      return buf;
    }
    shown = 10;
  } else {
    shown = whole + (rest != 0);
  }

  if (shown == 1024) {
    // Only below the largest prefix: 2^64 is 16 of those.
    char *p = buf;
    *p++ = '1';
    *p++ = decimal_point();
    *p++ = '0';
    put_unit(p, prefix + 1);
    return buf;
  }
  put_unit(put_decimal(buf, shown), prefix);
  return buf;
}

std::string human_size(uint64_t n) {
  char buf[HUMAN_BUFSIZE];
  return human_size(n, buf);
}

char *human_rate(uint64_t bytes, double seconds, char (&buf)[HUMAN_BUFSIZE]) {
  // Negated tests so that a NaN also gives "?".
  double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : -1;
  if (!(rate >= 0 && rate < 18446744073709551616.0)) {
    strcpy(buf, "?");
    return buf;
  }
  return human_size(static_cast<uint64_t>(rate), buf);
}
