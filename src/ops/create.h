// Archive creation: walking the names and the trees below them, and
// writing one member per file. dump_file also serves append and update.
#pragma once

#include <sys/types.h>

#include <string>

#include "src/members/sparse.h"
#include "src/codecs/tar.h"
#include "src/members/transform.h"

// Archives the file or tree NAME (relative to the working directory).
// TOP_LEVEL: the user named it, so a missing file is an error, not a
// warning. PARENT_DEVICE: the device of the directory it was found in (0 at
// the top), for --one-file-system.
void dump_file(const char *name, bool top_level, dev_t parent_device);

// Should the data of the regular file ST be read at all?
bool file_dumpable_p(const struct stat *st);

// True when PATH (relative to the directory open as DIRFD) is a
// cache-directory tag file: it starts with the signature line of the
// cache-directory convention.
bool cachedir_file_p(int dirfd, const char *path);

// Exclusion tags: the kind (EXCLUSION_TAG_*) of the newest tag present in
// the directory open as FD, with its name in *TAG, or 0; and the verbose
// report of a directory that holds one.
int check_exclusion_tags(int fd, const char **tag);
void exclusion_tag_warning(const char *dir, const char *tag, const char *message);
