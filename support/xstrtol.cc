/*
 * Reads unsigned numbers digit by digit against the caller's maximum. The prefix reader settles
 * the base, accumulates the value and reports the bytes used; the whole-text form calls it and
 * rejects leftovers, and the decimal form fixes the base at ten.
 */
#include "support/xstrtol.h"

namespace {

// The value of C as a digit, or a value of at least 16 for other bytes.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

}  // namespace

parse_status parse_unsigned_prefix(std::string_view text, int base, uintmax_t max,
                                   uintmax_t &value, size_t &used) {
  size_t i = 0;
  if (base == 0) {
    base = 10;
    if (!text.empty() && text[0] == '0') {
      // The zero stays in the digit run, so "0" alone is valid and "08" reads as 0 with one byte
      // used.
      base = 8;
      // "0x" without a hexadecimal digit after it is the number 0 followed by 'x'.
      if (text.size() > 2 && (text[1] == 'x' || text[1] == 'X') && digit_value(text[2]) < 16) {
        base = 16;
        i = 2;
      }
    }
  } else if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
             digit_value(text[2]) < 16) {
    i = 2;
  }

  unsigned b = static_cast<unsigned>(base);
  size_t first = i;
  uintmax_t n = 0;
  bool overflow = false;
  for (; i < text.size(); i++) {
    unsigned d = digit_value(text[i]);
    if (d >= b) break;
    if (overflow) continue;
    // Tests n * b + d > max without wrapping. With max 255 and base 10, n = 25 accepts 5, as (255
    // - 5) / 10 is 25, but not 6, which gives 24.
    if (d > max || n > (max - d) / b)
      overflow = true;
    else
      n = n * b + d;
  }
  if (i == first) {
    used = 0;
    return PARSE_INVALID;
  }
  used = i;
  if (overflow) return PARSE_OVERFLOW;
  value = n;
  return PARSE_OK;
}

parse_status parse_unsigned(std::string_view text, int base, uintmax_t max, uintmax_t &value) {
  uintmax_t n;
  size_t used;
  parse_status status = parse_unsigned_prefix(text, base, max, n, used);
  // Leftover bytes outrank overflow: "999x" with max 255 is invalid.
  if (status == PARSE_INVALID || used != text.size()) return PARSE_INVALID;
  if (status == PARSE_OK) value = n;
  return status;
}

parse_status parse_decimal(std::string_view text, uintmax_t max, uintmax_t &value) {
  return parse_unsigned(text, 10, max, value);
}
