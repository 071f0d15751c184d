/*
 * Builds small archives as byte strings and checks how the member reader turns them into names,
 * sizes, owners, sparse maps and errors. make_header() gives a block to adjust, seal() stores its
 * checksum, padded() fills data up to whole blocks, and the pieces are joined in archive order. In
 * the ArchiveTest fixture, open() sets a reader on such bytes, next() finds a member's header,
 * decode() interprets it, and skip() or pass_header() has to move the source on before the next
 * member is read. Messages and the exit status are global, so tests capture the one and reset the
 * other.
 */
#include "src/members/header_read.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/members/block_source.h"
#include "src/codecs/format.h"
#include "support/idcache.h"
#include "src/options/options.h"

namespace {

// V7 leaves magic and version zero, POSIX fills the two fields separately, and KEB writes one
// 8-byte string across both.
enum magic_kind { V7, POSIX, KEB };

// A header block with octal fields; tests overwrite fields before seal().
block make_header(const char *name, char type = REGTYPE, uint64_t size = 0,
                  magic_kind magic = POSIX) {
  block b;
  memset(&b, 0, sizeof b);
  memcpy(b.header.name, name, std::min(strlen(name), sizeof b.header.name));
  snprintf(b.header.mode, sizeof b.header.mode, "%07o", 0644);
  snprintf(b.header.uid, sizeof b.header.uid, "%07o", 1000);
  snprintf(b.header.gid, sizeof b.header.gid, "%07o", 100);
  snprintf(b.header.size, sizeof b.header.size, "%011llo", (unsigned long long)size);
  snprintf(b.header.mtime, sizeof b.header.mtime, "%011o", 1273233600);
  b.header.typeflag = type;
  if (magic == POSIX) {
    memcpy(b.header.magic, TMAGIC, 6);
    memcpy(b.header.version, TVERSION, 2);
  } else if (magic == KEB) {
    memcpy(b.header.magic, OLDKEB_MAGIC, 8);
  }
  return b;
}

// The array reference gives the field's width, so text cannot spill into the next field. Clearing
// first removes digits that make_header() left, and text of N bytes or more ends up without a NUL.
template <size_t N>
void set_field(char (&field)[N], const char *text) {
  memset(field, 0, N);
  memcpy(field, text, std::min(strlen(text), N));
}

// Takes the block by value, so the caller's copy stays unsealed and can be changed again. The sum
// has to come last: a byte changed afterwards no longer agrees with it, which is how the bad
// checksum row is made. simple_checksum() counts the field itself as blanks, so its old contents
// do not matter.
std::string seal(block b) {
  snprintf(b.header.chksum, sizeof b.header.chksum, "%06o", simple_checksum(&b));
  b.header.chksum[7] = ' ';
  return std::string(b.buffer, BLOCKSIZE);
}

std::string padded(std::string data) {
  data.resize((data.size() + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE, '\0');
  return data;
}

// A long-name or long-link member carrying TEXT and its NUL.
std::string long_member(char type, const std::string &text) {
  // The size counts the NUL as well, so a text of 1000 bytes claims 1001 and takes two data
  // blocks.
  block h = make_header("././@LongLink", type, text.size() + 1, KEB);
  return seal(h) + padded(text + '\0');
}

std::string end_of_archive() { return std::string(2 * BLOCKSIZE, '\0'); }

// One pax record "LEN KEYWORD=VALUE\n".
std::string pax_record(const std::string &keyword, const std::string &value) {
  std::string body = " " + keyword + "=" + value + "\n";
  // The length counts its own digits, so it is searched for upwards from one digit. For
  // path=pax/name the body is 15 bytes: 16 fails since 2 + 15 is 17, then 17 fits.
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) len++;
  return std::to_string(len) + body;
}

// An extended header of TYPE carrying RECORDS.
std::string extended(char type, const std::string &records) {
  return seal(make_header("PaxHeader", type, records.size())) + padded(records);
}

// Reads BYTES through a member reader on a span: no file, no record buffer.
class ArchiveTest : public testing::Test {
 protected:
  void open(const std::string &bytes) {
    diagnostics.exit_status = 0;
    // The old reader goes first because it was built on the source that is replaced next.
    reader_.reset();
    source_.emplace(std::span<const char>(bytes.data(), bytes.size()));
    reader_.emplace(options_, *source_, settings_, ids_, transform_);
  }

  header_result next(read_header_mode mode = RH_AUTO) { return reader_->next(mode); }
  void decode(bool do_user_group = false) { reader_->decode(do_user_group); }
  member_reader &r() { return *reader_; }
  tar_stat &st() { return reader_->current_stat_info; }
  span_source &src() { return *source_; }
  // A member header that next() returned remains the current block until the source is moved past
  // it here.
  void pass_header() { source_->set_next_block_after(reader_->current_header); }
  // Passes over the current member, as stored.
  void skip() {
    pass_header();
    // Counts in stored_size, not st_size, since a sparse member has less data than its file: 1001
    // stored bytes of a 10000-byte file are two blocks.
    source_->skip_blocks((uint64_t(st().stored_size) + BLOCKSIZE - 1) / BLOCKSIZE);
  }

  // The exit status is global, so tests that provoke errors must not leave theirs to later ones.
  void TearDown() override { diagnostics.exit_status = 0; }

  tar_options options_;
  pax_settings settings_;
  id_cache ids_;
  name_transform transform_;
  std::optional<span_source> source_;
  // Declared last so that it is destroyed first, before the source and settings it was built on.
  std::optional<member_reader> reader_;
};

TEST(TypedReaders, DecodeEveryEncodingWithinTheTypeRange) {
  using namespace std::literals;
  using reader = int64_t (*)(const char *, size_t);
  // Captureless lambdas convert to the one function pointer type, so a row can name its reader.
  // The int32_t cast lets ids above 2147483647 show as the negative numbers in the table.
  reader uid = [](const char *f, size_t w) -> int64_t { return int32_t(uid_from_header(f, w)); };
  reader tim = [](const char *f, size_t w) -> int64_t { return time_from_header(f, w); };
  reader off = [](const char *f, size_t w) -> int64_t { return off_from_header(f, w); };
  struct row {
    std::string_view field;  // NUL-padded to WIDTH
    size_t width;
    reader read;
    int64_t want;
    // Separates a field that really holds -1 from a failure, which also returns -1.
    bool error;
  };
  // 0x03e8 and octal 1750 are both 1000. In base-64, B is 1 and 9 is 61, so +AAAB9 is 64 + 61 =
  // 125. The row ending in 0xf8300000 is 0x07d00000 below zero, or -131072000. Octal 37777777777
  // stays 4294967295 here because time_t is wide enough, and a negative size is an error even
  // though its bytes are well formed.
  const row rows[] = {
      {"0001750"sv, 8, uid, 1000, false},
      {" 1750 "sv, 8, uid, 1000, false},
      {"\x80\0\0\0\0\0\x03\xe8"sv, 8, uid, 1000, false},
      {"\xff\xff\xff\xff\xff\xff\xff\xfe"sv, 8, uid, -2, false},
      {"12a4"sv, 8, uid, -1, true},
      {"\x80\0\0\0\x80\0\0\0"sv, 8, uid, -1, true},  // above 2147483647
      {"+AAAB9"sv, 8, uid, 125, false},                  // the old base-64 form
      {"-AAAAC"sv, 8, uid, -2, false},
      {"        "sv, 8, uid, -1, true},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv, 12, tim, -1, false},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xf8\x30\x00\x00"sv, 12, tim, -131072000, false},
      {"37777777777"sv, 12, tim, 4294967295, false},
      {"100000000000"sv, 12, off, 8589934592, false},
      {"\x80\0\0\0\0\0\0\x04\0\0\0\0"sv, 12, off, int64_t(1) << 34, false},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfb"sv, 12, off, -1, true},  // -5
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.field)));
    char field[12] = {};
    memcpy(field, r.field.data(), r.field.size());
    diagnostics.exit_status = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.read(field, r.width), r.want);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(diagnostics.exit_status, r.error ? 2 : 0) << err;
  }
  diagnostics.exit_status = 0;
}

TEST(TypedReaders, ModeSeparatesHighBits) {
  bool hbits;
  // 0100000 lies outside the 07777 permission bits, so it is cut off and reported through hbits;
  // the 06000 bits of the later call are inside and stay.
  EXPECT_EQ(mode_from_header("0100755", 8, &hbits), mode_t(0755));
  EXPECT_TRUE(hbits);
  EXPECT_EQ(mode_from_header("0006755", 8, &hbits), mode_t(06755));
  EXPECT_FALSE(hbits);
}

TEST(TypedReaders, MalformedFieldNamesItsText) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(uid_from_header("12a4\0\0\0", 8), uid_t(-1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Archive contains `12a4' where numeric uid_t value expected"),
            std::string::npos)
      << err;
  diagnostics.exit_status = 0;
}

TEST(SaferNameSuffix, RemovesUnsafePrefixesOncePerText) {
  struct row {
    const char *name;
    bool link;
    const char *want;
    const char *message;  // expected on standard error, "" for none
  };
  // The rows depend on their order, because a prefix already reported stays silent, with separate
  // records for member names and link targets. The cut runs through the last `..' component, so
  // `a/../b' keeps only `b', while `..b' is an ordinary name. When nothing is left the result is
  // `.'.
  const row rows[] = {
      {"a/b", false, "a/b", ""},
      {"../../etc/passwd", false, "etc/passwd", "Removing leading `../../' from member names"},
      {"../../etc/group", false, "etc/group", ""},  // same prefix: reported once
      {"/x", false, "x", "Removing leading `/' from member names"},
      {"/y", false, "y", ""},
      {"//z", false, "z", "Removing leading `//' from member names"},
      {"a/../b", false, "b", "Removing leading `a/../' from member names"},
      {"a/..b/c", false, "a/..b/c", ""},
      {"x/..", false, ".", "Removing leading `x/..' from member names"},
      {"", false, ".", "Substituting `.' for empty member name"},
      {"/", false, ".", ""},  // "/" was reported above
      {"/t", true, "t", "Removing leading `/' from hard link targets"},
      {"", true, ".", "Substituting `.' for empty hard link target"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(safer_name_suffix(r.name, r.link, false), r.want);
    std::string err = testing::internal::GetCapturedStderr();
    if (*r.message)
      EXPECT_NE(err.find(r.message), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
  EXPECT_TRUE(removed_prefixes_p());
  // With the last argument true the name comes back untouched, root and `..' included.
  EXPECT_STREQ(safer_name_suffix("/abs/../x", false, true), "/abs/../x");
}

TEST(TimespecCmp, NanosecondsCountOnlyInPax) {
  timespec a{10, 5}, b{10, 7}, c{11, 0};
  EXPECT_EQ(tar_timespec_cmp(FMT_USTAR, a, b), 0);
  EXPECT_EQ(tar_timespec_cmp(FMT_USTAR, a, c), -1);
  EXPECT_EQ(tar_timespec_cmp(FMT_POSIX, a, b), -1);
  EXPECT_EQ(tar_timespec_cmp(FMT_POSIX, b, a), 1);
  EXPECT_EQ(tar_timespec_cmp(FMT_POSIX, c, c), 0);
}

TEST_F(ArchiveTest, BuildsNamesFromEachLayout) {
  block ustar = make_header("doc/x");
  set_field(ustar.ustar.prefix, "usr/share");
  block keb = make_header("doc/x", REGTYPE, 0, KEB);
  set_field(keb.ustar.prefix, "usr/share");  // not a prefix in this layout
  std::string full100(100, 'n');
  // One hundred bytes fill the name field, so there is no NUL and the reader has to stop at the
  // field's width.
  block nonul = make_header("");
  memcpy(nonul.header.name, full100.data(), 100);
  // Trailing slashes are cut from name and remembered in trailing_slash, while stored() keeps
  // them; `//' shrinks to `/' and not to nothing.
  block dir = make_header("dir///");
  block root = make_header("//");
  open(seal(ustar) + seal(keb) + seal(nonul) + seal(dir) + seal(root) + end_of_archive());

  struct want {
    const char *stored;
    std::string name;
    bool slash;
  };
  const want wants[] = {
      {"usr/share/doc/x", "usr/share/doc/x", false},
      {"doc/x", "doc/x", false},
      {full100.c_str(), full100, false},
      {"dir///", "dir", true},
      {"//", "/", true},
  };
  for (const want &w : wants) {
    SCOPED_TRACE(w.stored);
    ASSERT_EQ(next(), HR_SUCCESS);
    EXPECT_EQ(st().stored(), w.stored);
    EXPECT_EQ(st().name, w.name);
    EXPECT_EQ(st().trailing_slash, w.slash);
    pass_header();
  }
  EXPECT_EQ(next(), HR_ZERO_BLOCK);
}

TEST_F(ArchiveTest, AbsorbsLongNameAndLongLink) {
  std::string name(1000, 'a');
  name[500] = '/';
  std::string target = "t/" + std::string(300, 'b');
  block h = make_header("short", LNKTYPE, 0, KEB);
  set_field(h.header.linkname, "short-target");
  block plain = make_header("plain", SYMTYPE, 0, KEB);
  set_field(plain.header.linkname, "plain-target");
  // The blocks as read are kept only when asked, for deletion.
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    open(long_member('L', name) + long_member('K', target) + seal(h) + seal(plain) +
         end_of_archive());
    if (keep) r().keep_long_text_blocks();

    ASSERT_EQ(next(), HR_SUCCESS);
    EXPECT_EQ(st().stored(), name);
    EXPECT_EQ(st().link_target, target);
    EXPECT_EQ(r().recent_long_name_blocks, 1u + 2u);  // header and 1001 bytes
    // The target is 302 bytes, 303 with its NUL, which is one data block after the header.
    EXPECT_EQ(r().recent_long_link_blocks, 1u + 1u);
    EXPECT_EQ(r().recent_long_name.size(), keep ? 3u * BLOCKSIZE : 0u);
    EXPECT_EQ(r().recent_long_link.size(), keep ? 2u * BLOCKSIZE : 0u);
    // Blocks 0 to 2 carried the name and 3 to 4 the target, so the member's own header is block 5.
    EXPECT_EQ(src().current_block_ordinal(), 5u);
    EXPECT_EQ(r().current_header->header.typeflag, LNKTYPE);
    pass_header();

    ASSERT_EQ(next(), HR_SUCCESS);
    EXPECT_EQ(st().stored(), "plain");
    EXPECT_EQ(st().link_target, "plain-target");
    EXPECT_EQ(r().recent_long_name_blocks, 0u);
    EXPECT_EQ(r().recent_long_link_blocks, 0u);
    EXPECT_TRUE(r().recent_long_name.empty());
  }
}

TEST_F(ArchiveTest, ExtensionModes) {
  std::string records = "16 comment=abc\n";
  block g = make_header("GlobalHead", XGLTYPE, records.size());
  block x = make_header("PaxHeader", XHDTYPE, records.size());
  block member = make_header("m");
  // Blocks in order: 0 global header, 1 its records, 2 extended header, 3 its records, 4 the
  // member.
  open(seal(g) + padded(records) + seal(x) + padded(records) + seal(member) + end_of_archive());

  // Deletion sees each extension header without consuming it.
  ASSERT_EQ(next(RH_FIRST_ONLY), HR_SUCCESS_EXTENDED);
  EXPECT_EQ(src().current_block_ordinal(), 0u);
  // A new volume stops right after the global header.
  ASSERT_EQ(next(RH_GLOBAL), HR_SUCCESS_EXTENDED);
  ASSERT_NE(r().recent_global_header, nullptr);
  EXPECT_EQ(r().recent_global_header->header.typeflag, XGLTYPE);
  EXPECT_EQ(src().current_block_ordinal(), 2u);

  ASSERT_EQ(next(), HR_SUCCESS);
  EXPECT_EQ(st().stored(), "m");
  // The buffer keeps the header block in front of the records, so they start at BLOCKSIZE.
  EXPECT_EQ(st().xhdr.buffer.size(), BLOCKSIZE + records.size());
  EXPECT_EQ(st().xhdr.buffer.substr(BLOCKSIZE), records);
  decode();
  EXPECT_EQ(r().current_format, FMT_POSIX);
}

TEST_F(ArchiveTest, TruncatedLongNameEndsTheArchive) {
  // The header claims 3 GiB; only one data block follows.
  block h = make_header("././@LongLink", KEB_LONGNAME, 0, KEB);
  set_field(h.header.size, "30000000000");
  std::string bytes = seal(h) + padded("abc");
  open(bytes);
  // uordblks counts heap bytes in use and hblkhd the mmapped ones; a large buffer may land in
  // either, so the check below adds them and allows 1 MiB of slack.
  struct mallinfo2 before = mallinfo2();
  testing::internal::CaptureStderr();
  EXPECT_EQ(next(), HR_END_OF_FILE);
  struct mallinfo2 after = mallinfo2();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unexpected EOF in archive"), std::string::npos) << err;
  EXPECT_EQ(diagnostics.exit_status, 2);
  // Memory followed the data read, not the claim.
  EXPECT_LT(after.uordblks + after.hblkhd, before.uordblks + before.hblkhd + (1u << 20));
  EXPECT_EQ(r().pending_error(), member_reader::RE_TRUNCATED);
}

TEST_F(ArchiveTest, LongNameClaimBeyondFourGibibytesIsKeptAsTheError) {
  block h = make_header("././@LongLink", KEB_LONGNAME, 0, KEB);
  memcpy(h.header.size, "\x80\0\0\0\0\0\0\x02\0\0\0\0", 12);  // 8 GiB
  block after = make_header("after");
  open(seal(h) + padded("abc") + seal(after) + end_of_archive());
  EXPECT_EQ(next(), HR_END_OF_FILE);
  // Kept until asked: the reader reads nothing more before that.
  EXPECT_EQ(next(), HR_END_OF_FILE);
  // take_error() hands the error over and clears it, while pending_error() only looks.
  EXPECT_EQ(r().take_error(), member_reader::RE_TOO_LONG);
  EXPECT_EQ(r().pending_error(), member_reader::RE_NONE);
}

TEST(LongNameDeathTest, ClaimBeyondFourGibibytesIsFatal) {
  block h = make_header("././@LongLink", KEB_LONGNAME, 0, KEB);
  memcpy(h.header.size, "\x80\0\0\0\0\0\0\x02\0\0\0\0", 12);  // 8 GiB
  std::string bytes = seal(h) + padded("abc");
  char path[] = "/tmp/header_read_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  tar_options options;
  options.archive_name_array = {path};
  // The block runs in a child process because exit_on_read_error() ends it. read_header() only
  // records the error, and that call turns it into the message and exit status 2. The parent lives
  // on and removes the file.
  EXPECT_EXIT(
      {
        record_buffer buffer(options);
        record_buffer_source source(buffer);
        pax_settings settings;
        id_cache ids;
        name_transform transform;
        member_reader reader(options, source, settings, ids, transform);
        buffer.open_archive(OPEN_READ);
        tar_stat st;
        block *b;
        reader.read_header(&b, &st, RH_AUTO);
        exit_on_read_error(reader);
      },
      testing::ExitedWithCode(2), "memory exhausted");
  unlink(path);
}

TEST_F(ArchiveTest, DecodesEveryFormat) {
  block v7 = make_header("v7", REGTYPE, 5, V7);
  set_field(v7.header.uname, "ignored");
  block ustar = make_header("u");
  set_field(ustar.header.uname, "alice");
  set_field(ustar.header.gname, "staff");
  block dev = make_header("dev", CHRTYPE);
  snprintf(dev.header.devmajor, 8, "%07o", 4);
  snprintf(dev.header.devminor, 8, "%07o", 64);
  block star = make_header("s");
  // snprintf writes 11 digits and a NUL, which the blank then replaces. These blank-ended times
  // are the only difference in layout from a plain ustar header, and they are expected to give
  // FMT_STAR.
  snprintf(star.star.atime, 12, "%011o", 1000);
  star.star.atime[11] = ' ';
  snprintf(star.star.ctime, 12, "%011o", 2000);
  star.star.ctime[11] = ' ';
  block oldkeb = make_header("o", REGTYPE, 0, KEB);
  // With a file-type bit in its mode this header counts as FMT_OLDKEB, and decoding drops the bit;
  // the next one has plain 0644 and is FMT_KEB.
  snprintf(oldkeb.header.mode, 8, "%07o", 0100644);
  block keb = make_header("k", KEB_DUMPDIR, 0, KEB);
  block link = make_header("l", LNKTYPE, 0, KEB);
  set_field(link.header.size, "00000000077");  // ignored for hard links
  set_field(link.header.linkname, "/etc/target");
  block sym = make_header("s2", SYMTYPE, 0, KEB);
  set_field(sym.header.linkname, "/etc/target");
  open(seal(v7) + padded("hello") + seal(ustar) + seal(dev) + seal(star) + seal(oldkeb) +
       seal(keb) + seal(link) + seal(sym) + end_of_archive());

  // Set after open() and still used, so the reader looks at options_ itself. It becomes the access
  // time of members that store none.
  options_.start_time = {777, 5};

  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  EXPECT_EQ(r().current_format, FMT_V7);
  // V7 ids come from the numbers even with do_user_group false; the ustar member below, which has
  // owner names, shows 0.
  EXPECT_EQ(st().st.st_uid, 1000u);
  EXPECT_EQ(st().st.st_gid, 100u);
  EXPECT_EQ(st().st.st_size, 5);
  EXPECT_EQ(st().stored_size, 5);
  EXPECT_EQ(st().mtime.tv_sec, 1273233600);
  EXPECT_EQ(st().st.st_mode, mode_t(0644));
  skip();

  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  EXPECT_EQ(r().current_format, FMT_USTAR);
  EXPECT_EQ(st().owner_name, "alice");
  EXPECT_EQ(st().group_name, "staff");
  EXPECT_EQ(st().st.st_uid, 0u);  // no lookups asked for
  EXPECT_EQ(st().atime.tv_sec, 777);
  skip();

  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  EXPECT_EQ(major(st().st.st_rdev), 4u);
  EXPECT_EQ(minor(st().st.st_rdev), 64u);
  skip();

  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  EXPECT_EQ(r().current_format, FMT_STAR);
  EXPECT_EQ(st().atime.tv_sec, 1000);
  EXPECT_EQ(st().ctime.tv_sec, 2000);
  skip();

  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  EXPECT_EQ(r().current_format, FMT_OLDKEB);
  EXPECT_EQ(st().st.st_mode, mode_t(0644));
  skip();

  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  EXPECT_EQ(r().current_format, FMT_KEB);
  EXPECT_TRUE(st().dumpdir_member);
  skip();

  // The leading slash of the hard link target may be reported here or may have been reported
  // earlier in the process, so the output is swallowed unchecked.
  testing::internal::CaptureStderr();
  ASSERT_EQ(next(), HR_SUCCESS);
  // Octal 77 would be 63 bytes; taken at its word, it would make skip() pass over the next header.
  EXPECT_EQ(st().st.st_size, 0);
  decode();
  EXPECT_EQ(st().link_target, "etc/target");
  skip();

  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  EXPECT_EQ(st().link_target, "/etc/target");  // symlinks keep their target
  skip();
  testing::internal::GetCapturedStderr();
}

TEST_F(ArchiveTest, OwnerLookupsFallBackToTheNumbers) {
  block known = make_header("k");
  set_field(known.header.uname, "root");
  set_field(known.header.gname, "root");
  block unknown = make_header("u");
  set_field(unknown.header.uname, "no-such-user-here");
  set_field(unknown.header.gname, "no-such-group-here");
  open(seal(known) + seal(unknown) + end_of_archive());

  ASSERT_EQ(next(), HR_SUCCESS);
  decode(true);
  EXPECT_EQ(st().st.st_uid, 0u);
  EXPECT_EQ(st().st.st_gid, 0u);
  options_.numeric_owner_option = true;
  // The same header is decoded again: names win over numbers the first time, and
  // numeric_owner_option turns that round.
  decode(true);
  options_.numeric_owner_option = false;
  EXPECT_EQ(st().st.st_uid, 1000u);
  skip();

  ASSERT_EQ(next(), HR_SUCCESS);
  decode(true);
  EXPECT_EQ(st().st.st_uid, 1000u);
  EXPECT_EQ(st().st.st_gid, 100u);

  // Answers come from the cache: the same text every time.
  EXPECT_STREQ(ids_.uid_to_uname(0), "root");
  // EXPECT_EQ on two char pointers compares addresses, so this asks for the same stored string,
  // not just equal text.
  EXPECT_EQ(ids_.uid_to_uname(0), ids_.uid_to_uname(0));
  EXPECT_STREQ(ids_.gid_to_gname(0), "root");
  uid_t uid = 1;
  EXPECT_TRUE(ids_.uname_to_uid("root", &uid));
  EXPECT_EQ(uid, 0u);
  EXPECT_FALSE(ids_.uname_to_uid("no-such-user-here", &uid));
}

// Whole archives read member by member: what each read returns, the
// member's name and size once decoded, and the error left at the end.
TEST_F(ArchiveTest, ReadsMembersFromBytes) {
  struct want {
    header_result status;
    const char *name = "";
    int64_t size = 0;
    bool sparse = false;
  };
  struct row {
    const char *what;
    std::string bytes;
    std::vector<want> wants;
    member_reader::read_error error = member_reader::RE_NONE;
    const char *message = "";  // expected on standard error, "" for none
  };

  block bad = make_header("bad");
  std::string bad_checksum = seal(bad);
  bad_checksum[0] = 'c';
  block old_sparse = make_header("holes", KEB_SPARSE, BLOCKSIZE, KEB);
  // One run of 512 bytes at 3584 ends at 4096, the real size, so the file opens with a hole.
  // pax_sparse describes the same file in records.
  snprintf(old_sparse.oldkeb.sp[0].offset, 12, "%011o", 3584);
  snprintf(old_sparse.oldkeb.sp[0].numbytes, 12, "%011o", 512);
  snprintf(old_sparse.oldkeb.realsize, 12, "%011o", 4096);
  std::string pax_sparse = pax_record("KEB.sparse.size", "4096") +
                           pax_record("KEB.sparse.numblocks", "1") +
                           pax_record("KEB.sparse.offset", "3584") +
                           pax_record("KEB.sparse.numbytes", "512");
  std::string after = seal(make_header("after")) + end_of_archive();
  const std::string long_name = "deep/" + std::string(300, 'n');

  // In the pax path row the header itself claims no data; only the record's 600 makes skip() pass
  // two blocks and find `after'. The truncated extended header claims 2000 bytes with one block
  // present, and its error is kept without a message.
  const row rows[] = {
      {"plain", seal(make_header("a", REGTYPE, 3)) + padded("abc") + after,
       {{HR_SUCCESS, "a", 3}, {HR_SUCCESS, "after"}, {HR_ZERO_BLOCK}}},
      {"long name", long_member('L', long_name) + seal(make_header("short", REGTYPE, 0, KEB)) + after,
       {{HR_SUCCESS, long_name.c_str()}, {HR_SUCCESS, "after"}}},
      {"pax path and size win over the header",
       extended(XHDTYPE, pax_record("path", "pax/name") + pax_record("size", "600")) +
           seal(make_header("stand-in")) + padded(std::string(600, 'd')) + after,
       {{HR_SUCCESS, "pax/name", 600}, {HR_SUCCESS, "after"}}},
      {"oldkeb sparse", seal(old_sparse) + padded("x") + after,
       {{HR_SUCCESS, "holes", 4096, true}, {HR_SUCCESS, "after"}}},
      {"pax sparse", extended(XHDTYPE, pax_sparse) + seal(make_header("p", REGTYPE, 512)) +
           padded("x") + after,
       {{HR_SUCCESS, "p", 4096, true}, {HR_SUCCESS, "after"}}},
      {"bad checksum", bad_checksum + after, {{HR_FAILURE}, {HR_SUCCESS, "after"}}},
      {"zero blocks", end_of_archive(), {{HR_ZERO_BLOCK}, {HR_ZERO_BLOCK}, {HR_END_OF_FILE}}},
      {"truncated header", seal(make_header("a")) + "junk",
       {{HR_SUCCESS, "a"}, {HR_END_OF_FILE}},
       member_reader::RE_TRUNCATED,
       "Unexpected EOF in archive"},
      {"truncated extended header",
       seal(make_header("PaxHeader", XHDTYPE, 2000)) + padded("20 comment=abcdefg\n"),
       {{HR_END_OF_FILE}, {HR_END_OF_FILE}},
       member_reader::RE_TRUNCATED_EXTENDED},
  };
  for (const row &row : rows) {
    SCOPED_TRACE(row.what);
    open(row.bytes);
    testing::internal::CaptureStderr();
    for (const want &w : row.wants) {
      ASSERT_EQ(next(), w.status);
      // What the source must pass depends on the result: a member's header and data, the single
      // block of a failure or zero block, and nothing at the end.
      if (w.status == HR_SUCCESS) {
        decode();
        EXPECT_EQ(st().name, w.name);
        EXPECT_EQ(st().st.st_size, w.size);
        EXPECT_EQ(st().sparse, w.sparse);
        skip();
      } else if (w.status != HR_END_OF_FILE) {
        pass_header();
      }
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r().pending_error(), row.error);
    if (*row.message)
      EXPECT_NE(err.find(row.message), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
  }
}

TEST_F(ArchiveTest, PaxSparseMapIsApplied) {
  std::string records = pax_record("KEB.sparse.size", "10000") +
                        pax_record("KEB.sparse.numblocks", "2") +
                        pax_record("KEB.sparse.offset", "0") + pax_record("KEB.sparse.numbytes", "1") +
                        pax_record("KEB.sparse.offset", "9000") +
                        pax_record("KEB.sparse.numbytes", "1000");
  // The data holds the two runs back to back, 1 + 1000 = 1001 bytes, with the hole between offsets
  // 1 and 9000 left out.
  open(extended(XHDTYPE, records) + seal(make_header("p", REGTYPE, 1001)) +
       padded(std::string(1001, 'x')) + end_of_archive());
  ASSERT_EQ(next(), HR_SUCCESS);
  decode();
  const std::vector<sparse_entry> want = {{0, 1}, {9000, 1000}};
  EXPECT_EQ(st().sparse_map, want);
  EXPECT_EQ(st().stored_size, 1001);
}

TEST(StripComponents, DropsLeadingComponents) {
  struct row {
    const char *name;
    size_t n;
    const char *want;
  };
  // Asking for as many components as the name has leaves it empty.
  const row rows[] = {
      {"a/b", 2, ""},
      {"a/b/c", 2, "c"},
      {"a//b/c", 1, "b/c"},  // never left absolute
      {"a", 1, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    tar_options options;
    options.strip_name_components = r.n;
    std::string name = r.name;
    transform_member_name(options, name_transform(), &name, XFORM_REGFILE);
    EXPECT_EQ(name, r.want);
  }
}

TEST(TarStat, DestroyResetsButKeepsCapacity) {
  tar_stat st;
  tar_stat_init(&st);
  // 200 characters do not fit a string's inline storage, so the name has a heap buffer whose
  // address can be compared later.
  st.name.assign(200, 'x');
  st.stored_name.assign(200, 'y');
  st.xhdr.buffer.assign(1000, 'z');
  st.xhdr.present = true;
  st.st.st_size = 42;
  st.trailing_slash = true;
  st.sparse_map.resize(3);
  const char *name_data = st.name.data();
  tar_stat_destroy(&st);
  EXPECT_TRUE(st.name.empty());
  EXPECT_TRUE(st.stored_name.empty());
  EXPECT_TRUE(st.xhdr.buffer.empty());
  EXPECT_FALSE(st.xhdr.present);
  EXPECT_TRUE(st.sparse_map.empty());
  EXPECT_EQ(st.st.st_size, 0);
  EXPECT_FALSE(st.trailing_slash);
  // The same address and capacity show that the buffer is emptied, not freed, so the next member
  // can reuse it.
  EXPECT_EQ(st.name.data(), name_data);
  EXPECT_GE(st.name.capacity(), 200u);

  // A huge buffer is given back.
  st.name.assign(1 << 20, 'x');
  tar_stat_destroy(&st);
  EXPECT_LT(st.name.capacity(), size_t(1 << 20));
}

}  // namespace
