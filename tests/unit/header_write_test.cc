/*
 * Checks the bytes a tar member writer puts into header blocks, and the zero blocks that end an
 * archive. Number, name and header cases compare whole fixed-width fields, embedded NULs included,
 * against literals worked out by hand. The fixtures build on each other: the base one resets
 * options and exit status, one derived from it points the buffer at blocks in memory, and another
 * writes a real temporary file and reads it back. The writer takes its format from the options
 * when it writes, so a test sets the format after SetUp and before the call under test. Tables of
 * cases run SetUp again for each row that needs a fresh buffer, which also throws away the options
 * set for the row before.
 */
#include "src/members/header_write.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/codecs/format.h"
#include "src/options/options.h"
#include "tests/unit/member_layer.h"

namespace {

// The explicit length keeps embedded NULs in the string; building it from the pointer alone would
// stop at the first one and hide the bytes after it.
std::string bytes(const char *p, size_t n) { return std::string(p, n); }

// Takes the length from the array type, so a header field is compared over its full width, whether
// or not it ends in a NUL. A call with a length picks the overload above and looks at the front of
// a field only.
template <size_t N>
std::string bytes(const char (&field)[N]) {
  return std::string(field, N);
}

// The text of the last diagnostic, without the program name.
std::string message(const std::string &captured) {
  // Only the first separator is cut, so a later one stays: "tar: NAME: link name is too long"
  // gives "NAME: link name is too long". Text with no separator comes back whole.
  size_t colon = captured.find(": ");
  return colon == std::string::npos ? captured : captured.substr(colon + 2);
}

// A writer in the keb format with no overrides; SetUp starts it afresh.
struct Writer : testing::Test, member_layer {
  // Loops call this directly between cases, so it has to undo whatever a case can leave behind. A
  // format adopted by the writer outlives a change of options, and the exit status belongs to a
  // global object that a refused value sets to 2.
  void SetUp() override {
    options = tar_options();
    options.archive_format_option = FMT_KEB;
    writer.adopt_format(FMT_DEFAULT);
    diagnostics.exit_status = 0;
  }
};

// ---------------------------------------------------------------------------

using NumberWriters = Writer;

// Runs each number writer on a field of its real width. Octal leaves one byte for the NUL, so 12
// bytes hold 11 digits, up to 8^11 - 1 = 8589934591, and 8 bytes hold 7 digits, up to 8^7 - 1 =
// 2097151. Past that, or below zero, ustar and v7 refuse, while the keb formats switch to
// big-endian binary.
TEST_F(NumberWriters, EncodingsByFormat) {
  struct Case {
    const char *what;
    archive_format format;
    // The lambdas capture nothing, which lets them convert to this plain function pointer. Each
    // one holds its own value, because the writers under test differ in name and argument type.
    bool (*write)(member_writer &, char *, size_t);
    size_t width;
    std::string want;  // empty: refused
    const char *error;
  };
  // In the binary form a positive value has 0x80 in its first byte: 8589934592 is 2 * 256^4, so
  // the 2 stands fifth from the end, and 2097152 is 0x20 * 256^2, third from the end. Negative
  // times are two's complement, so -1 is all 0xff and -2 ends in 0xfe. The checksum case is 4660 =
  // 011064 in octal, six digits and a NUL.
  static const Case cases[] = {
      {"mode octal", FMT_KEB,
       [](member_writer &w, char *p, size_t s) { return w.mode_to_chars(0644, p, s); }, 8,
       std::string("0000644\0", 8), nullptr},
      {"mode type bits dropped in keb", FMT_KEB,
       [](member_writer &w, char *p, size_t s) { return w.mode_to_chars(S_IFREG | 0644, p, s); }, 8,
       std::string("0000644\0", 8), nullptr},
      {"mode type bits kept in oldkeb", FMT_OLDKEB,
       [](member_writer &w, char *p, size_t s) { return w.mode_to_chars(S_IFREG | 0644, p, s); }, 8,
       std::string("0100644\0", 8), nullptr},
      {"largest octal size", FMT_USTAR,
       [](member_writer &w, char *p, size_t s) { return w.off_to_chars(8589934591, p, s); }, 12,
       std::string("77777777777\0", 12), nullptr},
      {"size beyond octal, ustar", FMT_USTAR,
       [](member_writer &w, char *p, size_t s) { return w.off_to_chars(8589934592, p, s); }, 12, "",
       "value 8589934592 out of off_t range 0..8589934591\n"},
      {"size beyond octal, keb", FMT_KEB,
       [](member_writer &w, char *p, size_t s) { return w.off_to_chars(8589934592, p, s); }, 12,
       std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12), nullptr},
      {"uid beyond octal, ustar", FMT_USTAR,
       [](member_writer &w, char *p, size_t s) { return w.uid_to_chars(2097152, p, s); }, 8, "",
       "value 2097152 out of uid_t range 0..2097151\n"},
      {"uid beyond octal, v7", FMT_V7,
       [](member_writer &w, char *p, size_t s) { return w.uid_to_chars(2097152, p, s); }, 8, "",
       "value 2097152 out of uid_t range 0..2097151\n"},
      {"uid beyond octal, keb", FMT_KEB,
       [](member_writer &w, char *p, size_t s) { return w.uid_to_chars(2097152, p, s); }, 8,
       std::string("\x80\0\0\0\0\x20\0\0", 8), nullptr},
      {"negative time, keb", FMT_KEB,
       [](member_writer &w, char *p, size_t s) { return w.time_to_chars(-1, p, s); }, 12,
       std::string(12, '\xff'), nullptr},
      {"negative time, oldkeb", FMT_OLDKEB,
       [](member_writer &w, char *p, size_t s) { return w.time_to_chars(-2, p, s); }, 12,
       std::string(11, '\xff') + '\xfe', nullptr},
      {"negative time, ustar", FMT_USTAR,
       [](member_writer &w, char *p, size_t s) { return w.time_to_chars(-1, p, s); }, 12, "",
       "value -1 out of time_t range 0..8589934591\n"},
      {"checksum digits", FMT_KEB,
       [](member_writer &w, char *p, size_t s) { return w.uintmax_to_chars(4660, p, s); }, 7,
       std::string("011064\0", 7), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    options.archive_format_option = c.format;
    // A refused case leaves 2 here, which would let the next refusal pass without setting it.
    diagnostics.exit_status = 0;
    // Twelve bytes is the widest field in the table. The '?' fill occurs in no expected value, so
    // a byte the writer skipped, or touched while refusing, shows up in the comparison.
    char field[12];
    memset(field, '?', sizeof field);
    testing::internal::CaptureStderr();
    bool ok = c.write(writer, field, c.width);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.want.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(message(err), c.error);
      EXPECT_EQ(diagnostics.exit_status, 2);
      EXPECT_EQ(bytes(field, c.width), std::string(c.width, '?'));  // left alone
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(err, "");
      EXPECT_EQ(bytes(field, c.width), c.want);
    }
  }
}

// The result is the index of the slash to split at: the prefix is what precedes it and the name
// what follows. Zero means no split was found, which is why a slash at index 0 cannot count as
// one. The length of the rest is not judged here, as the case with 120 bytes after the slash
// shows.
TEST(SplitLongName, Table) {
  struct Case {
    std::string name;
    size_t want;
  };
  const std::string a100(100, 'a'), b155(155, 'b'), b156(156, 'b');
  const Case cases[] = {
      {"dir/" + a100, 3},                   // the only slash
      {b155 + "/" + a100, 155},             // the longest prefix there is
      {b156 + "/x", 0},                     // no slash in the first 156 bytes
      {"p/q/" + std::string(120, 'c'), 3},  // the last slash in range; the rest too long later
      {"x/" + std::string(98, 'd') + "/", 1},  // a trailing slash is not the split
      {"noslash", 0},
      {"/" + a100, 0},                      // a slash at 0 leaves an empty prefix
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_long_name(c.name.c_str(), c.name.size()), c.want);
  }
}

// Sets the two copy routines side by side. tar_copy_str may fill the field to its last byte and
// then leaves no NUL, while string_to_chars gives up the last byte so that the field is always
// terminated.
TEST(CopyStr, FieldEnds) {
  char f[4];
  memset(f, 'z', sizeof f);
  tar_copy_str(f, "abcdef", sizeof f);
  EXPECT_EQ(bytes(f), "abcd");  // full, no NUL
  memset(f, 'z', sizeof f);
  tar_copy_str(f, "ab", sizeof f);
  // The fourth byte is left out of the comparison, since the routine stops once it has written the
  // NUL.
  EXPECT_EQ(bytes(f, 3), std::string("ab\0", 3));  // stops after the NUL
  string_to_chars("abcdef", f, sizeof f);
  EXPECT_EQ(bytes(f), std::string("abc\0", 4));
}

// ---------------------------------------------------------------------------
// Headers built in a record of the buffer that never reaches a device.

struct Headers : Writer {
  static constexpr int nblocks = 40;
  // The buffer works directly on this array, so header pointers returned by the writer point into
  // it and tests can look at blocks by index. Running SetUp again overwrites what they point at.
  block blocks[nblocks];

  // Starts a case with nothing committed. As the base SetUp clears the options, a format chosen by
  // a test must be set after this call, not before.
  void SetUp() override {
    Writer::SetUp();
    memset(blocks, 0x5a, sizeof blocks);  // stale bytes the writer must clear
    buffer.write_into(blocks, nblocks);
  }

  // Both pointers are to whole blocks, so the difference counts blocks committed so far, not
  // bytes.
  size_t used() const { return size_t(buffer.current_block() - blocks); }

  // A regular file whose numbers have known octal forms: size 1234 is 02322 and time 1700000000 is
  // 014524770400. The 5 nanoseconds have no place in the header's mtime field.
  static tar_stat regular(const std::string &name) {
    tar_stat st;
    st.name = name;
    st.stored_name = name;
    st.st.st_mode = S_IFREG | 0640;
    st.st.st_uid = 0;
    st.st.st_gid = 0;
    st.st.st_size = 1234;
    st.mtime = {1700000000, 5};
    return st;
  }

  // Writes ST as a member header; returns the block that holds it, or null.
  block *write(tar_stat *st, char type = REGTYPE) {
    block *h = writer.start_header(st);
    if (!h) return nullptr;
    // The checksum covers the type flag, so it has to be in place before the header is finished.
    // For a regular file the writer's own choice stands, which differs by format: v7 has a NUL
    // where the others have '0'.
    if (type != REGTYPE) h->header.typeflag = type;
    writer.finish_header(st, h, -1);
    return h;
  }
};

// Looks up the name of uid 0 on the machine running the test, so the expected uname is not tied to
// one spelling. With no such entry it is empty, and the comparison comes down to a single NUL.
std::string root_name() {
  struct passwd *pw = getpwuid(0);
  return pw ? pw->pw_name : "";
}

TEST_F(Headers, FieldsByFormat) {
  struct Case {
    archive_format format;
    const char *mode;
    std::string magic;  // magic and version
    char typeflag;
    std::string devmajor;
    bool names;
  };
  // "ustar\0" and "00" are separate literals because "\000" would be read as one octal escape and
  // lose the two version digits. Only oldkeb keeps the file type in the mode, hence 0100640. For a
  // file that is no device, v7 and ustar write zero digits in devmajor and the keb formats leave
  // it as NUL bytes.
  const Case cases[] = {
      {FMT_V7, "0000640", std::string(8, '\0'), '\0', std::string("0000000\0", 8), false},
      {FMT_USTAR, "0000640", std::string("ustar\0" "00", 8), '0', std::string("0000000\0", 8),
       true},
      {FMT_OLDKEB, "0100640", std::string("ustar  \0", 8), '0', std::string(8, '\0'), true},
      {FMT_KEB, "0000640", std::string("ustar  \0", 8), '0', std::string(8, '\0'), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(archive_format_string(c.format));
    // Brings back the 0x5a fill and rewinds the buffer, so that used() counts this format's blocks
    // alone. It resets the format too, so it must come before the next line.
    SetUp();
    options.archive_format_option = c.format;
    tar_stat st = regular("dir/file");
    block *h = write(&st);
    ASSERT_TRUE(h);
    EXPECT_EQ(used(), 1u);
    EXPECT_EQ(bytes(h->header.name, 9), std::string("dir/file\0", 9));
    EXPECT_EQ(bytes(h->header.mode), std::string(c.mode) + '\0');
    EXPECT_EQ(bytes(h->header.size), std::string("00000002322\0", 12));
    EXPECT_EQ(bytes(h->header.mtime), std::string("14524770400\0", 12));
    EXPECT_EQ(h->header.typeflag, c.typeflag);
    EXPECT_EQ(bytes(h->header.magic, 8), c.magic);
    EXPECT_EQ(bytes(h->header.devmajor), c.devmajor);
    EXPECT_EQ(bytes(h->header.uname, root_name().size() + 1),
              c.names ? root_name() + '\0' : std::string(root_name().size() + 1, '\0'));
    EXPECT_EQ(tar_checksum(h, false), HR_SUCCESS);
    // The checksum field ends unlike the other numbers: six digits, a NUL, then a blank.
    EXPECT_EQ(h->header.chksum[6], '\0');
    EXPECT_EQ(h->header.chksum[7], ' ');
    // Everything after the fields the format fills is zero.
    EXPECT_EQ(bytes(h->buffer + 345, 167), std::string(167, '\0'));
  }
}

TEST_F(Headers, ChecksumByHand) {
  // By hand, for regular("dir/file") with numeric ids: name 100+105+114+47+
  // 102+105+108+101 = 782; mode "0000640" 5*48+54+52 = 346; uid and gid
  // "0000000" 336 each; size "00000002322" 7*48+50+51+50+50 = 537; mtime
  // "14524770400" 49+52+53+50+52+55+55+48+52+48+48 = 562; the checksum field
  // as blanks 256; typeflag '0' 48. Then ustar adds "ustar\0" "00" 559+96
  // and devices "0000000" 336 twice: 4530, octal 10662; keb adds
  // "ustar  \0" 559+64 and no devices: 3826, octal 7362.
  const struct {
    archive_format format;
    std::string chksum;
  } cases[] = {
      {FMT_USTAR, std::string("010662\0 ", 8)},
      {FMT_KEB, std::string("007362\0 ", 8)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(archive_format_string(c.format));
    SetUp();
    options.archive_format_option = c.format;
    // Leaves uname and gname empty. Their bytes count in the checksum and depend on the machine's
    // user database, so a fixed sum could not hold with them.
    options.numeric_owner_option = true;
    tar_stat st = regular("dir/file");
    block *h = write(&st);
    ASSERT_TRUE(h);
    EXPECT_EQ(bytes(h->header.uid), std::string("0000000\0", 8));
    EXPECT_EQ(bytes(h->header.chksum), c.chksum);
  }
}

// Each option replaces what the file itself says. In octal, 123 is 0173, 456 is 0710 and 86400 is
// 0250600. The mode starts as 0640: u+s makes it 04640, and go-r takes the group's read bit,
// giving 04600.
TEST_F(Headers, Overrides) {
  options.owner_option = 123;
  options.group_option = 456;
  options.numeric_owner_option = true;
  options.set_mtime_option = true;
  options.mtime_option = {86400, 0};
  options.mode_option = mode_compile("u+s,go-r");
  tar_stat st = regular("f");
  block *h = write(&st);
  ASSERT_TRUE(h);
  EXPECT_EQ(bytes(h->header.uid), std::string("0000173\0", 8));
  EXPECT_EQ(bytes(h->header.gid), std::string("0000710\0", 8));
  EXPECT_EQ(bytes(h->header.mtime), std::string("00000250600\0", 12));
  EXPECT_EQ(bytes(h->header.mode), std::string("0004600\0", 8));
  EXPECT_EQ(bytes(h->header.uname), std::string(32, '\0'));
  // The record itself carries the overrides, for the listing.
  EXPECT_EQ(st.st.st_uid, 123u);
  EXPECT_EQ(st.st.st_mode, S_IFREG | 04600u);
}

// For a character device both formats fill the device fields, unlike a regular file in keb. Minor
// 64 is 0100 in octal.
TEST_F(Headers, Devices) {
  for (archive_format f : {FMT_USTAR, FMT_KEB}) {
    SCOPED_TRACE(archive_format_string(f));
    SetUp();
    options.archive_format_option = f;
    tar_stat st = regular("dev");
    st.st.st_mode = S_IFCHR | 0600;
    st.st.st_rdev = makedev(4, 64);
    st.st.st_size = 0;
    block *h = write(&st, CHRTYPE);
    ASSERT_TRUE(h);
    EXPECT_EQ(bytes(h->header.devmajor), std::string("0000004\0", 8));
    EXPECT_EQ(bytes(h->header.devminor), std::string("0000100\0", 8));
  }
}

// Covers a name that fills the field, one that needs the prefix, and those that fit neither way.
// The limit of 256 is a prefix of 155, the slash, and a name of 100.
TEST_F(Headers, UstarNames) {
  options.archive_format_option = FMT_USTAR;
  const std::string a100(100, 'a');

  tar_stat exact = regular(a100);
  block *h = write(&exact);
  ASSERT_TRUE(h);
  EXPECT_EQ(bytes(h->header.name), a100);  // whole field, no NUL
  EXPECT_EQ(h->ustar.prefix[0], '\0');

  // Reuses the same blocks, so the checks on the first header have to be done by now.
  SetUp();
  options.archive_format_option = FMT_USTAR;
  tar_stat split = regular(std::string(150, 'p') + "/" + a100);
  h = write(&split);
  ASSERT_TRUE(h);
  // The slash at the split is stored in neither field: the prefix ends before it and the name
  // starts after it.
  EXPECT_EQ(bytes(h->ustar.prefix, 151), std::string(150, 'p') + '\0');
  EXPECT_EQ(bytes(h->header.name), a100);

  struct Refused {
    std::string name;
    const char *error;
  };
  // The first is one byte over the limit. The second is short enough, but its only slash leaves
  // 198 bytes for a field of 100. The third has its slash at index 160, beyond the longest prefix.
  const Refused refused[] = {
      {std::string(257, 'n'), "file name is too long (max 256); not dumped"},
      {"d/" + std::string(198, 'n'), "file name is too long (cannot be split); not dumped"},
      {std::string(160, 'n') + "/x", "file name is too long (cannot be split); not dumped"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.name.size());
    SetUp();
    options.archive_format_option = FMT_USTAR;
    tar_stat st = regular(r.name);
    testing::internal::CaptureStderr();
    // Called directly rather than through write(), since a refused name yields no header to
    // finish.
    EXPECT_EQ(writer.start_header(&st), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(r.error), std::string::npos) << err;
    EXPECT_EQ(diagnostics.exit_status, 2);
    EXPECT_EQ(used(), 0u);  // nothing committed
  }
}

// The long-name record: its header, then the name and a NUL in whole blocks.
void expect_long_name_record(const block *b, const std::string &name, const char *size) {
  EXPECT_EQ(bytes(b[0].header.name, 14), std::string("././@LongLink\0", 14));
  EXPECT_EQ(b[0].header.typeflag, KEB_LONGNAME);
  EXPECT_EQ(bytes(b[0].header.size), std::string(size) + '\0');
  EXPECT_EQ(bytes(b[0].header.mode), std::string("0000000\0", 8));
  EXPECT_EQ(bytes(b[0].header.mtime), std::string("00000000000\0", 12));
  EXPECT_EQ(bytes(b[0].header.magic, 8), std::string("ustar  \0", 8));
  EXPECT_EQ(tar_checksum(&b[0], false), HR_SUCCESS);
  // Rounds up with the NUL counted in: a name of 1000 bytes gives (1001 + 511) / 512 = 2 blocks,
  // and one of 100 gives 612 / 512 = 1.
  size_t data_blocks = (name.size() + 1 + BLOCKSIZE - 1) / BLOCKSIZE;
  std::string data = bytes(b[1].buffer, data_blocks * BLOCKSIZE);
  EXPECT_EQ(data, name + std::string(data_blocks * BLOCKSIZE - name.size(), '\0'));
}

// The recorded size counts the NUL, so 1000 bytes are stored as 1001 = 01751 and 100 bytes as 101
// = 0145. The member's own header still follows, with as much of the name as its field can hold.
TEST_F(Headers, KebLongNames) {
  const std::string long_name(1000, 'k');
  tar_stat st = regular(long_name);
  block *h = write(&st);
  ASSERT_TRUE(h);
  EXPECT_EQ(used(), 4u);  // 'L' header, two data blocks, the member header
  expect_long_name_record(blocks, long_name, "00000001751");
  // The returned header is the member's own, after the long-name record, so callers fill in the
  // right block.
  EXPECT_EQ(h, &blocks[3]);
  EXPECT_EQ(bytes(h->header.name), long_name.substr(0, 100));

  // Exactly 100 bytes fit keb's name field, but not oldkeb's, which ends in a NUL.
  const std::string n100(100, 'o');
  SetUp();
  tar_stat keb = regular(n100);
  ASSERT_TRUE(write(&keb));
  EXPECT_EQ(used(), 1u);

  SetUp();
  options.archive_format_option = FMT_OLDKEB;
  tar_stat oldkeb = regular(n100);
  h = write(&oldkeb);
  ASSERT_TRUE(h);
  EXPECT_EQ(used(), 3u);
  expect_long_name_record(blocks, n100, "00000000145");
  EXPECT_EQ(bytes(h->header.name), std::string(99, 'o') + '\0');
}

// The target and its NUL take 151 bytes, so the keb formats write one header and one data block.
// Ustar and v7 have no such record: the call fails with a diagnostic and commits nothing.
TEST_F(Headers, LongLinks) {
  const std::string target(150, 't');
  struct Case {
    archive_format format;
    bool ok;
    size_t blocks;
  };
  const Case cases[] = {{FMT_KEB, true, 2}, {FMT_OLDKEB, true, 2}, {FMT_USTAR, false, 0},
                        {FMT_V7, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(archive_format_string(c.format));
    SetUp();
    options.archive_format_option = c.format;
    tar_stat st = regular("l");
    st.link_target = target;
    testing::internal::CaptureStderr();
    EXPECT_EQ(writer.write_long_link(&st), c.ok);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(used(), c.blocks);
    if (c.ok) {
      EXPECT_EQ(blocks[0].header.typeflag, KEB_LONGLINK);
      EXPECT_EQ(bytes(blocks[1].buffer, 151), target + '\0');
    } else {
      EXPECT_EQ(message(err), target + ": link name is too long; not dumped\n");
    }
  }
}

// With no prefix field in v7, the 100 bytes of the name field are the whole limit, and a name of
// that length leaves no room for a NUL.
TEST_F(Headers, V7NameLimit) {
  options.archive_format_option = FMT_V7;
  tar_stat full = regular(std::string(100, 'v'));
  block *h = write(&full);
  ASSERT_TRUE(h);
  EXPECT_EQ(bytes(h->header.name), std::string(100, 'v'));

  SetUp();
  options.archive_format_option = FMT_V7;
  tar_stat over = regular(std::string(101, 'v'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(writer.start_header(&over), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("file name is too long (max 100)"),
            std::string::npos);
}

// Appending writes in the archive's format; the option stays as decoded.
TEST_F(Headers, AdoptedFormatLeavesTheOption) {
  // Has to follow SetUp, which drops an adopted format. From here the adopted one wins over the
  // option, which still says keb.
  writer.adopt_format(FMT_V7);
  tar_stat st = regular("file");
  block *h = write(&st);
  ASSERT_TRUE(h);
  EXPECT_EQ(bytes(h->header.magic, 8), std::string(8, '\0'));
  EXPECT_EQ(h->header.typeflag, AREGTYPE);
  EXPECT_EQ(options.archive_format_option, FMT_KEB);

  writer.adopt_format(FMT_DEFAULT);
  SetUp();
  h = write(&st);
  ASSERT_TRUE(h);
  EXPECT_EQ(bytes(h->header.magic, 8), std::string("ustar  \0", 8));
}

// The argument is in bytes and is rounded up to whole blocks: 1025 is two blocks and one byte, so
// three are zeroed and committed.
TEST_F(Headers, PadArchive) {
  memset(blocks, 0x11, sizeof blocks);
  writer.pad_archive(1025);  // three blocks: the last only partly owed
  EXPECT_EQ(used(), 3u);
  EXPECT_EQ(bytes(blocks[0].buffer, 3 * BLOCKSIZE), std::string(3 * BLOCKSIZE, '\0'));
  // The block after the padding keeps its fill, so the zeroing does not run past what was owed.
  EXPECT_EQ(blocks[3].buffer[0], 0x11);
}

// ---------------------------------------------------------------------------
// The end-of-archive marker, through the real buffer on a file.

struct EndOfArchive : Writer {
  std::string path;
  void SetUp() override {
    Writer::SetUp();
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/header_write_test.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Only the name is needed, because the buffer opens the archive by path.
    close(fd);
    path = tmpl;
    options.archive_name_array = {path};
    // Without a compressor the file holds the archive's own blocks, so its size and contents can
    // be compared directly.
    options.use_compress_program_option = nullptr;
    options.verify_option = false;
  }
  void TearDown() override { unlink(path.c_str()); }

  // An archive of DATA_BLOCKS blocks of FILL bytes and the marker.
  std::string make(int factor, int data_blocks, char fill) {
    // The factor and the record size describe the same thing and must agree, and both are set
    // before the archive is opened.
    options.blocking_factor = factor;
    options.record_size = size_t(factor) * BLOCKSIZE;
    buffer.open_archive(OPEN_WRITE);
    // find_next_block gives the place to fill, and set_next_block_after commits it. Without the
    // second call the loop would not advance.
    for (int i = 0; i < data_blocks; i++) {
      block *b = buffer.find_next_block();
      memset(b->buffer, fill, BLOCKSIZE);
      buffer.set_next_block_after(b);
    }
    writer.write_eot();
    // Closing comes before reading, so that the last record has reached the file.
    buffer.close_archive();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(EndOfArchive, RecordEnds) {
  // Fill the buffer with stale bytes first: the marker's record must not
  // carry any of them.
  make(20, 2000, '\x77');
  struct Case {
    int factor;
    int data_blocks;
    size_t want_blocks;
  };
  // The expected size is the data plus two zero blocks, rounded up to whole records: 5 + 2 = 7
  // gives 20, 18 + 2 = 20 stays 20, 19 + 2 = 21 gives 40, and at factor 1, 7 + 2 = 9 needs no
  // rounding.
  const Case cases[] = {
      {20, 5, 20},   // the rest of the record
      {20, 18, 20},  // exactly two zero blocks
      {20, 19, 40},  // one block left: it and a whole record
      {20, 20, 40},  // a full record: a whole record of zeros
      {1, 7, 9},     // -b 1: two blocks after the data
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.factor << "x" << c.data_blocks);
    std::string a = make(c.factor, c.data_blocks, '\x33');
    // Stops the test on a wrong size, as the offsets below rely on it. It also shows that nothing
    // of the longer archive written earlier to the same path is left at the end.
    ASSERT_EQ(a.size(), c.want_blocks * BLOCKSIZE);
    EXPECT_EQ(a.substr(0, size_t(c.data_blocks) * BLOCKSIZE),
              std::string(size_t(c.data_blocks) * BLOCKSIZE, '\x33'));
    EXPECT_EQ(a.substr(size_t(c.data_blocks) * BLOCKSIZE),
              std::string(a.size() - size_t(c.data_blocks) * BLOCKSIZE, '\0'));
  }
}

}  // namespace
