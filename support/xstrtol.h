// Unsigned numbers from option arguments and text files.
//
// Unlike strtoul, nothing is skipped or tolerated: no white space, no sign,
// no size suffix. A value above the caller's maximum is an overflow, so one
// call checks both the form and the range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum parse_status {
  PARSE_OK,
  PARSE_INVALID,   // no digits, or (whole-text forms) something after them
  PARSE_OVERFLOW,  // digits well formed, value above the maximum
};

// TEXT must be one or more decimal digits and nothing else, of a value at
// most MAX. On PARSE_OK, VALUE is set; otherwise it is left alone.
parse_status parse_decimal(std::string_view text, uintmax_t max, uintmax_t &value);

// Reads the number at the start of TEXT in BASE: 8, 10 or 16, or 0 for the
// base its form gives ("0x" or "0X" then a hexadecimal digit: hexadecimal;
// another leading "0": octal; else decimal). USED gets the number of bytes
// that form the number (all its digits, also on overflow; 0 when TEXT does
// not start with a digit of the base), so the caller can go on after it.
// VALUE is set on PARSE_OK only.
parse_status parse_unsigned_prefix(std::string_view text, int base, uintmax_t max,
                                   uintmax_t &value, size_t &used);

// As parse_unsigned_prefix, but the number must be all of TEXT.
parse_status parse_unsigned(std::string_view text, int base, uintmax_t max, uintmax_t &value);
