/*
 * Checks a keyword matcher that takes an argument and a table of keyword and value rows and
 * returns a row index, ARGMATCH_AMBIGUOUS or ARGMATCH_INVALID. Two static tables drive the main
 * lookups, and small local ones cover synonyms that are not neighbours. The later tests follow the
 * same lookup through its callers: the wrapper that returns the value, the report written to
 * standard error, and the fatal path, which needs a death test because it exits.
 */
#include "support/argmatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

enum backup { NO_BACKUPS, SIMPLE_BACKUPS, NUMBERED_EXISTING_BACKUPS, NUMBERED_BACKUPS };

// The tests expect row indexes, so moving or inserting a row shifts them. Rows with equal values
// are synonyms: "n" starts rows 0, 3, 5 and 6, whose values differ, and is therefore ambiguous.
constexpr argmatch_entry<backup> backup_args[] = {
    {"none", NO_BACKUPS},
    {"off", NO_BACKUPS},
    {"simple", SIMPLE_BACKUPS},
    {"never", SIMPLE_BACKUPS},
    {"existing", NUMBERED_EXISTING_BACKUPS},
    {"nil", NUMBERED_EXISTING_BACKUPS},
    {"numbered", NUMBERED_BACKUPS},
    {"t", NUMBERED_BACKUPS},
};

// Any two-member row works, not only argmatch_entry.
struct warning_row {
  const char *name;
  unsigned bits;
};
// "file-" starts rows 1 and 2, with 0x10 and 0x20, so it is ambiguous; "filename-" starts row 4
// alone.
constexpr warning_row warning_args[] = {
    {"file", 0x1},           // also a prefix of the next keywords
    {"file-changed", 0x10},
    {"file-ignored", 0x20},
    {"filename", 0x40},
    {"filename-long", 0x40},  // a synonym sharing a prefix
    {"xdev", 0x80},
};

TEST(Argmatch, ExactPrefixAndSynonyms) {
  struct {
    const char *arg;
    ptrdiff_t want;
  } backup_cases[] = {
      {"none", 0},
      {"off", 1},
      {"of", 1},
      {"t", 7},
      {"nu", 6},
      {"ne", 3},
      {"e", 4},
      {"s", 2},
      {"n", ARGMATCH_AMBIGUOUS},
      {"", ARGMATCH_AMBIGUOUS},
      {"x", ARGMATCH_INVALID},
      {"nones", ARGMATCH_INVALID},
      {"NONE", ARGMATCH_INVALID},
  };
  for (const auto &c : backup_cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(argmatch(c.arg, backup_args), c.want);
  }

  struct {
    const char *arg;
    ptrdiff_t want;
  } warning_cases[] = {
      {"file", 0},                     // exact wins over longer keywords
      {"file-c", 1},
      {"file-", ARGMATCH_AMBIGUOUS},
      {"fi", ARGMATCH_AMBIGUOUS},      // 0x1 and others differ
      {"filen", 3},                    // both candidates mean 0x40: the first
      {"filename-", 4},
      {"filename", 3},
      {"x", 5},
  };
  for (const auto &c : warning_cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(argmatch(c.arg, warning_args), c.want);
  }

  // A differing value between two equal ones is still ambiguous.
  constexpr argmatch_entry<int> mixed[] = {{"aa", 1}, {"ab", 2}, {"ac", 1}};
  EXPECT_EQ(argmatch("a", mixed), ARGMATCH_AMBIGUOUS);
  // Synonyms apart in the table, another keyword between them.
  constexpr argmatch_entry<int> apart[] = {{"xa", 1}, {"zz", 2}, {"xb", 1}};
  // Rows 0 and 2 both hold 1 and "zz" does not start with "x", so the first candidate wins.
  EXPECT_EQ(argmatch("x", apart), 0);
  std::vector<argmatch_entry<int>> as_vector(std::begin(mixed), std::end(mixed));
  EXPECT_EQ(argmatch("ab", as_vector), 1);
}

TEST(Argmatch, XargmatchReturnsTheValue) {
  EXPECT_EQ(xargmatch("--backup", "nil", backup_args), NUMBERED_EXISTING_BACKUPS);
  EXPECT_EQ(xargmatch("--warning", "filen", warning_args), 0x40u);
}

TEST(Argmatch, ReportListsEachValueOnceWithItsSynonyms) {
  // Synonyms need not be neighbours in the table.
  constexpr argmatch_entry<int> table[] = {{"a", 1}, {"b", 2}, {"c", 1}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(argmatch_report("--opt", "z", table), ARGMATCH_INVALID);
  std::string err = testing::internal::GetCapturedStderr();
  // The text up to the first colon and space is cut off, so the check does not depend on the
  // program name.
  EXPECT_EQ(err.substr(err.find(": ") + 2),
            "invalid argument `z' for `--opt'\n"
            "Valid arguments are:\n"
            "  - `a', `c'\n"
            "  - `b'\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(argmatch_report("--opt", "a", table), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The pattern is a regular expression matched against the child's standard error, hence the
// doubled escapes: four backslashes in the source match one in the output.
TEST(ArgmatchDeathTest, FailureExitsWithStatus2) {
  EXPECT_EXIT(xargmatch("--backup", "n", backup_args), testing::ExitedWithCode(2),
              ": ambiguous argument `n' for `--backup'\n"
              "Valid arguments are:\n"
              "  - `none', `off'\n"
              "  - `simple', `never'\n"
              "  - `existing', `nil'\n"
              "  - `numbered', `t'\n$");
  // The argument and the context are quoted, escapes included.
  EXPECT_EXIT(xargmatch("$VERSION_CONTROL", "it's\n", backup_args), testing::ExitedWithCode(2),
              ": invalid argument `it\\\\'s\\\\n' for `\\$VERSION_CONTROL'\nValid arguments are:\n");
}

}  // namespace
