// Extraction: recreating members in the file system, applying the overwrite
// policy, restoring times, owners and modes, and the links that wait for
// the end of the run. extr_init, extract_archive and extract_finish are
// declared with the other top-level actions in src/operations.h.
//
// Member names are opened relative to descriptors of their parent
// directories, and links extracted by this run exist only as empty
// placeholder files until the end, so that no member can reach outside
// the target directory through a link an earlier member planted.
#pragma once

#include <sys/types.h>

#include "src/members/sparse.h"
#include "src/codecs/tar.h"

extern bool we_are_root;       // the effective user id is 0
extern mode_t newdir_umask;    // the process file-creation mask found at start
extern mode_t current_umask;   // the mask applied to modes from the archive
extern dev_t root_device;      // --one-file-system: the device extraction started on

// Renames the directory SOURCE to DESTINATION, making missing parents of
// DESTINATION. True on success; false after reporting.
bool rename_directory(const char *source, const char *destination);

// Records the names the current member defines as links, for members
// extraction passes over too: no later member is taken through a link
// found at such a name.
void remember_archive_links();

// Provided by the incremental-extraction component: makes directory NAME
// match the current member's dumpdir before the directory is created, and
// consumes the member's data.
void purge_directory(const char *name);
