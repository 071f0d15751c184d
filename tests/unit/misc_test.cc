/*
 * Exercises helpers that remove, back up, stat and name files, plus small text, memory and exit
 * hook utilities, largely through tables of inputs and expected results. Tests that touch the disk
 * share one fixture, which makes a temporary directory and deletes it afterwards; its aliases just
 * name the test groups. Table rows within a test share that directory, so loops that create files
 * also clear them between rows. Tests that change the working directory have to change it back
 * before the fixture deletes the one they entered.
 */
#include "src/fs/misc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/time_text.h"

#include "src/diag/diag.h"
#include "src/options/options.h"

namespace {

// A fresh directory for each test, removed afterwards.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose into this array, so it must be writable and is copied to
    // dir_ afterwards.
    char tmpl[] = "/tmp/misc_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string path(const std::string &rel) const { return dir_ + "/" + rel; }
  void make_file(const std::string &rel, const char *data = "x") const {
    FILE *f = fopen(path(rel).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(data, f);
    fclose(f);
  }
  void make_dir(const std::string &rel) const { ASSERT_EQ(mkdir(path(rel).c_str(), 0755), 0); }
  // lstat looks at a symbolic link itself, so a link with no target still counts as existing.
  bool exists(const std::string &rel) const {
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
  }
  std::string read_file(const std::string &rel) const {
    std::string data;
    FILE *f = fopen(path(rel).c_str(), "r");
    if (!f) return "<missing>";
    int c;
    while ((c = fgetc(f)) != EOF) data += char(c);
    fclose(f);
    return data;
  }

  std::string dir_;
};

using MiscRemoveAnyFile = TempDir;

TEST_F(MiscRemoveAnyFile, EachKindUnderEachOption) {
  enum kind { FILE_, EMPTY_DIR, FULL_DIR, SYMLINK_TO_DIR };
  struct row {
    kind what;
    remove_option option;
    int want;
    bool gone;
  };
  // 1 means removed, and 0 not removed with errno telling why. A directory with contents gives 0
  // and ENOTEMPTY under the ordinary option and -1 under WANT_DIRECTORY_REMOVE_OPTION, while the
  // recursive option removes it whole.
  const row rows[] = {
      {FILE_, ORDINARY_REMOVE_OPTION, 1, true},
      {EMPTY_DIR, ORDINARY_REMOVE_OPTION, 1, true},
      {FULL_DIR, ORDINARY_REMOVE_OPTION, 0, false},
      {FULL_DIR, WANT_DIRECTORY_REMOVE_OPTION, -1, false},
      {FULL_DIR, RECURSIVE_REMOVE_OPTION, 1, true},
      // The link goes, never what it points to.
      {SYMLINK_TO_DIR, RECURSIVE_REMOVE_OPTION, 1, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.what << " option " << r.option);
    make_dir("keep");
    make_file("keep/inside");
    switch (r.what) {
      case FILE_: make_file("t"); break;
      case EMPTY_DIR: make_dir("t"); break;
      case FULL_DIR:
        make_dir("t");
        make_dir("t/sub");
        make_file("t/sub/f");
        ASSERT_EQ(symlink("../keep", path("t/sub/out").c_str()), 0);
        break;
      // The target is relative and lies beside t, so a removal that followed the link would
      // destroy keep/inside, which is read back below.
      case SYMLINK_TO_DIR: ASSERT_EQ(symlink("keep", path("t").c_str()), 0); break;
    }
    errno = 0;
    int got = remove_any_file(path("t").c_str(), r.option);
    // Saved at once, because the checks below may change errno.
    int e = errno;
    EXPECT_EQ(got, r.want);
    if (r.want == 0) {
      EXPECT_EQ(e, ENOTEMPTY);
    }
    EXPECT_EQ(!exists("t"), r.gone);
    EXPECT_EQ(read_file("keep/inside"), "x");
    // mkdir fails on an existing name, so both trees must go before the next row makes them again.
    ASSERT_EQ(system(("rm -rf '" + path("t") + "' '" + path("keep") + "'").c_str()), 0);
  }
}

TEST_F(MiscRemoveAnyFile, RefusesTheWorkingDirectoryAndTheRoot) {
  make_file("f");
  const char *names[] = {".", "./", "././.", "/", "//", "/.", "/..", "/./../"};
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  for (const char *name : names) {
    SCOPED_TRACE(name);
    // A nonzero value beforehand proves that the call itself sets errno to 0, which tells a
    // refusal from a failed system call.
    errno = EINVAL;
    EXPECT_EQ(remove_any_file(name, ORDINARY_REMOVE_OPTION), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(remove_any_file(name, WANT_DIRECTORY_REMOVE_OPTION), -1);
  }
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_TRUE(exists("f"));
}

TEST_F(MiscRemoveAnyFile, RelativeToADirectoryTellsWhetherADirectoryWent) {
  make_dir("d");
  make_file("f");
  int fd = open(dir_.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Starts as true so that the first call has to write false for a plain file.
  bool removed_dir = true;
  EXPECT_EQ(remove_any_file_at(fd, "f", ORDINARY_REMOVE_OPTION, &removed_dir), 1);
  EXPECT_FALSE(removed_dir);
  EXPECT_EQ(remove_any_file_at(fd, "d", ORDINARY_REMOVE_OPTION, &removed_dir), 1);
  EXPECT_TRUE(removed_dir);
  errno = 0;
  EXPECT_EQ(remove_any_file_at(fd, "missing", ORDINARY_REMOVE_OPTION, &removed_dir), 0);
  EXPECT_EQ(errno, ENOENT);
  close(fd);
}

using MiscBackup = TempDir;

TEST_F(MiscBackup, NamesPerType) {
  struct row {
    std::vector<std::string> existing;
    int type;
    const char *suffix;
    std::string want;
  };
  // A numbered backup takes the highest number present plus one, compared as numbers: 100 beats 99
  // and gives 101, though as text 99 sorts higher. BACKUP_NUMBERED_EXISTING numbers when a
  // numbered backup is there and otherwise appends the suffix.
  const row rows[] = {
      {{}, BACKUP_SIMPLE, "~", "f~"},
      {{}, BACKUP_SIMPLE, ".bak", "f.bak"},
      {{}, BACKUP_NUMBERED, "~", "f.~1~"},
      {{"f.~1~", "f.~9~"}, BACKUP_NUMBERED, "~", "f.~10~"},
      {{"f.~99~", "f.~100~"}, BACKUP_NUMBERED, "~", "f.~101~"},
      // Not numbered backups of f: a leading zero, another name, no tilde.
      {{"f.~01~", "ff.~4~", "f.~5"}, BACKUP_NUMBERED, "~", "f.~1~"},
      {{}, BACKUP_NUMBERED_EXISTING, "~", "f~"},
      {{"f.~3~"}, BACKUP_NUMBERED_EXISTING, "~", "f.~4~"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.want);
    // The star stays outside the quotes so that the shell expands it. Files left from an earlier
    // row, such as f.~9~, would raise the next number.
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'/*").c_str()), 0);
    for (const std::string &e : r.existing) make_file(e);
    EXPECT_EQ(find_backup_file_name(path("f").c_str(), r.type, r.suffix), path(r.want));
  }
}

TEST(MiscBackupStem, OnlyNamesOfNumberedBackupsHaveOne) {
  struct row {
    const char *name;
    size_t stem;
  };
  // The stem is the length of the name before the last numbered suffix, so f.~1~.~2~ gives 5. Zero
  // means no numbered backup, which includes .~1~, where nothing precedes the suffix.
  const row rows[] = {
      {"f.~1~", 1}, {"name.~120~", 4}, {"f.~1~.~2~", 5},
      {"f.~01~", 0}, {"f.~~", 0}, {"f.~1", 0}, {"f~", 0}, {".~1~", 0}, {"f.1~", 0}, {"f~1~", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(numbered_backup_stem(r.name), r.stem);
  }
}

TEST_F(MiscBackup, ANameTooLongForTheFileSystemIsShortenedToEndInATilde) {
  // The base already has the longest length allowed, so the tilde replaces its last letter: with a
  // limit of 255, 254 letters and the tilde remain.
  std::string base(long(pathconf(dir_.c_str(), _PC_NAME_MAX)), 'n');
  std::string got = find_backup_file_name(path(base).c_str(), BACKUP_SIMPLE, "~");
  EXPECT_EQ(got, path(base.substr(0, base.size() - 1) + "~"));
}

TEST_F(MiscBackup, RenamesAsideAndPutsBack) {
  tar_options options;
  options.backup_type = BACKUP_SIMPLE;
  file_backup backup(options);
  make_file("f", "old");
  make_dir("d");

  EXPECT_TRUE(backup.maybe_backup_file(path("f").c_str(), false));
  EXPECT_EQ(read_file("f~"), "old");
  EXPECT_FALSE(exists("f"));
  // The name is taken again, so the undo has to replace the new file with the old one.
  make_file("f", "new");
  backup.undo_last_backup();
  EXPECT_EQ(read_file("f"), "old");
  EXPECT_FALSE(exists("f~"));

  // Nothing to back up: a missing name and a directory.
  EXPECT_TRUE(backup.maybe_backup_file(path("missing").c_str(), false));
  EXPECT_TRUE(backup.maybe_backup_file(path("d").c_str(), false));
  EXPECT_FALSE(exists("d~"));
  // The last call backed nothing up, so this undo must leave the directory where it is.
  backup.undo_last_backup();
  EXPECT_TRUE(exists("d"));

  // A remote archive name is left alone.
  EXPECT_TRUE(backup.maybe_backup_file("host:archive.tar", true));
}

TEST_F(MiscBackup, AFailedRenameIsReported) {
  tar_options options;
  options.backup_type = BACKUP_SIMPLE;
  file_backup backup(options);
  make_file("f");
  // A file can't be renamed onto a directory whatever the user's rights, so the failure also
  // occurs when run as root.
  make_dir("f~");
  make_file("f~/occupied");
  diagnostics.exit_status = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(backup.maybe_backup_file(path("f").c_str(), false));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(": Cannot rename to `" + path("f~") + "'"), std::string::npos) << err;
  EXPECT_EQ(diagnostics.exit_status, 2);
  diagnostics.exit_status = 0;
  EXPECT_TRUE(exists("f"));
}

using MiscStat = TempDir;

TEST_F(MiscStat, DerefStatFollowsOnlyWhenAsked) {
  make_file("f");
  ASSERT_EQ(symlink("f", path("l").c_str()), 0);
  struct stat st;
  ASSERT_EQ(deref_stat(true, path("l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(deref_stat(false, path("l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(deref_stat(true, path("missing").c_str(), &st), -1);
}

TEST_F(MiscStat, SetFileAtimeThroughDescriptorOrName) {
  make_file("f");
  const timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  int fd = open(path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // -1 stands for no descriptor, leaving the name to identify the file.
  for (int use_fd : {fd, -1}) {
    SCOPED_TRACE(use_fd);
    ASSERT_EQ(set_file_atime(use_fd, path("f").c_str(), times), 0);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
    EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
  }
  close(fd);
}

TEST(MiscTimes, CodeTimespec) {
  struct row {
    timespec t;
    const char *want;
  };
  // The nanoseconds count upwards from the seconds, so -2 s and 900000000 ns are -1.1. Half a
  // second before zero keeps its sign as -0.5, and INT64_MIN must print although its negation
  // doesn't fit in 64 bits.
  const row rows[] = {
      {{5, 0}, "5"},
      {{5, 250000000}, "5.25"},
      {{-2, 900000000}, "-1.1"},
      {{-1, 0}, "-1"},
      {{-1, 500000000}, "-0.5"},
      {{0, 1}, "0.000000001"},
      {{7, 1000000000}, "7"},  // out of range: no fraction
      {{INT64_MIN, 0}, "-9223372036854775808"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.want);
    char buf[TIMESPEC_STRSIZE_BOUND];
    EXPECT_STREQ(code_timespec(r.t, buf), r.want);
  }
  char buf[16];
  EXPECT_STREQ(code_ns_fraction(0, buf), "");
  EXPECT_STREQ(code_ns_fraction(120000000, buf), ".12");
}

TEST(MiscStrings, QuoteCopyString) {
  // No value means that nothing needed quoting, so the text can be used as it is.
  EXPECT_FALSE(quote_copy_string("plain name").has_value());
  EXPECT_EQ(quote_copy_string("a\\b\nc").value_or("?"), "a\\\\b\\nc");
}

TEST(MiscStrings, ZapSlashesAndReplacePrefix) {
  struct zap_row {
    const char *in, *want;
  };
  for (const zap_row &r : {zap_row{"a/b//", "a/b"}, {"/", "/"}, {"///", "/"}, {"a", "a"}}) {
    SCOPED_TRACE(r.in);
    std::string s = r.in;
    zap_slashes(&s);
    EXPECT_EQ(s, r.want);
  }

  struct prefix_row {
    const char *name;
    bool replaced;
    const char *want;
  };
  const prefix_row rows[] = {
      {"old/x", true, "newer/x"},
      {"old", false, "old"},        // the prefix must be followed by "/"
      {"oldish/x", false, "oldish/x"},
  };
  for (const prefix_row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string s = r.name;
    EXPECT_EQ(replace_prefix(&s, "old", 3, "newer", 5), r.replaced);
    EXPECT_EQ(s, r.want);
  }
}

using MiscNormalize = TempDir;

TEST_F(MiscNormalize, ResolvesLinksDotsAndMissingParts) {
  make_dir("real");
  ASSERT_EQ(symlink("real", path("link").c_str()), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("abs").c_str()), 0);
  // The temporary directory may itself be reached through links, so the expected paths start from
  // its resolved name.
  char *resolved = realpath(dir_.c_str(), nullptr);
  std::string base = resolved;
  free(resolved);
  struct row {
    std::string in, want;
  };
  // Links are replaced by their targets, while parts that don't exist are resolved as text:
  // missing/a/../b becomes missing/b.
  const row rows[] = {
      {path("link/x"), base + "/real/x"},
      {path("abs/./y/"), base + "/real/y"},
      {path("real/../real//z"), base + "/real/z"},
      {path("missing/a/../b"), base + "/missing/b"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(normalize_filename(r.in.c_str()), r.want);
  }
  char *cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  EXPECT_EQ(normalize_filename("link"), base + "/real");
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
}

TEST(MiscNames, NamebufAppendsEntriesToTheDirectory) {
  namebuf buf("dir");
  EXPECT_STREQ(buf.name("a"), "dir/a");
  // The long entry tests that the buffer can grow, and the short one after it that no old tail
  // remains.
  EXPECT_STREQ(buf.name(std::string(300, 'b').c_str()), ("dir/" + std::string(300, 'b')).c_str());
  EXPECT_STREQ(buf.name("c"), "dir/c");
  namebuf top("top/");
  EXPECT_STREQ(top.name("e"), "top/e");
}

TEST(MiscMemory, PageAlignedAlloc) {
  page_aligned_memory memory(100);
  char *p = memory.data();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % uintptr_t(sysconf(_SC_PAGESIZE)), 0u);
  memset(p, 0, 100);  // all 100 bytes are inside the allocation (checked under the sanitizers)
}

// A forked child clears the hook with the plain form; the extraction's
// cleanup, set with its object, must not then run in the child.
TEST(MiscFatalExitHook, EachFormReplacesTheOther) {
  // Static because the plain form is a bare function pointer, made from a lambda that can capture
  // nothing.
  static int plain_runs;
  int object_runs = 0;
  auto count = [](void *runs) { ++*static_cast<int *>(runs); };
  fatal_exit_hook_slot hook;
  EXPECT_FALSE(hook);
  hook.set(count, &object_runs);
  hook = nullptr;
  EXPECT_FALSE(hook);
  hook.set(count, &object_runs);
  hook = +[] { plain_runs++; };
  hook();
  // The object's function was set first and then replaced without being run, so its count must
  // still be 0.
  EXPECT_EQ(std::make_pair(object_runs, plain_runs), std::make_pair(0, 1));
  hook.set(count, &object_runs);
  hook();
  EXPECT_EQ(std::make_pair(object_runs, plain_runs), std::make_pair(1, 1));
}

}  // namespace
