/*
 * Checks how sparse files are scanned, written as archive members and read back. The scan tests
 * build temporary files with known holes and compare the resulting map of data regions. The write
 * tests dump such files into an in-memory array of blocks and compare headers, maps and data there
 * block by block. The read tests work the other way: helpers assemble archive bytes by hand, the
 * fixture opens them as a real archive, and each sparse member is skipped. An ordinary member
 * named "next" follows each sparse one, so finding it shows that reading stopped at exactly the
 * right block.
 */
#include "src/members/sparse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/diag/diag.h"
#include "src/codecs/format.h"
#include "tests/unit/member_layer.h"

namespace {

using namespace std::literals;
using map_t = std::vector<std::pair<int64_t, uint64_t>>;

// Copies the map into plain pairs, which gtest can compare with == and print when they differ.
map_t map_of(const tar_stat &st) {
  map_t m;
  for (const sparse_entry &e : st.sparse_map) m.emplace_back(e.offset, e.numbytes);
  return m;
}

// A temporary file of SIZE bytes holding the given writes; holes elsewhere.
struct TempFile {
  std::string path;
  int fd = -1;

  TempFile(off_t size, const std::vector<std::pair<off_t, std::string>> &writes) {
    // mkstemp replaces the X's in place, so the template has to be a writable array, and the path
    // is copied after the call.
    char name[] = "/tmp/sparse_testXXXXXX";
    fd = mkstemp(name);
    path = name;
    // Extending the empty file first leaves every byte not written below reading as zero, and
    // fixes the size even when the file ends in a hole.
    EXPECT_EQ(ftruncate(fd, size), 0);
    for (const auto &[offset, data] : writes)
      EXPECT_EQ(pwrite(fd, data.data(), data.size(), offset), ssize_t(data.size()));
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
};

// Clears the exit status before running F, so a caller that checks it afterwards sees what F
// caused and not an earlier case.
std::string captured(const std::function<void()> &f) {
  diagnostics.exit_status = 0;
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// The message of a diagnostic line, without the program name.
std::string message(const std::string &line) {
  // Cuts at the first ": " only, so "prog: img: some error" becomes "img: some error" and the
  // member name stays. A line without a colon and space is returned whole.
  size_t colon = line.find(": ");
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

// Builds the text of a numeric header field of WIDTH bytes: zero-padded octal digits and a closing
// NUL, which WIDTH includes. octal(512, 12) is "00000001000" plus the NUL. The value must fit in
// WIDTH - 1 digits, as further digits would be cut off the end.
std::string octal(uint64_t value, size_t width) {
  char buf[32];
  snprintf(buf, sizeof buf, "%0*llo", int(width - 1), (unsigned long long)value);
  return std::string(buf, width - 1) + '\0';
}

// N is taken from the field's own array type, so the digits and the NUL fill it exactly; an 8-byte
// mode of 0644 becomes "0000644" and a NUL.
template <size_t N>
void put(char (&field)[N], uint64_t value) {
  memcpy(field, octal(value, N).data(), N);
}

// Keeps all N bytes, NULs included, so padding is compared too. For names, the tests call c_str()
// on the result to stop at the first NUL.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, N);
}

std::string pid() { return std::to_string(getpid()); }

// ---------------------------------------------------------------------------
// Scanning files for their data regions.

TEST(SparseScan, MapsOfFiles) {
  struct Case {
    const char *what;
    off_t size;
    std::vector<std::pair<off_t, std::string>> writes;
    map_t want;
    // The sum of the lengths in the wanted map: regions of 512 and 10 bytes give 522.
    int64_t stored;
  };
  const std::string mib(1048576, 'x');
  // The expected maps follow 512-byte chunks: one nonzero byte makes its chunk data, so a byte at
  // 700 gives the region (512, 512). A file that ends in a hole gets a closing entry of length 0
  // at its size, such as (2000, 0). A file that ends in data gets none, and its last region may be
  // shorter than a chunk.
  const Case cases[] = {
      {"data amid a large hole", 10485760, {{4194304, mib}},
       {{4194304, 1048576}, {10485760, 0}}, 1048576},
      {"only zeros", 5000, {}, {{5000, 0}}, 0},
      {"empty", 0, {}, {{0, 0}}, 0},
      {"no hole, partial last chunk", 1000, {{0, std::string(1000, 'a')}}, {{0, 1000}}, 1000},
      {"hole at the start", 3000, {{2048, std::string(952, 'b')}}, {{2048, 952}}, 952},
      {"written zeros are a hole too", 1546,
       {{0, std::string(512, 'a')}, {512, std::string(1024, '\0')}, {1536, "cccccccccc"}},
       {{0, 512}, {1536, 10}}, 522},
      {"one byte takes its whole chunk", 2000, {{700, "x"}}, {{512, 512}, {2000, 0}}, 512},
      {"zero partial last chunk", 1000, {{0, std::string(512, 'a')}}, {{0, 512}, {1000, 0}}, 512},
      {"adjacent data chunks merge", 4096, {{1024, std::string(1024, 'd')}, {3584, "e"}},
       {{1024, 1024}, {3584, 512}}, 1536},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempFile f(c.size, c.writes);
    lseek(f.fd, 0, SEEK_END);  // the scan starts from the beginning wherever the file is
    tar_stat st;
    st.stored_name = f.path;
    member_layer run;
    ASSERT_TRUE(run.sparse.scan_file(f.fd, &st));
    EXPECT_EQ(map_of(st), c.want);
    EXPECT_EQ(st.stored_size, c.stored);
  }
}

// ---------------------------------------------------------------------------
// Writing sparse members into a record that never reaches a device.

struct SparseWrite : testing::Test, member_layer {
  // Must hold the largest dump made here, which is 33 blocks: three of headers and thirty of data.
  static constexpr int nblocks = 64;
  block blocks[nblocks];

  // Also run again inside a test, for its next case.
  void SetUp() override {
    // The old KEB format is the default for these tests; a test or derived fixture that needs
    // another one changes it after this has run.
    options.archive_format_option = FMT_KEB;
    reader.current_format = FMT_DEFAULT;
    options.numeric_owner_option = true;
    options.tar_sparse_major = 1;
    options.tar_sparse_minor = 0;
    // Drops keyword options such as the "delete=" pattern that an earlier round of the same test
    // has set.
    pax = pax_settings();
    diagnostics.exit_status = 0;
    memset(blocks, 0x5a, sizeof blocks);  // stale bytes the writer must clear
    // Points the writer back at the start of the array, which used() relies on when it measures
    // from there.
    buffer.write_into(blocks, nblocks);
  }

  // The number of blocks written since SetUp, headers and data together.
  size_t used() const { return size_t(buffer.current_block() - blocks); }

  // Dumps file F as the member NAME.
  dump_status dump(TempFile &f, const std::string &name, tar_stat *st) {
    // Takes the real size from the file, then overrides what would vary between runs or machines.
    // mkstemp gives the file another mode, and the checksum worked out by hand below needs 0644
    // and a fixed time.
    fstat(f.fd, &st->st);
    st->st.st_mode = S_IFREG | 0644;
    st->name = name;
    st->stored_name = name;
    // Starts as the full size, holes included. The headers checked below carry the smaller stored
    // size, so dump_file has to work that out itself.
    st->stored_size = st->st.st_size;
    st->mtime = {1700000000, 0};
    return sparse.dump_file(f.fd, st);
  }

  // The records of the extended header whose data is in block I.
  std::vector<std::pair<std::string, std::string>> records(const block &h, int i) {
    // The size field gives the exact length of the records, without the padding that fills up
    // their last block.
    size_t size = size_t(from_header(h.header.size, "size", 0, UINT64_MAX, false, false));
    std::string data(blocks[i].buffer, size);
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t pos = 0; pos < data.size();) {
      // Each record reads "LEN KEY=VALUE" and a newline, LEN counting the whole record with its
      // own digits. stoul stops at the blank after them.
      size_t len = std::stoul(data.substr(pos));
      std::string rec = data.substr(pos, len);
      size_t sp = rec.find(' '), eq = rec.find('=');
      // For "22 KEB.sparse.major=1" and its newline, sp is 2 and eq is 19: the key takes 19 - 2 -
      // 1 = 16 characters and the value 22 - 19 - 2 = 1, which leaves out the newline.
      out.emplace_back(rec.substr(sp + 1, eq - sp - 1), rec.substr(eq + 1, len - eq - 2));
      pos += len;
    }
    return out;
  }
};

TEST_F(SparseWrite, OldkebMapInHeaderAndExtensionBlocks) {
  // Thirty one-chunk regions, the file ending in data.
  std::vector<std::pair<off_t, std::string>> writes;
  // Regions of 512 bytes start every 2048 bytes, so a hole parts each from the next and none can
  // merge. Each has its own letter, which shows a misplaced block in the data check.
  for (int i = 0; i < 30; i++) writes.emplace_back(i * 2048, std::string(512, char('A' + i % 26)));
  TempFile f(29 * 2048 + 512, writes);
  tar_stat st;
  options.owner_option = 0;  // fixed ids, for the checksum below
  options.group_option = 0;
  ASSERT_EQ(dump(f, "img", &st), DUMP_STATUS_OK);
  // Thirty entries take three blocks: 4 in the member header, 21 in the first extension block and
  // 5 in the second. The thirty data blocks follow.
  ASSERT_EQ(used(), 3u + 30u);

  const block &h = blocks[0];
  EXPECT_EQ(h.header.typeflag, KEB_SPARSE);
  EXPECT_EQ(text(h.header.size), octal(30 * 512, 12));
  EXPECT_EQ(text(h.oldkeb.realsize), octal(29 * 2048 + 512, 12));
  // By hand: name "img" 317; mode "0000644" 350; uid and gid "0000000" 336
  // each; size "00000036000" 537; mtime "14524770400" 562; the checksum
  // field as blanks 256; typeflag 'S' 83; "ustar  \0" 623; the four
  // offsets "00000000000" "00000004000" "00000010000" "00000014000" 2122
  // and their lengths "00000001000" 4*529 = 2116; isextended 1; realsize
  // "00000165000" 540. Sum 8179, octal 17763.
  EXPECT_EQ(text(h.header.chksum), std::string("017763\0 ", 8));
  EXPECT_EQ(tar_checksum(&h, false), HR_SUCCESS);
  EXPECT_EQ(h.oldkeb.isextended, 1);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(text(h.oldkeb.sp[i].offset), octal(i * 2048, 12));
    EXPECT_EQ(text(h.oldkeb.sp[i].numbytes), octal(512, 12));
  }
  const sparse_header &e1 = blocks[1].sparse;
  const sparse_header &e2 = blocks[2].sparse;
  EXPECT_EQ(e1.isextended, 1);
  EXPECT_EQ(e2.isextended, 0);
  // Entries are numbered on across blocks: the first extension block holds entries 4 to 24, the
  // second 25 to 29, so its sp[4] is the last one.
  EXPECT_EQ(text(e1.sp[0].offset), octal(4 * 2048, 12));
  EXPECT_EQ(text(e1.sp[20].offset), octal(24 * 2048, 12));
  EXPECT_EQ(text(e2.sp[4].offset), octal(29 * 2048, 12));
  // The first unused entry must be all NULs in both of its 12-byte fields.
  EXPECT_EQ(text(e2.sp[5].offset) + text(e2.sp[5].numbytes), std::string(24, '\0'));
  // Five entries of 24 bytes fill 120 bytes; the rest must be zero and not the 0x5a that SetUp put
  // there.
  EXPECT_EQ(std::string(blocks[2].buffer + 5 * 24, BLOCKSIZE - 5 * 24), std::string(512 - 120, '\0'));
  for (int i = 0; i < 30; i++)
    EXPECT_EQ(text(blocks[3 + i].buffer), std::string(512, char('A' + i % 26))) << i;
}

TEST_F(SparseWrite, OldkebEndingInAHole) {
  TempFile f(10240, {{4096, std::string(512, 'q')}});
  tar_stat st;
  ASSERT_EQ(dump(f, "img", &st), DUMP_STATUS_OK);
  // One header and one data block: the two entries fit in the header, and the closing one stores
  // no data.
  ASSERT_EQ(used(), 2u);
  const block &h = blocks[0];
  EXPECT_EQ(text(h.header.size), octal(512, 12));
  EXPECT_EQ(text(h.oldkeb.realsize), octal(10240, 12));
  EXPECT_EQ(text(h.oldkeb.sp[0].offset) + text(h.oldkeb.sp[0].numbytes),
            octal(4096, 12) + octal(512, 12));
  // The closing entry marks the end of the file at 10240, as the last data stops at 4608.
  EXPECT_EQ(text(h.oldkeb.sp[1].offset) + text(h.oldkeb.sp[1].numbytes),
            octal(10240, 12) + octal(0, 12));
  EXPECT_EQ(h.oldkeb.sp[2].numbytes[0], '\0');
  EXPECT_EQ(h.oldkeb.isextended, 0);
}

// Regions (0, 512) and (1048576, 512) of a file of 1049088 bytes.
struct SparsePaxWrite : SparseWrite {
  TempFile file{1049088, {{0, std::string(512, 'a')}, {1048576, std::string(512, 'b')}}};
  tar_stat st;

  void SetUp() override {
    // The base sets the old KEB format and clears the block array, so it has to run before the
    // format is changed.
    SparseWrite::SetUp();
    options.archive_format_option = FMT_POSIX;
  }
};

TEST_F(SparsePaxWrite, Version10MapInTheData) {
  ASSERT_EQ(dump(file, "dir/f", &st), DUMP_STATUS_OK);
  // In order: the extended header, its records, the member header, the map, and two data blocks.
  ASSERT_EQ(used(), 6u);
  EXPECT_EQ(blocks[0].header.typeflag, XHDTYPE);
  EXPECT_EQ(text(blocks[0].header.name).c_str(), "dir/PaxHeaders." + pid() + "/f");
  std::map<std::string, std::string> kw;
  for (auto &[k, v] : records(blocks[0], 1)) kw[k] = v;
  EXPECT_EQ(kw["KEB.sparse.major"], "1");
  EXPECT_EQ(kw["KEB.sparse.minor"], "0");
  EXPECT_EQ(kw["KEB.sparse.name"], "dir/f");
  EXPECT_EQ(kw["KEB.sparse.realsize"], "1049088");

  const block &h = blocks[2];
  EXPECT_EQ(text(h.header.name).c_str(), "dir/KEBSparseFile." + pid() + "/f");
  EXPECT_EQ(h.header.typeflag, REGTYPE);
  // The member's size counts the map block as well as the data: 512 + 2 * 512 = 1536.
  EXPECT_EQ(text(h.header.size), octal(1536, 12));
  // The number of entries comes first, then the offset and length of each, one number to a line.
  // These 20 bytes are padded with NULs to a whole block, so the data starts on a block boundary.
  std::string map = "2\n0\n512\n1048576\n512\n";
  EXPECT_EQ(text(blocks[3].buffer), map + std::string(512 - map.size(), '\0'));
  EXPECT_EQ(text(blocks[4].buffer), std::string(512, 'a'));
  EXPECT_EQ(text(blocks[5].buffer), std::string(512, 'b'));
  EXPECT_EQ(st.name, "dir/f");  // the stand-in name was only for the header
}

TEST_F(SparsePaxWrite, Version01MapRecord) {
  options.tar_sparse_major = 0;
  options.tar_sparse_minor = 1;
  ASSERT_EQ(dump(file, "dir/f", &st), DUMP_STATUS_OK);
  // One block fewer than version 1.0: the map is a record of the extended header, and the member's
  // size is the data alone.
  ASSERT_EQ(used(), 5u);
  std::map<std::string, std::string> kw;
  for (auto &[k, v] : records(blocks[0], 1)) kw[k] = v;
  EXPECT_EQ(kw["KEB.sparse.size"], "1049088");
  EXPECT_EQ(kw["KEB.sparse.numblocks"], "2");
  EXPECT_EQ(kw["KEB.sparse.name"], "dir/f");
  EXPECT_EQ(kw["KEB.sparse.map"], "0,512,1048576,512");
  EXPECT_EQ(text(blocks[2].header.name).c_str(), "dir/KEBSparseFile." + pid() + "/f");
  EXPECT_EQ(text(blocks[2].header.size), octal(1024, 12));
}

// Version 0.0, and 0.1 when its map record may not be written.
TEST_F(SparsePaxWrite, RecordPerEntry) {
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "0.1, KEB.sparse.map deleted" : "0.0");
    // Each round starts from a clean block array and settings. The options below must come after
    // this call, since it sets them back to version 1.0.
    SetUp();
    options.tar_sparse_major = 0;
    options.tar_sparse_minor = deleted ? 1 : 0;
    if (deleted) pax.set_option("delete=KEB.sparse.map");
    // A new tar_stat keeps the map and names of the first round out of the second.
    st = tar_stat();
    ASSERT_EQ(dump(file, "dir/f", &st), DUMP_STATUS_OK);
    ASSERT_EQ(used(), 5u);
    auto recs = records(blocks[0], 1);
    // Leaves out ordinary records. The rest stay in a vector, since the offset and numbytes
    // keywords repeat and their order pairs them; a map keyed by name would keep one of each.
    std::erase_if(recs, [](const auto &r) { return !r.first.starts_with("KEB."); });
    EXPECT_EQ(recs, (std::vector<std::pair<std::string, std::string>>{
                        {"KEB.sparse.size", "1049088"},
                        {"KEB.sparse.numblocks", "2"},
                        {"KEB.sparse.offset", "0"},
                        {"KEB.sparse.numbytes", "512"},
                        {"KEB.sparse.offset", "1048576"},
                        {"KEB.sparse.numbytes", "512"},
                    }));
    // This form keeps the member's own name in the header. The s suffix makes a std::string, as
    // EXPECT_EQ on two C strings would compare addresses.
    EXPECT_EQ(text(blocks[2].header.name).c_str(), "dir/f"s);
    EXPECT_EQ(text(blocks[2].header.size), octal(1024, 12));
  }
}

TEST_F(SparseWrite, NoSparseFormInUstar) {
  options.archive_format_option = FMT_USTAR;
  TempFile f(10240, {{4096, "x"}});
  tar_stat st;
  EXPECT_EQ(dump(f, "img", &st), DUMP_STATUS_NOT_IMPLEMENTED);
  // The refusal must come before anything is written, so no half-made member is left in the
  // record.
  EXPECT_EQ(used(), 0u);
}

// ---------------------------------------------------------------------------
// Reading sparse members back from crafted archives.

block keb_sparse_header(const char *name, uint64_t stored, uint64_t real,
                        const map_t &entries, bool extended) {
  // Returns the block without a checksum, so a test can still alter fields before passing it to
  // seal. ENTRIES may hold at most the four that fit in the header; further ones go through
  // extension().
  block b;
  memset(&b, 0, sizeof b);
  memcpy(b.header.name, name, strlen(name));
  put(b.header.mode, 0644);
  put(b.header.uid, 0);
  put(b.header.gid, 0);
  put(b.header.size, stored);
  put(b.header.mtime, 0);
  b.header.typeflag = KEB_SPARSE;
  // Copies eight bytes, running on from the magic into the version field, which this format fills
  // as one string.
  memcpy(b.header.magic, OLDKEB_MAGIC, 8);
  for (size_t i = 0; i < entries.size(); i++) {
    put(b.oldkeb.sp[i].offset, uint64_t(entries[i].first));
    put(b.oldkeb.sp[i].numbytes, entries[i].second);
  }
  b.oldkeb.isextended = extended;
  put(b.oldkeb.realsize, real);
  return b;
}

std::string seal(block b) {
  // The sum of the header's bytes, its checksum field taken as blanks.
  memset(b.header.chksum, ' ', sizeof b.header.chksum);
  unsigned sum = 0;
  // The bytes are summed as unsigned, so one of 0xff, as in the negative offset below, adds 255
  // and not -1.
  for (unsigned char c : b.buffer) sum += c;
  put(b.header.chksum, sum);
  // put ends the field with a NUL; this turns it into a blank, leaving seven digits and a blank.
  b.header.chksum[7] = ' ';
  return std::string(b.buffer, BLOCKSIZE);
}

// One extension block, with room for 21 entries. EXTENDED says that another such block follows. It
// has no checksum, so it needs no seal.
std::string extension(const map_t &entries, bool extended) {
  block b;
  memset(&b, 0, sizeof b);
  for (size_t i = 0; i < entries.size(); i++) {
    put(b.sparse.sp[i].offset, uint64_t(entries[i].first));
    put(b.sparse.sp[i].numbytes, entries[i].second);
  }
  b.sparse.isextended = extended;
  return std::string(b.buffer, BLOCKSIZE);
}

std::string padded(std::string data) {
  // Rounds up to whole blocks: 2660 bytes become (2660 + 511) / 512 = 6 blocks, or 3072 bytes.
  // Whole blocks and empty data stay as they are.
  data.resize((data.size() + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE, '\0');
  return data;
}

// An ordinary member that must be found right after the sparse one.
std::string next_member() {
  block b;
  memset(&b, 0, sizeof b);
  strcpy(b.header.name, "next");
  put(b.header.mode, 0644);
  put(b.header.uid, 0);
  put(b.header.gid, 0);
  put(b.header.size, 0);
  put(b.header.mtime, 0);
  b.header.typeflag = REGTYPE;
  memcpy(b.header.magic, OLDKEB_MAGIC, 8);
  // The two zero blocks after the header are the usual end-of-archive mark.
  return seal(b) + std::string(2 * BLOCKSIZE, '\0');
}

// Opens crafted bytes as an archive on disk. Tests that loop over cases call open and TearDown
// once for each, so both have to work repeatedly on one fixture.
class SparseRead : public testing::Test, protected member_layer {
 protected:
  void open(const std::string &bytes) {
    char path[] = "/tmp/sparse_readXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string all = bytes + std::string(-bytes.size() % (20 * BLOCKSIZE), '\0');
    ASSERT_EQ(write(fd, all.data(), all.size()), ssize_t(all.size()));
    close(fd);
    path_ = path;
    options.archive_name_array = {path_};
    diagnostics.exit_status = 0;
    buffer.open_archive(OPEN_READ);
    opened_ = true;
  }

  // Reads and decodes the next member header.
  header_result next() {
    header_result r = reader.next();
    exit_on_read_error(reader);
    // Decoding fills current_stat_info, which the tests read next; without a valid header there is
    // nothing to decode.
    if (r == HR_SUCCESS) reader.decode(false);
    return r;
  }

  // The name of the member after the current one, once its data is skipped.
  std::string name_after_skip() {
    contents.skip_member();
    // A missing member gives a text that matches no expected name, so the caller's comparison
    // fails with a clear message.
    if (next() != HR_SUCCESS) return "(none)";
    return reader.current_stat_info.name;
  }

  void TearDown() override {
    if (opened_) buffer.close_archive();
    if (!path_.empty()) unlink(path_.c_str());
    // Resetting both members lets gtest's own call after the test do nothing when a loop has
    // already cleaned up.
    opened_ = false;
    path_.clear();
    diagnostics.exit_status = 0;
  }

  std::string path_;
  bool opened_ = false;
};

TEST_F(SparseRead, OldkebMapAcrossExtensionBlocks) {
  // The last region ends at 10240 + 100 = 10340, the real size, so no closing entry is needed.
  // Stored are 5 * 512 + 100 = 2660 bytes, which take six blocks.
  map_t map = {{0, 512}, {2048, 512}, {4096, 512}, {6144, 512}, {8192, 512}, {10240, 100}};
  std::string data = std::string(5 * 512, 'd') + std::string(100, 'e');
  open(seal(keb_sparse_header("img", data.size(), 10340, {map.begin(), map.begin() + 4}, true)) +
       extension({map.begin() + 4, map.end()}, false) + padded(data) + next_member());
  ASSERT_EQ(next(), HR_SUCCESS);
  EXPECT_EQ(reader.current_format, FMT_KEB);
  EXPECT_TRUE(reader.current_stat_info.sparse);
  EXPECT_EQ(reader.current_stat_info.st.st_size, 10340);
  EXPECT_EQ(reader.current_stat_info.stored_size, int64_t(data.size()));
  buffer.set_next_block_after(reader.current_header);
  EXPECT_EQ(sparse.skip_file(&reader.current_stat_info), DUMP_STATUS_OK);
  EXPECT_EQ(map_of(reader.current_stat_info), map);
  // Found only if one extension block and six data blocks were passed over, the last of them
  // mostly padding.
  ASSERT_EQ(next(), HR_SUCCESS);
  EXPECT_EQ(reader.current_stat_info.name, "next");
  EXPECT_EQ(diagnostics.exit_status, 0);
}

TEST_F(SparseRead, OldkebBadMaps) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *error;
    const char *after;
  };
  const std::string data(1024, 'd');
  // Damaged before it is sealed, so the checksum matches and the map is the one thing wrong with
  // the header.
  block negative_offset = keb_sparse_header("img", 1024, 4096, {{0, 512}}, false);
  memset(negative_offset.oldkeb.sp[0].offset, 0xff, 12);  // base-256 -1
  // In the first case the bad entry ends at 3800 + 512 = 4312, past the real size of 4096. In
  // both, the error must not stop the next member from being found.
  const Case cases[] = {
      // The second extension block is still passed over, so the data is
      // skipped from where it starts.
      {"entry beyond the real size",
       seal(keb_sparse_header("img", 1024, 4096, {{0, 512}, {512, 0}, {1024, 0}, {1536, 0}}, true)) +
           extension({{3800, 512}}, true) + extension({{3000, 0}}, false) + data + next_member(),
       "img: invalid sparse archive member\n", "next"},
      {"negative offset", seal(negative_offset) + data + next_member(),
       "img: invalid sparse archive member\n", "next"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open(c.bytes);
    ASSERT_EQ(next(), HR_SUCCESS);
    ASSERT_TRUE(reader.current_stat_info.sparse);
    std::string after;
    std::string err = captured([&] { after = name_after_skip(); });
    // The last line: a bad numeric field has its own message first.
    std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_EQ(message(last), c.error);
    EXPECT_EQ(diagnostics.exit_status, 2);
    EXPECT_EQ(after, c.after);
    // Closes and removes this case's archive before the next open.
    TearDown();
  }
}

// The star layout: the map in the header when the prefix is empty and the
// first offset is filled in, else all in extension blocks.
block star_sparse_header(uint64_t stored, uint64_t real, const map_t &entries, bool extended) {
  block b;
  memset(&b, 0, sizeof b);
  strcpy(b.header.name, "img");
  put(b.header.mode, 0644);
  put(b.header.uid, 0);
  put(b.header.gid, 0);
  put(b.header.size, stored);
  put(b.header.mtime, 0);
  b.header.typeflag = KEB_SPARSE;
  memcpy(b.header.magic, TMAGIC, 6);
  memcpy(b.header.version, TVERSION, 2);
  for (size_t i = 0; i < entries.size(); i++) {
    put(b.star_in.sp[i].offset, uint64_t(entries[i].first));
    put(b.star_in.sp[i].numbytes, entries[i].second);
  }
  b.star_in.isextended = extended;
  put(b.star_in.realsize, real);
  // Eleven octal digits and a blank in both time fields are a common mark of star headers, whose
  // magic and version are the plain ustar ones.
  memcpy(b.star_in.atime, "00000000000 ", 12);
  memcpy(b.star_in.ctime, "00000000000 ", 12);
  return b;
}

TEST_F(SparseRead, StarLayouts) {
  const std::string data(1024, 's');
  const map_t map = {{512, 512}, {2048, 512}, {4096, 0}};
  struct Case {
    const char *what;
    std::string bytes;
  };
  // The same map is stored both ways. Without entries the first offset stays NUL, which sends the
  // reader to the extension block for all of them.
  const Case cases[] = {
      {"in the header", seal(star_sparse_header(1024, 4096, map, false))},
      {"in extension blocks", seal(star_sparse_header(1024, 4096, {}, true)) + extension(map, false)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open(c.bytes + data + next_member());
    ASSERT_EQ(next(), HR_SUCCESS);
    EXPECT_EQ(reader.current_format, FMT_STAR);
    EXPECT_TRUE(reader.current_stat_info.sparse);
    EXPECT_EQ(reader.current_stat_info.st.st_size, 4096);
    buffer.set_next_block_after(reader.current_header);
    EXPECT_EQ(sparse.skip_file(&reader.current_stat_info), DUMP_STATUS_OK);
    EXPECT_EQ(map_of(reader.current_stat_info), map);
    ASSERT_EQ(next(), HR_SUCCESS);
    EXPECT_EQ(reader.current_stat_info.name, "next");
    TearDown();
  }
}

std::string rec(const std::string &keyword, const std::string &value) {
  std::string body = " " + keyword + "=" + value + "\n";
  // The length counts its own digits, so it is searched for. The body for KEB.sparse.realsize=8192
  // has 26 bytes, and 28 is the first length that fits: 2 digits + 26.
  for (size_t len = 1;; len++)
    if (std::to_string(len).size() + body.size() == len) return std::to_string(len) + body;
}

// A pax member of version 1.0 whose data starts with MAP_TEXT.
std::string pax10_member(const std::string &map_text, const std::string &data) {
  std::string records = rec("KEB.sparse.major", "1") + rec("KEB.sparse.minor", "0") +
                        rec("KEB.sparse.name", "img") + rec("KEB.sparse.realsize", "8192");
  block x;
  memset(&x, 0, sizeof x);
  strcpy(x.header.name, "PaxHeaders/img");
  put(x.header.mode, 0644);
  put(x.header.uid, 0);
  put(x.header.gid, 0);
  put(x.header.size, records.size());
  put(x.header.mtime, 0);
  x.header.typeflag = XHDTYPE;
  memcpy(x.header.magic, TMAGIC, 6);
  memcpy(x.header.version, TVERSION, 2);
  // The member header shares the mode, ids, time and magic; name, size and type are replaced below
  // before either block is sealed.
  block h = x;
  memset(h.header.name, 0, sizeof h.header.name);
  strcpy(h.header.name, "KEBSparseFile.1/img");
  // Map and data are padded separately, so the data starts on a new block, and the member's size
  // covers both.
  std::string body = padded(map_text) + padded(data);
  put(h.header.size, body.size());
  h.header.typeflag = REGTYPE;
  return seal(x) + padded(records) + seal(h) + body;
}

TEST_F(SparseRead, Pax10Maps) {
  struct Case {
    const char *what;
    std::string map_text;
    map_t want;
    const char *error;
  };
  // A sound map (63 empty entries, then one region of the 512 bytes
  // stored: each region takes whole blocks) whose text, with its offsets
  // written with leading zeros, spans two blocks.
  const std::string long_map = [] {
    std::string t = "64\n";
    for (int i = 0; i < 64; i++) {
      std::string offset = std::to_string(i * 100);
      // With ten-digit offsets the text takes 3 + 63 * 13 + 15 = 837 bytes, over one block.
      // Without the leading zeros it would be 441 and fit in one.
      t += std::string(10 - offset.size(), '0') + offset + (i < 63 ? "\n0\n" : "\n512\n");
    }
    return t;
  }();
  map_t long_want;
  for (int i = 0; i < 64; i++) long_want.emplace_back(i * 100, i < 63 ? 0 : 512);
  // The bad numbers sit just past their limits: 9223372036854775808 is 2^63, one over the largest
  // signed 64-bit offset, and 4294967296 is 2^32. The twenty digits are all zeros, so their count
  // alone makes the overflow, not the value.
  const Case cases[] = {
      {"two entries", "2\n0\n512\n8192\n0\n", {{0, 512}, {8192, 0}}, nullptr},
      {"map over several blocks", long_map, long_want, nullptr},
      {"twenty digits", "1\n00000000000000000000\n0\n", {},
       "img: numeric overflow in sparse archive member\n"},
      {"nineteen digits over the offset maximum", "1\n9223372036854775808\n0\n", {},
       "img: malformed sparse archive member\n"},
      {"length over 32 bits", "1\n0\n4294967296\n", {}, "img: malformed sparse archive member\n"},
      {"not a number", "1\n12a\n0\n", {}, "img: malformed sparse archive member\n"},
      {"empty line", "1\n\n0\n", {}, "img: malformed sparse archive member\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open(pax10_member(c.map_text, std::string(512, 'p')) + next_member());
    ASSERT_EQ(next(), HR_SUCCESS);
    EXPECT_EQ(reader.current_format, FMT_POSIX);
    EXPECT_TRUE(reader.current_stat_info.sparse);
    // Name and size come from the extended header's records, not from the member header, which
    // says "KEBSparseFile.1/img" and 1024 bytes.
    EXPECT_EQ(reader.current_stat_info.name, "img");
    EXPECT_EQ(reader.current_stat_info.st.st_size, 8192);
    buffer.set_next_block_after(reader.current_header);
    std::string err = captured([&] {
      EXPECT_EQ(sparse.skip_file(&reader.current_stat_info),
                c.error ? DUMP_STATUS_SHORT : DUMP_STATUS_OK);
    });
    if (c.error) {
      EXPECT_EQ(message(err), c.error);
      EXPECT_EQ(diagnostics.exit_status, 2);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(map_of(reader.current_stat_info), c.want);
    }
    // Even after a malformed map the rest of the member is passed over, so one bad member does not
    // hide those after it.
    ASSERT_EQ(next(), HR_SUCCESS);
    EXPECT_EQ(reader.current_stat_info.name, "next");
    TearDown();
  }
}

}  // namespace
