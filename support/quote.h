// Quoting of names for listings and messages, by quoting style.
//
// Every function appends to a caller-owned std::string, so a caller that
// reuses one string per member quotes without allocating once the string
// has grown to the longest name. Texts are byte strings given with their
// length; they may hold NUL and any other byte. Characters the current
// locale prints are copied unchanged in every style (multibyte characters
// included, as decoded by the locale); other bytes are escaped as the style
// says.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// In the order --quoting-style=help lists them.
enum quoting_style {
  QS_LITERAL,       // unchanged
  QS_SHELL,         // single quotes only when a POSIX shell needs them
  QS_SHELL_ALWAYS,  // always single quotes
  QS_C,             // double quotes and C escapes
  QS_C_MAYBE,       // like QS_C, quotes dropped when nothing was escaped
  QS_ESCAPE,        // C escapes, no quotes
  QS_LOCALE,        // `...' with C escapes
  QS_CLOCALE,       // "..." with C escapes
};

inline constexpr const char *quoting_style_names[] = {
    "literal", "shell", "shell-always", "c", "c-maybe", "escape", "locale", "clocale",
};
inline constexpr size_t quoting_style_count =
    sizeof quoting_style_names / sizeof quoting_style_names[0];
static_assert(quoting_style_count == QS_CLOCALE + 1);

struct quoting_options {
  quoting_style style = QS_ESCAPE;
  // Bytes always preceded by a backslash (--quote-chars). They only matter
  // in the backslash-escaping styles; "shell" puts a name holding one in
  // single quotes, "literal" and "shell-always" ignore them.
  std::bitset<256> quote_these;
};

// The style whose name is exactly NAME (no abbreviations), if any.
std::optional<quoting_style> quoting_style_from_name(std::string_view name);

// "  literal\n  shell\n..." : every style name on its own line, indented by
// two blanks, as --quoting-style=help and the help text show them.
std::string quoting_style_list();
void print_quoting_styles(FILE *stream);

// The process-wide quoting used for names in listings and diagnostics
// ("escape" unless --quoting-style, --quote-chars or --no-quote-chars
// changed it).
const quoting_options &default_quoting_options();
void set_quoting_style(quoting_style style);
void add_quote_chars(std::string_view chars);     // --quote-chars
void remove_quote_chars(std::string_view chars);  // --no-quote-chars

// Appends TEXT quoted as OPTIONS say.
void quote_with(std::string &out, const char *text, size_t len, const quoting_options &options);
void quote_with(std::string &out, std::string_view text, const quoting_options &options);

// Appends TEXT in STYLE, without the extra --quote-chars.
void quote_style(std::string &out, const char *text, size_t len, quoting_style style);

// Appends TEXT in the default quoting: member names in listings.
void quote_name(std::string &out, const char *text, size_t len);
void quote_name(std::string &out, std::string_view text);

// Appends TEXT in the default quoting with ':' escaped too: the file name
// that begins a diagnostic, so the name cannot be mistaken for the message.
void quote_name_colon(std::string &out, const char *text, size_t len);
void quote_name_colon(std::string &out, std::string_view text);

// Appends TEXT in the "locale" style, between a backquote and an
// apostrophe: second names, dates and option arguments inside messages.
void quote_locale(std::string &out, const char *text, size_t len);
void quote_locale(std::string &out, std::string_view text);
