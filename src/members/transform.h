// File name transformation: the --transform (--xform) expressions, each a
// substitute command "s/REGEX/REPLACEMENT/FLAGS" applied to member names,
// hard-link targets and symbolic-link targets.
#pragma once

#include <regex.h>

#include <list>
#include <string>
#include <vector>

// A follow-up step run on the transformed name, with the caller's DATA.
using transform_after_fn = void (*)(std::string *name, void *data);

struct transform_expr;
struct tar_options;

// The --transform expressions of a run, compiled, in order.
class name_transform {
 public:
  // No expression: every name stays as it is.
  name_transform();
  // Compiles OPTIONS' --transform expressions, in order; a malformed one is
  // a usage error, so it ends the run before any work starts.
  explicit name_transform(const tar_options &options);
  ~name_transform();
  name_transform(const name_transform &) = delete;
  name_transform &operator=(const name_transform &) = delete;

  // Compiles every argument of EXPRS (texts as given to --transform), in
  // order, in place of what *this held.
  template <typename Texts>
  void build(const Texts &exprs) {
    clear();
    for (const auto &e : exprs) add(e);
  }

  // Parses one argument: one or more expressions separated by ';'. A
  // malformed expression is a usage error (message, hint line, exit 2).
  void add(const char *expr);
  void add(const std::string &expr) { add(expr.c_str()); }
  // Drops every expression and restores the default kinds ("flags=rhs").
  void clear();
  // No expression at all.
  bool empty() const { return exprs_.empty(); }

  // Applies, in order, every expression whose kinds include KIND
  // (XFORM_REGFILE, XFORM_LINK or XFORM_SYMLINK) to *NAME, each on the
  // previous one's result. Returns whether at least one expression applied,
  // matched or not.
  bool apply(std::string *name, int kind) const;
  // apply, then AFTER (when not null) on the result. With AFTER the answer
  // is always true: the follow-up step runs even when no expression applied.
  bool apply(std::string *name, int kind, transform_after_fn after, void *data) const;

 private:
  const char *parse_expr(const char *expr);
  void rewrite(const transform_expr &tf, const char *input, std::string *out) const;

  // Default kinds of the expressions parsed from now on ("flags=...").
  int default_kinds_;
  // A list, not a vector: a compiled regex_t is not moved once made.
  std::list<transform_expr> exprs_;
  // Reused by every rewrite, so that a name costs no allocation once the
  // buffers have grown.
  mutable std::vector<regmatch_t> match_buf_;
  mutable std::string result_buf_[2];
};

