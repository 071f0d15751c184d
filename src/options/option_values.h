// The closed sets of values that options take and other components test:
// the subcommand, the archive format, the overwrite policy and the
// option-specific choices. The option layer owns them; the codecs and the
// components above include them from here.
#pragma once

// The block that record sizes count in, and the default blocking factor.
constexpr int BLOCKSIZE = 512;
constexpr int DEFAULT_BLOCKING = 20;

enum archive_format {
  FMT_DEFAULT = 0,
  FMT_V7 = 1,
  FMT_OLDKEB = 2,
  FMT_USTAR = 3,
  FMT_POSIX = 4,
  FMT_STAR = 5,
  FMT_KEB = 6,
};

enum subcommand {
  SUBCMD_NONE = 0,
  SUBCMD_APPEND = 1,
  SUBCMD_CONCATENATE = 2,
  SUBCMD_CREATE = 3,
  SUBCMD_DELETE = 4,
  SUBCMD_DIFF = 5,
  SUBCMD_EXTRACT = 6,
  SUBCMD_LIST = 7,
  SUBCMD_UPDATE = 8,
  SUBCMD_TEST_LABEL = 9,
};

// Overwrite policies of extraction (-k, --keep-newer-files, --overwrite, ...).
enum old_files {
  OLD_FILES_DEFAULT = 0,
  OLD_FILES_NO_OVERWRITE_DIR,
  OLD_FILES_OVERWRITE,
  OLD_FILES_UNLINK_FIRST,
  OLD_FILES_KEEP,
  OLD_FILES_SKIP,
  OLD_FILES_KEEP_NEWER,
};

// --atime-preserve methods.
constexpr int ATIME_PRESERVE_NO = 0;
constexpr int ATIME_PRESERVE_REPLACE = 1;
constexpr int ATIME_PRESERVE_SYSTEM = 2;

// Backup types (--backup, VERSION_CONTROL).
constexpr int BACKUP_NONE = 0;
constexpr int BACKUP_SIMPLE = 1;
constexpr int BACKUP_NUMBERED_EXISTING = 2;
constexpr int BACKUP_NUMBERED = 3;

// wildcards_mode values.
constexpr int WILDCARDS_DEFAULT = 0;
constexpr int WILDCARDS_OFF = 1;
constexpr int WILDCARDS_ON = 2;

// The matching flags the options give names and exclusion patterns, beside
// fnmatch's own. The name list defines the same values as MATCH_*; they
// are spelled apart here until it takes them from this header.
namespace option_match {
constexpr int WILDCARDS = 1 << 28;  // glob pattern, else literal text
constexpr int ANCHORED = 1 << 30;   // must match from the name's start
}  // namespace option_match

// --sort: the order in which creation takes each directory's entries.
enum sort_order { SORT_NONE, SORT_NAME, SORT_INODE };
