/*
 * Checks the comparison of two directory listings, one from the archive and one from disk, which
 * gives 0 when they agree and 1 when they differ. A listing is a run of entries, each a type
 * letter, a name and a NUL, closed by an empty entry. Y and N count as the same letter, while D
 * matches only D.
 */
#include "src/ops/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

struct dumpdir_case {
  const char *what;
  std::string_view archive;
  std::string_view disk;
  int want;
};

TEST(DumpdirCmp, Table) {
  // The sv suffix keeps embedded NULs: "Ya\0\0"sv is four bytes, where a plain C string would stop
  // after two.
  const dumpdir_case cases[] = {
      {"both empty", "\0"sv, "\0"sv, 0},
      {"same files", "Ya\0Nb\0\0"sv, "Ya\0Nb\0\0"sv, 0},
      {"dumped or not is the same", "Ya\0Nb\0\0"sv, "Na\0Yb\0\0"sv, 0},
      {"other name", "Ya\0\0"sv, "Yb\0\0"sv, 1},
      {"name is a prefix", "Yab\0\0"sv, "Ya\0\0"sv, 1},
      {"other order", "Ya\0Yb\0\0"sv, "Yb\0Ya\0\0"sv, 1},
      {"disk gained a file", "Ya\0\0"sv, "Ya\0Yb\0\0"sv, 1},
      {"disk lost a file", "Ya\0Yb\0\0"sv, "Ya\0\0"sv, 1},
      {"directory matches only a directory", "Dsub\0\0"sv, "Dsub\0\0"sv, 0},
      {"directory now a file", "Dsub\0\0"sv, "Ysub\0\0"sv, 1},
      {"file now a directory", "Ysub\0\0"sv, "Dsub\0\0"sv, 1},
      {"rename entries end the walk", "Ya\0Rold\0Tnew\0\0"sv, "Ya\0\0"sv, 0},
      {"rename entries with disk left over", "Ya\0Xtmp\0\0"sv, "Ya\0Yb\0\0"sv, 1},
      {"unknown letter", "Qa\0\0"sv, "Qa\0\0"sv, 1},
      // Buffers that lack their final empty entry still end.
      {"unterminated archive side", "Ya\0"sv, "Ya\0\0"sv, 0},
      {"unterminated name", "Ya"sv, "Ya\0\0"sv, 0},
  };
  for (const dumpdir_case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dumpdir_cmp(c.archive, c.disk), c.want);
  }
}

}  // namespace
