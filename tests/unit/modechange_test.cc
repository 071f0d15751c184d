/*
 * Checks the parsing and application of chmod-style mode texts. Most tests are tables of text, old
 * mode, file or directory, umask and expected mode, which check_adjust compiles with mode_compile
 * and applies with mode_adjust. The last two ask which texts are refused and which give the same
 * result whatever the old mode was. Directories recur in the tables because their set-user-ID and
 * set-group-ID bits survive changes that would clear them on a file.
 */
#include "support/modechange.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct adjust_case {
  const char *text;
  mode_t old_mode;
  bool is_dir;
  mode_t umask_value;
  mode_t want;
};

// Names the row in failure messages; a text too long for the buffer is cut, not overrun.
std::string describe(const adjust_case &c)
{
  char buf[128];
  snprintf(buf, sizeof buf, "\"%s\" on %04o %s, umask %03o", c.text, unsigned(c.old_mode),
           c.is_dir ? "dir" : "file", unsigned(c.umask_value));
  return buf;
}

// The array size is deduced, so tables of different lengths can be passed. A text that does not
// compile ends the whole table, since the result must not be dereferenced then.
template <size_t N>
void check_adjust(const adjust_case (&cases)[N])
{
  for (const adjust_case &c : cases) {
    SCOPED_TRACE(describe(c));
    auto changes = mode_compile(c.text);
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(mode_adjust(c.old_mode, c.is_dir, c.umask_value, *changes), c.want);
  }
}

TEST(modechange, octal_and_symbolic_changes)
{
  // Clauses and operators act from left to right on the mode so far. "o=g,g=u" turns 0750 into
  // 0755 and then 0775; "g=u-w" turns 0670 into 0660 and then takes the group's write bit, leaving
  // 0640.
  const adjust_case cases[] = {
      {"0644", 07777, false, 022, 0644},
      {"755", 0, false, 022, 0755},
      {"0", 0777, false, 0, 0},
      {"u+x", 0644, false, 022, 0744},
      {"g-w", 0664, false, 022, 0644},
      {"u+x,g-w", 0664, false, 022, 0744},
      {"u=rwx,g=rx,o=", 0666, false, 022, 0750},
      {"u+r-w", 0200, false, 0, 0400},
      {"ug+w,o-r", 0444, false, 0, 0660},
      {"a-x", 0755, false, 0, 0644},
      {"go-rwx", 0777, false, 0, 0700},
      {"u=", 0755, false, 0, 0055},
      {"a=+", 0755, false, 0, 0},
      {"+", 0755, false, 0, 0755},
      // Copies take the bits as they stand at that point of the list.
      {"go=u", 0640, false, 0, 0666},
      {"g=o", 0705, false, 0, 0755},
      {"o=g,g=u", 0750, false, 0, 0775},
      {"g=u-w", 0670, false, 0, 0640},
      {"u=g", 04070, false, 0, 0770},  // "=" drops set-user-ID, the copy brings none
  };
  check_adjust(cases);
}

TEST(modechange, umask_applies_only_without_who_letters)
{
  // Without who letters, bits set in the umask are left alone by "+" and "-": "+w" under 022 adds
  // write for the owner only, 0444 to 0644. "=" still clears the old permissions first, so "=w" on
  // 0777 leaves 0200.
  const adjust_case cases[] = {
      {"+w", 0444, false, 022, 0644},
      {"a+w", 0444, false, 022, 0666},
      {"-w", 0666, false, 022, 0466},
      {"=w", 0777, false, 022, 0200},
      {"=", 0777, false, 022, 0},
      {"=rwx", 0, false, 027, 0750},
      {"+x", 0644, false, 0777, 0644},
      {"0777", 0, false, 077, 0777},  // octal ignores the umask
      {"=777", 0, false, 077, 0777},
  };
  check_adjust(cases);
}

TEST(modechange, conditional_execute)
{
  // X counts as x for a directory, or if any class has execute already: 0601 is enough for "u+X"
  // to give 0701, while 0644 gains nothing.
  const adjust_case cases[] = {
      {"a=rX", 0644, false, 0, 0444},
      {"a=rX", 0744, false, 0, 0555},
      {"a=rX", 0600, true, 0, 0555},
      {"+X", 0644, false, 022, 0644},
      {"+X", 0744, false, 022, 0755},
      {"+X", 0600, true, 022, 0711},
      {"a-x,+X", 0755, false, 0, 0644},  // X looks at the bits the earlier clause left
      {"u+X", 0601, false, 0, 0701},
  };
  check_adjust(cases);
}

TEST(modechange, special_bits)
{
  // "s" acts on the owner and group classes only. A umask of 022 does not hold back "+s", and
  // octal after an operator ignores the umask, so "+644" on 0111 gives 0755 even under 077.
  const adjust_case cases[] = {
      {"+t", 0755, false, 022, 01755},
      {"o+t", 0755, false, 0, 01755},
      {"u+t", 0755, false, 0, 0755},  // sticky belongs to "o"
      {"u+s", 0755, false, 0, 04755},
      {"g+s", 0755, false, 0, 02755},
      {"o+s", 0755, false, 0, 0755},
      {"+s", 0755, false, 022, 06755},
      {"ug-s", 06755, false, 0, 0755},
      {"4755", 0, false, 0, 04755},
      {"-6000", 06755, false, 0, 0755},
      {"+644", 0111, false, 077, 0755},
      {"o=t", 0707, false, 0, 01700},
  };
  check_adjust(cases);
}

// A directory keeps its set-id bits unless the change names them.
TEST(modechange, directory_set_id_bits)
{
  // Octal of up to four digits can add set-id bits to a directory but not clear them: "2755" on
  // 04755 gives 06755. Five digits, or a leading "=", name these bits too and clear them.
  const adjust_case cases[] = {
      {"755", 02775, true, 0, 02755},
      {"755", 02775, false, 0, 0755},
      {"00755", 02775, true, 0, 0755},
      {"2755", 04755, true, 0, 06755},
      {"=755", 02775, true, 0, 0755},
      {"u=rwx", 04755, true, 0, 04755},
      {"u=rwx", 04755, false, 0, 0755},
      {"u=rwxs", 0755, true, 0, 04755},
      {"g-s", 02755, true, 0, 0755},
      {"=", 06777, true, 0, 06000},
      {"a=rx", 03777, true, 0, 02555},  // sticky is not a set-id bit
  };
  check_adjust(cases);
}

TEST(modechange, rejects_invalid_text)
{
  // Among the reasons are digits that are not octal, a value above 07777, a missing operator, an
  // empty clause, octal mixed with who letters or further clauses, a copy mixed with permission
  // letters, and stray spaces.
  const char *const bad[] = {
      "", "8", "0788", "77777", "u", "ugo", "u+q", "u+x,", ",u+x", "u+x,,g+w",
      "x+u", "u=755", "=755+x", "g=ur", "u+rw ", " u+r", "644,u+x", "u+x;g-w",
  };
  for (const char *text : bad) {
    SCOPED_TRACE(std::string("text: \"") + text + "\"");
    EXPECT_FALSE(mode_compile(text).has_value());
  }
}

TEST(modechange, absolute_changes)
{
  struct absolute_case {
    const char *text;
    bool is_dir;
    bool want;
  };
  // A text is absolute once every class is set from fixed values. "a=r,g=u" qualifies because "u"
  // is already fixed when it is copied, and "=,u+X" because X then sees no execute bit on a file;
  // "go=u" still depends on the old owner bits.
  const absolute_case cases[] = {
      {"0644", false, true},
      {"644", true, false},  // the set-id bits of a directory survive
      {"00644", true, true},
      {"u+x", false, false},
      {"a=r", false, true},
      {"=r", false, true},
      {"u=rwx,go=", false, true},
      {"u=rwx", false, false},
      {"a=rX", false, false},  // X depends on the old execute bits
      {"a=rX", true, false},       // ... and a directory keeps its set-id bits
      {"a=rX,ug-s", true, true},
      {"=,u+X", false, true},
      {"a=r,g=u", false, true},
      {"go=u", false, false},
  };
  for (const absolute_case &c : cases) {
    SCOPED_TRACE(std::string("text: \"") + c.text + (c.is_dir ? "\" dir" : "\" file"));
    auto changes = mode_compile(c.text);
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ(mode_is_absolute(*changes, c.is_dir, 022), c.want);
  }
}

}  // namespace
