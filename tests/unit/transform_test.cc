// Substitute expressions: parsing, rewriting by kind, and the usage errors
// of malformed expressions.
#include "src/members/transform.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/options/options.h"
#include "src/codecs/tar.h"

namespace {

// What a usage error leaves on standard error.
std::string usage_message(const std::string &msg) {
  return std::string(program_invocation_name) + ": " + msg + "\nTry `" +
         program_invocation_short_name + " --help' or `" + program_invocation_short_name +
         " --usage' for more information.\n";
}

TEST(TransformTest, Rewrites) {
  struct row {
    std::vector<const char *> args;  // one --transform argument each
    const char *name;
    int kind;
    const char *want;
    bool applied;
  };
  const row rows[] = {
      {{"s/a/b/"}, "banana", XFORM_REGFILE, "bbnana", true},
      {{"s/a/b/g"}, "banana", XFORM_REGFILE, "bbnbnb", true},
      {{"s/a/b/2"}, "banana", XFORM_REGFILE, "banbna", true},
      {{"s/a/b/2g"}, "banana", XFORM_REGFILE, "banbnb", true},  // the Nth and all after
      {{"s/a/b/0x3"}, "banana", XFORM_REGFILE, "bananb", true},  // automatic base
      {{"s/q/b/"}, "banana", XFORM_REGFILE, "banana", true},     // applied, no match
      {{"s/an/<&>/g"}, "banana", XFORM_REGFILE, "b<an><an>a", true},
      // Anchored expressions replace once, even global ones.
      {{"s,^,prefix/,g"}, "a/b", XFORM_REGFILE, "prefix/a/b", true},
      {{"s,$,.bak,g"}, "a/b", XFORM_REGFILE, "a/b.bak", true},
      {{"s,\\(.*\\)/\\(.*\\),\\2/\\1,"}, "a/b", XFORM_REGFILE, "b/a", true},
      {{"s/\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\(j\\)/\\10/"},
       "abcdefghij", XFORM_REGFILE, "j", true},  // decimal, not \1 then "0"
      // Any delimiter; the argument separator too, inside the expression.
      {{"s|/|_|g"}, "a/b/c", XFORM_REGFILE, "a_b_c", true},
      {{"s;a;b;"}, "a", XFORM_REGFILE, "b", true},
      {{"s/a\\/b/c/"}, "xa/by", XFORM_REGFILE, "xcy", true},
      {{"s/a/x\\/y/"}, "a", XFORM_REGFILE, "x\\/y", true},  // the backslash stays
      // Replacement escapes.
      {{"s/a/[\\&\\\\\\t\\n\\q]/"}, "a", XFORM_REGFILE, "[&\\\t\n\\q]", true},
      // Regex flags: case folding, extended syntax (basic by default).
      {{"s/A/x/ig"}, "aAa", XFORM_REGFILE, "xxx", true},
      {{"s/(a|b)+/X/x"}, "aabbc", XFORM_REGFILE, "Xc", true},
      {{"s/a+/X/"}, "aa+", XFORM_REGFILE, "aX", true},
      // Case conversion.
      {{"s/.*/\\U&/"}, "Mixed/Name", XFORM_REGFILE, "MIXED/NAME", true},
      {{"s/\\(.\\)\\(.*\\)/\\u\\1\\2/"}, "abc", XFORM_REGFILE, "Abc", true},
      {{"s/.*/\\l&/"}, "ABC", XFORM_REGFILE, "aBC", true},
      {{"s/\\(.*\\)\\.\\(.*\\)/\\L\\1\\E.\\2/"}, "ABC.TXT", XFORM_REGFILE, "abc.TXT", true},
      // \u inside \L converts one segment, then \L resumes.
      {{"s/\\(.*\\)-\\(.*\\)/\\L\\u\\1-\\2/"}, "aB-CD", XFORM_REGFILE, "AB-cd", true},
      // A group that took no part leaves the \u for the next one.
      {{"s/(x)?(.*)/\\u\\1\\2/x"}, "abc", XFORM_REGFILE, "Abc", true},
      // Empty matches still move the walk on.
      {{"s/x*/-/g"}, "abc", XFORM_REGFILE, "-a-b-c", true},
      {{"s/b*/-/g"}, "abc", XFORM_REGFILE, "-a-c", true},
      {{"s/x*/-/2"}, "abc", XFORM_REGFILE, "a-bc", true},
      // Expressions chain, within one argument and over several.
      {{"s/a/b/;s/b/c/"}, "a", XFORM_REGFILE, "c", true},
      {{"s/a/b/", "s/b/c/"}, "a", XFORM_REGFILE, "c", true},
      {{"s/a/b/;"}, "a", XFORM_REGFILE, "b", true},
      // Kinds.
      {{"flags=s;s/x/y/"}, "x", XFORM_REGFILE, "x", false},
      {{"flags=s;s/x/y/"}, "x", XFORM_SYMLINK, "y", true},
      {{"s/x/y/S"}, "x", XFORM_REGFILE, "y", true},
      {{"s/x/y/S"}, "x", XFORM_LINK, "y", true},
      {{"s/x/y/S"}, "x", XFORM_SYMLINK, "x", false},
      {{"flags=R;s/x/y/h"}, "x", XFORM_REGFILE, "x", false},
      {{"flags=R;s/x/y/h"}, "x", XFORM_LINK, "y", true},
      // flags= changes only the expressions after it.
      {{"s/a/b/;flags=h;s/b/c/"}, "a", XFORM_REGFILE, "b", true},
      {{"s/a/b/;flags=h;s/b/c/"}, "a", XFORM_LINK, "c", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.args[0]) + " on " + r.name);
    tar_options options;
    options.transform_expr_list = r.args;
    name_transform tf(options);
    std::string name = r.name;
    EXPECT_EQ(tf.apply(&name, r.kind), r.applied);
    EXPECT_EQ(name, r.want);
  }
}

TEST(TransformTest, NothingToApply) {
  name_transform tf;
  tf.add("");  // an empty argument holds no expression
  std::string name = "a";
  EXPECT_FALSE(tf.apply(&name, XFORM_REGFILE));
  EXPECT_EQ(name, "a");
}

TEST(TransformTest, FollowUpStepRunsOnTheResultAndAlways) {
  auto after = [](std::string *name, void *data) {
    name->append("+");
    ++*static_cast<int *>(data);
  };
  name_transform tf;
  tf.add("flags=r;s/a/b/");
  struct row {
    int kind;
    const char *want;
  };
  for (const row &r : {row{XFORM_REGFILE, "b+"}, row{XFORM_SYMLINK, "a+"}}) {
    SCOPED_TRACE(r.kind);
    std::string name = "a";
    int calls = 0;
    EXPECT_TRUE(tf.apply(&name, r.kind, after, &calls));
    EXPECT_EQ(name, r.want);
    EXPECT_EQ(calls, 1);
  }
}

TEST(TransformTest, CompilesTheOptionListAfresh) {
  tar_options options;
  options.transform_expr_list = {"s/^/x/", "flags=r", "s/a/b/"};
  name_transform tf(options);
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    if (round) tf.build(options.transform_expr_list);
    std::string name = "a", target = "a";
    tf.apply(&name, XFORM_REGFILE);
    tf.apply(&target, XFORM_SYMLINK);
    EXPECT_EQ(name, "xb");
    EXPECT_EQ(target, "xa");
  }
  // The default kinds are back for a new list.
  tf.build(std::vector<const char *>{"s/a/b/"});
  std::string target = "a";
  tf.apply(&target, XFORM_SYMLINK);
  EXPECT_EQ(target, "b");
}

TEST(TransformTest, MalformedExpressionsAreUsageErrors) {
  regex_t re;
  int rc = regcomp(&re, "\\(", 0);
  ASSERT_NE(rc, 0);
  char engine[512];
  regerror(rc, &re, engine, sizeof engine);

  struct row {
    const char *expr;
    std::string msg;
  };
  const row rows[] = {
      {"x/a/b/", "Invalid transform expression"},
      {"s", "Invalid transform expression"},
      {"s/a", "Invalid transform expression"},
      {"s/a/b", "Invalid transform expression"},
      {"s/a/b\\/", "Invalid transform expression"},  // the last delimiter is escaped
      {"s/a/b/; s/c/d/", "Invalid transform expression"},
      {"flags=rq", "Unknown transform flag: q"},
      {"s/a/b/;flags=x", "Unknown transform flag: x"},
      {"s/a/b/gq", "Unknown flag in transform expression: q"},
      {"s/a/\\1/", "Invalid transform replacement: back reference out of range"},
      {"s/\\(a\\)/\\2/", "Invalid transform replacement: back reference out of range"},
      {"s/\\(/x/", std::string("Invalid transform expression: ") + engine},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.expr);
    EXPECT_EXIT(name_transform().add(r.expr), testing::ExitedWithCode(2),
                testing::Eq(usage_message(r.msg)));
  }
  // The list is compiled in order: the first bad argument is the one reported.
  tar_options options;
  options.transform_expr_list = {"s/a/b/", "s/a/b/z", "flags=q"};
  EXPECT_EXIT(name_transform{options}, testing::ExitedWithCode(2),
              testing::Eq(usage_message("Unknown flag in transform expression: z")));
}

// Objects built straight from expression texts: each keeps its own
// expressions and "flags=" default, and leaves the run's instance alone.
TEST(TransformTest, ObjectsAreIndependent) {
  name_transform members, links;
  members.build(std::vector<std::string>{"flags=r", "s/a/A/g"});
  links.build(std::vector<const char *>{"s/^/L:/"});
  struct row {
    const name_transform *tf;
    const char *name;
    int kind;
    const char *want;
    bool applied;
  };
  const row rows[] = {
      {&members, "banana", XFORM_REGFILE, "bAnAnA", true},
      {&members, "banana", XFORM_SYMLINK, "banana", false},  // flags=r held for it alone
      {&links, "banana", XFORM_SYMLINK, "L:banana", true},
      {&links, "banana", XFORM_LINK, "L:banana", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + " kind " + std::to_string(r.kind));
    std::string name = r.name;
    EXPECT_EQ(r.tf->apply(&name, r.kind), r.applied);
    EXPECT_EQ(name, r.want);
  }
  std::string name = "banana";
  EXPECT_FALSE(name_transform().apply(&name, XFORM_REGFILE));
  // Building again replaces the expressions and the default kinds.
  members.build(std::vector<const char *>{"s/n/N/"});
  name = "banana";
  EXPECT_TRUE(members.apply(&name, XFORM_SYMLINK));
  EXPECT_EQ(name, "baNana");
}

}  // namespace
