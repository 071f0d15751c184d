// Making the names read from the archive safe to use on this system: the
// --transform expressions, the removal of unsafe leading prefixes and of
// --strip-components components.
#pragma once

#include <string>

#include "src/members/transform.h"
#include "src/options/options.h"

// Rewrites NAME, read from the archive, for KIND (XFORM_REGFILE,
// XFORM_LINK or XFORM_SYMLINK): the --transform expressions, then, except
// for symbolic-link targets, the removal of unsafe leading prefixes and of
// --strip-components components. Returns whether NAME may have changed.
bool transform_member_name(const tar_options &options, const name_transform &transform,
                           std::string *name, int kind);

// The part of FILE_NAME left after leading "/" and everything up to the
// last ".." component are removed (unless ABSOLUTE_NAMES), reporting each
// distinct removed prefix once; "." when nothing is left. The result
// points into FILE_NAME or is a literal.
const char *safer_name_suffix(const char *file_name, bool link_target, bool absolute_names);

// True when some leading prefix has been removed during this run.
bool removed_prefixes_p();
