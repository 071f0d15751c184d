#include "support/parse_datetime.h"

#include <climits>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- words

struct word_value {
  const char *name;
  int value;
};

constexpr word_value month_words[] = {
    {"january", 1}, {"jan", 1},  {"february", 2}, {"feb", 2},
    {"march", 3},   {"mar", 3},  {"april", 4},    {"apr", 4},
    {"may", 5},     {"june", 6}, {"jun", 6},      {"july", 7},
    {"jul", 7},     {"august", 8}, {"aug", 8},    {"september", 9},
    {"sep", 9},     {"sept", 9}, {"october", 10}, {"oct", 10},
    {"november", 11}, {"nov", 11}, {"december", 12}, {"dec", 12},
};

constexpr word_value weekday_words[] = {
    {"sunday", 0},   {"sun", 0},   {"monday", 1},    {"mon", 1},
    {"tuesday", 2},  {"tue", 2},   {"tues", 2},      {"wednesday", 3},
    {"wed", 3},      {"thursday", 4}, {"thu", 4},    {"thur", 4},
    {"thurs", 4},    {"friday", 5}, {"fri", 5},      {"saturday", 6},
    {"sat", 6},
};

// "second" is missing on purpose: it is the unit.
constexpr word_value ordinal_words[] = {
    {"last", -1},   {"this", 0},      {"next", 1},     {"first", 1},
    {"third", 3},   {"fourth", 4},    {"fifth", 5},    {"sixth", 6},
    {"seventh", 7}, {"eighth", 8},    {"ninth", 9},    {"tenth", 10},
    {"eleventh", 11}, {"twelfth", 12},
};

// Zone names, seconds east of UTC.  A standard-time name may be followed
// by "DST" (one hour more) or by an offset (UTC+2); a daylight-time name
// is already shifted and takes no "DST".
struct zone_word {
  const char *name;
  int offset;
  bool daylight;
};

// These mean the same everywhere, even where the local zone uses the name.
constexpr zone_word universal_zones[] = {
    {"gmt", 0, false}, {"ut", 0, false}, {"utc", 0, false},
};

constexpr zone_word zone_words[] = {
    {"wet", 0, false},              {"west", 3600, true},
    {"bst", 3600, true},            {"wat", 3600, false},
    {"cet", 3600, false},           {"cest", 2 * 3600, true},
    {"met", 3600, false},           {"mest", 2 * 3600, true},
    {"mez", 3600, false},           {"mesz", 2 * 3600, true},
    {"eet", 2 * 3600, false},       {"eest", 3 * 3600, true},
    {"cat", 2 * 3600, false},       {"sast", 2 * 3600, false},
    {"eat", 3 * 3600, false},       {"msk", 3 * 3600, false},
    {"msd", 4 * 3600, true},        {"ist", 5 * 3600 + 1800, false},
    {"sgt", 8 * 3600, false},       {"kst", 9 * 3600, false},
    {"jst", 9 * 3600, false},       {"gst", 10 * 3600, false},
    {"nzst", 12 * 3600, false},     {"nzdt", 13 * 3600, true},
    {"art", -3 * 3600, false},      {"brt", -3 * 3600, false},
    {"brst", -2 * 3600, true},      {"nst", -3 * 3600 - 1800, false},
    {"ndt", -2 * 3600 - 1800, true}, {"ast", -4 * 3600, false},
    {"adt", -3 * 3600, true},       {"clt", -4 * 3600, false},
    {"clst", -3 * 3600, true},      {"est", -5 * 3600, false},
    {"edt", -4 * 3600, true},       {"cst", -6 * 3600, false},
    {"cdt", -5 * 3600, true},       {"mst", -7 * 3600, false},
    {"mdt", -6 * 3600, true},       {"pst", -8 * 3600, false},
    {"pdt", -7 * 3600, true},       {"akst", -9 * 3600, false},
    {"akdt", -8 * 3600, true},      {"hst", -10 * 3600, false},
    {"hast", -10 * 3600, false},    {"hadt", -9 * 3600, true},
    {"sst", -12 * 3600, false},
};

// The one-letter military zones: A to M (no J) east, N to Y west, Z is UTC.
bool military_zone(const std::string &word, int64_t &offset)
{
  if (word.size() != 1)
    return false;
  char c = word[0];
  if (c >= 'a' && c <= 'i')
    offset = (c - 'a' + 1) * 3600;
  else if (c >= 'k' && c <= 'm')
    offset = (c - 'k' + 10) * 3600;
  else if (c >= 'n' && c <= 'y')
    offset = -(c - 'n' + 1) * 3600;
  else if (c == 'z')
    offset = 0;
  else
    return false;
  return true;
}

enum rel_field { REL_YEAR, REL_MONTH, REL_DAY, REL_HOUR, REL_MINUTE, REL_SECOND, REL_FIELDS };

struct unit_word {
  const char *name;
  rel_field field;
  int count;
};

constexpr unit_word unit_words[] = {
    {"year", REL_YEAR, 1},        {"years", REL_YEAR, 1},
    {"month", REL_MONTH, 1},      {"months", REL_MONTH, 1},
    {"fortnight", REL_DAY, 14},   {"fortnights", REL_DAY, 14},
    {"week", REL_DAY, 7},         {"weeks", REL_DAY, 7},
    {"day", REL_DAY, 1},          {"days", REL_DAY, 1},
    {"hour", REL_HOUR, 1},        {"hours", REL_HOUR, 1},
    {"minute", REL_MINUTE, 1},    {"minutes", REL_MINUTE, 1},
    {"min", REL_MINUTE, 1},       {"mins", REL_MINUTE, 1},
    {"second", REL_SECOND, 1},    {"seconds", REL_SECOND, 1},
    {"sec", REL_SECOND, 1},       {"secs", REL_SECOND, 1},
};

// Words that stand for a whole relative item.
constexpr unit_word shift_words[] = {
    {"now", REL_DAY, 0},        {"today", REL_DAY, 0},
    {"yesterday", REL_DAY, -1}, {"tomorrow", REL_DAY, 1},
};

template <typename Entry, size_t N>
const Entry *find_word(const Entry (&table)[N], const std::string &word)
{
  for (const Entry &e : table)
    if (word == e.name)
      return &e;
  return nullptr;
}

enum meridian { MER_NONE, MER_AM, MER_PM };

meridian meridian_of(const std::string &word)
{
  if (word == "am")
    return MER_AM;
  if (word == "pm")
    return MER_PM;
  return MER_NONE;
}

// ---------------------------------------------------------------- tokens

enum token_kind { TOK_END, TOK_NUMBER, TOK_WORD, TOK_PLUS, TOK_MINUS, TOK_COLON, TOK_SLASH, TOK_AT };

struct token {
  token_kind kind = TOK_END;
  int64_t value = 0;          // TOK_NUMBER
  int digits = 0;             // TOK_NUMBER: digits before any fraction
  bool has_fraction = false;  // TOK_NUMBER: written with "." and digits
  long fraction = 0;          // its first nine digits, as nanoseconds
  std::string word;           // TOK_WORD: lower case, dots dropped ("a.m.")
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_kind(const std::vector<token> &tokens, size_t back, token_kind kind)
{
  return tokens.size() >= back && tokens[tokens.size() - back].kind == kind;
}

// A comma is a decimal point only where a fraction can stand: in the
// seconds of a time (12:00:00,5) and in @SECONDS; elsewhere it separates.
bool comma_fraction_allowed(const std::vector<token> &tokens)
{
  if (is_kind(tokens, 1, TOK_AT) ||
      ((is_kind(tokens, 1, TOK_PLUS) || is_kind(tokens, 1, TOK_MINUS)) && is_kind(tokens, 2, TOK_AT)))
    return true;
  return is_kind(tokens, 1, TOK_COLON) && is_kind(tokens, 2, TOK_NUMBER) &&
         is_kind(tokens, 3, TOK_COLON) && is_kind(tokens, 4, TOK_NUMBER);
}

// Skips a parenthesised comment, which may nest and may run to the end of
// the text ("+0200 (CEST)").
size_t skip_comment(std::string_view text, size_t i)
{
  int depth = 0;
  for (; i < text.size(); i++) {
    if (text[i] == '(')
      depth++;
    else if (text[i] == ')' && --depth == 0)
      return i + 1;
  }
  return i;
}

// Commas otherwise only separate items ("March 1, 2024", "Fri, 01 Mar"),
// so they count as blanks.  Anything the grammar has no use for fails here.
bool tokenize(std::string_view text, std::vector<token> &tokens)
{
  size_t i = 0;
  const size_t n = text.size();
  for (;;) {
    while (i < n && (is_blank(text[i]) || text[i] == ',' || text[i] == '('))
      i = text[i] == '(' ? skip_comment(text, i) : i + 1;
    token t;
    if (i == n) {
      tokens.push_back(t);
      return true;
    }
    char c = text[i];
    if (is_digit(c)) {
      t.kind = TOK_NUMBER;
      for (; i < n && is_digit(text[i]); i++, t.digits++)
        if (__builtin_mul_overflow(t.value, 10, &t.value) ||
            __builtin_add_overflow(t.value, text[i] - '0', &t.value))
          return false;
      if (i + 1 < n && (text[i] == '.' || (text[i] == ',' && comma_fraction_allowed(tokens))) &&
          is_digit(text[i + 1])) {
        t.has_fraction = true;
        long scale = 100000000;
        for (i++; i < n && is_digit(text[i]); i++, scale /= 10)
          t.fraction += (text[i] - '0') * scale;
      }
    } else if (is_alpha(c)) {
      t.kind = TOK_WORD;
      for (; i < n && (is_alpha(text[i]) || text[i] == '.'); i++)
        if (text[i] != '.')
          t.word += static_cast<char>(text[i] | 0x20);
    } else {
      switch (c) {
      case '+': t.kind = TOK_PLUS; break;
      case '-': t.kind = TOK_MINUS; break;
      case ':': t.kind = TOK_COLON; break;
      case '/': t.kind = TOK_SLASH; break;
      case '@': t.kind = TOK_AT; break;
      default: return false;
      }
      i++;
    }
    tokens.push_back(t);
  }
}

// ---------------------------------------------------------------- local zone

// The abbreviations the local zone uses around NOW: the one in force and,
// when the zone changes to daylight-saving time or back within a year,
// the other.
struct local_zone_names {
  std::string name[2];  // lower case; empty when unknown
  int isdst[2] = {-1, -1};
};

local_zone_names find_local_zone_names(time_t now)
{
  local_zone_names names;
  int found = 0;
  constexpr time_t quarter = 90 * 86400;
  for (int q = 0; q < 4 && found < 2; q++) {
    time_t probe;
    if (__builtin_mul_overflow(time_t{q}, quarter, &probe) ||
        __builtin_add_overflow(probe, now, &probe))
      break;
    struct tm tm;
    char abbr[64];
    if (!localtime_r(&probe, &tm) || tm.tm_isdst < 0 ||
        (found == 1 && tm.tm_isdst == names.isdst[0]) ||
        strftime(abbr, sizeof abbr, "%Z", &tm) == 0)
      continue;
    for (const char *c = abbr; *c; c++)
      names.name[found] += static_cast<char>(is_alpha(*c) ? *c | 0x20 : *c);
    names.isdst[found++] = tm.tm_isdst;
  }
  return names;
}

int local_isdst_of(const local_zone_names &names, const std::string &word)
{
  for (int i = 0; i < 2; i++)
    if (!names.name[i].empty() && names.name[i] == word)
      return names.isdst[i];
  return -1;
}

// ---------------------------------------------------------------- grammar

struct parser {
  std::vector<token> tokens;  // ends with TOK_END
  size_t pos = 0;

  bool have_timestamp = false;
  struct timespec timestamp = {};

  bool have_date = false;
  bool year_given = false;
  int64_t year = 0, month = 0, day = 0;  // month 1..12

  bool have_time = false;
  int64_t hour = 0, minute = 0, second = 0;
  long nsec = 0;

  bool have_zone = false;
  int64_t zone = 0;  // seconds east of UTC

  // A name the local zone uses means local time with that daylight-saving
  // flag, and fails where the flag does not hold on that date.  A name
  // that is also in the zone table falls back to its fixed offset then.
  int local_isdst = -1;  // 0 or 1 once such a name is seen
  bool have_fallback = false;
  int64_t fallback_zone = 0;
  local_zone_names local_names;

  bool have_weekday = false;
  int weekday = 0;
  int64_t weekday_ordinal = 0;

  // Relative items add up in RUN until something else comes along; "ago"
  // negates the run, so "1 day 2 hours ago" goes back 26 hours.
  int64_t rel[REL_FIELDS] = {};
  int64_t run[REL_FIELDS] = {};
  bool have_run = false;
  int relative_items = 0;
};

const token &peek(const parser &p, size_t ahead = 0)
{
  size_t i = p.pos + ahead;
  return i < p.tokens.size() ? p.tokens[i] : p.tokens.back();
}

bool is_word_in(const token &t, bool (*pred)(const std::string &))
{
  return t.kind == TOK_WORD && pred(t.word);
}

bool is_unit(const std::string &w) { return find_word(unit_words, w) != nullptr; }
bool is_month(const std::string &w) { return find_word(month_words, w) != nullptr; }
bool is_meridian(const std::string &w) { return meridian_of(w) != MER_NONE; }

bool is_sign(const token &t) { return t.kind == TOK_PLUS || t.kind == TOK_MINUS; }

bool is_integer(const token &t) { return t.kind == TOK_NUMBER && !t.has_fraction; }

bool add_relative(parser &p, rel_field field, int64_t count, int64_t n)
{
  int64_t amount;
  if (__builtin_mul_overflow(count, n, &amount) ||
      __builtin_add_overflow(p.run[field], amount, &p.run[field]))
    return false;
  p.have_run = true;
  p.relative_items++;
  return true;
}

bool end_run(parser &p, bool negate)
{
  for (int f = 0; f < REL_FIELDS; f++) {
    int64_t v = p.run[f];
    if (negate && __builtin_sub_overflow(int64_t{0}, v, &v))
      return false;
    if (__builtin_add_overflow(p.rel[f], v, &p.rel[f]))
      return false;
    p.run[f] = 0;
  }
  p.have_run = false;
  return true;
}

// Two-digit years follow the usual pivot: 69..99 are 1969..1999.
int64_t expand_year(int64_t year, int digits)
{
  if (digits <= 2)
    return year + (year < 69 ? 2000 : 1900);
  return year;
}

bool set_date(parser &p, bool with_year, int64_t year, int year_digits, int64_t month, int64_t day)
{
  if (p.have_date || month < 1 || month > 12 || day < 1 || day > 31)
    return false;
  p.have_date = true;
  p.year_given = with_year;
  p.year = with_year ? expand_year(year, year_digits) : 0;
  p.month = month;
  p.day = day;
  return true;
}

bool set_time(parser &p, int64_t hour, int64_t minute, int64_t second, long nsec)
{
  if (p.have_time || minute > 59 || second > 60)
    return false;
  // 24:00 is the end of the day, which is the next midnight.
  if (hour > 24 || (hour == 24 && (minute || second || nsec)))
    return false;
  p.have_time = true;
  p.hour = hour;
  p.minute = minute;
  p.second = second;
  p.nsec = nsec;
  return true;
}

bool set_zone(parser &p, int64_t offset)
{
  if (p.have_zone || p.local_isdst >= 0)
    return false;
  p.have_zone = true;
  p.zone = offset;
  return true;
}

// A sign and a number that is not the count of a unit: "+3 hours" is a
// relative item, "+0100" an offset.
bool offset_follows(const parser &p)
{
  return is_sign(peek(p)) && peek(p, 1).kind == TOK_NUMBER && !is_word_in(peek(p, 2), is_unit);
}

// +H, +HH, +HHMM or +HH:MM, at the sign.
bool parse_offset(parser &p, int64_t &offset)
{
  int64_t sign = peek(p).kind == TOK_MINUS ? -1 : 1;
  const token &n = peek(p, 1);
  p.pos += 2;
  if (n.has_fraction)
    return false;
  int64_t hours, minutes = 0;
  if (peek(p).kind == TOK_COLON && is_integer(peek(p, 1))) {
    const token &m = peek(p, 1);
    p.pos += 2;
    if (n.digits > 2 || m.digits != 2)
      return false;
    hours = n.value;
    minutes = m.value;
  } else if (n.digits <= 2) {
    hours = n.value;
  } else if (n.digits <= 4) {
    hours = n.value / 100;
    minutes = n.value % 100;
  } else {
    return false;
  }
  if (hours > 24 || minutes > 59)
    return false;
  offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

bool parse_trailing_offset(parser &p)
{
  if (!offset_follows(p))
    return true;
  int64_t offset;
  return parse_offset(p, offset) && set_zone(p, offset);
}

// H:MM[:SS[.frac]] or, when COMPACT, the digits alone (H, HHMM, HHMMSS),
// then an optional am/pm and an optional numeric zone.
bool parse_time(parser &p, bool compact)
{
  const token &h = peek(p);
  p.pos++;
  int64_t hour = h.value, minute = 0, second = 0;
  long nsec = 0;
  if (compact) {
    if (h.digits <= 2) {
      hour = h.value;
    } else if (h.digits <= 4) {
      hour = h.value / 100;
      minute = h.value % 100;
    } else if (h.digits <= 6) {
      hour = h.value / 10000;
      minute = h.value / 100 % 100;
      second = h.value % 100;
    } else {
      return false;
    }
    if (h.has_fraction && h.digits <= 4)
      return false;
    nsec = h.fraction;
  } else {
    if (h.has_fraction || h.digits > 2)
      return false;
    if (peek(p).kind == TOK_COLON) {
      const token &m = peek(p, 1);
      if (!is_integer(m) || m.digits > 2)
        return false;
      minute = m.value;
      p.pos += 2;
      if (peek(p).kind == TOK_COLON) {
        const token &s = peek(p, 1);
        if (s.kind != TOK_NUMBER || s.digits > 2)
          return false;
        second = s.value;
        nsec = s.fraction;
        p.pos += 2;
      }
    }
  }
  if (peek(p).kind == TOK_WORD) {
    meridian m = meridian_of(peek(p).word);
    if (m != MER_NONE) {
      p.pos++;
      if (hour < 1 || hour > 12)
        return false;
      hour = hour % 12 + (m == MER_PM ? 12 : 0);
    }
  }
  return set_time(p, hour, minute, second, nsec) && parse_trailing_offset(p);
}

bool set_weekday(parser &p, int weekday, int64_t ordinal)
{
  if (p.have_weekday)
    return false;
  p.have_weekday = true;
  p.weekday = weekday;
  p.weekday_ordinal = ordinal;
  return true;
}

// A year after "Mar 1" or "1 Mar", unless the number starts something else.
bool year_follows(const parser &p)
{
  const token &next = peek(p, 1);
  return is_integer(peek(p)) && next.kind != TOK_COLON && !is_word_in(next, is_unit) &&
         !is_word_in(next, is_meridian);
}

bool parse_day_month(parser &p)
{
  const token &d = peek(p);
  int month = find_word(month_words, peek(p, 1).word)->value;
  p.pos += 2;
  if (year_follows(p)) {
    const token &y = peek(p);
    p.pos++;
    return set_date(p, true, y.value, y.digits, month, d.value);
  }
  return set_date(p, false, 0, 0, month, d.value);
}

bool parse_month_first(parser &p)
{
  int month = find_word(month_words, peek(p).word)->value;
  p.pos++;
  const token &d1 = peek(p, 1), &y = peek(p, 3);
  if (peek(p).kind == TOK_MINUS && is_integer(d1) && peek(p, 2).kind == TOK_MINUS &&
      is_integer(y)) {  // Mar-1-2024
    p.pos += 4;
    return d1.digits <= 2 && set_date(p, true, y.value, y.digits, month, d1.value);
  }
  const token &d = peek(p);
  if (!is_integer(d) || d.digits > 2)
    return false;
  p.pos++;
  if (year_follows(p)) {
    const token &y = peek(p);
    p.pos++;
    return set_date(p, true, y.value, y.digits, month, d.value);
  }
  return set_date(p, false, 0, 0, month, d.value);
}

bool parse_number_item(parser &p)
{
  const token &n = peek(p), &a = peek(p, 1), &b = peek(p, 2), &c = peek(p, 3), &d = peek(p, 4);

  if (a.kind == TOK_MINUS && c.kind == TOK_MINUS && is_integer(n) && is_integer(d)) {
    if (is_integer(b)) {  // 2024-03-01
      p.pos += 5;
      return set_date(p, true, n.value, n.digits, b.value, d.value);
    }
    if (is_word_in(b, is_month)) {  // 1-Mar-2024
      p.pos += 5;
      return set_date(p, true, d.value, d.digits, find_word(month_words, b.word)->value, n.value);
    }
  }
  if (a.kind == TOK_MINUS && is_word_in(b, is_month) && is_integer(n) && n.digits <= 2) {
    p.pos += 3;  // 1-Mar, with the year perhaps to follow
    return set_date(p, false, 0, 0, find_word(month_words, b.word)->value, n.value);
  }
  if (a.kind == TOK_SLASH && is_integer(n) && is_integer(b)) {
    if (c.kind == TOK_SLASH && is_integer(d)) {
      p.pos += 5;
      if (n.digits >= 3)  // 2024/03/01
        return set_date(p, true, n.value, n.digits, b.value, d.value);
      return set_date(p, true, d.value, d.digits, n.value, b.value);  // 3/1/2024
    }
    p.pos += 3;
    return set_date(p, false, 0, 0, n.value, b.value);  // 3/1
  }
  if (a.kind == TOK_COLON || is_word_in(a, is_meridian))
    return parse_time(p, false);
  if (a.kind == TOK_WORD) {
    if (const unit_word *u = find_word(unit_words, a.word)) {
      p.pos += 2;
      return !n.has_fraction && add_relative(p, u->field, u->count, n.value);
    }
    if (is_month(a.word))
      return is_integer(n) && n.digits <= 2 && parse_day_month(p);
  }

  // A number standing alone: the missing year of a date ("Fri Mar 1
  // 10:00:00 2024"), a whole date (20240301), or else a time of day.
  if (p.have_date && !p.year_given && is_integer(n)) {
    p.pos++;
    p.year_given = true;
    p.year = expand_year(n.value, n.digits);
    return true;
  }
  if (!p.have_date && n.digits > 4 && is_integer(n)) {
    p.pos++;
    return set_date(p, true, n.value / 10000, n.digits - 4, n.value / 100 % 100, n.value % 100);
  }
  if (!p.have_time)
    return parse_time(p, true);
  return false;
}

bool parse_signed_item(parser &p)
{
  int64_t sign = peek(p).kind == TOK_MINUS ? -1 : 1;
  const token &n = peek(p, 1), &unit = peek(p, 2);
  if (!is_integer(n) || !is_word_in(unit, is_unit))
    return false;
  p.pos += 3;
  const unit_word *u = find_word(unit_words, unit.word);
  return add_relative(p, u->field, u->count, sign * n.value);
}

bool dst_follows(const parser &p)
{
  return peek(p).kind == TOK_WORD && peek(p).word == "dst";
}

bool set_local_zone(parser &p, int isdst, const zone_word *fixed)
{
  if (p.have_zone || p.local_isdst >= 0)
    return false;
  p.local_isdst = isdst;
  p.have_fallback = fixed != nullptr;
  p.fallback_zone = fixed ? fixed->offset : 0;
  return true;
}

// A zone name at the word, with its "DST" or offset.
bool parse_zone_word(parser &p)
{
  const std::string &w = peek(p).word;
  const zone_word *fixed = find_word(universal_zones, w);
  if (!fixed) {
    int isdst = local_isdst_of(p.local_names, w);
    const zone_word *listed = find_word(zone_words, w);
    p.pos++;
    if (isdst >= 0 && !offset_follows(p)) {
      if (dst_follows(p)) {
        p.pos++;
        return set_local_zone(p, 1, nullptr);
      }
      return set_local_zone(p, isdst, listed);
    }
    p.pos--;
    fixed = listed;
  }
  int64_t offset;
  bool daylight;
  if (fixed) {
    offset = fixed->offset;
    daylight = fixed->daylight;
  } else if (military_zone(w, offset)) {
    daylight = w == "t";  // takes no suffix either: "T+1" is no zone
  } else {
    return false;
  }
  p.pos++;
  if (dst_follows(p)) {
    p.pos++;
    return !daylight && set_zone(p, offset + 3600);
  }
  int64_t extra = 0;
  if (offset_follows(p) && (w == "t" || !parse_offset(p, extra)))  // UTC+2
    return false;
  return set_zone(p, offset + extra);
}

bool parse_word_item(parser &p)
{
  const std::string &w = peek(p).word;
  if (is_month(w))
    return parse_month_first(p);
  if (const word_value *wd = find_word(weekday_words, w)) {
    p.pos++;
    return set_weekday(p, wd->value, 0);
  }
  if (const word_value *ord = find_word(ordinal_words, w)) {
    const token &next = peek(p, 1);
    p.pos += 2;
    if (next.kind != TOK_WORD)
      return false;
    if (const word_value *wd = find_word(weekday_words, next.word))
      return set_weekday(p, wd->value, ord->value);
    if (const unit_word *u = find_word(unit_words, next.word))
      return add_relative(p, u->field, u->count, ord->value);
    return false;
  }
  if (const unit_word *u = find_word(unit_words, w)) {
    p.pos++;
    return add_relative(p, u->field, u->count, 1);
  }
  if (const unit_word *s = find_word(shift_words, w)) {
    p.pos++;
    return add_relative(p, s->field, s->count, 1);
  }
  if (w == "ago") {
    p.pos++;
    return p.have_run && end_run(p, true);
  }
  // The ISO separator between a date and a time; elsewhere T is a zone.
  if (w == "t" && p.have_date && !p.have_time) {
    p.pos++;
    return peek(p).kind == TOK_NUMBER && parse_time(p, peek(p, 1).kind != TOK_COLON);
  }
  return parse_zone_word(p);
}

bool parse_timestamp(parser &p)
{
  if (p.pos != 0)
    return false;
  p.pos++;
  bool negative = false;
  if (is_sign(peek(p))) {
    negative = peek(p).kind == TOK_MINUS;
    p.pos++;
  }
  const token &n = peek(p);
  if (n.kind != TOK_NUMBER || peek(p, 1).kind != TOK_END)
    return false;
  p.pos++;
  if (n.value > std::numeric_limits<time_t>::max())
    return false;
  time_t sec = static_cast<time_t>(n.value);
  long nsec = n.fraction;
  // Keep nanoseconds non-negative: -1.5 is -2 seconds plus 0.5.
  if (negative) {
    sec = -sec;
    if (nsec) {
      if (sec == std::numeric_limits<time_t>::min())
        return false;
      sec--;
      nsec = 1000000000 - nsec;
    }
  }
  p.have_timestamp = true;
  p.timestamp.tv_sec = sec;
  p.timestamp.tv_nsec = nsec;
  return true;
}

bool parse_item(parser &p)
{
  const token &t = peek(p);
  int relative_before = p.relative_items;
  bool ok = false;
  switch (t.kind) {
  case TOK_AT:
    ok = parse_timestamp(p);
    break;
  case TOK_NUMBER:
    ok = parse_number_item(p);
    break;
  case TOK_PLUS:
  case TOK_MINUS:
    ok = parse_signed_item(p);
    break;
  case TOK_WORD:
    ok = parse_word_item(p);
    break;
  case TOK_END:
  case TOK_COLON:
  case TOK_SLASH:
    ok = false;
    break;
  }
  // Any other item ends the run of relative items that "ago" applies to.
  return ok && (p.relative_items != relative_before || end_run(p, false));
}

// ---------------------------------------------------------------- calendar

// A broken-down time whose fields may be out of range until normalised.
struct broken {
  int64_t year, month, day, hour, minute, second;  // month 0..11 once normalised
  int weekday;                                     // 0 = Sunday
  int isdst;                                       // as in struct tm
};

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Days since 1970-01-01 of a proleptic Gregorian date, month 1..12.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
  y -= m <= 2;
  int64_t era = floor_div(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t &y, int64_t &m, int64_t &d)
{
  z += 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int64_t m)
{
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Far beyond any time_t, yet small enough that the day arithmetic below
// cannot overflow.
constexpr int64_t year_limit = int64_t{1} << 40;

void broken_from_zone(int64_t t, int64_t offset, broken &b)
{
  int64_t local = t + offset;
  int64_t days = floor_div(local, 86400);
  int64_t secs = local - days * 86400;
  civil_from_days(days, b.year, b.month, b.day);
  b.month--;
  b.hour = secs / 3600;
  b.minute = secs / 60 % 60;
  b.second = secs % 60;
  int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  b.weekday = static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
  b.isdst = 0;
}

void broken_from_tm(const struct tm &tm, broken &b)
{
  b.year = int64_t{tm.tm_year} + 1900;
  b.month = tm.tm_mon;
  b.day = tm.tm_mday;
  b.hour = tm.tm_hour;
  b.minute = tm.tm_min;
  b.second = tm.tm_sec;
  b.weekday = tm.tm_wday;
  b.isdst = tm.tm_isdst;
}

bool fits_time_t(int64_t v)
{
  return v >= std::numeric_limits<time_t>::min() && v <= std::numeric_limits<time_t>::max();
}

// Converts IN, in the zone OFFSET seconds east of UTC, into seconds and the
// normalised fields.
bool zone_to_time(const broken &in, int64_t offset, int64_t &t, broken &out)
{
  if (in.year < -year_limit || in.year > year_limit || in.month < -year_limit ||
      in.month > year_limit)
    return false;
  int64_t year = in.year + floor_div(in.month, 12);
  int64_t month = in.month - floor_div(in.month, 12) * 12;
  if (year < -year_limit || year > year_limit)
    return false;
  int64_t days = days_from_civil(year, month + 1, 1), secs;
  if (__builtin_add_overflow(days, in.day - 1, &days) ||
      __builtin_mul_overflow(days, 86400, &secs) ||
      __builtin_add_overflow(secs, in.hour * 3600 + in.minute * 60 + in.second - offset, &secs) ||
      !fits_time_t(secs))
    return false;
  t = secs;
  broken_from_zone(t, offset, out);
  return true;
}

bool fits_int(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// ISDST -1 lets the C library decide whether daylight-saving time applies.
bool local_to_time(const broken &in, int isdst, int64_t &t, broken &out)
{
  if (!fits_int(in.year - 1900) || !fits_int(in.month) || !fits_int(in.day) ||
      !fits_int(in.hour) || !fits_int(in.minute) || !fits_int(in.second))
    return false;
  struct tm tm = {};
  tm.tm_year = static_cast<int>(in.year - 1900);
  tm.tm_mon = static_cast<int>(in.month);
  tm.tm_mday = static_cast<int>(in.day);
  tm.tm_hour = static_cast<int>(in.hour);
  tm.tm_min = static_cast<int>(in.minute);
  tm.tm_sec = static_cast<int>(in.second);
  tm.tm_isdst = isdst;  // -1: the fields may have moved across a change of daylight-saving time
  tm.tm_wday = -1;  // mktime leaves it alone when it fails; -1 is also a valid result
  time_t r = mktime(&tm);
  if (r == static_cast<time_t>(-1) && tm.tm_wday == -1)
    return false;
  t = r;
  broken_from_tm(tm, out);
  return true;
}

bool to_time(const parser &p, const broken &in, int64_t &t, broken &out)
{
  return p.have_zone ? zone_to_time(in, p.zone, t, out) : local_to_time(in, p.local_isdst, t, out);
}

// Days from CURRENT to the wanted weekday: bare or "this" means today or
// the next one, "next" the one after today, "last" the one before, and
// larger ordinals count further on.
int64_t weekday_shift(int current, int wanted, int64_t ordinal)
{
  int64_t ahead = (wanted - current + 7) % 7;
  return ahead + 7 * (ordinal - (ordinal > 0 && wanted != current));
}

bool compute_in_zone(const parser &p, const struct timespec &now, struct timespec &result)
{
  if (p.have_timestamp) {
    result = p.timestamp;
    return true;
  }

  broken base;
  struct tm tm;
  if (!localtime_r(&now.tv_sec, &tm))
    return false;
  broken_from_tm(tm, base);
  if (p.have_zone) {
    // "Today" is the local calendar's even for a time in another zone:
    // "12:00 JST" is noon in Tokyo on the day it is here.
    broken local = base;
    broken_from_zone(now.tv_sec, p.zone, base);
    if (p.have_date || p.have_time || p.have_weekday) {
      base.year = local.year;
      base.month = local.month;
      base.day = local.day;
      base.weekday = local.weekday;
    }
  }

  bool ymd_shift = p.rel[REL_YEAR] || p.rel[REL_MONTH] || p.rel[REL_DAY];
  int64_t t = now.tv_sec;
  long nsec = now.tv_nsec;
  if (p.have_date || p.have_time || p.have_weekday || ymd_shift) {
    broken b = base;
    if (p.have_date) {
      b.year = p.year_given ? p.year : base.year;
      b.month = p.month - 1;
      b.day = p.day;
      if (b.year < -year_limit || b.year > year_limit || p.day > days_in_month(b.year, p.month))
        return false;
    }
    if (p.have_time) {
      b.hour = p.hour;
      b.minute = p.minute;
      b.second = p.second;
      nsec = p.nsec;
    } else if (p.have_date || p.have_weekday) {
      b.hour = b.minute = b.second = 0;
      nsec = 0;
    }
    broken n;
    if (!to_time(p, b, t, n) || (p.local_isdst >= 0 && n.isdst != p.local_isdst))
      return false;
    bool again = false;
    if (p.have_weekday && !p.have_date) {
      n.day += weekday_shift(n.weekday, p.weekday, p.weekday_ordinal);
      again = true;
    }
    if (ymd_shift) {
      if (__builtin_add_overflow(n.year, p.rel[REL_YEAR], &n.year) ||
          __builtin_add_overflow(n.month, p.rel[REL_MONTH], &n.month) ||
          __builtin_add_overflow(n.day, p.rel[REL_DAY], &n.day))
        return false;
      again = true;
    }
    if (again && !to_time(p, n, t, n))
      return false;
  }

  int64_t h, m;
  if (__builtin_mul_overflow(p.rel[REL_HOUR], 3600, &h) ||
      __builtin_mul_overflow(p.rel[REL_MINUTE], 60, &m) ||
      __builtin_add_overflow(t, h, &t) || __builtin_add_overflow(t, m, &t) ||
      __builtin_add_overflow(t, p.rel[REL_SECOND], &t) || !fits_time_t(t))
    return false;
  result.tv_sec = static_cast<time_t>(t);
  result.tv_nsec = nsec;
  return true;
}

bool compute(parser &p, const struct timespec &now, struct timespec &result)
{
  if (compute_in_zone(p, now, result))
    return true;
  if (!p.have_fallback)
    return false;
  p.local_isdst = -1;
  p.have_zone = true;
  p.zone = p.fallback_zone;
  return compute_in_zone(p, now, result);
}

bool parse_in_local_zone(struct timespec &result, std::string_view text,
                         const struct timespec &now)
{
  parser p;
  if (!tokenize(text, p.tokens))
    return false;
  p.local_names = find_local_zone_names(now.tv_sec);
  while (peek(p).kind != TOK_END)
    if (!parse_item(p))
      return false;
  if (!end_run(p, false))
    return false;
  return compute(p, now, result);
}

// ---------------------------------------------------------------- TZ="..."

// Splits a leading TZ="VALUE" off TEXT, VALUE with \\ and \" escaped.
// Returns false on a malformed prefix; ZONE stays empty without one.
bool split_zone_prefix(std::string_view &text, std::optional<std::string> &zone)
{
  size_t i = 0;
  while (i < text.size() && is_blank(text[i]))
    i++;
  constexpr std::string_view prefix = "TZ=\"";
  if (text.substr(i, prefix.size()) != prefix)
    return true;
  std::string value;
  for (i += prefix.size(); i < text.size(); i++) {
    char c = text[i];
    if (c == '"') {
      zone = std::move(value);
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == text.size() || (text[i] != '\\' && text[i] != '"'))
        return false;
      c = text[i];
    }
    if (c == '\0')
      return false;
    value += c;
  }
  return false;  // no closing quote
}

// Puts TZ in force for its lifetime and then restores the environment and
// the C library's idea of the local zone as they were.
class zone_override {
public:
  explicit zone_override(const std::string &zone)
  {
    if (const char *old = getenv("TZ"))
      saved_ = old;
    ok_ = setenv("TZ", zone.c_str(), 1) == 0;
    tzset();
  }
  ~zone_override()
  {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  zone_override(const zone_override &) = delete;
  zone_override &operator=(const zone_override &) = delete;

  bool ok() const { return ok_; }

private:
  std::optional<std::string> saved_;
  bool ok_;
};

}  // namespace

bool parse_datetime(struct timespec &result, std::string_view text, const struct timespec &now)
{
  std::optional<std::string> zone;
  if (!split_zone_prefix(text, zone))
    return false;
  if (!zone)
    return parse_in_local_zone(result, text, now);
  zone_override in_force(*zone);
  return in_force.ok() && parse_in_local_zone(result, text, now);
}
