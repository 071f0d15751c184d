// Dumpdirs: their size, index and lookup, the coding of a directory's
// entries against its previous contents, the rename entries, and the
// checks extraction makes before replaying them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "src/ops/incremen.h"
#include "src/options/options.h"

namespace {

using namespace std::literals;

// The whole dumpdir at TEXT, final NUL included.
std::string whole(const char *text) { return std::string(text, dumpdir_size(text)); }

std::string contents_of(const directory_record *dir) {
  return dir->dump ? dir->dump->contents : "(none)";
}

// Each case starts with an empty directory table.
class Records : public testing::Test {
 protected:
  void SetUp() override { dump_.reset(); }
  void TearDown() override { dump_.reset(); }

  directory_record *record(const char *name, const char *dumpdir = nullptr) {
    return dump_.note_directory(name, {0, 0}, 1, next_ino_++, false, true, dumpdir);
  }

  tar_options options_;
  name_list names_{options_};
  incremental_dump dump_{options_, names_, nullptr};
  ino_t next_ino_ = 100;
};

TEST(DumpdirSize, CountsEveryEntryAndTheFinalNul) {
  struct row {
    std::string_view text;
    size_t want;
  };
  const row rows[] = {
      {"\0"sv, 1},
      {"Ya\0\0"sv, 4},
      {"Ya\0Nbc\0Dd\0\0"sv, 11},
      {"Y\0\0"sv, 3},  // an entry with an empty name is not the end
      {"Ya\0\0Nb\0\0"sv, 4},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
    EXPECT_EQ(dumpdir_size(r.text.data()), r.want);
  }
}

TEST(DumpdirIndex, LooksUpFileEntriesByNameWhateverTheirOrder) {
  // Stored text: the renames at the end are carried but never indexed.
  auto index = dumpdir_create("Yb\0Na\0Dc\0Rb\0Tz\0\0");
  EXPECT_EQ(index->total, 5u);
  ASSERT_EQ(index->names.size(), 3u);

  struct row {
    const char *name;
    char want;  // 0: not found
  };
  const row rows[] = {{"a", 'N'}, {"b", 'Y'}, {"c", 'D'}, {"z", 0}, {"", 0}, {"bb", 0}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const char *found = dumpdir_locate(index.get(), r.name);
    EXPECT_EQ(found ? *found : 0, r.want);
    if (found) {
      EXPECT_STREQ(found + 1, r.name);
    }
  }

  std::vector<std::string> by_name, in_text;
  dumpdir_iterator it;
  for (const char *p = dumpdir_first(index.get(), false, &it); p; p = dumpdir_next(&it))
    by_name.push_back(p);
  for (const char *p = dumpdir_first(index.get(), true, &it); p; p = dumpdir_next(&it))
    in_text.push_back(p);
  EXPECT_EQ(by_name, (std::vector<std::string>{"Na", "Yb", "Dc"}));
  EXPECT_EQ(in_text, (std::vector<std::string>{"Yb", "Na", "Dc", "Rb", "Tz"}));

  EXPECT_EQ(dumpdir_locate(nullptr, "a"), nullptr);
}

TEST_F(Records, EntriesAreCodedAgainstThePreviousContents) {
  struct row {
    const char *label;
    const char *previous;  // the snapshot's dumpdir, or none
    children_type children;
    const char *tagfile;
    std::string_view listing;  // as the directory gives it
    std::string_view want;
  };
  const row rows[] = {
      {"known names blank, new ones stored", "Yb\0Nc\0Dd\0", CHILDREN_CHANGED, "",
       "e\0c\0b\0\0"sv, " b\0 c\0Ye\0\0"sv},
      {"no previous contents", nullptr, CHILDREN_CHANGED, "", "b\0a\0\0"sv, "Ya\0Yb\0\0"sv},
      {"every entry wanted", "Ya\0", CHILDREN_ALL, "", "a\0b\0\0"sv, "Ya\0Yb\0\0"sv},
      {"tag file kept, the rest hidden", "Ya\0", CHILDREN_CHANGED, "TAG", "a\0TAG\0z\0\0"sv,
       " TAG\0Ia\0Iz\0\0"sv},
      {"empty directory", "Ya\0", CHILDREN_CHANGED, "", "\0"sv, "\0"sv},
      {"bytewise order", nullptr, CHILDREN_CHANGED, "", "b\0B\0\xc3\xa9\0_\0\0"sv,
       "YB\0Y_\0Yb\0Y\xc3\xa9\0\0"sv},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.label);
    directory_record *dir = record(r.label, r.previous);
    dir->children = r.children;
    dir->tagfile = r.tagfile;
    makedumpdir(dir, r.listing.data());
    EXPECT_EQ(contents_of(dir), std::string(r.want));
    // The snapshot's contents stay at hand for a directory renamed to this.
    EXPECT_EQ(dir->idump ? dir->idump->contents : "(none)",
              r.previous ? whole(r.previous) : "(none)");
  }
}

TEST_F(Records, RenamedDirectoryIsCodedAgainstWhatItWas) {
  directory_record *old_dir = record("old", "Ya\0Nb\0");
  directory_record *new_dir = record("new");
  new_dir->orig = old_dir;
  makedumpdir(new_dir, "a\0b\0c\0\0");
  EXPECT_EQ(contents_of(new_dir), std::string(" a\0 b\0Yc\0\0"sv));

  // Once the old name is rescanned, its contents before the scan count.
  makedumpdir(old_dir, "x\0\0");
  makedumpdir(new_dir, "a\0b\0c\0\0");
  EXPECT_EQ(contents_of(new_dir), std::string(" a\0 b\0Yc\0\0"sv));
}

TEST_F(Records, RenamesAreAppendedToTheFirstDirectory) {
  struct rename {
    int dir;
    int former;
  };
  struct row {
    const char *label;
    std::vector<const char *> names;  // records in list order; the first is the top
    std::vector<rename> renames;
    std::string_view want;
  };
  const row rows[] = {
      {"none", {"top", "top/a"}, {}, "Da\0\0"sv},
      {"one", {"top", "top/old", "top/new"}, {{2, 1}}, "Da\0Rtop/old\0Ttop/new\0\0"sv},
      {"leading slash removed", {"top", "/abs/old", "/abs/new"}, {{2, 1}},
       "Da\0Rabs/old\0Tabs/new\0\0"sv},
      // c was b and b was a: b moves out of the way before a takes its name.
      {"chain", {"top", "a", "b", "c"}, {{2, 1}, {3, 2}}, "Da\0Rb\0Tc\0Ra\0Tb\0\0"sv},
      {"swap", {"top", "d/a", "d/b"}, {{1, 2}, {2, 1}},
       "Da\0Xd\0Rd/a\0T\0Rd/b\0Td/a\0R\0Td/b\0\0"sv},
      {"rotation of three", {"top", "a", "b", "c"}, {{1, 3}, {2, 1}, {3, 2}},
       "Da\0X.\0Ra\0T\0Rc\0Ta\0Rb\0Tc\0R\0Tb\0\0"sv},
      // a1 leaves a before a goes into it.
      {"parent into its former child", {"top", "t/a1/a", "t/a1", "t/a/a1", "t/a"},
       {{1, 4}, {2, 3}}, "Da\0Rt/a/a1\0Tt/a1\0Rt/a\0Tt/a1/a\0\0"sv},
      // The children are followed through the swap of their parents.
      {"swap of parents and of their children",
       {"top", "t/a", "t/b", "t/a/x", "t/b/y", "t/a/y", "t/b/x"},
       {{1, 2}, {2, 1}, {5, 3}, {6, 4}},
       "Da\0Xt\0Rt/a\0T\0Rt/b\0Tt/a\0R\0Tt/b\0"
       "Xt/a\0Rt/a/y\0T\0Rt/b/x\0Tt/a/y\0R\0Tt/b/x\0\0"sv},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.label);
    dump_.reset();
    std::vector<directory_record *> dirs;
    for (size_t i = 0; i < r.names.size(); i++) dirs.push_back(record(r.names[i], i ? nullptr : "Da\0"));
    for (const rename &m : r.renames) {
      dirs[m.dir]->orig = dirs[m.former];
      dirs[m.dir]->flags |= DIRFLAG_RENAMED;
    }
    testing::internal::CaptureStderr();
    dump_.append_incremental_renames(dirs[0]);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(contents_of(dirs[0]), std::string(r.want));
    for (directory_record *d : dirs) EXPECT_FALSE(d->flags & DIRFLAG_RENAMED) << d->name;
    // The renames are carried, not looked up.
    EXPECT_EQ(dumpdir_locate(dirs[0]->dump.get(), "b"), nullptr);
  }
}

// A directory that moves into its own child, which takes its place: the
// child leaves first, by a name of the dump's own, as neither fits where
// the other is.
TEST_F(Records, ChildTakingItsParentsPlaceGoesAsideFirst) {
  directory_record *top = record("top", "Da\0");
  directory_record *parent = record("t/p");  // now the child's
  directory_record *child = record("t/p/e");
  directory_record *moved = record("t/p/y");  // the parent, now inside it
  parent->orig = child;
  moved->orig = parent;
  parent->flags |= DIRFLAG_RENAMED;
  moved->flags |= DIRFLAG_RENAMED;
  dump_.append_incremental_renames(top);
  std::string aside = "t/tar.rename." + std::to_string(getpid()) + ".1";
  std::string want = "Da" + std::string(1, '\0');
  for (const std::string &e : {"Rt/p/e"s, "T" + aside, "Rt/p"s, "T" + aside + "/y", "R" + aside,
                               "Tt/p"s})
    want += e + '\0';
  EXPECT_EQ(contents_of(top), want + '\0');
}

TEST(DumpdirOk, RejectsMalformedRenames) {
  struct row {
    std::string_view text;  // the member's bytes
    bool ok;
    const char *message;  // expected in the diagnostics; "" for none
  };
  const row rows[] = {
      {"Ya\0Nb\0Dc\0\0"sv, true, ""},
      {"Da\0Rx\0Ty\0\0"sv, true, ""},
      {"X.\0Ra\0T\0Rb\0Ta\0R\0Tb\0\0"sv, true, ""},
      {"Rx\0\0"sv, false, "Malformed dumpdir: expected 'T' but found end of data"},
      {"Rx\0Yy\0\0"sv, false, "Malformed dumpdir: expected 'T' but found 0131"},
      {"Ty\0\0"sv, false, "Malformed dumpdir: 'T' not preceeded by 'R'"},
      {"X.\0X.\0\0"sv, false, "Malformed dumpdir: 'X' duplicated"},
      {"R\0Ty\0\0"sv, false, "Malformed dumpdir: empty name in 'R'"},
      {"Rx\0T\0\0"sv, false, "Malformed dumpdir: empty name in 'T'"},
      {"X.\0Ra\0T\0\0"sv, true, "Malformed dumpdir: 'X' never used"},
      // Cut short by a damaged archive: the walk stops at the member's end.
      {"Ya\0Rx"sv, false, "Malformed dumpdir: expected 'T' but found end of data"},
      {"Ya\0Nb"sv, true, ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(r.text)));
    diagnostics.exit_status = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dumpdir_ok(r.text.data(), r.text.size()), r.ok);
    std::string err = testing::internal::GetCapturedStderr();
    if (*r.message) {
      EXPECT_NE(err.find(r.message), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(diagnostics.exit_status, r.ok ? 0 : 2) << err;
  }
  diagnostics.exit_status = 0;
}

TEST(DumpdirOk, UnusedTemporaryIsAWarningClass) {
  unsigned saved = diagnostics.warning_option;
  diagnostics.warning_option &= ~WARN_BAD_DUMPDIR;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(dumpdir_ok("X.\0\0", 4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  diagnostics.warning_option = saved;
}

// A snapshot whose header cannot be read ends the run with status 1, and
// the operation's cleanup still runs first.
TEST(SnapshotHeader, BadHeaderEndsTheRunAfterTheCleanup) {
  struct row {
    const char *header;
    const char *message;
  };
  const row rows[] = {
      {"KEB tar-1.0\n", "Bad incremental file format"},
      {"KEB tar-1.0-3\n", "Unsupported incremental format version: 3"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.header);
    char path[] = "/tmp/snapshot-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, r.header, strlen(r.header)), ssize_t(strlen(r.header)));
    close(fd);
    tar_options options;
    options.listed_incremental_option = path;
    name_list names{options};
    incremental_dump dump{options, names, nullptr};
    EXPECT_EXIT(
        {
          diagnostics.fatal_exit_hook = +[] { fputs("cleanup\n", stderr); };
          dump.read_directory_file();
        },
        testing::ExitedWithCode(1), std::string(r.message) + "\ncleanup\n");
    unlink(path);
  }
}

}  // namespace
