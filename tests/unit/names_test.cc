// Member selection: pattern matching, names and patterns given through the
// option parser against member lists, name files and the exclusion set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "src/members/names.h"
#include "src/driver/selection.h"
#include "src/options/options.h"
#include "support/quote.h"
#include "support/unquote.h"
#include "tests/unit/fresh_child.h"

namespace {

// One decoded command line: its options, and the name list and exclusions
// built from them as the driver builds them.
struct decoded_run {
  tar_options options;
  std::optional<name_list> names;
  exclude exclusions;
};

// Decodes ARGS; what it returns lives until the next call.
name_list &decode(std::vector<std::string> args, decoded_run **run_out = nullptr) {
  unsetenv("TAR_OPTIONS");
  // The options point into the arguments, so they outlive the call.
  static std::vector<std::string> kept;
  static std::vector<char *> argv;
  static std::optional<decoded_run> run;
  run.reset();
  run.emplace();
  kept = std::move(args);
  argv.assign(1, const_cast<char *>("tar"));
  for (std::string &a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  decode_options((int)argv.size() - 1, argv.data(), run->options);
  run->names.emplace(run->options);
  run->exclusions = exclusions_from(run->options);
  fill_name_list(run->options, *run->names);
  if (run_out) *run_out = &*run;
  return *run->names;
}

// "tar -t -f /dev/null ARGS" over MEMBERS, as the member loop selects: the
// selected members one per line, the not-found report on standard error.
outcome select_members(const std::vector<std::string> &args,
                       const std::vector<std::string> &members) {
  return run_fresh([&] {
    std::vector<std::string> full{"-t", "-f", "/dev/null"};
    full.insert(full.end(), args.begin(), args.end());
    decoded_run *run;
    name_list &names = decode(full, &run);
    names.name_gather();
    for (const std::string &m : members) {
      // Directory members are written with a trailing slash.
      tar_stat st;
      st.name = m;
      st.trailing_slash = m.size() > 1 && m.back() == '/';
      if (st.trailing_slash) st.name.pop_back();
      if (names.name_match(st.name.c_str()) && !run->exclusions.excluded(st.name.c_str()))
        printf("%s\n", m.c_str());
      if (names.all_names_found(&st)) {
        printf("(stop)\n");
        break;
      }
    }
    names.names_notfound();
    exit(diagnostics.exit_status);
  });
}

std::string lines(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += x + "\n";
  return s;
}

std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += x + " ";
  return s;
}

TEST(ExcludeFnmatch, Rules) {
  constexpr int LEADING = FNM_LEADING_DIR;
  constexpr int ANCH = MATCH_ANCHORED;
  constexpr int WILD = MATCH_WILDCARDS;
  struct row {
    const char *pattern;
    const char *name;
    int flags;
    bool want;
  };
  const row rows[] = {
      // Literal, anchored names with the leading-directory rule (the name default).
      {"dir", "dir", ANCH | LEADING, true},
      {"dir", "dir/x", ANCH | LEADING, true},
      {"dir", "dir/y/z", ANCH | LEADING, true},
      {"dir", "dirx", ANCH | LEADING, false},
      {"dir", "a/dir", ANCH | LEADING, false},
      {"dir", "dir/x", ANCH, false},
      {"a/b", "a/b/c", ANCH | LEADING, true},
      {"*.c", "f.c", ANCH | LEADING, false},
      {"*.c", "*.c", ANCH | LEADING, true},
      // Unanchored: also after any "/".
      {"dir", "a/dir", LEADING, true},
      {"dir", "a/dir/q", LEADING, true},
      {"dir", "a/bdir", LEADING, false},
      {"b/c", "a/b/c", 0, true},
      {"c", "a//c", 0, true},
      // Case folding.
      {"ABC", "abc", ANCH | FNM_CASEFOLD, true},
      {"ABC", "abc/d", ANCH | LEADING | FNM_CASEFOLD, true},
      {"ABC", "abcd", ANCH | LEADING | FNM_CASEFOLD, false},
      {"a/B", "A/b/c", ANCH | LEADING | FNM_CASEFOLD, true},
      {"ABC", "abc", ANCH, false},
      // Wildcards: "*" matches "/" unless FNM_PATHNAME.
      {"*.c", "s/g.c", WILD | ANCH, true},
      {"*.c", "s/g.c", WILD | ANCH | FNM_PATHNAME, false},
      {"*.c", "s/g.c", WILD | FNM_PATHNAME, true},
      {"s*", "s/g.c", WILD | ANCH | FNM_PATHNAME | LEADING, true},
      {"?.c", "ab.c", WILD | ANCH, false},
      {"[ab].c", "b.c", WILD | ANCH, true},
      {"\\*.c", "*.c", WILD | ANCH, true},
      {"\\*.c", "x.c", WILD | ANCH, false},
      {"*.C", "x.c", WILD | ANCH | FNM_CASEFOLD, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.name + " flags " + std::to_string(r.flags));
    EXPECT_EQ(exclude_fnmatch(r.pattern, r.name, r.flags), r.want);
  }
}

TEST(FnmatchPatternHasWildcards, Characters) {
  EXPECT_FALSE(fnmatch_pattern_has_wildcards("abc", 0));
  EXPECT_TRUE(fnmatch_pattern_has_wildcards("a*c", 0));
  EXPECT_TRUE(fnmatch_pattern_has_wildcards("a?", 0));
  EXPECT_TRUE(fnmatch_pattern_has_wildcards("[a", 0));
  EXPECT_TRUE(fnmatch_pattern_has_wildcards("a]", 0));
  EXPECT_FALSE(fnmatch_pattern_has_wildcards("a\\*", 0));
  EXPECT_FALSE(fnmatch_pattern_has_wildcards("a\\", 0));
  EXPECT_TRUE(fnmatch_pattern_has_wildcards("a\\*", FNM_NOESCAPE));
}

// Names and patterns as the option parser hands them on, with the flags in
// force where each is given.
TEST(Selection, NamesPatternsAndFlags) {
  const std::vector<std::string> tree = {"dir",   "dir/x",   "dir/y/z", "dirx", "a/dir",
                                         "a/dir/q", "f.c",   "s/g.c",   "x/*.c", "B",
                                         "b",     "b/in"};
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> members;
    std::vector<std::string> want;
    int status = 0;
  };
  const row rows[] = {
      {{"dir"}, tree, {"dir", "dir/x", "dir/y/z"}},
      {{"dir///"}, tree, {"dir", "dir/x", "dir/y/z"}},
      {{"--no-recursion", "dir"}, tree, {"dir"}},
      {{"dir", "--no-recursion", "b"}, tree, {"dir", "dir/x", "dir/y/z", "b"}},
      {{"--no-anchored", "dir"}, tree, {"dir", "dir/x", "dir/y/z", "a/dir", "a/dir/q"}},
      // Names are literal by default, so "*.c" is the member named so.
      {{"*.c"}, tree, {}, 2},
      {{"x/*.c"}, tree, {"x/*.c"}},
      {{"--wildcards", "*.c"}, tree, {"f.c", "s/g.c", "x/*.c"}},
      {{"--wildcards", "--no-wildcards-match-slash", "*.c"}, tree, {"f.c"}},
      {{"--wildcards", "--no-wildcards-match-slash", "--wildcards-match-slash", "*.c"},
       tree, {"f.c", "s/g.c", "x/*.c"}},
      {{"--wildcards", "--no-anchored", "--no-wildcards-match-slash", "*.c"},
       tree, {"f.c", "s/g.c", "x/*.c"}},
      // Flags apply to the names after them.
      {{"--wildcards", "d*", "--no-wildcards", "b*"},
       {"dx", "b*", "bc", "d/e"}, {"dx", "b*", "d/e"}},
      {{"--ignore-case", "b"}, tree, {"B", "b", "b/in"}},
      {{"b", "--ignore-case"}, tree, {"b", "b/in"}},
      {{"--ignore-case", "--no-ignore-case", "b"}, tree, {"b", "b/in"}},
      // Exclusion patterns are wildcards, unanchored, with the leading-directory rule.
      {{"--exclude", "dir"}, tree, {"dirx", "f.c", "s/g.c", "x/*.c", "B", "b", "b/in"}},
      {{"--anchored", "--exclude", "dir"},
       tree, {"dirx", "a/dir", "a/dir/q", "f.c", "s/g.c", "x/*.c", "B", "b", "b/in"}},
      {{"--exclude", "*.c"}, tree,
       {"dir", "dir/x", "dir/y/z", "dirx", "a/dir", "a/dir/q", "B", "b", "b/in"}},
      {{"--exclude", "*.c", "--no-wildcards"}, tree,
       {"dir", "dir/x", "dir/y/z", "dirx", "a/dir", "a/dir/q", "B", "b", "b/in"}},
      {{"--no-wildcards", "--exclude", "*.c"}, tree,
       {"dir", "dir/x", "dir/y/z", "dirx", "a/dir", "a/dir/q", "f.c", "s/g.c", "B", "b",
        "b/in"}},
      {{"--no-recursion", "--exclude", "b"}, tree,
       {"dir", "dir/x", "dir/y/z", "dirx", "a/dir", "a/dir/q", "f.c", "s/g.c", "x/*.c", "B",
        "b/in"}},
      {{"--ignore-case", "--exclude", "b"}, tree,
       {"dir", "dir/x", "dir/y/z", "dirx", "a/dir", "a/dir/q", "f.c", "s/g.c", "x/*.c"}},
      {{"--no-wildcards-match-slash", "--exclude", "s*"}, tree,
       {"dir", "dir/x", "dir/y/z", "dirx", "a/dir", "a/dir/q", "f.c", "x/*.c", "B", "b",
        "b/in"}},
      // An excluded member still counts as found.
      {{"--exclude", "b", "b"}, tree, {}},
      // The fixed pattern tables.
      {{"--exclude-vcs"},
       {".git", "src/.git", ".git/config", "src/CVS", "my.git", "{arch}", "a/.hgtags"},
       {".git/config", "my.git"}},
      {{"--exclude-backups"},
       {"foo~", "d/foo~", "x/.#lock", ".#lock", "#a#", "d/#b#", "a~b", "#a", "plain", "d~/f"},
       {"a~b", "#a", "plain", "d~/f"}},
      // -K: nothing before the named member, everything from it on.
      {{"-K", "c"}, {"a", "b", "c", "d", "x/c"}, {"c", "d", "x/c"}},
      {{"-K", "c"}, {"a", "b", "x/c", "d"}, {"x/c", "d"}},
      // --occurrence: the Nth member of the name only; reading stops once all are found.
      {{"--occurrence=2", "x"}, {"x", "y", "x", "x", "z"}, {"x", "(stop)"}},
      {{"--occurrence", "x", "y"}, {"x", "x", "y", "z"}, {"x", "y", "(stop)"}},
      // A directory member ("dir/") and the members below it do not stop the reading.
      {{"--occurrence", "dir"}, {"dir/", "dir/a", "dir/b", "e", "f"},
       {"dir/", "dir/a", "dir/b", "(stop)"}},
      {{"--occurrence", "dir"}, {"dir", "dir/a"}, {"dir", "(stop)"}},
      {{"--occurrence=2", "x"}, {"x", "y"}, {}, 2},
      // --same-order follows the names through an archive in the same order.
      {{"-s", "a", "c"}, {"a", "a/1", "b", "c", "c/1", "d"}, {"a", "a/1", "c", "c/1"}},
      {{"-s", "c", "a"}, {"a", "b", "c", "d"}, {"c"}, 2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(join(r.args));
    outcome o = select_members(r.args, r.members);
    EXPECT_EQ(o.out, lines(r.want));
    EXPECT_EQ(o.status, r.status) << o.err;
  }
}

TEST(Selection, NotFoundReports) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> members;
    std::string err;
  };
  const std::string hint =
      "tar: Pattern matching characters used in file names\n"
      "tar: Use --wildcards to enable pattern matching, or --no-wildcards to suppress this "
      "warning\n";
  const row rows[] = {
      {{"zz"}, {"a"}, "tar: zz: Not found in archive\n"},
      {{"*.c"}, {"a"}, hint + "tar: *.c: Not found in archive\n"},
      {{"*.c", "?x", "y"}, {"a"},
       hint + "tar: *.c: Not found in archive\n" + hint + "tar: ?x: Not found in archive\n" +
           "tar: y: Not found in archive\n"},
      // An explicit choice either way silences the hint.
      {{"--no-wildcards", "*.c"}, {"a"}, "tar: *.c: Not found in archive\n"},
      {{"--wildcards", "*.c"}, {"a"}, "tar: *.c: Not found in archive\n"},
      {{"--occurrence=3", "a"}, {"a", "a"}, "tar: a: Required occurrence not found in archive\n"},
      {{"a:b"}, {}, "tar: a\\:b: Not found in archive\n"},
      {{"-s", "b", "a", "c"}, {"a", "b"},
       "tar: a: Not found in archive\ntar: c: Not found in archive\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(join(r.args));
    outcome o = select_members(r.args, r.members);
    EXPECT_EQ(o.err, r.err);
    EXPECT_EQ(o.status, 2);
  }
}

TEST(Selection, SameOrderKeepsOneName) {
  outcome o = run_fresh([] {
    name_list &names = decode({"-t", "-f", "/dev/null", "-s", "a", "b", "c"});
    names.name_gather();
    auto count = [&] { return (int)names.size(); };
    printf("%d %s;", count(), names.front().text.c_str());
    names.name_match("a");
    names.name_match("b");
    printf("%d %s;", count(), names.front().text.c_str());
    names.name_match("c");
    printf("%d %s", count(), names.front().text.c_str());
  });
  EXPECT_EQ(o.out, "1 a;1 b;1 c");
}

// The first entry of the list that matches NAME, tried one by one.
const name_entry *first_matching(name_list &names, const char *name) {
  for (const name_entry &p : names)
    if (!p.text.empty() && exclude_fnmatch(p.text.c_str(), name, p.flags)) return &p;
  return nullptr;
}

// Lists of literal names and patterns under every mix of matching options,
// with duplicates, names below other names and entries added and removed
// between lookups: the entry found is always the first in list order.
TEST(Selection, IndexedLookupFindsTheFirstMatchingEntry) {
  outcome o = run_fresh([] {
    std::mt19937 random(13);
    auto pick = [&](std::initializer_list<const char *> choices) {
      return std::data(choices)[random() % choices.size()];
    };
    auto random_name = [&] {
      std::string name = pick({"", "", "", "/"});
      int depth = 1 + random() % 3;
      for (int i = 0; i < depth; i++) {
        if (i) name += pick({"/", "/", "/", "//"});
        name += pick({"a", "A", "b", "ab", "a*", "?", "a\\b", "[ab]"});
      }
      return name + pick({"", "", "", "/"});
    };
    int mismatches = 0;
    for (int trial = 0; trial < 300; trial++) {
      std::vector<std::string> args{"-t", "-f", "/dev/null"};
      for (int i = 0; i < 12; i++) {
        for (int k = random() % 3; k > 0; k--)
          args.push_back(pick({"--wildcards", "--no-wildcards", "--anchored", "--no-anchored",
                               "--ignore-case", "--no-ignore-case", "--recursion",
                               "--no-recursion", "--no-wildcards-match-slash"}));
        args.push_back(random_name());
      }
      name_list &names = decode(args);
      names.name_gather();
      for (int step = 0; step < 60; step++) {
        std::string member = random_name();
        if (member.size() > 1 && member.back() == '/') member.pop_back();
        const name_entry *want = first_matching(names, member.c_str());
        if (names.name_scan(member.c_str()) != want) mismatches++;
        if (step % 10 == 9 && want) {
          names.remname(const_cast<name_entry *>(want));
        }
        if (step % 10 == 4) names.addname(random_name().c_str(), 0, false, nullptr);
      }
    }
    printf("%d mismatches", mismatches);
  });
  EXPECT_EQ(o.out, "0 mismatches") << o.err;
}

// A temporary file holding TEXT; removed with the object.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string &text) {
    char tmpl[] = "/tmp/names_test.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) abort();
    close(fd);
    path = tmpl;
  }
  ~temp_file() { unlink(path.c_str()); }
};

TEST(NameFiles, Terminators) {
  struct row {
    std::string content;
    char terminator;
    std::vector<std::string> names;
    bool nul;
    std::string err;
  };
  const row rows[] = {
      {"a\nb\n", '\n', {"a", "b"}, false, ""},
      {"a\n\n\nb", '\n', {"a", "b"}, false, ""},
      {"", '\n', {}, false, ""},
      {"a b\t\n-C\n", '\n', {"a b\t", "-C"}, false, ""},
      {std::string("a\0b\0", 4), '\0', {"a", "b"}, true, ""},
      {std::string("a\nb\0\0c", 6), '\0', {"a\nb", "c"}, true, ""},
      // A NUL in a newline-separated file: what came before is one name.
      {std::string("a\nb\0c", 5), '\n', {"a\nb", "c"}, true, "FILE: file name read contains nul character\n"},
      {std::string("\0x\0-C", 5), '\n', {"x", "-C"}, true, "FILE: file name read contains nul character\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.content);
    temp_file f(r.content);
    outcome o = run_fresh([&] {
      tar_options options;
      option_args args(options);
      std::vector<std::string> names;
      bool nul = false;
      read_name_list_file(&args, f.path.c_str(), r.terminator, &names, &nul);
      for (const std::string &n : names) printf("[%s]", n.c_str());
      printf("%d", nul);
    });
    std::string want;
    for (const std::string &n : r.names) want += "[" + n + "]";
    want += r.nul ? "1" : "0";
    EXPECT_EQ(o.out, want);
    std::string err = r.err;
    if (!err.empty()) err = "tar: " + f.path + err.substr(4);
    EXPECT_EQ(o.err, err);
  }
}

TEST(NameFiles, ReadTwiceIsFatal) {
  temp_file f("a\n");
  outcome o = run_fresh([&] { decode({"-t", "-f", "/dev/null", "-T", f.path, "-T", f.path}); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "tar: " + f.path + ": file list already read\ntar: Error is not recoverable: exiting now\n");
}

// Options inside a newline-separated name file: those that shape names are
// taken, any other one stops the run. Each name shows with the directory it
// is taken in ("." the starting one).
TEST(NameFiles, OptionsInside) {
  struct row {
    std::string content;
    std::vector<std::string> before;  // options before -T
    std::string want;
    std::string refused;              // the option named in the refusal
  };
  const row rows[] = {
      {"-C\nsub\nx\n", {}, "x@sub ", ""},
      {"-Csub\nx\n", {}, "x@sub ", ""},
      {"a\n--directory=sub\nx\n", {}, "a@. x@sub ", ""},
      {"--dir\nsub\nx\n", {}, "x@sub ", ""},
      // The line after -C is its argument, whatever it looks like.
      {"-C\n-v\nx\n", {}, "x@-v ", ""},
      {"--add-file=-v\n--add-file\n-x\n", {}, "-v@. -x@. ", ""},
      {"--wildcards\n--no-anchored\n--ignore-case\n--no-recursion\n--exclude=q\n--null\n"
       "--no-null\n--unquote\n--no-unquote\n--recursion\nn\n",
       {}, "n@. ", ""},
      // With --null, a leading dash is part of a name.
      {std::string("-C\0-v\0", 6), {"--null"}, "-C@. -v@. ", ""},
      {"a\n-v\n", {}, "", "-v"},
      {"a\n-vC\nsub\n", {}, "", "-v"},
      {"--verbose\n", {}, "", "--verbose"},
      {"--verb\n", {}, "", "--verb"},
      {"--file=x.tar\n", {}, "", "--file"},
      {"--to-command=rm -rf /\n", {}, "", "--to-command"},
      {"--checkpoint-action=exec=sh\n", {}, "", "--checkpoint-action"},
      {"--help\n", {}, "", "--help"},
      {"--\n-v\n", {}, "", "--"},
      {"--no\n", {}, "", "--no"},
  };
  char base_template[] = "/tmp/names_test_dir.XXXXXX";
  ASSERT_TRUE(mkdtemp(base_template));
  const std::string base = base_template;
  mkdir((base + "/sub").c_str(), 0755);
  mkdir((base + "/-v").c_str(), 0755);
  for (const row &r : rows) {
    SCOPED_TRACE(r.content);
    temp_file f(r.content);
    outcome o = run_fresh([&] {
      if (chdir(base.c_str()) != 0) abort();
      std::vector<std::string> args{"-t", "-f", "/dev/null"};
      args.insert(args.end(), r.before.begin(), r.before.end());
      args.push_back("-T");
      args.push_back(f.path);
      name_list &names = decode(args);
      const char *name;
      while ((name = names.name_next(true))) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) abort();
        std::string where = cwd == base ? "." : strrchr(cwd, '/') + 1;
        printf("%s@%s ", name, where.c_str());
      }
    });
    if (r.refused.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.out, r.want);
    } else {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err, "tar: " + f.path + ": Option `" + r.refused +
                           "' is not allowed in a file list\n"
                           "tar: Error is not recoverable: exiting now\n");
    }
  }
  rmdir((base + "/sub").c_str());
  rmdir((base + "/-v").c_str());
  rmdir(base.c_str());
}

TEST(ExcludeSet, LiteralSegments) {
  exclude ex;
  EXPECT_FALSE(ex.excluded("a"));
  ex.add("lit", MATCH_WILDCARDS | FNM_LEADING_DIR);          // no wildcards: hashed
  ex.add("a\\*b", MATCH_WILDCARDS | FNM_LEADING_DIR);        // escaped: the name a*b
  ex.add("*.o", MATCH_WILDCARDS | FNM_LEADING_DIR);          // a pattern segment
  ex.add("Case", FNM_CASEFOLD | MATCH_ANCHORED);             // its own literal segment
  ex.add("exact/path", MATCH_ANCHORED);
  struct row {
    const char *name;
    bool want;
  };
  const row rows[] = {
      {"lit", true},       {"x/lit", true},     {"x/lit/y", true},   {"lit/y", true},
      {"litx", false},     {"xlit", false},     {"a*b", true},       {"d/a*b", true},
      {"aXb", false},      {"m.o", true},       {"d/m.o", true},     {"m.oo", false},
      {"CASE", true},      {"case", true},      {"d/case", false},   {"case/x", false},
      {"exact/path", true}, {"x/exact/path", false}, {"exact/path/x", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ex.excluded(r.name), r.want);
  }
}

TEST(ExcludeSet, ExcludeFileLines) {
  temp_file f("foo  \n   \n  bar\n\nlast\t");
  exclude ex;
  std::vector<std::string> patterns;
  ASSERT_TRUE(read_exclude_file(f.path.c_str(), &patterns));
  for (const std::string &p : patterns) ex.add(p, MATCH_ANCHORED);
  EXPECT_TRUE(ex.excluded("foo"));
  EXPECT_FALSE(ex.excluded("foo  "));
  EXPECT_FALSE(ex.excluded("bar"));
  EXPECT_TRUE(ex.excluded("  bar"));
  EXPECT_TRUE(ex.excluded("last"));
  EXPECT_FALSE(ex.excluded(""));
  EXPECT_FALSE(read_exclude_file("/no/such/file", &patterns));
  EXPECT_EQ(errno, ENOENT);
}

// Literal patterns are looked up in a hash set: 10,000 of them cost about
// what 10 cost.
// Many literal patterns are looked up, not tried one by one (bench/select.sh
// times it); whichever way, the answers are those of the patterns.
TEST(ExcludeSet, ManyLiteralPatternsAnswerLikeFew) {
  exclude few, many;
  for (int i = 0; i < 10000; i++) {
    std::string pattern = "d" + std::to_string(i) + "/sub";
    if (i % 1000 == 7) few.add(pattern, MATCH_WILDCARDS | FNM_LEADING_DIR);
    many.add(i % 1000 == 7 ? pattern : "nomatch" + std::to_string(i),
             MATCH_WILDCARDS | FNM_LEADING_DIR);
  }
  size_t hits = 0;
  for (int i = 0; i < 20000; i++) {
    std::string name = "d" + std::to_string(i % 12000) + "/sub/file" + std::to_string(i);
    SCOPED_TRACE(name);
    bool want = few.excluded(name.c_str());
    EXPECT_EQ(many.excluded(name.c_str()), want);
    hits += want;
  }
  EXPECT_EQ(hits, 18u);  // d7 to d7007 twice each, d8007 and d9007 once
}

TEST(NameUtilities, StrippedPrefixLen) {
  EXPECT_EQ(stripped_prefix_len("/a//b/c", 2), 6);
  EXPECT_EQ(stripped_prefix_len("a/b", 2), -1);
  EXPECT_EQ(stripped_prefix_len("a/b", 1), 2);
  EXPECT_EQ(stripped_prefix_len("//a/b/c", 1), 4);
  EXPECT_EQ(stripped_prefix_len("a", 1), -1);
}

TEST(NameUtilities, ContainsDotDot) {
  EXPECT_TRUE(contains_dot_dot(".."));
  EXPECT_TRUE(contains_dot_dot("../a"));
  EXPECT_TRUE(contains_dot_dot("a/../b"));
  EXPECT_TRUE(contains_dot_dot("a/.."));
  EXPECT_FALSE(contains_dot_dot("a/..b"));
  EXPECT_FALSE(contains_dot_dot("..a/b"));
  EXPECT_FALSE(contains_dot_dot("a/b.."));
}

TEST(NameUtilities, UnquoteAndNewName) {
  struct row {
    const char *in;
    const char *out;
    bool ok;
  };
  const row rows[] = {
      {"plain", "plain", true},     {"a\\\\b", "a\\b", true}, {"a\\nb", "a\nb", true},
      {"\\101", "A", true},         {"\\?", "\177", true},    {"a\\x", "a\\x", false},
      {"tab\\t", "tab\t", true},    {"end\\", "end\\", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    std::string s = r.in;
    EXPECT_EQ(unquote_string(s.data()), r.ok);
    EXPECT_STREQ(s.c_str(), r.out);
  }
  EXPECT_EQ(new_name("d", "f"), "d/f");
  EXPECT_EQ(new_name("d/", "f"), "d/f");
  EXPECT_EQ(new_name("", "f"), "f");
}

// ---- The name list and the exclusion set as objects, built directly ----

constexpr int NAME_FLAGS = MATCH_ANCHORED | FNM_LEADING_DIR;  // a name's default flags

struct given_name {
  const char *text;
  int flags;
};

// The members NAMES selects from MEMBERS, then "|" and the names left unfound.
std::string select_with(const tar_options &options, const std::vector<given_name> &given,
                        const std::vector<std::string> &members) {
  name_list names(options);
  for (const given_name &g : given) names.name_add_name(g.text, g.flags);
  names.name_gather();
  std::string out;
  for (const std::string &m : members)
    if (names.name_match(m.c_str())) out += m + " ";
  out += "|";
  for (const name_entry &e : names)
    if (!e.text.empty() && !names.name_entry_found(&e)) out += " " + e.text;
  return out;
}

TEST(NameListObject, SelectsWithItsOwnSettings) {
  tar_options plain;
  tar_options second;
  second.occurrence_option = 2;
  tar_options same_order;
  same_order.same_order_option = true;
  struct row {
    const char *what;
    const tar_options &options;
    std::vector<given_name> names;
    std::vector<std::string> members;
    std::string want;
  };
  const row rows[] = {
      {"literal, anchored, with what is below", plain, {{"dir", NAME_FLAGS}},
       {"dir", "dir/x", "dirx", "a/dir"}, "dir dir/x |"},
      {"unanchored", plain, {{"dir", FNM_LEADING_DIR}}, {"dir", "a/dir", "a/dirx"}, "dir a/dir |"},
      {"wildcards", plain, {{"*.c", NAME_FLAGS | MATCH_WILDCARDS}}, {"a.c", "b/c.c", "x"},
       "a.c b/c.c |"},
      {"unfound names stay", plain, {{"a", NAME_FLAGS}, {"zz", NAME_FLAGS}, {"b/", NAME_FLAGS}},
       {"a", "b/c"}, "a b/c | zz"},
      {"the second occurrence only", second, {{"x", NAME_FLAGS}}, {"x", "y", "x", "x"}, "x |"},
      {"an occurrence short", second, {{"x", NAME_FLAGS}, {"y", NAME_FLAGS}},
       {"x", "y", "x"}, "x | y"},
      {"one name at a time", same_order, {{"a", NAME_FLAGS}, {"c", NAME_FLAGS}},
       {"a", "a/1", "b", "c"}, "a a/1 c |"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(select_with(r.options, r.names, r.members), r.want);
  }
}

TEST(NameListObject, EntriesAddedRemovedAndReordered) {
  tar_options options;
  name_list names(options);
  name_entry *a = names.addname("a", 0, true, nullptr);
  name_entry *b = names.addname("b", 0, true, nullptr);
  name_entry *c = names.addname("c", 0, true, nullptr);
  name_entry *a1 = names.addname("a/1", 0, false, a);
  EXPECT_EQ(a->children, std::vector<name_entry *>{a1});
  EXPECT_EQ(names.name_scan("b"), b);  // builds the index

  EXPECT_EQ(names.name_from_list(), a);
  EXPECT_EQ(names.keb_list_name(), a);
  names.remname(b);  // the index follows
  EXPECT_EQ(names.name_scan("b"), nullptr);
  EXPECT_EQ(names.name_from_list(), c);
  EXPECT_EQ(names.name_from_list(), a1);
  EXPECT_EQ(names.name_from_list(), nullptr);
  names.blank_name_list();
  EXPECT_EQ(a->found, 0u);

  // Reordering keeps what it is given, in its order; the rest goes.
  name_list::detach_from_parent(a1);
  EXPECT_TRUE(a->children.empty());
  names.reorder({c, nullptr, a});
  std::string order;
  for (const name_entry &e : names) order += e.text + " ";
  EXPECT_EQ(order, "c a ");
  EXPECT_EQ(names.name_scan("a/1"), nullptr);  // the dropped entry left the index too
  EXPECT_EQ(names.name_from_list(), c);
}

// The exclusion set built from patterns held as data gives the verdicts of
// the same patterns added one by one.
TEST(ExcludeSet, BuiltFromPatternData) {
  struct pattern {
    std::string text;
    int flags;
  };
  const int EXCLUDE_FLAGS = MATCH_WILDCARDS | FNM_LEADING_DIR;  // --exclude's default
  const std::vector<pattern> patterns = {
      {"*.o", EXCLUDE_FLAGS},   {"tmp", EXCLUDE_FLAGS}, {"Keep", FNM_CASEFOLD | MATCH_ANCHORED},
      {"a\\*b", EXCLUDE_FLAGS}, {"[xy]z", EXCLUDE_FLAGS | FNM_PATHNAME},
  };
  exclude from_data;
  from_data.add_all(patterns);
  exclude one_by_one;
  for (const pattern &p : patterns) one_by_one.add(p.text, p.flags);
  for (const char *name : {"m.o", "d/m.o", "tmp", "d/tmp/f", "tmpx", "keep", "d/keep", "a*b",
                           "aXb", "xz", "d/yz", "d/yz/f", "plain"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(from_data.excluded(name), one_by_one.excluded(name));
  }
  EXPECT_TRUE(from_data.excluded("d/m.o"));
  EXPECT_FALSE(from_data.excluded("plain"));

  exclude vcs;
  vcs.add_all(exclude_vcs_patterns);
  vcs.add_all(exclude_backup_patterns);
  EXPECT_TRUE(vcs.excluded("src/.git"));
  EXPECT_TRUE(vcs.excluded("d/foo~"));
  EXPECT_FALSE(vcs.excluded("my.git"));
}

}  // namespace
