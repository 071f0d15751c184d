// Reading member headers from the archive and decoding them into the
// member record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "src/codecs/format.h"  // the typed field readers, once declared here
#include "src/codecs/tar.h"

// The long-name and long-link members absorbed in front of the current
// member: their header block and data blocks as read (empty when there was
// none), and how many blocks they took. Block numbers printed for a member
// are reduced by the counts so that they point at its first header.
extern std::string recent_long_name;
extern std::string recent_long_link;
extern size_t recent_long_name_blocks;
extern size_t recent_long_link_blocks;

// A copy of the last pax global header block, or null before the first.
extern block *recent_global_header;

// Block ordinal of the first long-name, long-link or per-member extended
// header that the last read_header call absorbed, or -1 when there was
// none. When the call ended at something else than a member header, these
// headers belong to no member.
extern int64_t recent_extensions_start;

// Reads the next member header. Long-name, long-link and pax headers in
// front of it are absorbed into INFO (RH_FIRST_ONLY returns
// HR_SUCCESS_EXTENDED at the first of them without consuming it; RH_GLOBAL
// returns it right after a global header). *RETURN_BLOCK is the last block
// examined; a member header, zero block or bad block is left unconsumed.
// Meeting the end of the data first, in a piece of a block that holds
// something else than zeros, is reported ("Unexpected EOF in archive").
header_result read_header(block **return_block, tar_stat *info, read_header_mode mode);

// Fills ST from the fixed fields of HEADER and the member's extended
// header, stores the detected format in *FORMAT, and sets the final
// (transformed, made safe) names. DO_USER_GROUP maps owner names to ids.
void decode_header(block *header, tar_stat *st, archive_format *format, bool do_user_group);

// Compares two member times: -1, 0 or 1. Nanoseconds count only when the
// current archive is in pax format, the only one that stores them.
int tar_timespec_cmp(timespec a, timespec b);

// Rewrites NAME, read from the archive, for KIND (XFORM_REGFILE,
// XFORM_LINK or XFORM_SYMLINK): the --transform expressions, then, except
// for symbolic-link targets, the removal of unsafe leading prefixes and of
// --strip-components components. Returns whether NAME may have changed.
bool transform_member_name(std::string *name, int kind);

// The part of FILE_NAME left after leading "/" and everything up to the
// last ".." component are removed (unless ABSOLUTE_NAMES), reporting each
// distinct removed prefix once; "." when nothing is left. The result
// points into FILE_NAME or is a literal.
const char *safer_name_suffix(const char *file_name, bool link_target, bool absolute_names);

// True when some leading prefix has been removed during this run.
bool removed_prefixes_p();
