/*
 * Runs the sparse map code on maps given directly and on three encoded forms: octal header fields,
 * a pax record and decimal text. Maps are judged against the file's real size and the size of its
 * stored data. The header and pax tests provoke errors, so they capture stderr and finish by
 * setting the shared diagnostics.exit_status to 0, which keeps a provoked failure from leaking
 * into later tests. The text test goes both ways, writing a map and decoding it in pieces.
 */
#include "src/codecs/sparse_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/diag/diag.h"

namespace {

using map = std::vector<sparse_entry>;

// The lengths must add up to data_size, and a region may end exactly at real_size: 4096 + 100 =
// 4196 passes, 4096 + 101 does not. In the 712-byte row the data fills two 512-byte blocks, but
// regions of 100, 100 and 512 bytes need three, so the map is refused.
TEST(SparseMap, Soundness) {
  struct {
    const char *what;
    map entries;
    int64_t real_size, data_size;
    bool ok;
  } cases[] = {
      {"in order", {{0, 512}, {4096, 100}}, 4196, 612, true},
      {"hole at the end", {{0, 512}, {8192, 0}}, 8192, 512, true},
      {"empty", {}, 100, 0, true},
      {"touching", {{0, 512}, {512, 512}}, 1024, 1024, true},
      {"out of order", {{4096, 100}, {0, 512}}, 4196, 612, false},
      {"overlapping", {{0, 1024}, {512, 512}}, 1024, 1536, false},
      {"past the real size", {{0, 512}, {4096, 101}}, 4196, 613, false},
      {"lengths short of the data", {{0, 512}}, 512, 1024, false},
      {"lengths beyond the data", {{0, 512}}, 512, 0, false},
      {"negative offset", {{-1, 1}}, 512, 1, false},
      {"end overflows", {{INT64_MAX, UINT64_MAX}}, INT64_MAX, 0, false},
      {"negative real size", {}, -1, 0, false},
      {"negative data size", {}, 0, -1, false},
      // Each region takes whole blocks: one-byte regions need a block each.
      {"short regions in one block", {{0, 1}, {512, 1}, {1024, 1}}, 1025, 3, false},
      {"short regions before the last", {{0, 100}, {4096, 100}, {8192, 512}}, 8704, 712, false},
      {"short region before the last", {{0, 100}, {4096, 512}}, 4608, 612, true},
      {"short region before the final hole", {{0, 100}, {4096, 0}}, 4096, 100, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sparse_map_sound(c.entries, c.real_size, c.data_size), c.ok);
  }
}

sparse_entry_field field(const char *offset, const char *numbytes) {
  sparse_entry_field f;
  // The copies below leave out the terminating NUL, so these zeros are what follows the digits.
  // The text has to fit in its field.
  memset(&f, 0, sizeof f);
  memcpy(f.offset, offset, strlen(offset));
  memcpy(f.numbytes, numbytes, strlen(numbytes));
  return f;
}

TEST(SparseMap, HeaderFields) {
  // The digits are octal: 1000 is 512, 10000 is 4096 and 144 is 100. The third entry ends the map,
  // so the fourth, though well formed, is not added.
  const sparse_entry_field two[] = {field("00000000000", "00000001000"),
                                    field("00000010000", "00000000144"), field("", ""),
                                    field("00000000001", "00000000001")};
  map got;
  EXPECT_EQ(sparse_map_add_fields(two, 4196, 612, &got, sparse_entry_result::added),
            sparse_entry_result::end_of_map);
  EXPECT_EQ(got, (map{{0, 512}, {4096, 100}}));

  // A later block adds nothing once the map has ended or gone bad.
  EXPECT_EQ(sparse_map_add_fields(two, 4196, 612, &got, sparse_entry_result::end_of_map),
            sparse_entry_result::end_of_map);
  EXPECT_EQ(got.size(), 2u);

  // Octal 145 is 101, so the first row ends at 4197, one byte past the real size.
  struct {
    const char *what;
    sparse_entry_field f;
    int64_t real_size, stored_size;
  } bad[] = {
      {"past the real size", field("00000010000", "00000000145"), 4196, 612},
      {"not a number", field("0000001x000", "00000000001"), 4196, 612},
      {"negative real size", field("00000000000", "00000000001"), -1, 612},
      {"negative stored size", field("00000000000", "00000000001"), 4196, -1},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.what);
    map m;
    testing::internal::CaptureStderr();
    EXPECT_EQ(sparse_map_add_fields({&c.f, 1}, c.real_size, c.stored_size, &m,
                                    sparse_entry_result::added),
              sparse_entry_result::invalid);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.empty());
  }
  diagnostics.exit_status = 0;
}

// Pairs decoded before a fault are kept: with room for one entry, "0,512,4096,100" yields {0, 512}
// and an error about the excess. A pair is added once both numbers are good, so "0,4294967296"
// leaves the map empty.
TEST(SparseMap, PaxRecord) {
  struct {
    const char *arg;
    uint64_t capacity;
    map want;
    const char *message;
  } cases[] = {
      {"0,512,4096,100", 2, {{0, 512}, {4096, 100}}, ""},
      {"0,512,4096,100", 1, {{0, 512}},
       "Malformed extended header: excess KEB.sparse.map=0,512,4096,100"},
      {"0,512,4096", 5, {{0, 512}},
       "Malformed extended header: invalid KEB.sparse.map: odd number of values"},
      {"0,512;4096,1", 5, {{0, 512}},
       "Malformed extended header: invalid KEB.sparse.map: unexpected delimiter ;"},
      {"0,512,,1", 5, {{0, 512}}, "Malformed extended header: invalid KEB.sparse.map=0,512,,1"},
      {"0,4294967296", 5, {}, "Extended header KEB.sparse.map=0,4294967296 is out of range 0..4294967295"},
      {"9223372036854775808,1", 5, {}, "is out of range 0..9223372036854775807"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arg);
    // A status of 2 left by the previous case would otherwise satisfy the check below.
    diagnostics.exit_status = 0;
    // This entry has to vanish, which shows that decoding replaces the map instead of appending to
    // it.
    map got{{1, 1}};
    testing::internal::CaptureStderr();
    sparse_map_decode_pax("KEB.sparse.map", c.arg, strlen(c.arg), c.capacity, &got);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.want);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(diagnostics.exit_status, 2);
    } else {
      EXPECT_EQ(err, "");
    }
  }
  diagnostics.exit_status = 0;
}

// Feeds TEXT in pieces of PIECE bytes, as blocks would come: the status at
// the end and how many pieces were taken.
sparse_map_text::status feed(sparse_map_text *in, const std::string &text, size_t piece,
                             size_t *pieces) {
  sparse_map_text::status s = sparse_map_text::more;
  *pieces = 0;
  for (size_t at = 0; s == sparse_map_text::more && at < text.size(); at += piece) {
    size_t used;
    s = in->feed(std::string_view(text).substr(at, piece), &used);
    ++*pieces;
  }
  return s;
}

TEST(SparseMap, TextForm) {
  const map entries{{0, 512}, {1048576, 4294967295}, {9223372036854775807, 0}};
  std::string text = sparse_map_text_of(entries);
  EXPECT_EQ(text, "3\n0\n512\n1048576\n4294967295\n9223372036854775807\n0\n");
  // The text is 49 bytes long and so takes 49, 7 or 1 pieces. The small pieces split numbers
  // between calls, and as 7 divides 49, the decoder must report done at the last newline without
  // seeing another byte.
  for (size_t piece : {size_t(1), size_t(7), text.size()}) {
    SCOPED_TRACE(piece);
    sparse_map_text in;
    size_t pieces;
    EXPECT_EQ(feed(&in, text + "trailing data", piece, &pieces), sparse_map_text::done);
    EXPECT_EQ(in.map(), entries);
    // The map ends at its last newline: no piece after it is taken.
    EXPECT_EQ(pieces, (text.size() + piece - 1) / piece);
  }

  // A number may have 19 digits, as many as the largest offset. Twenty digits give overflow even
  // though the value is 1, while a value out of range within 19 digits is malformed. Text that
  // stops before the announced entries are complete leaves the status at more.
  struct {
    const char *text;
    sparse_map_text::status want;
  } cases[] = {
      {"0\n", sparse_map_text::done},
      {"2\n0\n512\n", sparse_map_text::more},
      {"4294967296\n", sparse_map_text::malformed},
      {"1\n0\n4294967296\n", sparse_map_text::malformed},
      {"1\n9223372036854775808\n1\n", sparse_map_text::malformed},
      {"1\n\n", sparse_map_text::malformed},
      {"1\n0x\n", sparse_map_text::malformed},
      {"1\n-1\n", sparse_map_text::malformed},
      {"1\n00000000000000000001\n", sparse_map_text::overflow},
      {"1\n0000000000000000001\n1\n", sparse_map_text::done},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sparse_map_text in;
    size_t pieces;
    EXPECT_EQ(feed(&in, c.text, 512, &pieces), c.want);
  }
}

}  // namespace
