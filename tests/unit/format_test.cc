/*
 * Checks the code that reads and writes raw header fields: block checksums, numbers in octal,
 * base-256 and base-64, and fixed-width text. make_header() gives a block whose bytes can be
 * summed by hand, and store_checksum() then writes a chosen sum, right or wrong. The numeric tests
 * run tables of fields through from_header() and typed_to_chars() and compare value, message and
 * exit status. That status lives in the global diagnostics, so it is cleared around the rows.
 */
#include "src/codecs/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/diag/diag.h"

namespace {

// Fields not set here stay NUL and add nothing to the sum, so a hand count needs only the ones
// below. The checksum is left to store_checksum(), and NAME must fit its field with a NUL because
// strcpy does not check.
block make_header(const char *name) {
  block b;
  memset(&b, 0, sizeof b);
  strcpy(b.header.name, name);
  strcpy(b.header.mode, "0000644");
  strcpy(b.header.size, "00000000000");
  memcpy(b.header.magic, "ustar", 6);
  memcpy(b.header.version, "00", 2);
  b.header.typeflag = '0';
  return b;
}

// Six octal digits and the NUL from snprintf fill seven bytes, and the eighth becomes a blank.
void store_checksum(block *b, unsigned sum) {
  snprintf(b->header.chksum, sizeof b->header.chksum, "%06o", sum);
  b->header.chksum[7] = ' ';
}

TEST(Checksum, Classifies) {
  block zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(tar_checksum(&zero, false), HR_ZERO_BLOCK);

  // Non-zero only in the checksum field: not a zero block, and not valid.
  block only_sum = zero;
  // The zero-block answer needs the checksum field to be zero as well, although the sum otherwise
  // counts that field as blanks.
  memcpy(only_sum.header.chksum, "0000400", 7);
  EXPECT_NE(tar_checksum(&only_sum, true), HR_ZERO_BLOCK);

  // By hand: name "file" 102+105+108+101 = 416; mode "0000644" 4*48+54+2*52 =
  // 350; size "00000000000" 11*48 = 528; magic "ustar" 117+115+116+97+114 =
  // 559; version "00" 96; typeflag '0' 48; the checksum field counted as
  // eight blanks 256. Sum 2253, octal 4315.
  block good = make_header("file");
  EXPECT_EQ(simple_checksum(&good), 2253u);
  store_checksum(&good, 04315);
  EXPECT_EQ(std::string(good.header.chksum, 8), std::string("004315\0 ", 8));
  EXPECT_EQ(tar_checksum(&good, false), HR_SUCCESS);
  block off_by_one = make_header("file");
  store_checksum(&off_by_one, 04316);
  EXPECT_EQ(tar_checksum(&off_by_one, false), HR_FAILURE);

  // Every byte counts, the last ones too, each up to 255.
  block ones;
  memset(&ones, 0xff, sizeof ones);
  // The checksum field holds 0xff too but still counts as eight blanks: 504 * 255 + 256 = 128776.
  EXPECT_EQ(simple_checksum(&ones), (BLOCKSIZE - 8) * 255 + 256);
  ones.buffer[BLOCKSIZE - 1] = 0;
  EXPECT_EQ(simple_checksum(&ones), (BLOCKSIZE - 9) * 255 + 256);

  block bad = good;
  // Turns 'f' (102) into 'g' (103), so the sum becomes 2254 while the field still says 2253.
  bad.header.name[0] ^= 1;
  EXPECT_EQ(tar_checksum(&bad, false), HR_FAILURE);

  // A checksum field without digits fails quietly, whereas blanks in the gid_t row of the
  // Encodings test give a message and exit status 2.
  block blanks = make_header("file");
  memset(blanks.header.chksum, ' ', sizeof blanks.header.chksum);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tar_checksum(&blanks, false), HR_FAILURE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Checksum, AcceptsSignedSum) {
  // Writers that summed signed bytes disagree on names with bytes above 127.
  // By hand: 0xe9 is 233 unsigned and -23 signed, so the name counts
  // 233+116+233 = 582 or -23+116-23 = 70; the rest of the header is the
  // 1837 of the header above. Unsigned 2419 (octal 4563), signed 1907
  // (octal 3563): both are accepted, and nothing else.
  for (unsigned sum : {04563u, 03563u}) {
    block b = make_header("\xe9t\xe9");
    store_checksum(&b, sum);
    EXPECT_EQ(tar_checksum(&b, false), HR_SUCCESS) << sum;
  }
  block b = make_header("\xe9t\xe9");
  store_checksum(&b, 03564);
  EXPECT_EQ(tar_checksum(&b, false), HR_FAILURE);
}

// The field's length is the width passed to from_header(), so its NULs count. minus_minval is the
// lowest value with its sign dropped, and want is in two's complement: uint64_t(-1) can be a
// decoded -1 or the failure value, and status tells which.
struct numeric_case {
  std::string field;
  const char *type;
  uint64_t minus_minval;
  uint64_t maxval;
  uint64_t want;
  const char *message;  // substring of stderr, "" for silence, null: not checked
  int status;           // exit status afterwards
};

TEST(FromHeader, Encodings) {
  constexpr uint64_t t_min = 2147483648u, t_max = 2147483647u;
  // A lead byte of 0x80 starts a positive base-256 number and 0xff a negative one: 0x02 0x00 at
  // the end is 512, 0xfe 0x00 is -512. Octal 37777777777 is 4294967295, beyond the 32-bit time
  // range but all ones in 32 bits, so it becomes -1 with only a warning. In base-64, Q is 16.
  const numeric_case cases[] = {
      {std::string("0000644 ", 8), "mode_t", 0, UINT64_MAX, 420, "", 0},
      {std::string(" 644\0\0\0\0", 8), "mode_t", 0, UINT64_MAX, 420, "", 0},
      {std::string("644\0\0\0\0\0", 8), "mode_t", 0, UINT64_MAX, 420, "", 0},
      {std::string("\0 644   ", 8), "mode_t", 0, UINT64_MAX, 420, "", 0},
      {"100000000000", "off_t", 0, INT64_MAX, 8589934592u, "", 0},
      {std::string("37777777777\0", 12), "time_t", t_min, t_max, uint64_t(-1),
       "Archive octal value 37777777777 is out of time_t range; assuming two's complement", 0},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\x02\0", 12), "off_t", 0, INT64_MAX, 512, "", 0},
      {std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), "off_t", 0, INT64_MAX, 8589934592u,
       "", 0},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), "time_t", t_min,
       t_max, uint64_t(-1), "", 0},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe\x00", 12), "time_t", t_min,
       t_max, uint64_t(-512), "", 0},
      {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), "uintmax_t", 0, UINT64_MAX,
       uint64_t(-1), "Archive base-256 value is out of uintmax_t range", 2},
      {std::string("12a4\0\0\0\0", 8), "uid_t", t_min, t_max, uint64_t(-1),
       "Archive contains `12a4' where numeric uid_t value expected", 2},
      {std::string("        ", 8), "gid_t", t_min, t_max, uint64_t(-1),
       "Blanks in header where numeric gid_t value expected", 2},
      {std::string("77777777", 8), "uid_t", t_min, t_max, 16777215, "", 0},
      {"177777777777", "time_t", t_min, t_max, uint64_t(-1),
       "Archive value 17179869183 is out of time_t range -2147483648..2147483647", 2},
      {"777777777777", "time_t", t_min, t_max, uint64_t(-1),
       "assuming two's complement", 0},
      // The base-64 warning comes once per run, so these rows do not check it.
      {std::string("+AAAAAQ\0", 8), "uid_t", t_min, t_max, 16, nullptr, 0},
      {std::string("-AAAAAQ\0", 8), "uid_t", t_min, t_max, uint64_t(-16), nullptr, 0},
      {std::string("7777777\0", 8), "major_t", 0, 4294967295u, 2097151, "", 0},
  };
  for (const numeric_case &c : cases) {
    SCOPED_TRACE(c.field);
    // A row that fails leaves 2 here, which the next row would otherwise inherit.
    diagnostics.exit_status = 0;
    testing::internal::CaptureStderr();
    uint64_t got = from_header(c.field.data(), c.field.size(), c.type, c.minus_minval, c.maxval,
                               false, false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    if (c.message && *c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    } else if (c.message) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(diagnostics.exit_status, c.status);
  }
  diagnostics.exit_status = 0;
}

TEST(FromHeader, RangeMessageAndSilence) {
  diagnostics.exit_status = 0;
  testing::internal::CaptureStderr();
  uint64_t got = from_header("00000000777\0", 12, "major_t", 0, 255, false, false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, uint64_t(-1));
  EXPECT_NE(err.find("Archive value 511 is out of major_t range 0..255"), std::string::npos) << err;
  EXPECT_EQ(diagnostics.exit_status, 2);

  diagnostics.exit_status = 0;
  testing::internal::CaptureStderr();
  // Either the last argument or a null type silences the error: the result is still uint64_t(-1),
  // but nothing is printed and the exit status stays 0.
  EXPECT_EQ(from_header("12a4\0\0\0\0", 8, "uid_t", 1, 5, false, true), uint64_t(-1));
  EXPECT_EQ(from_header("12a4\0\0\0\0", 8, nullptr, 1, 5, false, false), uint64_t(-1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(diagnostics.exit_status, 0);

  // The checksum field is octal only.
  EXPECT_EQ(from_header("\x80\0\0\0\0\0\0\x01", 8, nullptr, 0, 2147483647, true, true),
            uint64_t(-1));
}

struct writer_case {
  const char *what;
  int64_t value;
  size_t size;
  bool base256;
  std::string want;  // the field's bytes; empty: refused, field left alone
};

// Every field a writer makes reads back as the value written.
TEST(NumberToChars, EncodesAndReadsBack) {
  // Eight bytes hold seven octal digits and a NUL, so 8^7 - 1 = 2097151 is the last octal value.
  // In base-256 the first byte is the marker, which leaves 56 bits, and 2^56 is refused.
  const writer_case cases[] = {
      {"octal", 0644, 8, false, std::string("0000644\0", 8)},
      {"largest octal", 2097151, 8, false, std::string("7777777\0", 8)},
      {"past octal", 2097152, 8, false, ""},
      {"past octal, base-256", 2097152, 8, true, std::string("\x80\0\0\0\0\x20\0\0", 8)},
      {"negative", -1, 12, false, ""},
      {"negative, base-256", -2, 12, true, std::string(11, '\xff') + '\xfe'},
      {"size past 8 GiB", 8589934592, 12, true, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {"beyond 7 bytes", int64_t(1) << 56, 8, true, ""},
  };
  for (const writer_case &c : cases) {
    SCOPED_TRACE(c.what);
    diagnostics.exit_status = 0;
    char field[12];
    // The fill shows whether a refused value really left the field alone.
    memset(field, 'x', sizeof field);
    testing::internal::CaptureStderr();
    bool ok = typed_to_chars(c.value, field, c.size, "off_t", c.base256);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, !c.want.empty());
    if (!ok) {
      EXPECT_EQ(std::string(field, c.size), std::string(c.size, 'x'));
      EXPECT_NE(err.find("value " + std::to_string(c.value) + " out of off_t range 0.."),
                std::string::npos) << err;
      EXPECT_EQ(diagnostics.exit_status, 2);
      continue;
    }
    EXPECT_EQ(std::string(field, c.size), c.want);
    // A minus_minval of 2^63 admits the whole int64_t range, so the negative row reads back too.
    EXPECT_EQ(from_header(field, c.size, "off_t", uint64_t(1) << 63, INT64_MAX, false, false),
              uint64_t(c.value));
  }
  diagnostics.exit_status = 0;
}

TEST(TextFields, CopyAndTerminate) {
  // Four bytes are enough to tell the two copiers apart: tar_copy_str() may end without a NUL,
  // string_to_chars() gives up the last character to keep one.
  char f[4];
  memset(f, 'x', sizeof f);
  tar_copy_str(f, "ab", sizeof f);
  EXPECT_EQ(std::string(f, 4), std::string("ab\0x", 4));  // stops after the NUL
  tar_copy_str(f, "abcdef", sizeof f);
  EXPECT_EQ(std::string(f, 4), "abcd");  // fills the field without one
  string_to_chars("abcdef", f);
  EXPECT_EQ(std::string(f, 4), std::string("abc\0", 4));
}

}  // namespace
