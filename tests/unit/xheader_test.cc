/*
 * Checks how pax extended header records are stored into a member's buffer, decoded back into its
 * fields, steered by --pax-option settings and written out as tar blocks. The tests share a
 * fixture whose settings object serves both the reader that decodes and the writer that codes, so
 * an option set in a test acts on both. Many expected records come from a helper with its own
 * length arithmetic, and messages are compared after the program name is cut off. Options and
 * diagnostics are global state, which the fixture sets anew for each test.
 */
#include "src/members/xheader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/codecs/format.h"
#include "src/members/header_write.h"
#include "src/members/header_read.h"
#include "src/options/options.h"
#include "tests/unit/member_layer.h"

namespace {

using namespace std::literals;

// One record, its length found independently of the code under test: the
// smallest length whose digits make the record exactly that long.
std::string rec(const std::string &keyword, const std::string &value) {
  // The count covers its own digits. For path=abc the body has 10 characters: 11 fails since 2 +
  // 10 is 12, and 12 fits. A body of 8 would fit both 9 and 10, and the loop takes 9.
  std::string body = " " + keyword + "=" + value + "\n";
  for (size_t len = 1;; len++)
    if (std::to_string(len).size() + body.size() == len) return std::to_string(len) + body;
}

// ST as read from an archive whose 'x' member holds TEXT.
void load(tar_stat *st, const std::string &text) {
  // Decoding starts one block in, so the text goes after BLOCKSIZE bytes of filler; without them
  // the first records would be lost.
  st->xhdr.buffer = std::string(BLOCKSIZE, '\0') + text;
  st->xhdr.present = true;
}

// Runs F with standard error captured; returns what it printed.
std::string captured(const std::function<void()> &f) {
  diagnostics.exit_status = 0;
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The messages of CAPTURED, without the program name.
std::string messages(const std::string &captured) {
  // Cuts each line after its first ": " and no later one, so "prog: Malformed extended header:
  // missing length" keeps everything from Malformed on.
  std::string out;
  size_t pos = 0;
  while (pos < captured.size()) {
    size_t end = captured.find('\n', pos);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(pos, end - pos);
    size_t colon = line.find(": ");
    out += (colon == std::string::npos ? line : line.substr(colon + 2)) + "\n";
    pos = end + 1;
  }
  return out;
}

std::string pid() { return std::to_string(getpid()); }

// Prints the two fields as stored, not the time they stand for: nanoseconds count upwards from the
// second, so -1.5 is held as {-2, 500000000} and appears as -2.500000000.
std::string time_text(timespec t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%" PRId64 ".%09ld", int64_t(t.tv_sec), t.tv_nsec);
  return buf;
}

std::string map_text(const tar_stat &st) {
  std::string out;
  for (const sparse_entry &e : st.sparse_map)
    out += (out.empty() ? "" : " ") + std::to_string(e.offset) + ":" + std::to_string(e.numbytes);
  return out;
}

// Every test starts without options or remembered 'g' records, with pax
// settings, a reader that decodes by them and a writer that codes by them.
struct Xheader : testing::Test, member_layer {
  void SetUp() override {
    options.archive_format_option = FMT_POSIX;
    reset_diagnostics();
  }
  void TearDown() override { reset_diagnostics(); }
  static void reset_diagnostics() {
    diagnostics.warning_option = WARN_ALL;
    diagnostics.exit_status = 0;
  }

  void decode(tar_stat *st) { reader.pax().decode(st); }
};

// ---------------------------------------------------------------------------
// Storing records.

using XheaderStore = Xheader;

TEST_F(XheaderStore, RecordsAsWritten) {
  const timespec half{1234567890, 500000000};
  // Held as -2 seconds plus 0.9, which is -1.1.
  const timespec minus_1_1{-2, 900000000};
  // An index into the sparse map: the coder is to pick the entry {4096, 100}, not the first one.
  const size_t second = 1;
  const uintmax_t volume_size = 5;
  // An array and not a pointer, so that sizeof counts 11 bytes: two entries of 5 with their NULs,
  // and the terminator as the empty entry.
  const char dumpdir[] = "Nfoo\0Dbar\0";  // and the final empty entry
  struct row {
    const char *what;
    const char *keyword;
    std::function<void(tar_stat &)> setup;
    const void *data;
    std::string want;
  };
  // The length rows sit where the count's own digits change it. With 91 letters the body is 98;
  // two digits would make 100, which has three, so the record is 101 long. With a null data
  // pointer the value comes from the member's own fields. Nanoseconds of 1000000000 do not fit a
  // fraction and leave none.
  const row rows[] = {
      {"path", "path", [](tar_stat &st) { st.name = "abc"; }, nullptr, "12 path=abc\n"},
      {"length gains a digit", "path", [](tar_stat &st) { st.name = "ab"; }, nullptr,
       "11 path=ab\n"},
      {"length 98 becomes 101", "path", [](tar_stat &st) { st.name = std::string(91, 'n'); },
       nullptr, "101 path=" + std::string(91, 'n') + "\n"},
      {"all-ones uid", "uid", [](tar_stat &st) { st.st.st_uid = uid_t(-1); }, nullptr,
       rec("uid", "4294967295")},
      {"uid beyond 2^31", "uid", [](tar_stat &st) { st.st.st_uid = 3000000000u; }, nullptr,
       rec("uid", "3000000000")},
      {"large gid", "gid", [](tar_stat &st) { st.st.st_gid = 5000000; }, nullptr,
       rec("gid", "5000000")},
      {"size", "size", [](tar_stat &st) { st.st.st_size = 9663676416; }, nullptr,
       rec("size", "9663676416")},
      {"mtime given", "mtime", [](tar_stat &) {}, &half, rec("mtime", "1234567890.5")},
      {"mtime negative fraction", "mtime", [](tar_stat &) {}, &minus_1_1, rec("mtime", "-1.1")},
      {"mtime of the record", "mtime", [](tar_stat &st) { st.mtime = {-1, 0}; }, nullptr,
       rec("mtime", "-1")},
      {"atime nanoseconds out of range", "atime",
       [](tar_stat &st) { st.atime = {5, 1000000000}; }, nullptr, rec("atime", "5")},
      {"ctime one nanosecond", "ctime", [](tar_stat &st) { st.ctime = {0, 1}; }, nullptr,
       rec("ctime", "0.000000001")},
      {"unconvertible name kept, marked binary", "uname",
       [this](tar_stat &st) {
         // The literal is split because a following b would be read as part of the hex escape.
         // hdrcharset=BINARY appears once, just ahead of the first value that cannot be converted:
         // path, stored earlier, stays unmarked, and uname, stored after gname, adds no second
         // mark.
         st.owner_name = "b\xe9" "b";
         st.group_name = "\xff";
         xheader_store(pax, "path", &st, nullptr);
         xheader_store(pax, "gname", &st, nullptr);
       },
       nullptr, "8 path=\n" + rec("hdrcharset", "BINARY") + rec("gname", "\xff") +
                    rec("uname", "b\xe9" "b")},
      {"dumpdir with its NULs", "KEB.dumpdir", [](tar_stat &) {}, dumpdir,
       rec("KEB.dumpdir", std::string(dumpdir, sizeof dumpdir))},
      {"sparse entry", "KEB.sparse.numbytes",
       [](tar_stat &st) { st.sparse_map = {{0, 512}, {4096, 100}}; }, &second,
       rec("KEB.sparse.numbytes", "100")},
      {"volume number", "KEB.volume.size", [](tar_stat &) {}, &volume_size,
       rec("KEB.volume.size", "5")},
      {"keyword without a coder", "comment", [](tar_stat &) {}, nullptr, ""},
      {"keyword outside the table", "devmajor", [](tar_stat &) {}, nullptr, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tar_stat st;
    r.setup(st);
    xheader_store(pax, r.keyword, &st, r.data);
    EXPECT_EQ(st.xhdr.buffer, r.want);
    EXPECT_EQ(st.xhdr.present, !r.want.empty());
  }
}

TEST_F(XheaderStore, DeletedOverriddenAndFinished) {
  // The ? stands for one character, so the pattern covers atime, ctime and mtime. The := value
  // suppresses the member's own uname and is added at the end by xheader_finish.
  pax.set_option("delete=?time,uname:=nobody");
  tar_stat st;
  st.name = "f";
  st.owner_name = "alice";
  for (const char *kw : {"atime", "ctime", "mtime", "uname", "path"})
    xheader_store(pax, kw, &st, nullptr);
  EXPECT_EQ(st.xhdr.buffer, rec("path", "f"));
  // Closes the header: a record stored after this call leaves the buffer unchanged.
  xheader_finish(pax, &st.xhdr);
  EXPECT_EQ(st.xhdr.buffer, rec("path", "f") + rec("uname", "nobody"));
  xheader_store(pax, "path", &st, nullptr);  // too late
  EXPECT_EQ(st.xhdr.buffer, rec("path", "f") + rec("uname", "nobody"));
}

TEST_F(XheaderStore, ValueInPieces) {
  tar_stat st;
  // Puts a record in the buffer first, to show that the pieces become a record of their own. Their
  // length can go in front only at the end, when both are known, and must not count path.
  xheader_store(pax, "path", &st, nullptr);
  xheader_string_begin(&st.xhdr);
  xheader_string_add(&st.xhdr, "0,512");
  xheader_string_add(&st.xhdr, ",1048576,512");
  EXPECT_TRUE(xheader_string_end(&st.xhdr, "KEB.sparse.map"));
  EXPECT_EQ(st.xhdr.buffer, "8 path=\n" + rec("KEB.sparse.map", "0,512,1048576,512"));
}

// ---------------------------------------------------------------------------
// Decoding records.

using XheaderDecode = Xheader;

TEST_F(XheaderDecode, RecordSyntax) {
  const std::string uid = rec("uid", "7");
  struct row {
    const char *what;
    std::string text;
    std::string want_name;  // after decoding
    const char *message;    // "" for none
  };
  // Blanks ahead of the count are part of the length: 2 blanks, 2 digits and 10 more bytes make
  // 14. The count 20 ends on the l of the value, where a newline is due. In failing rows with uid
  // behind the error, uid shows whether decoding went on; a good record ahead of the error keeps
  // its effect.
  const row rows[] = {
      {"two records", "12 path=abc\n" + uid, "abc", ""},
      {"blanks before the length count", "  14 path=abc\n" + uid, "abc", ""},
      {"a NUL ends the records", uid + "12 path=abc\n\0\0junk"s, "abc", ""},
      {"missing length", "x path=a\n" + uid, "orig", "Malformed extended header: missing length"},
      {"length too large to hold", "99999999999999999999999 path=a\n", "orig",
       "Extended header length is out of allowed range"},
      {"length beyond the data", "12 path=abc\n999 path=x\n", "abc",
       "Extended header length 999 is out of range"},
      {"missing blank", "11path=abc\n" + uid, "orig",
       "Malformed extended header: missing blank after length"},
      {"missing equal sign", "11 pathabc\n" + uid, "orig",
       "Malformed extended header: missing equal sign"},
      {"length zero", "0 path=abc\n", "orig", "Malformed extended header: missing equal sign"},
      {"20th byte not a newline", "20 path=abcdefghijkl" + uid, "orig",
       "Malformed extended header: missing newline"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tar_stat st;
    st.name = "orig";
    load(&st, r.text);
    std::string err = captured([&] { decode(&st); });
    EXPECT_EQ(st.name, r.want_name);
    // A syntax error sets the exit status to 2 but does not end the program, so the fields can
    // still be inspected.
    if (*r.message) {
      EXPECT_EQ(messages(err), std::string(r.message) + "\n");
      EXPECT_EQ(diagnostics.exit_status, 2);
      EXPECT_EQ(st.st.st_uid, 0u);  // the records after an error are not decoded
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(st.st.st_uid, 7u);
    }
    // The buffer is left as it was read.
    EXPECT_EQ(st.xhdr.buffer.substr(BLOCKSIZE), r.text);
  }
}

TEST_F(XheaderDecode, Values) {
  auto mtime = [](const tar_stat &st) { return time_text(st.mtime); };
  auto uid = [](const tar_stat &st) { return std::to_string(st.st.st_uid); };
  auto size = [](const tar_stat &st) { return std::to_string(st.st.st_size); };
  struct row {
    const char *keyword;
    const char *value;
    std::function<std::string(const tar_stat &)> field;
    const char *want;     // the field afterwards
    const char *message;  // "" for none
  };
  // Times are rounded down, not towards zero: -1.0000000001 becomes -1.000000001, held as -2 and
  // 999999999. -9223372036854775808.5 would need a second below the 64-bit minimum, so it is
  // refused. uid 4294967295 is refused here although storing it works, as the range stops one
  // short of the all-ones value. uid=-1 counts as malformed, not as out of range.
  const row rows[] = {
      {"mtime", "1234567890.5", mtime, "1234567890.500000000", ""},
      {"mtime", "-1.5", mtime, "-2.500000000", ""},
      {"mtime", "-0.5", mtime, "-1.500000000", ""},
      {"mtime", "1.1234567891", mtime, "1.123456789", ""},
      {"mtime", "-1.0000000001", mtime, "-2.999999999", ""},
      {"mtime", "-7", mtime, "-7.000000000", ""},
      {"mtime", "9223372036854775807", mtime, "9223372036854775807.000000000", ""},
      {"mtime", "1e3", mtime, "42.000000000", "Malformed extended header: invalid mtime=1e3"},
      {"mtime", "-", mtime, "42.000000000", "Malformed extended header: invalid mtime=-"},
      {"mtime", "", mtime, "42.000000000", "Malformed extended header: invalid mtime="},
      {"mtime", "9223372036854775808", mtime, "42.000000000",
       "Extended header mtime=9223372036854775808 is out of range "
       "-9223372036854775808..9223372036854775807"},
      {"mtime", "-9223372036854775808.5", mtime, "42.000000000",
       "Extended header mtime=-9223372036854775808.5 is out of range "
       "-9223372036854775808..9223372036854775807"},
      {"uid", "2147483647", uid, "2147483647", ""},
      {"uid", "4000000000", uid, "4000000000", ""},
      {"uid", "4294967295", uid, "77", "Extended header uid=4294967295 is out of range 0..4294967294"},
      {"uid", "-1", uid, "77", "Malformed extended header: invalid uid=-1"},
      {"uid", "12 ", uid, "77", "Malformed extended header: invalid uid=12 "},
      {"size", "9223372036854775807", size, "9223372036854775807", ""},
      {"size", "99999999999999999999999", size, "99",
       "Extended header size=99999999999999999999999 is out of range 0..9223372036854775807"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.keyword) + "=" + r.value);
    tar_stat st;
    // Preset to values other than zero, so that a refused record can be seen to leave its field
    // untouched.
    st.mtime = {42, 0};
    st.st.st_uid = 77;
    st.st.st_size = 99;
    load(&st, rec(r.keyword, r.value));
    std::string err = captured([&] { decode(&st); });
    EXPECT_EQ(r.field(st), r.want);
    EXPECT_EQ(messages(err), *r.message ? std::string(r.message) + "\n" : "");
    EXPECT_EQ(diagnostics.exit_status, *r.message ? 2 : 0);
  }
}

TEST_F(XheaderDecode, NamesAndOwners) {
  tar_stat st;
  // Trailing slashes are taken off the name and noted in trailing_slash, while stored_name keeps
  // both and the link target keeps its own.
  load(&st, rec("path", "dir//") + rec("linkpath", "t/") + rec("uname", "bob") +
                rec("gname", "staff") + rec("gid", "5000000"));
  EXPECT_EQ(captured([&] { decode(&st); }), "");
  EXPECT_EQ(st.stored_name, "dir//");
  EXPECT_EQ(st.name, "dir");
  EXPECT_TRUE(st.trailing_slash);
  EXPECT_EQ(st.link_target, "t/");
  EXPECT_EQ(st.owner_name, "bob");
  EXPECT_TRUE(st.had_owner_name);
  EXPECT_EQ(st.group_name, "staff");
  EXPECT_EQ(st.st.st_gid, 5000000u);

  // The early pass for member selection takes the names only, silently.
  tar_stat early;
  // uid=x and the trailing junk would each be an error in a full decode; here they have to pass
  // without a message. The sparse name takes the place of the path before it.
  load(&early, rec("path", "a/b") + rec("uid", "x") + rec("KEB.sparse.name", "real") +
                   rec("linkpath", "lt") + "junk");
  EXPECT_EQ(captured([&] { reader.pax().decode_names(&early); }), "");
  EXPECT_EQ(diagnostics.exit_status, 0);
  EXPECT_EQ(early.name, "real");
  EXPECT_EQ(early.link_target, "lt");
  EXPECT_EQ(early.st.st_uid, 0u);
}

TEST_F(XheaderDecode, UnknownKeywords) {
  const std::string text = rec("foo.bar", "1") + rec("path", "p");
  tar_stat st;
  // The unknown keyword is skipped with a warning that leaves the exit status at 0, and path after
  // it is still decoded. The buffer stays as it was, so the same member can be decoded again
  // below.
  load(&st, text);
  EXPECT_EQ(messages(captured([&] { decode(&st); })),
            "Ignoring unknown extended header keyword `foo.bar'\n");
  EXPECT_EQ(diagnostics.exit_status, 0);
  EXPECT_EQ(st.name, "p");

  diagnostics.warning_option &= ~WARN_UNKNOWN_KEYWORD;
  EXPECT_EQ(captured([&] { decode(&st); }), "");
  diagnostics.warning_option = WARN_ALL;

  // With the warning back on, the silence has to come from the pattern, which matches foo.bar.
  pax.set_option("delete=foo.*");
  EXPECT_EQ(captured([&] { decode(&st); }), "");
}

TEST_F(XheaderDecode, Precedence) {
  // keyword=value options < the last 'g' member < the member's records <
  // keyword:=value options.
  pax.set_option("path=from-option,uname=opt-owner,gname=opt-group");
  // path and uname are set by both the options and this header, gname by the options alone, so the
  // plain member below shows both levels: from-g, g-owner and opt-group.
  xheader g;
  g.buffer = std::string(BLOCKSIZE, '\0') + rec("path", "from-g") + rec("uname", "g-owner") +
             rec("KEB.volume.label", "Vol 1");
  reader.has_volume_label = false;
  reader.pax().decode_global(&g);
  EXPECT_TRUE(reader.has_volume_label);  // at once, not with the next member
  EXPECT_EQ(reader.volume_label, "Vol 1");

  tar_stat plain;
  decode(&plain);
  EXPECT_EQ(plain.name, "from-g");
  EXPECT_EQ(plain.owner_name, "g-owner");
  EXPECT_EQ(plain.group_name, "opt-group");

  tar_stat own;
  load(&own, rec("path", "own"));
  decode(&own);
  EXPECT_EQ(own.name, "own");

  // With := the option wins over the member's own path. Other records of that member still count,
  // as the new volume label shows.
  pax.set_option("path:=forced");
  tar_stat forced;
  load(&forced, rec("path", "own") + rec("KEB.volume.label", "Vol 2"));
  decode(&forced);
  EXPECT_EQ(forced.name, "forced");
  EXPECT_EQ(reader.volume_label, "Vol 2");

  // A new 'g' member replaces the records of the previous one.
  xheader empty;
  // The g-owner value goes with the old header, which brings the weaker uname option back into
  // force.
  reader.pax().decode_global(&empty);
  tar_stat later;
  decode(&later);
  EXPECT_EQ(later.owner_name, "opt-owner");
}

TEST_F(XheaderDecode, SparseKeywords) {
  struct row {
    const char *what;
    std::string text;
    std::string want_map;
    const char *message;
  };
  const std::string two = rec("KEB.sparse.numblocks", "2");
  // Whole pairs read before an error stay in the map: "0,512,1024" keeps 0:512, while
  // "0,4294967296" fails in its first pair, one past the 32-bit limit, and keeps nothing. The last
  // row announces 4294967295 entries and gives one; the map has to hold that one and no more.
  const row rows[] = {
      {"pairs", two + rec("KEB.sparse.offset", "0") + rec("KEB.sparse.numbytes", "512") +
                    rec("KEB.sparse.offset", "1024") + rec("KEB.sparse.numbytes", "5"),
       "0:512 1024:5", ""},
      {"more pairs than announced",
       rec("KEB.sparse.numblocks", "1") + rec("KEB.sparse.offset", "0") +
           rec("KEB.sparse.numbytes", "512") + rec("KEB.sparse.offset", "1024"),
       "0:512", "Malformed extended header: excess KEB.sparse.offset=1024"},
      {"map", two + rec("KEB.sparse.map", "0,512,1048576,512"), "0:512 1048576:512", ""},
      {"map with an odd count", two + rec("KEB.sparse.map", "0,512,1024"), "0:512",
       "Malformed extended header: invalid KEB.sparse.map: odd number of values"},
      {"map beyond the count", rec("KEB.sparse.numblocks", "1") + rec("KEB.sparse.map", "0,1,2,3"),
       "0:1", "Malformed extended header: excess KEB.sparse.map=0,1,2,3"},
      {"map delimiter", two + rec("KEB.sparse.map", "0;512"), "",
       "Malformed extended header: invalid KEB.sparse.map: unexpected delimiter ;"},
      {"map length too large", two + rec("KEB.sparse.map", "0,4294967296"), "",
       "Extended header KEB.sparse.map=0,4294967296 is out of range 0..4294967295"},
      {"map empty item", two + rec("KEB.sparse.map", "0,,1"), "",
       "Malformed extended header: invalid KEB.sparse.map=0,,1"},
      {"huge announced count", rec("KEB.sparse.numblocks", "4294967295") +
                                   rec("KEB.sparse.map", "0,1"),
       "0:1", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    tar_stat st;
    load(&st, r.text);
    std::string err = captured([&] { decode(&st); });
    EXPECT_EQ(map_text(st), r.want_map);
    EXPECT_EQ(messages(err), *r.message ? std::string(r.message) + "\n" : "");
  }

  tar_stat st;
  // KEB.sparse.realsize ends up in st_size, and the dumpdir value keeps its NULs because a record
  // is delimited by its length.
  load(&st, rec("KEB.sparse.major", "1") + rec("KEB.sparse.minor", "0") +
                rec("KEB.sparse.realsize", "10485760") + rec("KEB.dumpdir", "Na\0\0"s));
  decode(&st);
  EXPECT_EQ(st.sparse_major, 1);
  EXPECT_EQ(st.st.st_size, 10485760);
  EXPECT_TRUE(st.has_dumpdir);
  EXPECT_EQ(st.dumpdir, "Na\0\0"s);
}

// ---------------------------------------------------------------------------
// --pax-option.

using XheaderOptions = Xheader;

// These settings are refused by ending the program with status 2, so each one runs in a child
// process of EXPECT_EXIT and pax here stays empty for the next row.
TEST(XheaderOptionsDeathTest, Refusals) {
  struct row {
    const char *text;
    const char *message;  // a regular expression
  };
  // The backslashes keep * and . literal in the expected regular expression. A delete pattern is
  // refused when it would reach KEB keywords, as *.dumpdir reaches KEB.dumpdir.
  const row rows[] = {
      {"foo", "Keyword foo is unknown or not yet implemented"},
      {"path=a,bad", "Keyword bad is unknown or not yet implemented"},
      {"delete=KEB.*", "Pattern `KEB\\.\\*' cannot be used"},
      {"delete=*.dumpdir", "Pattern `\\*\\.dumpdir' cannot be used"},
      {"KEB.volume.label=x", "Keyword KEB.volume.label cannot be overridden"},
      {"KEB.sparse.size:=1", "Keyword KEB.sparse.size cannot be overridden"},
  };
  pax_settings pax;
  for (const row &r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EXIT(pax.set_option(r.text), testing::ExitedWithCode(2), r.message);
  }
}

TEST_F(XheaderOptions, SpacingAndHeaderTimes) {
  pax.set_option(" uname := bob ,delete= comment");
  tar_stat st;
  decode(&st);
  EXPECT_EQ(st.owner_name, "bob ");  // blanks after the value are part of it
  EXPECT_TRUE(pax.keyword_deleted_p("comment"));

  // A trailing letter, a value one past the largest signed 32-bit number, and an empty value.
  // These are reported and the call returns, unlike the refusals that end the program.
  for (const char *bad : {"exthdr.mtime=12x", "exthdr.mtime=2147483648", "globexthdr.mtime="}) {
    SCOPED_TRACE(bad);
    std::string err = captured([&] { pax.set_option(bad); });
    EXPECT_EQ(messages(err), "Time stamp is out of allowed range\n");
    EXPECT_EQ(diagnostics.exit_status, 2);
  }
}

// ---------------------------------------------------------------------------
// Writing extended header members into a record that never reaches a device.

struct XheaderWrite : Xheader {
  static constexpr int nblocks = 10;
  block blocks[nblocks];

  void SetUp() override {
    Xheader::SetUp();
    // A non-zero pattern, so that a byte the writer fails to set is not mistaken for a NUL.
    memset(blocks, 0x5a, sizeof blocks);
    buffer.write_into(blocks, nblocks);
  }

  static std::string field(const char *p, size_t n) { return std::string(p, n); }
};

TEST_F(XheaderWrite, MemberLayout) {
  pax.set_option("exthdr.mtime=86400");
  tar_stat st;
  st.name = std::string(300, 'n');
  xheader_store(pax, "path", &st, nullptr);
  xheader_finish(pax, &st.xhdr);
  // Copied because write_xheader empties the buffer, as the last two checks confirm.
  const std::string text = st.xhdr.buffer;
  ASSERT_EQ(text.size(), 310u);

  const std::string name = std::string(120, 'h');
  // The 5 is a time that the exthdr.mtime option has to override. The 310 bytes fit one block, so
  // header and data advance the position by two.
  writer.write_xheader(XHDTYPE, name.c_str(), 5, &st.xhdr);
  ASSERT_EQ(buffer.current_block(), blocks + 2);
  const block &h = blocks[0];
  EXPECT_EQ(field(h.header.name, 100), name.substr(0, 100));
  EXPECT_EQ(field(h.header.mode, 8), "0000644\0"s);
  // In octal, 310 is 4 * 64 + 6 * 8 + 6, hence 466.
  EXPECT_EQ(field(h.header.size, 12), "00000000466\0"s);
  EXPECT_EQ(field(h.header.mtime, 12), "00000250600\0"s);  // exthdr.mtime, not 5
  EXPECT_EQ(h.header.typeflag, XHDTYPE);
  // The literal is split so that the zeros stay digits: joined to the escape they would make a
  // single NUL.
  EXPECT_EQ(field(h.header.magic, 8), "ustar\0" "00"s);
  EXPECT_EQ(field(h.header.uname, 32), std::string(32, '\0'));
  EXPECT_EQ(tar_checksum(&h, false), HR_SUCCESS);
  // The ids are the process's, so their digits are counted as they come.
  char uid[8], gid[8];
  snprintf(uid, sizeof uid, "%07o", unsigned(getuid()));
  snprintf(gid, sizeof gid, "%07o", unsigned(getgid()));
  EXPECT_EQ(field(h.header.uid, 8), std::string(uid, 8));
  EXPECT_EQ(field(h.header.gid, 8), std::string(gid, 8));
  // By hand: name 100*104 = 10400; mode "0000644" 350; size "00000000466"
  // 8*48+52+54+54 = 544; mtime "00000250600" 8*48+50+53+54 = 541; the
  // checksum field as blanks 256; typeflag 'x' 120; "ustar\0" "00" 559+96;
  // devmajor and devminor "0000000" 336 each: 13538, and the ids' digits.
  unsigned sum = 13538;
  for (int i = 0; i < 7; i++) sum += (unsigned char)uid[i] + (unsigned char)gid[i];
  char chksum[9];
  // Six octal digits, a NUL and a blank fill the field; the ninth byte is for snprintf's own
  // terminator, which the check leaves out.
  snprintf(chksum, sizeof chksum, "%06o%c ", sum, '\0');
  EXPECT_EQ(field(h.header.chksum, 8), std::string(chksum, 8));
  EXPECT_EQ(field(blocks[1].buffer, BLOCKSIZE), text + std::string(BLOCKSIZE - text.size(), '\0'));
  EXPECT_FALSE(st.xhdr.present);
  EXPECT_TRUE(st.xhdr.buffer.empty());
}

TEST_F(XheaderWrite, GlobalHeaders) {
  // The directory /tmp is used when TMPDIR is not set, so a value from the environment must go.
  unsetenv("TMPDIR");
  EXPECT_EQ(writer.ghdr_name(), "/tmp/GlobalHead." + pid() + ".1");

  // keyword=value options go into the global header, keyword:=value ones
  // into it and every member's.
  pax.set_option("comment=hello,uname:=nobody,globexthdr.mtime=60");
  xheader archive_wide;
  // Asking for a name does not advance the sequence: the name read above and the one written both
  // end in .1, and after the write the next ends in .2.
  writer.write_global_xheader(&archive_wide);
  ASSERT_EQ(buffer.current_block(), blocks + 2);
  EXPECT_EQ(blocks[0].header.typeflag, XGLTYPE);
  // The fixed text is 18 characters long, 16 before the process id and 2 after it; a four-digit id
  // leaves 24 - 18 - 4 = 2 NULs to compare.
  EXPECT_EQ(field(blocks[0].header.name, 24), "/tmp/GlobalHead." + pid() + ".1" +
                                                  std::string(24 - 18 - pid().size(), '\0'));
  EXPECT_EQ(field(blocks[0].header.mtime, 12), "00000000074\0"s);
  const std::string want = rec("comment", "hello") + rec("uname", "nobody");
  // Compares one byte more than the records, so that a further record, such as one for
  // globexthdr.mtime, would show.
  EXPECT_EQ(field(blocks[1].buffer, want.size() + 1), want + '\0');
  EXPECT_EQ(writer.ghdr_name(), "/tmp/GlobalHead." + pid() + ".2");

  // Nothing to say: nothing written.
  pax = pax_settings();
  writer.write_global_xheader(&archive_wide);
  EXPECT_EQ(buffer.current_block(), blocks + 2);
}

// ---------------------------------------------------------------------------
// Names of extended header members.

using XheaderNames = Xheader;

TEST_F(XheaderNames, TemplateEscapes) {
  struct row {
    const char *file;  // null: no member
    const char *templ;
    size_t n;
    bool absolute;
    std::string want;
  };
  // An absolute name loses its leading slash unless absolute is set, and a leading ../ goes too. A
  // name with no directory gives "." for %d. In "%%%x%" the pair %% becomes one %, while the
  // unknown %x and the lone % at the end stay as they are. Slashes at the end of the result are
  // cut, and without a member %d and %f are empty.
  const row rows[] = {
      {"/home/a/file.txt", nullptr, 0, false, "home/a/PaxHeaders." + pid() + "/file.txt"},
      {"dir/", nullptr, 0, false, "./PaxHeaders." + pid() + "/dir"},
      {"/a/b/c", "%d/%f.hdr", 0, false, "a/b/c.hdr"},
      {"/a/b/c", "%d/%f.hdr", 0, true, "/a/b/c.hdr"},
      {"../up/x", "%d|%f", 0, false, "up|x"},
      {"f", "%%%x%", 0, false, "%%x%"},
      {"a/b/", "%d/%n//", 7, false, "a/7"},
      {nullptr, "%d%f/G.%p.%n", 3, false, "/G." + pid() + ".3"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.file ? r.file : "(none)");
    // xhdr_name takes no flag, so the setting has to reach it through the global option;
    // xheader_format_name gets it as an argument.
    options.absolute_names_option = r.absolute;
    tar_stat st;
    if (r.file) st.stored_name = st.name = r.file;
    std::string got;
    captured([&] {
      got = r.templ ? xheader_format_name(r.file ? &st : nullptr, r.templ, r.n, r.absolute)
                    : writer.xhdr_name(&st);
    });
    EXPECT_EQ(got, r.want);
  }

  setenv("TMPDIR", "/scratch", 1);
  pax = pax_settings();
  EXPECT_EQ(writer.ghdr_name(), "/scratch/GlobalHead." + pid() + ".1");
  // Taken out again so that later tests do not inherit the directory.
  unsetenv("TMPDIR");
  pax.set_option("exthdr.name=X/%f,globexthdr.name=G%n");
  tar_stat st;
  st.stored_name = st.name = "d/e";
  EXPECT_EQ(writer.xhdr_name(&st), "X/e");
  // %n gives 1 because no global header has been written in this test.
  EXPECT_EQ(writer.ghdr_name(), "G1");
}

}  // namespace
