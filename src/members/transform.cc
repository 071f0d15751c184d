// File name transformation with substitute expressions.
#include "src/members/transform.h"

#include <regex.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "src/diag/diag.h"
#include "src/options/options.h"
#include "src/codecs/tar.h"

namespace {

// Turns substitute expressions into parsed form and runs them over names. Parsing takes each
// expression apart at its delimiter, compiles the regex and breaks the replacement into segments:
// literal text, back references and case switches. Applying passes a name through every expression
// whose kind bits match, in the order they were given, each one working on the result of the one
// before. The expressions share one match buffer, sized during parsing for the largest group
// count, and two result buffers that take turns as input and output.
enum case_ctl {
  CASE_STOP = 0,  // also "no conversion"
  CASE_UPPER_NEXT = 1,
  CASE_LOWER_NEXT = 2,
  CASE_UPPER = 3,
  CASE_LOWER = 4,
};

enum segment_type {
  SEGMENT_LITERAL,
  SEGMENT_BACKREF,
  SEGMENT_CASE_CTL,
};

// The type says which of the other fields counts. The add_ helpers fill this struct by position,
// so the order of the fields must not change without them.
struct replace_segment {
  segment_type type;
  std::string literal;  // SEGMENT_LITERAL
  size_t ref = 0;       // SEGMENT_BACKREF: subexpression, 0 the whole match
  case_ctl ctl = CASE_STOP;  // SEGMENT_CASE_CTL
};

}  // namespace

// Owns a compiled regex_t, which can't be duplicated bytewise and then freed twice; hence no
// copying, and the container must build elements in place and never relocate them.
struct transform_expr {
  bool global = false;      // replace every match, not only the first
  int kinds = 0;            // XFORM_* bits the expression applies to
  size_t match_number = 0;  // 0, or replace only from the Nth match on
  bool compiled = false;
  regex_t regex;
  std::vector<replace_segment> replacement;

  transform_expr() = default;
  transform_expr(const transform_expr &) = delete;
  transform_expr &operator=(const transform_expr &) = delete;
  ~transform_expr() {
    // Freeing is tied to the flag because regex holds nothing valid until regcomp has succeeded.
    if (compiled) regfree(&regex);
  }
};

namespace {

constexpr int all_kinds = XFORM_REGFILE | XFORM_LINK | XFORM_SYMLINK;

// Callers rely on this not returning: parse_expr goes straight on to use the delimiter positions
// it has just checked.
[[noreturn]] void invalid_expression() {
  USAGE_ERROR((0, 0, "Invalid transform expression"));
}

// Applies the kind flag letter C to *KINDS; false when C is none.
bool set_kind_flag(char c, int *kinds) {
  // A lower-case letter adds a kind and its upper-case form removes it. Letters act in sequence on
  // the set already there, so the last one for a kind wins.
  switch (c) {
    case 'r': *kinds |= XFORM_REGFILE; return true;
    case 'R': *kinds &= ~XFORM_REGFILE; return true;
    case 'h': *kinds |= XFORM_LINK; return true;
    case 'H': *kinds &= ~XFORM_LINK; return true;
    case 's': *kinds |= XFORM_SYMLINK; return true;
    case 'S': *kinds &= ~XFORM_SYMLINK; return true;
    default: return false;
  }
}

// The index of the first unescaped DELIM at or after START, or of the end.
size_t find_delimiter(const char *expr, size_t start, char delim) {
  // Stepping over the character after a backslash keeps an escaped delimiter inside its part: in
  // s/a\/b/c/ the regex ends at index 6, not 4. A backslash right before the terminator skips
  // nothing, so the scan can't run past the string.
  size_t i = start;
  for (; expr[i] && expr[i] != delim; i++)
    if (expr[i] == '\\' && expr[i + 1]) i++;
  return i;
}

void add_literal(std::vector<replace_segment> *segs, const char *text, size_t len) {
  // Adjacent literal pieces join into one segment, since the parser delivers them one or two
  // characters at a time. A case switch or back reference in between starts a new one.
  if (!segs->empty() && segs->back().type == SEGMENT_LITERAL) {
    segs->back().literal.append(text, len);
    return;
  }
  replace_segment seg{SEGMENT_LITERAL, std::string(text, len)};
  segs->push_back(std::move(seg));
}

void add_backref(std::vector<replace_segment> *segs, size_t ref) {
  replace_segment seg{SEGMENT_BACKREF, {}, ref};
  segs->push_back(std::move(seg));
}

void add_case_ctl(std::vector<replace_segment> *segs, case_ctl ctl) {
  replace_segment seg{SEGMENT_CASE_CTL, {}, 0, ctl};
  segs->push_back(std::move(seg));
}

// Needs tf->regex compiled already, because back references are checked against its group count.
void parse_replacement(transform_expr *tf, const char *text, size_t len) {
  std::vector<replace_segment> &segs = tf->replacement;
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    if (c == '&') {
      add_backref(&segs, 0);
      continue;
    }
    // A backslash that is the last character has nothing to escape and is kept as text.
    if (c != '\\' || i + 1 == len) {
      add_literal(&segs, &text[i], 1);
      continue;
    }
    char e = text[++i];
    if (isdigit(static_cast<unsigned char>(e))) {
      size_t ref = 0;
      // Takes all the digits that follow, so \12 means group 12 and never group 1 followed by a 2.
      for (; i < len && isdigit(static_cast<unsigned char>(text[i])); i++) {
        // Saturate: any number this large is out of range anyway.
        ref = ref > SIZE_MAX / 10 ? SIZE_MAX : ref * 10 + size_t(text[i] - '0');
      }
      // The inner loop stopped one past the last digit, and the outer loop will advance again.
      i--;
      if (ref > tf->regex.re_nsub)
        USAGE_ERROR((0, 0, "Invalid transform replacement: back reference out of range"));
      add_backref(&segs, ref);
      continue;
    }
    char ctrl = 0;
    switch (e) {
      case '&':
      case '\\': add_literal(&segs, &e, 1); continue;
      case 'a': ctrl = '\a'; break;
      case 'b': ctrl = '\b'; break;
      case 'f': ctrl = '\f'; break;
      case 'n': ctrl = '\n'; break;
      case 'r': ctrl = '\r'; break;
      case 't': ctrl = '\t'; break;
      case 'v': ctrl = '\v'; break;
      case 'U': add_case_ctl(&segs, CASE_UPPER); continue;
      case 'L': add_case_ctl(&segs, CASE_LOWER); continue;
      case 'u': add_case_ctl(&segs, CASE_UPPER_NEXT); continue;
      case 'l': add_case_ctl(&segs, CASE_LOWER_NEXT); continue;
      case 'E': add_case_ctl(&segs, CASE_STOP); continue;
      default:
        // The backslash stays, an escaped delimiter included.
        add_literal(&segs, &text[i - 1], 2);
        continue;
    }
    add_literal(&segs, &ctrl, 1);
  }
}

// Appends TEXT to OUT, converted as CTL asks.
void append_converted(std::string *out, const char *text, size_t len, case_ctl ctl) {
  size_t start = out->size();
  out->append(text, len);
  // Taken only after the append, which may have moved the string's storage.
  char *s = out->data() + start;
  switch (ctl) {
    case CASE_STOP:
      break;
    case CASE_UPPER_NEXT:
      if (len) s[0] = char(toupper(static_cast<unsigned char>(s[0])));
      break;
    case CASE_LOWER_NEXT:
      if (len) s[0] = char(tolower(static_cast<unsigned char>(s[0])));
      break;
    case CASE_UPPER:
      for (size_t i = 0; i < len; i++) s[i] = char(toupper(static_cast<unsigned char>(s[i])));
      break;
    case CASE_LOWER:
      for (size_t i = 0; i < len; i++) s[i] = char(tolower(static_cast<unsigned char>(s[i])));
      break;
  }
}

}  // namespace

// Until a flags= prefix says otherwise, expressions apply to all three kinds.
name_transform::name_transform() : default_kinds_(all_kinds) {}

name_transform::name_transform(const tar_options &options) : name_transform() {
  build(options.transform_expr_list);
}

name_transform::~name_transform() = default;

void name_transform::add(const char *expr) {
  while (*expr) expr = parse_expr(expr);
}

void name_transform::clear() {
  exprs_.clear();
  default_kinds_ = all_kinds;
}

// Parses the expression at EXPR and returns where the next one begins.
const char *name_transform::parse_expr(const char *expr) {
  if (strncmp(expr, "flags=", 6) == 0) {
    // Starts from no kinds, so the prefix lists exactly what is wanted. It affects only
    // expressions parsed later, as each copies the default when it is created: after flags=r; the
    // expression s/a/b/h applies to r and h.
    default_kinds_ = 0;
    for (expr += 6; *expr; expr++) {
      if (*expr == ';') return expr + 1;
      if (!set_kind_flag(*expr, &default_kinds_))
        USAGE_ERROR((0, 0, "Unknown transform flag: %c", *expr));
    }
    return expr;
  }

  if (expr[0] != 's' || !expr[1]) invalid_expression();
  char delim = expr[1];
  // The search stops at the terminator when no delimiter is left, which the comparison after each
  // search detects.
  size_t re_end = find_delimiter(expr, 2, delim);
  if (expr[re_end] != delim) invalid_expression();
  size_t repl_end = find_delimiter(expr, re_end + 1, delim);
  if (expr[repl_end] != delim) invalid_expression();

  transform_expr &tf = exprs_.emplace_back();
  tf.kinds = default_kinds_;
  int cflags = 0;
  const char *p = expr + repl_end + 1;
  while (*p && *p != ';') {
    if (*p == 'g') {
      tf.global = true;
    } else if (*p == 'i') {
      cflags |= REG_ICASE;
    } else if (*p == 'x') {
      cflags |= REG_EXTENDED;
    } else if (isdigit(static_cast<unsigned char>(*p))) {
      char *end;
      // Base 0 lets the prefix choose the radix, so 010 means 8. strtoul leaves end after the
      // number, hence the continue that bypasses the p++ below.
      tf.match_number = strtoul(p, &end, 0);
      p = end;
      continue;
    } else if (!set_kind_flag(*p, &tf.kinds)) {
      USAGE_ERROR((0, 0, "Unknown flag in transform expression: %c", *p));
    }
    p++;
  }
  if (*p == ';') p++;

  std::string re(expr + 2, re_end - 2);
  int rc = regcomp(&tf.regex, re.c_str(), cflags);
  if (rc != 0) {
    char msg[512];
    regerror(rc, &tf.regex, msg, sizeof msg);
    USAGE_ERROR((0, 0, "Invalid transform expression: %s", msg));
  }
  tf.compiled = true;
  // Grows to the largest need so far and never shrinks here, so rewrite can ask for re_nsub + 1
  // matches of any stored expression.
  if (match_buf_.size() < tf.regex.re_nsub + 1) match_buf_.resize(tf.regex.re_nsub + 1);

  // Every remainder of the name is searched as a fresh string, where '^'
  // would match again; an anchored expression can only apply once.
  if (!re.empty() && (re.front() == '^' || re.back() == '$')) tf.global = false;

  parse_replacement(&tf, expr + re_end + 1, repl_end - re_end - 1);
  return p;
}

// Rewrites INPUT with TF into OUT (which must not overlap INPUT).
void name_transform::rewrite(const transform_expr &tf, const char *input, std::string *out) const {
  out->clear();
  // Both modes live outside the match loop, so a case switch carries over to later matches:
  // s/[ab]/&\U/g turns ab into aB. Text between matches is copied unconverted.
  case_ctl current = CASE_STOP;
  case_ctl saved = CASE_STOP;
  size_t count = 0;
  regmatch_t *rm = match_buf_.data();
  // True when the last match was non-empty and ended at INPUT: an empty
  // match there would only repeat it.
  bool after_match = false;

  while (*input) {
    // Offsets in rm are relative to input, which moves forward after each match, so they hold for
    // this round only.
    if (regexec(&tf.regex, input, tf.regex.re_nsub + 1, rm, 0) != 0) break;
    size_t so = size_t(rm[0].rm_so);
    size_t eo = size_t(rm[0].rm_eo);
    if (eo == 0 && after_match) {
      out->push_back(*input++);
      after_match = false;
      continue;
    }
    out->append(input, so);
    count++;

    // Matches before the requested one are copied unchanged but still counted. On aaa, s/a/b/2
    // gives aba and s/a/b/2g gives abb.
    bool skipped = tf.match_number && count < tf.match_number;
    if (skipped) {
      out->append(input + so, eo - so);
    } else {
      for (const replace_segment &seg : tf.replacement) {
        switch (seg.type) {
          case SEGMENT_LITERAL:
          case SEGMENT_BACKREF: {
            const char *text;
            size_t len;
            if (seg.type == SEGMENT_LITERAL) {
              text = seg.literal.data();
              len = seg.literal.size();
            } else {
              const regmatch_t &m = rm[seg.ref];
              if (m.rm_so < 0) break;  // took no part: a pending \u stays pending
              text = input + m.rm_so;
              len = size_t(m.rm_eo - m.rm_so);
            }
            append_converted(out, text, len, current);
            // A one-letter conversion is used up by the first segment that supplies text, even an
            // empty group, and the held mode takes over from the next segment.
            if (current == CASE_UPPER_NEXT || current == CASE_LOWER_NEXT) {
              current = saved;
              saved = CASE_STOP;
            }
            break;
          }
          case SEGMENT_CASE_CTL:
            if ((seg.ctl == CASE_UPPER_NEXT || seg.ctl == CASE_LOWER_NEXT) &&
                (saved == CASE_STOP || saved == CASE_UPPER || saved == CASE_LOWER))
              saved = current;
            current = seg.ctl;
            break;
        }
      }
    }

    input += eo;
    // Skipped matches don't end the walk; without g, the first real replacement does, and the rest
    // of the name is appended below.
    if (!skipped && !tf.global) break;
    if (so == eo) {
      // An empty match does not move the walk; step over one character.
      if (*input) out->push_back(*input++);
      after_match = false;
    } else {
      after_match = true;
    }
  }
  out->append(input);
}

// Although const, this writes the shared match and result buffers, so calls on one object must not
// overlap. With a callback the result is true even if no expression applied.
bool name_transform::apply(std::string *name, int kind, transform_after_fn after,
                           void *data) const {
  const std::string *input = name;
  int next = 0;
  bool applied = false;
  for (const transform_expr &tf : exprs_) {
    if (!(tf.kinds & kind)) continue;
    rewrite(tf, input->c_str(), &result_buf_[next]);
    input = &result_buf_[next];
    // Switching buffers keeps the next output apart from its input, which rewrite requires. The
    // name itself is only read until the chain is finished.
    next ^= 1;
    applied = true;
  }
  if (applied) name->assign(*input);
  if (after) {
    after(name, data);
    return true;
  }
  return applied;
}

bool name_transform::apply(std::string *name, int kind) const {
  return apply(name, kind, nullptr, nullptr);
}
