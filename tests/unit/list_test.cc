/*
 * Builds tar header blocks in memory, decodes them and compares the listing printed for them with
 * the exact text expected. make_block fills a raw block from a short description, decode turns it
 * into a tar_stat through the reader, and the listing prints from both into a memory stream that
 * output() drains. Tests that need more than the description can express change the block before
 * decoding or the decoded state after it. Column widths live in the listing object, so lines
 * printed within one test affect those after them.
 */
#include "src/members/list.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "src/diag/diag.h"
#include "src/codecs/format.h"
#include "support/quote.h"
#include "support/timestamp.h"
#include "tests/unit/member_layer.h"

namespace {

constexpr time_t may_2010 = 1272715200;  // 2010-05-01 12:00:00 UTC

// Zero-fills the field, then copies at most N bytes: shorter text ends in a NUL, while text of N
// bytes or more fills the field with no terminator.
template <size_t N>
void set_field(char (&field)[N], std::string_view text) {
  memset(field, 0, N);
  memcpy(field, text.data(), std::min(text.size(), N));
}

// Writes N - 1 zero-padded octal digits and a NUL: 0644 in an 8-byte field becomes 0000644. A
// value of exactly N digits takes the NUL's place, and a longer one would lose its low digits.
template <size_t N>
void set_octal(char (&field)[N], unsigned long long value) {
  char digits[32];
  snprintf(digits, sizeof digits, "%0*llo", int(N - 1), value);
  memcpy(field, digits, N);
}

struct member {
  std::string_view name;
  char type = REGTYPE;
  unsigned mode = 0644;
  unsigned long long size = 0;
  std::string_view uname = "root";
  std::string_view gname = "root";
  std::string_view linkname = "";
  bool v7 = false;
};

// Every block gets uid 1000, gid 100 and the same time, so the expected lines can be fixed text.
// With v7 set the owner names stay empty and the listing shows 1000/100.
block make_block(const member &m) {
  block b;
  memset(&b, 0, sizeof b);
  set_field(b.header.name, m.name);
  set_octal(b.header.mode, m.mode);
  set_octal(b.header.uid, 1000);
  set_octal(b.header.gid, 100);
  set_octal(b.header.size, m.size);
  set_octal(b.header.mtime, may_2010);
  b.header.typeflag = m.type;
  set_field(b.header.linkname, m.linkname);
  if (!m.v7) {
    memcpy(b.header.magic, TMAGIC, 6);
    memcpy(b.header.version, TVERSION, 2);
    set_field(b.header.uname, m.uname);
    set_field(b.header.gname, m.gname);
  }
  return b;
}

// Captures what the printers write to the listing stream.
class ListTest : public testing::Test, protected member_layer {
 protected:
  void SetUp() override {
    // The stream allocates buf_ itself and brings buf_ and len_ up to date on a flush or close,
    // not on each write.
    options.stdlis = open_memstream(&buf_, &len_);
    options.utc_option = true;
    options.verbose_option = 2;
    diagnostics.exit_status = 0;
  }
  void TearDown() override {
    // Closing comes first because it may still write to the buffer; afterwards the buffer is the
    // caller's to free.
    fclose(options.stdlis);
    free(buf_);
    diagnostics.exit_status = 0;
  }

  // What was printed since the last call.
  std::string output() {
    fflush(options.stdlis);
    std::string out(buf_, len_);
    rewind(options.stdlis);
    len_ = 0;
    return out;
  }

  // Decodes HEADER into ST as the reader decodes a member it read.
  void decode(block *header, tar_stat *st) {
    // The reader's current_format is passed by address, so decoding may set it; a test that wants
    // another format must assign it after this call.
    reader.decode_header(header, st, &reader.current_format, false);
  }

  std::string print(const member &m, int64_t ordinal = 0) {
    block b = make_block(m);
    tar_stat st;
    // A hard link's size is kept out of st_size: the row that stores 99 in its header is expected
    // to show 0.
    if (m.type != LNKTYPE) st.st.st_size = int64_t(m.size);
    st.stored_name = m.name;
    st.name = m.name;
    st.link_target = m.linkname;
    decode(&b, &st);
    listing.simple_print_header(&st, &b, ordinal);
    return output();
  }

  char *buf_ = nullptr;
  size_t len_ = 0;
};

TEST_F(ListTest, LongLineByType) {
  struct row {
    member m;
    const char *want;
  };
  // The mode column merges special bits with execute bits: 06755 gives rws and r-s, while the
  // sticky bit shows as t over execute (01777) and as T without it (01000). An AREGTYPE member
  // whose name ends in a slash is listed as a directory.
  const row rows[] = {
      {{"foo", REGTYPE, 0644, 1234}, "-rw-r--r-- root/root      1234 2010-05-01 12:00 foo\n"},
      {{"old/", AREGTYPE, 0755}, "drwxr-xr-x root/root         0 2010-05-01 12:00 old/\n"},
      {{"dir/", DIRTYPE, 0755}, "drwxr-xr-x root/root         0 2010-05-01 12:00 dir/\n"},
      {{"h", LNKTYPE, 0644, 99, "root", "root", "target"},
       "hrw-r--r-- root/root         0 2010-05-01 12:00 h link to target\n"},
      {{"s", SYMTYPE, 0777, 0, "root", "root", "/abs/t"},
       "lrwxrwxrwx root/root         0 2010-05-01 12:00 s -> /abs/t\n"},
      {{"f", FIFOTYPE, 0600}, "prw------- root/root         0 2010-05-01 12:00 f\n"},
      {{"c", CONTTYPE, 06755, 3}, "Crwsr-sr-x root/root         3 2010-05-01 12:00 c\n"},
      {{"t", REGTYPE, 01777}, "-rwxrwxrwt root/root         0 2010-05-01 12:00 t\n"},
      {{"T", REGTYPE, 01000}, "---------T root/root         0 2010-05-01 12:00 T\n"},
      {{"label", KEB_VOLHDR, 0}, "V--------- root/root         0 2010-05-01 12:00 label--Volume Header--\n"},
      {{"q", 'Q', 0644}, "?rw-r--r-- root/root         0 2010-05-01 12:00 q unknown file type `Q'\n"},
      {{"a\nb\\c", REGTYPE, 0644}, "-rw-r--r-- root/root         0 2010-05-01 12:00 a\\nb\\\\c\n"},
      {{"v7", REGTYPE, 0644, 5, "", "", "", true},
       "-rw-r--r-- 1000/100          5 2010-05-01 12:00 v7\n"},
      {{"noname", REGTYPE, 0644, 5, "", ""}, "-rw-r--r-- 1000/100          5 2010-05-01 12:00 noname\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.m.name));
    // Widths stay grown after a wide line, so resetting them keeps the rows independent. 16 is the
    // length of 2010-05-01 12:00; 19 covers root/root, six spaces and 1234.
    listing.datewidth = 16;
    listing.ugswidth = 19;
    EXPECT_EQ(print(r.m), r.want);
  }
}

TEST_F(ListTest, DevicesContinuationsAndLongNameHeaders) {
  block dev = make_block({"d", BLKTYPE, 0660});
  set_octal(dev.header.devmajor, 4);
  set_octal(dev.header.devminor, 64);
  tar_stat st;
  st.stored_name = st.name = "d";
  decode(&dev, &st);
  listing.simple_print_header(&st, &dev, 0);
  EXPECT_EQ(output(), "brw-rw---- root/root      4,64 2010-05-01 12:00 d\n");

  block cont = make_block({"m", KEB_MULTIVOL, 0644, 512});
  // Must follow make_block, which zeroes the whole block. 1024 goes in as octal 2000 and is
  // printed in decimal.
  set_octal(cont.oldkeb.offset, 1024);
  tar_stat st2;
  st2.st.st_size = 512;
  st2.stored_name = st2.name = "m";
  decode(&cont, &st2);
  listing.simple_print_header(&st2, &cont, 0);
  EXPECT_EQ(output(), "Mrw-r--r-- root/root       512 2010-05-01 12:00 m--Continued at byte 1024--\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(print({"././@LongLink", KEB_LONGNAME, 0644, 10}),
            "Lrw-r--r-- root/root        10 2010-05-01 12:00 ././@LongLink--Long Name--\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Unexpected long name header"),
            std::string::npos);
  EXPECT_EQ(diagnostics.exit_status, 2);
}

TEST_F(ListTest, ColumnsWidenAndStayWide) {
  EXPECT_EQ(print({"a", REGTYPE, 0644, 1}), "-rw-r--r-- root/root         1 2010-05-01 12:00 a\n");
  // The owner takes 16 + 1 + 3 = 20 columns, then come a space and 11 digits, which makes the
  // width 32. The next line, though short, is still padded to it.
  EXPECT_EQ(print({"b", REGTYPE, 0644, 12345678901ull, "a-long-user-name", "grp"}),
            "-rw-r--r-- a-long-user-name/grp 12345678901 2010-05-01 12:00 b\n");
  EXPECT_EQ(listing.ugswidth, 32);
  EXPECT_EQ(print({"c", REGTYPE, 0644, 1}),
            "-rw-r--r-- root/root                      1 2010-05-01 12:00 c\n");
}

TEST_F(ListTest, NumericOwnerAndBadOwnerFields) {
  options.numeric_owner_option = true;
  EXPECT_EQ(print({"n", REGTYPE, 0644, 0}), "-rw-r--r-- 1000/100          0 2010-05-01 12:00 n\n");
  options.numeric_owner_option = false;

  // An unsigned read fails on a negative id; the signed reread shows it.
  block neg = make_block({"neg", REGTYPE, 0644, 0, "", ""});
  // The eight bytes fill the field as a big-endian two's complement number, here -2, which
  // set_octal could not write.
  memcpy(neg.header.uid, "\xff\xff\xff\xff\xff\xff\xff\xfe", 8);
  tar_stat st;
  st.stored_name = st.name = "neg";
  decode(&neg, &st);
  listing.simple_print_header(&st, &neg, 0);
  EXPECT_EQ(output(), "-rw-r--r-- -2/100            0 2010-05-01 12:00 neg\n");
  EXPECT_EQ(diagnostics.exit_status, 0);

  block bad = make_block({"bad", REGTYPE, 0644, 0, "", ""});
  set_field(bad.header.gid, "12a4");
  tar_stat st2;
  st2.stored_name = st2.name = "bad";
  testing::internal::CaptureStderr();
  decode(&bad, &st2);
  listing.simple_print_header(&st2, &bad, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(output(), "-rw-r--r-- 1000/-1           0 2010-05-01 12:00 bad\n");
  EXPECT_NE(err.find("Archive contains `12a4' where numeric gid_t value expected"),
            std::string::npos)
      << err;
  EXPECT_EQ(diagnostics.exit_status, 2);
}

TEST_F(ListTest, PaxIdsReplaceTheZeroTheWriterStored) {
  block b = make_block({"p", REGTYPE, 0644, 0, "", ""});
  // 5000000 takes eight octal digits, one more than set_octal can write with a NUL in this field,
  // so the header holds 0 and the real id comes from st_uid.
  set_octal(b.header.uid, 0);
  tar_stat st;
  st.stored_name = st.name = "p";
  decode(&b, &st);
  st.st.st_uid = 5000000;  // as an extended record sets it
  st.pax_fields = PAX_FIELD_UID;
  reader.current_format = FMT_POSIX;
  listing.simple_print_header(&st, &b, 0);
  st.pax_fields = 0;
  reader.current_format = FMT_USTAR;
  listing.simple_print_header(&st, &b, 0);
  EXPECT_EQ(output(),
            "-rw-r--r-- 5000000/100       0 2010-05-01 12:00 p\n"
            "-rw-r--r-- 0/100             0 2010-05-01 12:00 p\n");
}

TEST_F(ListTest, ShortFormAndBlockNumbers) {
  options.verbose_option = 1;
  options.block_number_option = true;
  // The printed number is the ordinal less the long name and long link blocks: 10 - 3 - 2 = 5.
  reader.recent_long_name_blocks = 3;
  reader.recent_long_link_blocks = 2;
  EXPECT_EQ(print({"x\ty", REGTYPE}, 10), "block 5: x\\ty\n");
}

TEST_F(ListTest, ShownNameFollowsShowTransformedNames) {
  block b = make_block({"/abs/name"});
  tar_stat st;
  st.stored_name = st.name = "/abs/name";
  testing::internal::CaptureStderr();
  decode(&b, &st);
  testing::internal::GetCapturedStderr();
  options.verbose_option = 1;
  listing.simple_print_header(&st, &b, 0);
  EXPECT_EQ(output(), "/abs/name\n");
  options.show_transformed_names_option = true;
  listing.simple_print_header(&st, &b, 0);
  options.show_transformed_names_option = false;
  EXPECT_EQ(output(), "abs/name\n");
}

TEST_F(ListTest, QuotingStylesApplyToNamesAndTargets) {
  struct row {
    const char *style;
    const char *want;
  };
  const row rows[] = {
      {"literal", "a b\n -> t\n\n"},
      {"escape", "a b\\n -> t\\n\n"},
      {"c", "\"a b\\n\" -> \"t\\n\"\n"},
      {"shell-always", "'a b\n' -> 't\n'\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.style);
    // The style is kept outside the fixture's objects and outlives the test, so escape, which
    // other tests count on, is restored after the loop.
    tar_set_quoting_style(r.style);
    std::string line = print({"a b\n", SYMTYPE, 0777, 0, "root", "root", "t\n"});
    EXPECT_EQ(line.substr(line.find("12:00 ") + 6), r.want);
  }
  tar_set_quoting_style("escape");
  EXPECT_EXIT(tar_set_quoting_style("esc"), testing::ExitedWithCode(2),
              "Unknown quoting style `esc'");
}

TEST_F(ListTest, VolumeLabelPrecedesFirstPaxMember) {
  reader.volume_label = "My label";
  reader.has_volume_label = true;
  block g = make_block({"GlobalHead", XGLTYPE});
  set_octal(g.header.mtime, may_2010 + 60);
  // Points at a local block, so it must be cleared before g goes away, as the fixture's reader
  // outlives the test body. The label line takes its time, 12:01, from this header.
  reader.recent_global_header = &g;

  block b = make_block({"f"});
  tar_stat st;
  st.stored_name = st.name = "f";
  decode(&b, &st);
  reader.current_format = FMT_POSIX;
  listing.print_header(&st, &b, 0);
  listing.print_header(&st, &b, 0);
  reader.recent_global_header = nullptr;
  EXPECT_EQ(output(),
            "V--------- 0/0               0 2010-05-01 12:01 My label--Volume Header--\n"
            "-rw-r--r-- root/root         0 2010-05-01 12:00 f\n"
            "-rw-r--r-- root/root         0 2010-05-01 12:00 f\n");
}

TEST_F(ListTest, CreatingDirectoryLine) {
  listing.print_for_mkdir("a/b/c", 3, 0755);
  EXPECT_EQ(output(), "drwxr-xr-x                  Creating directory: a/b\n");
  options.verbose_option = 1;
  listing.print_for_mkdir("a/b/c", 3, 0755);
  EXPECT_EQ(output(), "");
}

TEST_F(ListTest, DumpdirEntriesOnePerLine) {
  // The length is given because the text has NULs inside: three entries of 5 bytes plus one
  // closing NUL make 16.
  std::string dumpdir("Yfoo\0NDir\0Dsub\0\0", 16);
  list_dumpdir(options.stdlis, dumpdir.data(), dumpdir.size());
  EXPECT_EQ(output(), "Y foo\nN Dir\nD sub\n\n");
}

// The time column of the listing, in UTC as with --utc.
TEST(Tartime, FormatsMinutesOrFullTime) {
  struct row {
    timespec t;
    bool full;
    const char *want;
  };
  // Without the full form, seconds and fraction are dropped, not rounded; with it, trailing zeros
  // of the fraction go. -1 is a valid time, one second before the epoch. INT64_MAX seconds lie
  // beyond the years a struct tm can hold, so the plain number appears.
  const row rows[] = {
      {{may_2010, 0}, false, "2010-05-01 12:00"},
      {{may_2010 + 59, 0}, true, "2010-05-01 12:00:59"},
      {{may_2010, 500000000}, true, "2010-05-01 12:00:00.5"},
      {{may_2010, 123456789}, false, "2010-05-01 12:00"},
      {{0, 1}, true, "1970-01-01 00:00:00.000000001"},
      {{-1, 0}, false, "1969-12-31 23:59"},
      {{-2, 900000000}, true, "1969-12-31 23:59:59.1"},
      {{253402300800, 0}, false, "10000-01-01 00:00"},
      {{INT64_MAX, 0}, false, "9223372036854775807"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_STREQ(format_timestamp(r.t, r.full, true).c_str(), r.want);
  }
}

}  // namespace
