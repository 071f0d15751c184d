// File name transformation: the --transform (--xform) expressions, each a
// substitute command "s/REGEX/REPLACEMENT/FLAGS" applied to member names,
// hard-link targets and symbolic-link targets.
#pragma once

#include <string>

// Parses one --transform argument, one or more expressions separated by
// ';', and appends them to the list. A malformed expression is a usage
// error (message, hint line, exit status 2).
void set_transform_expr(const char *expr);

// Compiles every argument of transform_expr_list, in order, on a fresh
// list. Called once the command line is decoded, before any archive is
// opened, so that a bad expression ends the run before work starts.
void transform_init();

// Drops every expression and restores the default kinds ("flags=rhs").
void transform_free();

// Applies, in order, every expression whose kinds include KIND (XFORM_REGFILE,
// XFORM_LINK or XFORM_SYMLINK) to *NAME, each on the previous one's result.
// Returns whether at least one expression applied, matched or not.
bool transform_name(std::string *name, int kind);

// A follow-up step run on the transformed name, with the caller's DATA.
using transform_after_fn = void (*)(std::string *name, void *data);

// transform_name, then AFTER (when not null) on the result. With AFTER the
// answer is always true: the follow-up step runs even when no expression
// applied.
bool transform_name_fp(std::string *name, int kind, transform_after_fn after, void *data);
