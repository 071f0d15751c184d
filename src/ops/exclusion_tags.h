// Exclusion tags (--exclude-tag*, --exclude-caches*): the files whose
// presence in a directory keeps some or all of it out of the archive. Both
// the walk of create and the scan of an incremental dump look for them.
#pragma once

struct tar_options;

// True when PATH (relative to the directory open as DIRFD) is a
// cache-directory tag file: it starts with the signature line of the
// cache-directory convention.
bool cachedir_file_p(int dirfd, const char *path);

// Exclusion tags of OPTIONS: the kind (EXCLUSION_TAG_*) of the newest tag
// present in the directory open as FD, with its name in *TAG, or 0; and
// the verbose report of a directory that holds one.
int check_exclusion_tags(const tar_options &options, int fd, const char **tag);
void exclusion_tag_warning(const tar_options &options, const char *dir, const char *tag,
                           const char *message);
