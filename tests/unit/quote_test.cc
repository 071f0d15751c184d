/*
 * Pins the exact output of the quoting styles and of the calls that depend on the current style
 * and quote set. quote_style is given its style by the caller, while quote_name and
 * quote_name_colon follow set_quoting_style and the characters added with add_quote_chars. That
 * state and the locale belong to the process, so the fixture puts them back around each test. The
 * functions append to the string they are given, which some checks rely on.
 */
#include "support/quote.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace std::string_literals;

namespace {

// Every test starts from the defaults of a run: escape style, no extra
// quoted characters, the C locale.
class QuoteTest : public testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    reset();
    // The locale decides which bytes count as printable characters, so a UTF-8 one left set would
    // change the octal escapes that the C locale test expects.
    setlocale(LC_ALL, "C");
  }
  static void reset() {
    set_quoting_style(QS_ESCAPE);
    std::string all;
    // Removing each of the 256 byte values clears whatever a test added, without knowing what it
    // was. The first is NUL, so the set has to travel with its length.
    for (int c = 0; c < 256; c++) all += static_cast<char>(c);
    remove_quote_chars(all);
  }
};

// The text is a std::string rather than a char pointer so that it can hold NUL; the row with the s
// suffix relies on it.
struct style_case {
  quoting_style style;
  std::string text;
  std::string want;
};

// Checks each case into an empty string and behind existing text, since
// callers append to reused buffers.
void check_styles(const std::vector<style_case> &cases) {
  for (const style_case &c : cases) {
    SCOPED_TRACE(std::string(quoting_style_names[c.style]) + " of \"" + c.text + "\"");
    std::string out;
    quote_style(out, c.text.data(), c.text.size(), c.style);
    EXPECT_EQ(out, c.want);
    std::string appended = "x:";
    quote_style(appended, c.text.data(), c.text.size(), c.style);
    EXPECT_EQ(appended, "x:" + c.want);
  }
}

// Shell style adds quotes only where the text needs them: ~ and # count only at the start, so
// a~b#c=d stays bare and ~user does not. A single quote cannot stand inside single quotes, so it's
// closes them, adds \' and reopens: 'it'\''s'. The c-maybe style leaves abc bare but wraps a text
// once something in it has to be escaped.
TEST_F(QuoteTest, StylesInCLocale) {
  check_styles({
      {QS_LITERAL, "a\nb\\c", "a\nb\\c"},
      {QS_LITERAL, "\303\251", "\303\251"},

      {QS_ESCAPE, "plain name.txt", "plain name.txt"},
      {QS_ESCAPE, "a\\b", "a\\\\b"},
      {QS_ESCAPE, "\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {QS_ESCAPE, "\001\033\177", "\\001\\033\\177"},
      {QS_ESCAPE, "a\0b"s, "a\\000b"},
      {QS_ESCAPE, "\303\251", "\\303\\251"},
      {QS_ESCAPE, "a:b 'c' \"d\" ?", "a:b 'c' \"d\" ?"},
      {QS_ESCAPE, "", ""},

      {QS_SHELL, "dir/file-1.c", "dir/file-1.c"},
      {QS_SHELL, "a~b#c=d", "a~b#c=d"},
      {QS_SHELL, "", "''"},
      {QS_SHELL, "a b", "'a b'"},
      {QS_SHELL, "~user", "'~user'"},
      {QS_SHELL, "#x", "'#x'"},
      {QS_SHELL, "$HOME", "'$HOME'"},
      {QS_SHELL, "*.c", "'*.c'"},
      {QS_SHELL, "it's", "'it'\\''s'"},
      {QS_SHELL, "a\nb", "'a\nb'"},
      {QS_SHELL, "\303\251", "'\303\251'"},

      {QS_SHELL_ALWAYS, "abc", "'abc'"},
      {QS_SHELL_ALWAYS, "", "''"},
      {QS_SHELL_ALWAYS, "'", "''\\'''"},

      {QS_C, "abc", "\"abc\""},
      {QS_C, "a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {QS_C, "it's", "\"it's\""},

      {QS_C_MAYBE, "abc", "abc"},
      {QS_C_MAYBE, "", ""},
      {QS_C_MAYBE, "a\nb", "\"a\\nb\""},
      {QS_C_MAYBE, "a\"b", "\"a\\\"b\""},
      {QS_C_MAYBE, "\377", "\"\\377\""},

      {QS_LOCALE, "foo", "`foo'"},
      {QS_LOCALE, "it's", "`it\\'s'"},
      {QS_LOCALE, "a\tb\"", "`a\\tb\"'"},
      {QS_LOCALE, "", "`'"},

      {QS_CLOCALE, "foo", "\"foo\""},
      {QS_CLOCALE, "a\"\n", "\"a\\\"\\n\""},
  });
}

TEST_F(QuoteTest, MultibyteLocaleKeepsPrintableCharacters) {
  // Not every system has this locale, and without it the expectations below cannot hold, so the
  // test is skipped and not failed.
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no UTF-8 locale";
  // \303\251 is one printable character and passes whole. \302\205 also decodes, but to a control
  // character, so escape style writes it byte by byte, while shell style keeps the bytes and puts
  // quotes around them.
  check_styles({
      {QS_ESCAPE, "caf\303\251", "caf\303\251"},
      {QS_ESCAPE, "\346\227\245\346\234\254", "\346\227\245\346\234\254"},
      // Invalid, truncated and unprintable sequences: each byte in octal.
      {QS_ESCAPE, "\303(", "\\303("},
      {QS_ESCAPE, "a\303", "a\\303"},
      {QS_ESCAPE, "\200", "\\200"},
      {QS_ESCAPE, "\302\205", "\\302\\205"},
      {QS_ESCAPE, "\303\251\n", "\303\251\\n"},
      {QS_LOCALE, "\303\251", "`\303\251'"},
      {QS_C_MAYBE, "\303\251", "\303\251"},
      {QS_SHELL, "\303\251", "\303\251"},
      {QS_SHELL, "\302\205", "'\302\205'"},
  });
}

TEST_F(QuoteTest, QuoteCharsChangeOnlyTheDefaultQuoting) {
  auto name = [](std::string_view text) {
    std::string out;
    quote_name(out, text);
    return out;
  };
  auto locale = [](std::string_view text) {
    std::string out;
    quote_locale(out, text);
    return out;
  };

  // Both characters join the set singly, not as a sequence. The set outlives changes of style, so
  // the * stays in it for the rest of this test after a is removed.
  add_quote_chars("a*");
  EXPECT_EQ(name("banana*"), "b\\an\\an\\a\\*");
  EXPECT_EQ(locale("banana*"), "`banana*'");
  remove_quote_chars("a");
  EXPECT_EQ(name("banana*"), "banana\\*");

  // An added character is reason enough for c-maybe to put quotes around the text.
  set_quoting_style(QS_C_MAYBE);
  EXPECT_EQ(name("x*"), "\"x\\*\"");
  set_quoting_style(QS_SHELL);
  EXPECT_EQ(name("x*y"), "'x*y'");
  // A plain q needs no shell quoting by itself, so the quotes show that the added set is
  // consulted; * would be quoted anyway.
  add_quote_chars("q");
  EXPECT_EQ(name("q"), "'q'");
  set_quoting_style(QS_LITERAL);
  EXPECT_EQ(name("q*"), "q*");
  // quote_name honours the set in locale style too, unlike quote_locale above, which left the *
  // alone.
  set_quoting_style(QS_LOCALE);
  EXPECT_EQ(name("q"), "`\\q'");
}

// The colon gets a backslash only in the styles that escape; shell and literal leave it as it is.
TEST_F(QuoteTest, NameThatBeginsADiagnosticHasItsColonQuoted) {
  struct {
    quoting_style style;
    const char *want;
  } cases[] = {
      {QS_ESCAPE, "dir\\:x\\n"},
      {QS_C, "\"dir\\:x\\n\""},
      {QS_LOCALE, "`dir\\:x\\n'"},
      {QS_SHELL, "'dir:x\n'"},
      {QS_LITERAL, "dir:x\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(quoting_style_names[c.style]);
    set_quoting_style(c.style);
    std::string out;
    quote_name_colon(out, "dir:x\n");
    EXPECT_EQ(out, c.want);
  }
  // The colon is added for this call only.
  set_quoting_style(QS_ESCAPE);
  std::string out;
  quote_name(out, "a:b");
  EXPECT_EQ(out, "a:b");
  // out is not cleared, so this call appends to the a:b already there.
  quote_locale(out, "a:b");
  EXPECT_EQ(out, "a:b`a:b'");
}

TEST_F(QuoteTest, StyleNames) {
  for (size_t i = 0; i < quoting_style_count; i++) {
    SCOPED_TRACE(quoting_style_names[i]);
    EXPECT_EQ(quoting_style_from_name(quoting_style_names[i]), static_cast<quoting_style>(i));
  }
  // The round trip could still hold if two names changed places in the table, so one name is tied
  // to its constant.
  EXPECT_EQ(quoting_style_from_name("escape"), QS_ESCAPE);
  // Matching is exact: no prefix, no other case, no trailing blank.
  for (const char *bad : {"esc", "Escape", "c-", "", "help", "escape "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(quoting_style_from_name(bad).has_value());
  }
  EXPECT_EQ(quoting_style_list(),
            "  literal\n  shell\n  shell-always\n  c\n  c-maybe\n  escape\n  locale\n  clocale\n");
}

}  // namespace
