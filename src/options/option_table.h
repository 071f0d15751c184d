// The option table of tar: the keys, the rows and the keyword tables of
// its options. The decoding reads them, and so do the build-time
// generators of the manual page and the shell completion (with the
// keyword lists of src/driver/option_keywords.h).
#pragma once

#include <argp.h>

#include <csignal>

#include "src/options/option_values.h"
#include "support/argmatch.h"

// Keys of the options without a short letter: above the byte range.
enum option_key {
  ANCHORED_OPTION = 256,
  ATIME_PRESERVE_OPTION,
  BACKUP_OPTION,
  CHECK_DEVICE_OPTION,
  CHECKPOINT_OPTION,
  CHECKPOINT_ACTION_OPTION,
  DELAY_DIRECTORY_RESTORE_OPTION,
  HARD_DEREFERENCE_OPTION,
  DELETE_OPTION,
  EXCLUDE_BACKUPS_OPTION,
  EXCLUDE_CACHES_OPTION,
  EXCLUDE_CACHES_UNDER_OPTION,
  EXCLUDE_CACHES_ALL_OPTION,
  EXCLUDE_OPTION,
  EXCLUDE_TAG_OPTION,
  EXCLUDE_TAG_UNDER_OPTION,
  EXCLUDE_TAG_ALL_OPTION,
  EXCLUDE_VCS_OPTION,
  FORCE_LOCAL_OPTION,
  GROUP_OPTION,
  IGNORE_CASE_OPTION,
  IGNORE_COMMAND_ERROR_OPTION,
  IGNORE_FAILED_READ_OPTION,
  INDEX_FILE_OPTION,
  KEEP_NEWER_FILES_OPTION,
  LEVEL_OPTION,
  LZIP_OPTION,
  LZMA_OPTION,
  LZOP_OPTION,
  MODE_OPTION,
  MTIME_OPTION,
  NEWER_MTIME_OPTION,
  NO_ANCHORED_OPTION,
  NO_AUTO_COMPRESS_OPTION,
  NO_CHECK_DEVICE_OPTION,
  NO_DELAY_DIRECTORY_RESTORE_OPTION,
  NO_IGNORE_CASE_OPTION,
  NO_IGNORE_COMMAND_ERROR_OPTION,
  NO_NULL_OPTION,
  NO_OVERWRITE_DIR_OPTION,
  NO_QUOTE_CHARS_OPTION,
  NO_RECURSION_OPTION,
  NO_SAME_OWNER_OPTION,
  NO_SAME_PERMISSIONS_OPTION,
  NO_SEEK_OPTION,
  NO_UNQUOTE_OPTION,
  NO_WILDCARDS_MATCH_SLASH_OPTION,
  NO_WILDCARDS_OPTION,
  NULL_OPTION,
  NUMERIC_OWNER_OPTION,
  OCCURRENCE_OPTION,
  OLD_ARCHIVE_OPTION,
  ONE_FILE_SYSTEM_OPTION,
  OVERWRITE_DIR_OPTION,
  OVERWRITE_OPTION,
  OWNER_OPTION,
  PAX_OPTION,
  POSIX_OPTION,
  PRESERVE_OPTION,
  QUOTE_CHARS_OPTION,
  QUOTING_STYLE_OPTION,
  RECORD_SIZE_OPTION,
  RECURSION_OPTION,
  RECURSIVE_UNLINK_OPTION,
  REMOVE_FILES_OPTION,
  RESTRICT_OPTION,
  VELIN_COMMAND_OPTION,
  RSH_COMMAND_OPTION,
  SAME_OWNER_OPTION,
  SHOW_DEFAULTS_OPTION,
  SHOW_OMITTED_DIRS_OPTION,
  SHOW_TRANSFORMED_NAMES_OPTION,
  SPARSE_VERSION_OPTION,
  STRIP_COMPONENTS_OPTION,
  SUFFIX_OPTION,
  TEST_LABEL_OPTION,
  TOTALS_OPTION,
  TO_COMMAND_OPTION,
  TRANSFORM_OPTION,
  UNQUOTE_OPTION,
  UTC_OPTION,
  VOLNO_FILE_OPTION,
  WARNING_OPTION,
  WILDCARDS_MATCH_SLASH_OPTION,
  WILDCARDS_OPTION,
  XATTRS_OPTION,
  NO_XATTRS_OPTION,
  XATTRS_INCLUDE_OPTION,
  XATTRS_EXCLUDE_OPTION,
  ADD_FILE_OPTION,
  ZSTD_OPTION,
  SORT_OPTION,
  CLAMP_MTIME_OPTION,
  THREADS_OPTION,
};

// The parser: the option table, the usage and help texts, the help filter.
// Defined with the option callback, in option_parse.cc.
const argp &tar_option_parser();

// The rows of the table, ended by an all-null row.
extern const argp_option tar_option_rows[];

// The table row that defines KEY (its first, non-alias row), or null.
const argp_option *option_by_key(int key);
// Whether the option of row O needs an argument.
bool takes_argument(const argp_option *o);
// Whether a newline-separated name file may hold the option of KEY.
bool allowed_in_name_file(int key);

// The filter options: key and program. Their help line is made from the program.
struct compression_option {
  int key;
  const char *program;
};
// The filter option of KEY, or null.
const compression_option *find_compression_option(int key);

// The keyword tables of the options' arguments.
struct format_name {
  const char *name;
  archive_format fmt;
};
inline constexpr format_name fmttab[] = {
    {"v7", FMT_V7},       {"oldkeb", FMT_OLDKEB}, {"ustar", FMT_USTAR},
    {"posix", FMT_POSIX}, {"keb", FMT_KEB},       {"pax", FMT_POSIX},
};

inline constexpr argmatch_entry<int> atime_preserve_args[] = {
    {"replace", ATIME_PRESERVE_REPLACE},
    {"system", ATIME_PRESERVE_SYSTEM},
};

inline constexpr argmatch_entry<sort_order> sort_args[] = {
    {"none", SORT_NONE},
    {"name", SORT_NAME},
    {"inode", SORT_INODE},
};

inline constexpr argmatch_entry<int> backup_args[] = {
    {"none", BACKUP_NONE},
    {"off", BACKUP_NONE},
    {"simple", BACKUP_SIMPLE},
    {"never", BACKUP_SIMPLE},
    {"existing", BACKUP_NUMBERED_EXISTING},
    {"nil", BACKUP_NUMBERED_EXISTING},
    {"numbered", BACKUP_NUMBERED},
    {"t", BACKUP_NUMBERED},
};

struct signal_name {
  const char *name;
  int signo;
};
inline constexpr signal_name signal_names[] = {
    {"SIGUSR1", SIGUSR1}, {"USR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"USR2", SIGUSR2},
    {"SIGHUP", SIGHUP},   {"HUP", SIGHUP},   {"SIGINT", SIGINT},   {"INT", SIGINT},
    {"SIGQUIT", SIGQUIT}, {"QUIT", SIGQUIT},
};
