/*
 * Checks three string-to-number parsers against tables of inputs, wanted statuses and wanted
 * numbers. The first two tests accept a string only as a whole; the third accepts leading digits
 * and also checks how many characters were used. In the table loops the result starts from a
 * marker, so one comparison covers both a stored number and a failure that stores nothing.
 */
#include "support/xstrtol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// No successful case yields 4242, so finding it afterwards shows that the output was left alone.
constexpr uintmax_t UNTOUCHED = 4242;

struct number_case {
  const char *text;
  // Inclusive: with max 8388607, 8388607 passes and 8388608 overflows.
  uintmax_t max;
  parse_status want;
  uintmax_t value;  // UNTOUCHED for failures: nothing is stored
};

// Malformed input takes precedence over overflow: the long run of nines ending in x wants
// PARSE_INVALID, so the parser cannot report overflow before it has seen the rest of the string.
TEST(ParseDecimal, DigitsOnlyWithinTheMaximum) {
  const number_case cases[] = {
      {"0", UINTMAX_MAX, PARSE_OK, 0},
      {"123", UINTMAX_MAX, PARSE_OK, 123},
      {"007", UINTMAX_MAX, PARSE_OK, 7},  // leading zeros are still decimal
      {"18446744073709551615", UINTMAX_MAX, PARSE_OK, UINTMAX_MAX},
      {"8388607", 8388607, PARSE_OK, 8388607},
      {"4294967295", UINT32_MAX, PARSE_OK, UINT32_MAX},

      {"18446744073709551616", UINTMAX_MAX, PARSE_OVERFLOW, UNTOUCHED},
      {"99999999999999999999999", UINTMAX_MAX, PARSE_OVERFLOW, UNTOUCHED},
      {"8388608", 8388607, PARSE_OVERFLOW, UNTOUCHED},
      {"4294967296", UINT32_MAX, PARSE_OVERFLOW, UNTOUCHED},
      {"5", 3, PARSE_OVERFLOW, UNTOUCHED},  // a single digit above the maximum

      {"", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"+1", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"-1", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {" 1", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"1 ", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"12a", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"10k", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"0x10", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"99999999999999999999x", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
  };
  for (const number_case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" max " + std::to_string(c.max));
    uintmax_t value = UNTOUCHED;
    EXPECT_EQ(parse_decimal(c.text, c.max, value), c.want);
    EXPECT_EQ(value, c.value);
  }
}

// Base 0 lets the prefix choose: 017 is 1*8+7 = 15 and 0x1f is 16+15 = 31. Hence 08 is invalid, as
// 8 is no octal digit.
TEST(ParseUnsigned, BaseFromTheForm) {
  const number_case cases[] = {
      {"10", UINTMAX_MAX, PARSE_OK, 10},
      {"0", UINTMAX_MAX, PARSE_OK, 0},
      {"017", UINTMAX_MAX, PARSE_OK, 15},
      {"0x1f", UINTMAX_MAX, PARSE_OK, 31},
      {"0X1F", UINTMAX_MAX, PARSE_OK, 31},
      {"0xffffffffffffffff", UINTMAX_MAX, PARSE_OK, UINTMAX_MAX},
      {"0x10000000000000000", UINTMAX_MAX, PARSE_OVERFLOW, UNTOUCHED},
      {"0x100", 0xff, PARSE_OVERFLOW, UNTOUCHED},
      {"08", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"0x", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"0xg", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"-5", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
      {"12z", UINTMAX_MAX, PARSE_INVALID, UNTOUCHED},
  };
  for (const number_case &c : cases) {
    SCOPED_TRACE(c.text);
    uintmax_t value = UNTOUCHED;
    EXPECT_EQ(parse_unsigned(c.text, 0, c.max, value), c.want);
    EXPECT_EQ(value, c.value);
  }

  // With base 16 given, the 0x prefix is optional.
  uintmax_t value = 0;
  EXPECT_EQ(parse_unsigned("ff", 16, UINTMAX_MAX, value), PARSE_OK);
  EXPECT_EQ(value, 255u);
  EXPECT_EQ(parse_unsigned("0xff", 16, UINTMAX_MAX, value), PARSE_OK);
  EXPECT_EQ(value, 255u);
  EXPECT_EQ(parse_unsigned("78", 8, UINTMAX_MAX, value), PARSE_INVALID);
}

// The count includes a prefix, so 0x1fz uses 4, and on overflow it still spans all 20 digits.
TEST(ParseUnsignedPrefix, StopsAfterTheDigits) {
  struct {
    const char *text;
    int base;
    parse_status want;
    uintmax_t value;
    size_t used;
  } cases[] = {
      {"12g", 0, PARSE_OK, 12, 2},
      {"0x1fz", 0, PARSE_OK, 31, 4},
      {"0x", 0, PARSE_OK, 0, 1},  // the 'x' is left for the caller
      {"0xg", 0, PARSE_OK, 0, 1},
      {"089", 0, PARSE_OK, 0, 1},
      {"3.14", 10, PARSE_OK, 3, 1},
      {"99999999999999999999;g", 10, PARSE_OVERFLOW, UNTOUCHED, 20},
      {"x1", 0, PARSE_INVALID, UNTOUCHED, 0},
      {"", 10, PARSE_INVALID, UNTOUCHED, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    uintmax_t value = UNTOUCHED;
    // 99 matches no expected count, so the cases wanting 0 prove that the count is written on
    // failure too.
    size_t used = 99;
    EXPECT_EQ(parse_unsigned_prefix(c.text, c.base, UINTMAX_MAX, value, used), c.want);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(used, c.used);
  }
}

}  // namespace
