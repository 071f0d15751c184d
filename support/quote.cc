#include "support/quote.h"

#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

namespace {

// Process-wide on purpose: set only while the options are decoded
// (--quoting-style, --quote-chars), and read by the quoting of every
// message, from any layer and on the fatal exit, where no settings are at
// hand. This layer is below the diagnostics, so it cannot live there.
quoting_options default_options;

bool ascii_printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// Characters a POSIX shell treats specially anywhere in a word.
constexpr std::string_view shell_specials = " !\"$&'()*;<>?[\\^`{|}";

// A byte of 0x80 and above starts a character of the locale: returns its
// length in bytes and whether the locale prints it. Bytes that do not form
// a valid character count as one unprintable byte each. Below 0x80 every
// supported locale agrees with ASCII, so callers test those bytes directly.
size_t high_char(const char *p, size_t avail, bool &printable) {
  if (MB_CUR_MAX == 1) {
    printable = isprint(static_cast<unsigned char>(*p)) != 0;
    return 1;
  }
  mbstate_t state{};
  wchar_t wc;
  size_t n = mbrtowc(&wc, p, avail, &state);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
    printable = false;
    return 1;
  }
  printable = iswprint(wc) != 0;
  return n;
}

char control_letter(unsigned char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

void append_octal(std::string &out, unsigned char c) {
  out += '\\';
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

// Appends TEXT with backslash escapes. CLOSE, when not NUL, is the quote
// that will end the text and is escaped too. Returns whether anything was
// escaped, which decides the quotes of "c-maybe".
bool append_escaped(std::string &out, const char *text, size_t len,
                    const std::bitset<256> &extra, char close) {
  bool escaped = false;
  size_t i = 0;
  while (i < len) {
    // Names are mostly plain; copy such a run in one piece.
    size_t run = i;
    while (run < len) {
      unsigned char c = text[run];
      if (!ascii_printable(c) || c == '\\' || c == static_cast<unsigned char>(close) || extra[c])
        break;
      run++;
    }
    out.append(text + i, run - i);
    i = run;
    if (i == len) break;

    unsigned char c = text[i];
    if (c < 0x80) {
      escaped = true;
      if (ascii_printable(c)) {
        out += '\\';
        out += static_cast<char>(c);
      } else if (char letter = control_letter(c)) {
        out += '\\';
        out += letter;
      } else {
        append_octal(out, c);
      }
      i++;
      continue;
    }

    bool printable;
    size_t n = high_char(text + i, len - i, printable);
    if (printable) {
      if (n == 1 && extra[c]) {
        out += '\\';
        escaped = true;
      }
      out.append(text + i, n);
    } else {
      for (size_t k = 0; k < n; k++) append_octal(out, text[i + k]);
      escaped = true;
    }
    i += n;
  }
  return escaped;
}

bool shell_needs_quoting(const char *text, size_t len, const std::bitset<256> &extra) {
  // An empty word vanishes; '#' starts a comment and '~' expands only at
  // the start of a word.
  if (len == 0 || text[0] == '#' || text[0] == '~') return true;
  size_t i = 0;
  while (i < len) {
    unsigned char c = text[i];
    if (c < 0x80) {
      if (!ascii_printable(c) || shell_specials.find(static_cast<char>(c)) != std::string_view::npos ||
          extra[c])
        return true;
      i++;
      continue;
    }
    bool printable;
    i += high_char(text + i, len - i, printable);
    if (!printable) return true;
  }
  return false;
}

// Single quotes keep every byte literal except the quote itself, which
// becomes close quote, escaped quote, open quote.
void append_shell_quoted(std::string &out, const char *text, size_t len) {
  out += '\'';
  for (size_t i = 0; i < len; i++) {
    if (text[i] == '\'')
      out += "'\\''";
    else
      out += text[i];
  }
  out += '\'';
}

}  // namespace

std::optional<quoting_style> quoting_style_from_name(std::string_view name) {
  for (size_t i = 0; i < quoting_style_count; i++)
    if (name == quoting_style_names[i]) return static_cast<quoting_style>(i);
  return std::nullopt;
}

std::string quoting_style_list() {
  std::string list;
  for (const char *name : quoting_style_names) {
    list += "  ";
    list += name;
    list += '\n';
  }
  return list;
}

void print_quoting_styles(FILE *stream) { fputs(quoting_style_list().c_str(), stream); }

const quoting_options &default_quoting_options() { return default_options; }

void set_quoting_style(quoting_style style) { default_options.style = style; }

void add_quote_chars(std::string_view chars) {
  for (char c : chars) default_options.quote_these.set(static_cast<unsigned char>(c));
}

void remove_quote_chars(std::string_view chars) {
  for (char c : chars) default_options.quote_these.reset(static_cast<unsigned char>(c));
}

void quote_with(std::string &out, const char *text, size_t len, const quoting_options &options) {
  switch (options.style) {
    case QS_LITERAL:
      out.append(text, len);
      return;
    case QS_SHELL:
      if (!shell_needs_quoting(text, len, options.quote_these)) {
        out.append(text, len);
        return;
      }
      append_shell_quoted(out, text, len);
      return;
    case QS_SHELL_ALWAYS:
      append_shell_quoted(out, text, len);
      return;
    case QS_C:
    case QS_CLOCALE:
      out += '"';
      append_escaped(out, text, len, options.quote_these, '"');
      out += '"';
      return;
    case QS_C_MAYBE: {
      size_t start = out.size();
      if (append_escaped(out, text, len, options.quote_these, '"')) {
        out.insert(start, 1, '"');
        out += '"';
      }
      return;
    }
    case QS_ESCAPE:
      append_escaped(out, text, len, options.quote_these, 0);
      return;
    case QS_LOCALE:
      out += '`';
      append_escaped(out, text, len, options.quote_these, '\'');
      out += '\'';
      return;
  }
}

void quote_with(std::string &out, std::string_view text, const quoting_options &options) {
  quote_with(out, text.data(), text.size(), options);
}

void quote_style(std::string &out, const char *text, size_t len, quoting_style style) {
  quoting_options options;
  options.style = style;
  quote_with(out, text, len, options);
}

void quote_name(std::string &out, const char *text, size_t len) {
  quote_with(out, text, len, default_options);
}

void quote_name(std::string &out, std::string_view text) {
  quote_with(out, text.data(), text.size(), default_options);
}

void quote_name_colon(std::string &out, const char *text, size_t len) {
  quoting_options options = default_options;
  options.quote_these.set(':');
  quote_with(out, text, len, options);
}

void quote_name_colon(std::string &out, std::string_view text) {
  quote_name_colon(out, text.data(), text.size());
}

void quote_locale(std::string &out, const char *text, size_t len) {
  quote_style(out, text, len, QS_LOCALE);
}

void quote_locale(std::string &out, std::string_view text) {
  quote_style(out, text.data(), text.size(), QS_LOCALE);
}
