// The argument parsers of the remote tape server.

#include "velin/velin.h"

#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace std::literals;

namespace {

// Size and sign come back apart: "-5" gives 5 with negative set, so magnitudes up to
// 18446744073709551615 keep their full range. Blanks and one sign may stand before the digits, but
// nothing may follow them, not even a newline. Empty text counts as zero, while a lone blank is
// invalid.
TEST(VelinParse, Decimal) {
  struct row {
    std::string_view text;
    number_status want;
    // Compared in NUMBER_OK rows alone, as is the sign; in the other rows both are filler.
    uint64_t magnitude;
    bool negative;
  } rows[] = {
      {"", NUMBER_OK, 0, false},
      {"0", NUMBER_OK, 0, false},
      {"10240", NUMBER_OK, 10240, false},
      {"  \t42", NUMBER_OK, 42, false},
      {"+7", NUMBER_OK, 7, false},
      {"-5", NUMBER_OK, 5, true},
      {"18446744073709551615", NUMBER_OK, UINT64_MAX, false},
      {"18446744073709551616", NUMBER_OVERFLOW, 0, false},
      {"99999999999999999999999", NUMBER_OVERFLOW, 0, false},
      {"0x1", NUMBER_INVALID, 0, false},
      {"12 ", NUMBER_INVALID, 0, false},
      {"12\n", NUMBER_INVALID, 0, false},
      {" ", NUMBER_INVALID, 0, false},
      {"\n", NUMBER_INVALID, 0, false},
      {"-", NUMBER_INVALID, 0, false},
      {"+-1", NUMBER_INVALID, 0, false},
      {"1\0"sv, NUMBER_INVALID, 0, false},
      // Garbage is reported before overflow.
      {"99999999999999999999999x", NUMBER_INVALID, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.text));
    // The start values are wrong for "" and "0", so a parser that reports success without setting
    // its outputs fails on those rows.
    uint64_t magnitude = 123;
    bool negative = true;
    // A wrong status ends the whole test here, not just this row.
    ASSERT_EQ(velin_parse_decimal(r.text, &magnitude, &negative), r.want);
    if (r.want == NUMBER_OK) {
      EXPECT_EQ(magnitude, r.magnitude);
      EXPECT_EQ(negative, r.negative);
    }
  }
}

// Each item between bars is a decimal number or a flag name with or without "O_", and the items
// are ORed: "1|64" gives 65. The prefix belongs to names, so "O_5" is refused. A lone newline
// passes here although the decimal parser rejects it. Numbers stop at INT_MAX because the result
// is an int.
TEST(VelinParse, OpenMode) {
  struct row {
    std::string_view text;
    bool ok;
    int flags;
  } rows[] = {
      {"", true, 0},
      {"\n", true, 0}, // an empty line arrives as its newline
      {"0", true, 0},
      {"RDONLY", true, O_RDONLY},
      {"O_RDONLY", true, O_RDONLY},
      {"O_RDWR | O_CREAT", true, O_RDWR | O_CREAT},
      {"  WRONLY|CREAT|O_TRUNC  ", true, O_WRONLY | O_CREAT | O_TRUNC},
      {"O_WRONLY|O_APPEND|O_EXCL|O_NOCTTY|O_NONBLOCK", true,
       O_WRONLY | O_APPEND | O_EXCL | O_NOCTTY | O_NONBLOCK},
      {"SYNC|DSYNC|RSYNC|LARGEFILE", true,
       O_SYNC | O_DSYNC | O_RSYNC | O_LARGEFILE},
      {"66", true, 66},
      {"1|64", true, 65},
      {"2147483647", true, INT_MAX},
      {"O_RDWR,O_CREAT", false, 0},
      {"66 O_RDWR|O_CREAT", false, 0}, // a blank stands only next to "|"
      {"O_RDWR|", false, 0},
      {"|O_RDWR", false, 0},
      {"O_RDWR||O_CREAT", false, 0},
      {"rdwr", false, 0}, // names are case-sensitive
      {"O_RDWRX", false, 0},
      {"O_", false, 0},
      {"O_5", false, 0},
      {"2147483648", false, 0},
      {"-1", false, 0},
      {"RDWR\0"sv, false, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.text));
    // No accepted row expects -1, so even a row that wants 0 proves that flags was set.
    int flags = -1;
    const char *error = velin_parse_open_mode(r.text, &flags);
    if (r.ok) {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(flags, r.flags);
    } else {
      EXPECT_STREQ(error, "invalid open mode");
    }
  }
}

// Refusals come in two kinds. A single character that is no direction, such as "9" or "S", is out
// of range; empty text or a longer unknown word, such as "00", is invalid. "END x" passes because
// the name stops at the blank, but in "ENDX" the name runs on and matches nothing.
TEST(VelinParse, SeekDirection) {
  struct row {
    std::string_view text;
    const char *error;
    int whence;
  } rows[] = {
      {"0", nullptr, SEEK_SET},
      {"1", nullptr, SEEK_CUR},
      {"2", nullptr, SEEK_END},
      {"SET", nullptr, SEEK_SET},
      {"CUR", nullptr, SEEK_CUR},
      {"SEEK_END", nullptr, SEEK_END},
      {"END x", nullptr, SEEK_END}, // a name ends at a non-alphanumeric
      {"9", "Seek direction out of range", 0},
      {"S", "Seek direction out of range", 0},
      {"", "Invalid seek direction", 0},
      {"00", "Invalid seek direction", 0},
      {"ENDX", "Invalid seek direction", 0},
      {"SEEK_", "Invalid seek direction", 0},
      {"end", "Invalid seek direction", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.text));
    // -1 differs from SEEK_SET, SEEK_CUR and SEEK_END, so a success that leaves whence unset is
    // caught.
    int whence = -1;
    const char *error = velin_parse_seek_direction(r.text, &whence);
    if (r.error) {
      EXPECT_STREQ(error, r.error);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(whence, r.whence);
    }
  }
}

// Both parsers get the same text, which shows where they part: "-512" is a good offset but no
// count, while "-0" is zero to both. The largest 64-bit value, 18446744073709551615, is a valid
// count and, as an offset, wraps to -1. One more overflows both.
TEST(VelinParse, SeekOffsetAndCounts) {
  struct row {
    std::string_view text;
    const char *offset_error;
    off_t offset;
    const char *count_error;
    uint64_t count;
  } rows[] = {
      {"0", nullptr, 0, nullptr, 0},
      {"", nullptr, 0, nullptr, 0},
      {"10240", nullptr, 10240, nullptr, 10240},
      {"-512", nullptr, -512, "Byte count out of range", 0},
      {"-0", nullptr, 0, nullptr, 0},
      {"9223372036854775807", nullptr, INT64_MAX, nullptr, INT64_MAX},
      {"18446744073709551615", nullptr, -1, nullptr, UINT64_MAX},
      {"18446744073709551616", "Seek offset out of range", 0,
       "Byte count out of range", 0},
      {"12abc", "Invalid seek offset", 0, "Invalid byte count", 0},
      {"0x1", "Invalid seek offset", 0, "Invalid byte count", 0},
      {"\n", "Invalid seek offset", 0, "Invalid byte count", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.text));
    // 77 is no row's answer, here or for the count below.
    off_t offset = 77;
    const char *error = velin_parse_seek_offset(r.text, &offset);
    if (r.offset_error) {
      EXPECT_STREQ(error, r.offset_error);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(offset, r.offset);
    }
    uint64_t count = 77;
    error = velin_parse_byte_count(r.text, &count);
    if (r.count_error) {
      EXPECT_STREQ(error, r.count_error);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(count, r.count);
    }
  }
}

// The operation must lie in 0..32767 and the count in the range of int. Without the count check,
// 4294967297, which is 2^32 + 1, would shrink to a count of 1. When both texts are bad, the
// operation's error is the one reported, as "5x" with "0x1" shows.
TEST(VelinParse, TapeOp) {
  struct row {
    std::string_view op, count;
    const char *error;
    int want_op, want_count;
  } rows[] = {
      {"5", "0", nullptr, 5, 0},
      {"1", "-1", nullptr, 1, -1},
      {"32767", "2147483647", nullptr, 32767, INT_MAX},
      {"0", "-2147483648", nullptr, 0, INT_MIN},
      {"5", "0x1", "Invalid byte count", 0, 0},
      {"5x", "0", "Invalid operation code", 0, 0},
      {"5x", "0x1", "Invalid operation code", 0, 0},
      // 65537 would wrap to operation 1 in a 16-bit field.
      {"65537", "1", "Operation code out of range", 0, 0},
      {"32768", "1", "Operation code out of range", 0, 0},
      {"-1", "1", "Operation code out of range", 0, 0},
      {"99999999999999999999", "1", "Operation code out of range", 0, 0},
      {"1", "2147483648", "Byte count out of range", 0, 0},
      {"1", "-2147483649", "Byte count out of range", 0, 0},
      {"1", "4294967297", "Byte count out of range", 0, 0},
      {"1", "99999999999999999999", "Byte count out of range", 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.op) + " / " + std::string(r.count));
    // -7 appears in no accepted row, so both outputs must have been written.
    int op = -7, count = -7;
    const char *error = velin_parse_tape_op(r.op, r.count, &op, &count);
    if (r.error) {
      EXPECT_STREQ(error, r.error);
    } else {
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(op, r.want_op);
      EXPECT_EQ(count, r.want_count);
    }
  }
}

} // namespace
