// The command line of tar: the option table, the option callback and the
// decoding sequence with its consistency checks.
#include "src/options/options.h"

#include <argp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "src/diag/diag.h"
#include "support/wordsplit.h"
#include "src/archive/buffer.h"
#include "src/archive/checkpoint.h"
#include "src/driver/driver.h"
#include "support/idcache.h"
#include "src/members/list.h"
#include "src/members/names.h"
#include "src/options/option_table.h"
#include "support/argmatch.h"
#include "support/parse_datetime.h"
#include "support/quote.h"
#include "support/xstrtol.h"

volatile sig_atomic_t totals_requested = 0;

tar_options decoded_options = [] {
  tar_options o;
  o.velin_command = TAR_VELIN_COMMAND;
  return o;
}();
FILE *stdlis;
const char *stdin_used_by;
timespec start_time;

namespace {

constexpr const char *DEFAULT_ARCHIVE_FORMAT = "keb";
constexpr const char *DEFAULT_ARCHIVE = "-";
constexpr const char *DEFAULT_QUOTING_STYLE = "escape";
constexpr const char *DEFAULT_VELIN_COMMAND = TAR_VELIN_COMMAND;
constexpr const char *DEFAULT_RSH_COMMAND = "/usr/bin/rsh";

// Keys of the options without a short letter: above the byte range.
enum {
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
  ADD_FILE_OPTION,
  ZSTD_OPTION,
  SORT_OPTION,
  CLAMP_MTIME_OPTION,
};

// Help groups, in the order --help shows them.
enum {
  GRID_MODE = 10,
  GRID_MODIFIER = 20,
  GRID_OVERWRITE = 30,
  GRID_OUTPUT = 40,
  GRID_FATTR = 50,
  GRID_DEVICE = 60,
  GRID_BLOCKING = 70,
  GRID_FORMAT = 80,
  GRID_FORMAT_NAMES = 81,
  GRID_FORMAT_MORE = 82,
  GRID_COMPRESS = 90,
  GRID_FILE = 100,
  GRID_NAME_XFORM = 110,
  GRID_PATTERN = 120,
  GRID_INFORMATIVE = 130,
  GRID_COMPAT = 140,
  GRID_OTHER = -1,  // last, with the parser's own --help, --usage, --version
};

#define HEADER(text, group) {nullptr, 0, nullptr, 0, text, group}
#define ALIAS(name) {name, 0, nullptr, OPTION_ALIAS, nullptr, 0}
#define FORMAT_DOC(name, text) {name, 0, nullptr, OPTION_DOC | OPTION_NO_USAGE, text, GRID_FORMAT_NAMES}

// The one table of options: names, short letters, argument names, help
// texts and help groups. The old-style cluster rewriting and the name-file
// check read it too.
const argp_option options[] = {
    HEADER("Main operation mode:", GRID_MODE),
    {"list", 't', nullptr, 0, "list the contents of an archive", GRID_MODE},
    {"extract", 'x', nullptr, 0, "extract files from an archive", GRID_MODE},
    ALIAS("get"),
    {"create", 'c', nullptr, 0, "create a new archive", GRID_MODE},
    {"diff", 'd', nullptr, 0, "find differences between archive and file system", GRID_MODE},
    ALIAS("compare"),
    {"append", 'r', nullptr, 0, "append files to the end of an archive", GRID_MODE},
    {"update", 'u', nullptr, 0, "only append files newer than copy in archive", GRID_MODE},
    {"catenate", 'A', nullptr, 0, "append tar files to an archive", GRID_MODE},
    ALIAS("concatenate"),
    {"delete", DELETE_OPTION, nullptr, 0, "delete from the archive (not on mag tapes!)", GRID_MODE},
    {"test-label", TEST_LABEL_OPTION, nullptr, 0, "test the archive volume label and exit", GRID_MODE},

    HEADER("Operation modifiers:", GRID_MODIFIER),
    {"sparse", 'S', nullptr, 0, "handle sparse files efficiently", GRID_MODIFIER},
    {"sparse-version", SPARSE_VERSION_OPTION, "MAJOR[.MINOR]", 0,
     "set version of the sparse format to use (implies --sparse)", GRID_MODIFIER},
    {"incremental", 'G', nullptr, 0, "handle old KEB-format incremental backup", GRID_MODIFIER},
    {"listed-incremental", 'g', "FILE", 0, "handle new KEB-format incremental backup", GRID_MODIFIER},
    {"level", LEVEL_OPTION, "NUMBER", 0, "dump level for created listed-incremental archive",
     GRID_MODIFIER},
    {"ignore-failed-read", IGNORE_FAILED_READ_OPTION, nullptr, 0,
     "do not exit with nonzero on unreadable files", GRID_MODIFIER},
    {"occurrence", OCCURRENCE_OPTION, "NUMBER", OPTION_ARG_OPTIONAL,
     "process only the NUMBERth occurrence of each file in the archive; this option is valid "
     "only in conjunction with one of the subcommands --delete, --diff, --extract or --list and "
     "when a list of files is given either on the command line or via the -T option; NUMBER "
     "defaults to 1",
     GRID_MODIFIER},
    {"seek", 'n', nullptr, 0, "archive is seekable", GRID_MODIFIER},
    {"no-seek", NO_SEEK_OPTION, nullptr, 0, "archive is not seekable", GRID_MODIFIER},
    {"no-check-device", NO_CHECK_DEVICE_OPTION, nullptr, 0,
     "do not check device numbers when creating incremental archives", GRID_MODIFIER},
    {"check-device", CHECK_DEVICE_OPTION, nullptr, 0,
     "check device numbers when creating incremental archives (default)", GRID_MODIFIER},

    HEADER("Overwrite control:", GRID_OVERWRITE),
    {"verify", 'W', nullptr, 0, "attempt to verify the archive after writing it", GRID_OVERWRITE},
    {"remove-files", REMOVE_FILES_OPTION, nullptr, 0,
     "remove files after adding them to the archive", GRID_OVERWRITE},
    {"keep-old-files", 'k', nullptr, 0, "don't replace existing files when extracting",
     GRID_OVERWRITE},
    {"keep-newer-files", KEEP_NEWER_FILES_OPTION, nullptr, 0,
     "don't replace existing files that are newer than their archive copies", GRID_OVERWRITE},
    {"overwrite", OVERWRITE_OPTION, nullptr, 0, "overwrite existing files when extracting",
     GRID_OVERWRITE},
    {"unlink-first", 'U', nullptr, 0, "remove each file prior to extracting over it",
     GRID_OVERWRITE},
    {"recursive-unlink", RECURSIVE_UNLINK_OPTION, nullptr, 0,
     "empty hierarchies prior to extracting directory", GRID_OVERWRITE},
    {"no-overwrite-dir", NO_OVERWRITE_DIR_OPTION, nullptr, 0,
     "preserve metadata of existing directories", GRID_OVERWRITE},
    {"overwrite-dir", OVERWRITE_DIR_OPTION, nullptr, 0,
     "overwrite metadata of existing directories when extracting (default)", GRID_OVERWRITE},

    HEADER("Select output stream:", GRID_OUTPUT),
    {"to-stdout", 'O', nullptr, 0, "extract files to standard output", GRID_OUTPUT},
    {"to-command", TO_COMMAND_OPTION, "COMMAND", 0, "pipe extracted files to another program",
     GRID_OUTPUT},
    {"ignore-command-error", IGNORE_COMMAND_ERROR_OPTION, nullptr, 0,
     "ignore exit codes of children", GRID_OUTPUT},
    {"no-ignore-command-error", NO_IGNORE_COMMAND_ERROR_OPTION, nullptr, 0,
     "treat non-zero exit codes of children as error", GRID_OUTPUT},

    HEADER("Handling of file attributes:", GRID_FATTR),
    {"owner", OWNER_OPTION, "NAME", 0, "force NAME as owner for added files", GRID_FATTR},
    {"group", GROUP_OPTION, "NAME", 0, "force NAME as group for added files", GRID_FATTR},
    {"mtime", MTIME_OPTION, "DATE-OR-FILE", 0, "set mtime for added files from DATE-OR-FILE",
     GRID_FATTR},
    {"clamp-mtime", CLAMP_MTIME_OPTION, nullptr, 0,
     "only set the time of files newer than the --mtime date", GRID_FATTR},
    {"mode", MODE_OPTION, "CHANGES", 0, "force (symbolic) mode CHANGES for added files",
     GRID_FATTR},
    {"atime-preserve", ATIME_PRESERVE_OPTION, "METHOD", OPTION_ARG_OPTIONAL,
     "preserve access times on dumped files, either by restoring the times after reading "
     "(METHOD='replace'; default) or by not setting the times in the first place "
     "(METHOD='system')",
     GRID_FATTR},
    {"touch", 'm', nullptr, 0, "don't extract file modified time", GRID_FATTR},
    {"same-owner", SAME_OWNER_OPTION, nullptr, 0,
     "try extracting files with the same ownership as exists in the archive (default for "
     "superuser)",
     GRID_FATTR},
    {"no-same-owner", NO_SAME_OWNER_OPTION, nullptr, 0,
     "extract files as yourself (default for ordinary users)", GRID_FATTR},
    {"numeric-owner", NUMERIC_OWNER_OPTION, nullptr, 0, "always use numbers for user/group names",
     GRID_FATTR},
    {"preserve-permissions", 'p', nullptr, 0,
     "extract information about file permissions (default for superuser)", GRID_FATTR},
    ALIAS("same-permissions"),
    {"no-same-permissions", NO_SAME_PERMISSIONS_OPTION, nullptr, 0,
     "apply the user's umask when extracting permissions from the archive (default for "
     "ordinary users)",
     GRID_FATTR},
    {"preserve-order", 's', nullptr, 0, "sort names to extract to match archive", GRID_FATTR},
    ALIAS("same-order"),
    {"preserve", PRESERVE_OPTION, nullptr, 0, "same as both -p and -s", GRID_FATTR},
    {"delay-directory-restore", DELAY_DIRECTORY_RESTORE_OPTION, nullptr, 0,
     "delay setting modification times and permissions of extracted directories until the end "
     "of extraction",
     GRID_FATTR},
    {"no-delay-directory-restore", NO_DELAY_DIRECTORY_RESTORE_OPTION, nullptr, 0,
     "cancel the effect of --delay-directory-restore option", GRID_FATTR},

    HEADER("Device selection and switching:", GRID_DEVICE),
    {"file", 'f', "ARCHIVE", 0, "use archive file or device ARCHIVE", GRID_DEVICE},
    {"force-local", FORCE_LOCAL_OPTION, nullptr, 0, "archive file is local even if it has a colon",
     GRID_DEVICE},
    {"velin-command", VELIN_COMMAND_OPTION, "COMMAND", 0,
     "use given velin COMMAND instead of velin", GRID_DEVICE},
    {"rsh-command", RSH_COMMAND_OPTION, "COMMAND", 0, "use remote COMMAND instead of rsh",
     GRID_DEVICE},
    {nullptr, '0', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {nullptr, '1', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {nullptr, '2', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {nullptr, '3', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {nullptr, '4', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {nullptr, '5', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {nullptr, '6', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {nullptr, '7', nullptr, OPTION_HIDDEN, nullptr, GRID_DEVICE},
    {"multi-volume", 'M', nullptr, 0, "create/list/extract multi-volume archive", GRID_DEVICE},
    {"tape-length", 'L', "NUMBER", 0, "change tape after writing NUMBER x 1024 bytes",
     GRID_DEVICE},
    {"info-script", 'F', "NAME", 0, "run script at end of each tape (implies -M)", GRID_DEVICE},
    ALIAS("new-volume-script"),
    {"volno-file", VOLNO_FILE_OPTION, "FILE", 0, "use/update the volume number in FILE",
     GRID_DEVICE},

    HEADER("Device blocking:", GRID_BLOCKING),
    {"blocking-factor", 'b', "BLOCKS", 0, "BLOCKS x 512 bytes per record", GRID_BLOCKING},
    {"record-size", RECORD_SIZE_OPTION, "NUMBER", 0, "NUMBER of bytes per record, multiple of 512",
     GRID_BLOCKING},
    {"ignore-zeros", 'i', nullptr, 0, "ignore zeroed blocks in archive (means EOF)",
     GRID_BLOCKING},
    {"read-full-records", 'B', nullptr, 0, "reblock as we read (for 4.2BSD pipes)",
     GRID_BLOCKING},

    HEADER("Archive format selection:", GRID_FORMAT),
    {"format", 'H', "FORMAT", 0, "create archive of the given format", GRID_FORMAT},
    HEADER("FORMAT is one of the following:", GRID_FORMAT_NAMES),
    FORMAT_DOC("v7", "old V7 tar format"),
    FORMAT_DOC("oldkeb", "the old KEB format, for archives read by older versions of this tar"),
    FORMAT_DOC("keb", "the KEB format of this tar (the default)"),
    FORMAT_DOC("ustar", "POSIX 1003.1-1988 (ustar) format"),
    FORMAT_DOC("pax", "POSIX 1003.1-2001 (pax) format"),
    FORMAT_DOC("posix", "same as pax"),
    {"old-archive", OLD_ARCHIVE_OPTION, nullptr, 0, "same as --format=v7", GRID_FORMAT_MORE},
    ALIAS("portability"),
    {"posix", POSIX_OPTION, nullptr, 0, "same as --format=posix", GRID_FORMAT_MORE},
    {"pax-option", PAX_OPTION, "keyword[[:]=value][,keyword[[:]=value]]...", 0,
     "control pax keywords", GRID_FORMAT_MORE},
    {"label", 'V', "TEXT", 0,
     "create archive with volume name TEXT; at list/extract time, use TEXT as a globbing "
     "pattern for volume name",
     GRID_FORMAT_MORE},

    HEADER("Compression options:", GRID_COMPRESS),
    {"auto-compress", 'a', nullptr, 0, "use archive suffix to determine the compression program",
     GRID_COMPRESS},
    {"no-auto-compress", NO_AUTO_COMPRESS_OPTION, nullptr, 0,
     "do not use archive suffix to determine the compression program", GRID_COMPRESS},
    {"use-compress-program", 'I', "PROG", 0, "filter through PROG (must accept -d)",
     GRID_COMPRESS},
    // The filter options' help comes from compression_options through the help filter.
    {"bzip2", 'j', nullptr, 0, nullptr, GRID_COMPRESS},
    {"gzip", 'z', nullptr, 0, nullptr, GRID_COMPRESS},
    ALIAS("gunzip"),
    ALIAS("ungzip"),
    {"compress", 'Z', nullptr, 0, nullptr, GRID_COMPRESS},
    ALIAS("uncompress"),
    {"lzip", LZIP_OPTION, nullptr, 0, nullptr, GRID_COMPRESS},
    {"lzma", LZMA_OPTION, nullptr, 0, nullptr, GRID_COMPRESS},
    {"lzop", LZOP_OPTION, nullptr, 0, nullptr, GRID_COMPRESS},
    {"xz", 'J', nullptr, 0, nullptr, GRID_COMPRESS},
    {"zstd", ZSTD_OPTION, nullptr, 0, nullptr, GRID_COMPRESS},

    HEADER("Local file selection:", GRID_FILE),
    {"add-file", ADD_FILE_OPTION, "FILE", 0,
     "add given FILE to the archive (useful if its name starts with a dash)", GRID_FILE},
    {"directory", 'C', "DIR", 0, "change to directory DIR", GRID_FILE},
    {"files-from", 'T', "FILE", 0, "get names to extract or create from FILE", GRID_FILE},
    {"null", NULL_OPTION, nullptr, 0, "-T reads null-terminated names, disable -C", GRID_FILE},
    {"no-null", NO_NULL_OPTION, nullptr, 0, "disable the effect of the previous --null option",
     GRID_FILE},
    {"unquote", UNQUOTE_OPTION, nullptr, 0, "unquote filenames read with -T (default)", GRID_FILE},
    {"no-unquote", NO_UNQUOTE_OPTION, nullptr, 0, "do not unquote filenames read with -T",
     GRID_FILE},
    {"exclude", EXCLUDE_OPTION, "PATTERN", 0, "exclude files, given as a PATTERN", GRID_FILE},
    {"exclude-from", 'X', "FILE", 0, "exclude patterns listed in FILE", GRID_FILE},
    {"exclude-caches", EXCLUDE_CACHES_OPTION, nullptr, 0,
     "exclude contents of directories containing CACHEDIR.TAG, except for the tag file itself",
     GRID_FILE},
    {"exclude-caches-under", EXCLUDE_CACHES_UNDER_OPTION, nullptr, 0,
     "exclude everything under directories containing CACHEDIR.TAG", GRID_FILE},
    {"exclude-caches-all", EXCLUDE_CACHES_ALL_OPTION, nullptr, 0,
     "exclude directories containing CACHEDIR.TAG", GRID_FILE},
    {"exclude-tag", EXCLUDE_TAG_OPTION, "FILE", 0,
     "exclude contents of directories containing FILE, except for FILE itself", GRID_FILE},
    {"exclude-tag-under", EXCLUDE_TAG_UNDER_OPTION, "FILE", 0,
     "exclude everything under directories containing FILE", GRID_FILE},
    {"exclude-tag-all", EXCLUDE_TAG_ALL_OPTION, "FILE", 0, "exclude directories containing FILE",
     GRID_FILE},
    {"exclude-vcs", EXCLUDE_VCS_OPTION, nullptr, 0, "exclude version control system directories",
     GRID_FILE},
    {"exclude-backups", EXCLUDE_BACKUPS_OPTION, nullptr, 0, "exclude backup and lock files",
     GRID_FILE},
    {"no-recursion", NO_RECURSION_OPTION, nullptr, 0, "avoid descending automatically in directories",
     GRID_FILE},
    {"sort", SORT_OPTION, "ORDER", 0,
     "directory sorting order: none (default), name or inode; name gives the same archive on "
     "any file system",
     GRID_FILE},
    {"one-file-system", ONE_FILE_SYSTEM_OPTION, nullptr, 0,
     "stay in local file system when creating archive", GRID_FILE},
    {"recursion", RECURSION_OPTION, nullptr, 0, "recurse into directories (default)", GRID_FILE},
    {"absolute-names", 'P', nullptr, 0, "don't strip leading `/'s from file names", GRID_FILE},
    {"dereference", 'h', nullptr, 0, "follow symlinks; archive and dump the files they point to",
     GRID_FILE},
    {"hard-dereference", HARD_DEREFERENCE_OPTION, nullptr, 0,
     "follow hard links; archive and dump the files they refer to", GRID_FILE},
    {"starting-file", 'K', "MEMBER-NAME", 0, "begin at member MEMBER-NAME in the archive",
     GRID_FILE},
    {"newer", 'N', "DATE-OR-FILE", 0, "only store files newer than DATE-OR-FILE", GRID_FILE},
    ALIAS("after-date"),
    {"newer-mtime", NEWER_MTIME_OPTION, "DATE", 0, "compare date and time when data changed only",
     GRID_FILE},
    {"backup", BACKUP_OPTION, "CONTROL", OPTION_ARG_OPTIONAL,
     "backup before removal, choose version CONTROL", GRID_FILE},
    {"suffix", SUFFIX_OPTION, "STRING", 0,
     "backup before removal, override usual suffix ('~' unless overridden by environment "
     "variable SIMPLE_BACKUP_SUFFIX)",
     GRID_FILE},

    HEADER("File name transformations:", GRID_NAME_XFORM),
    {"strip-components", STRIP_COMPONENTS_OPTION, "NUMBER", 0,
     "strip NUMBER leading components from file names on extraction", GRID_NAME_XFORM},
    {"transform", TRANSFORM_OPTION, "EXPRESSION", 0,
     "use sed replace EXPRESSION to transform file names", GRID_NAME_XFORM},
    ALIAS("xform"),

    HEADER("File name matching options (affect both exclude and include patterns):", GRID_PATTERN),
    {"ignore-case", IGNORE_CASE_OPTION, nullptr, 0, "ignore case", GRID_PATTERN},
    {"anchored", ANCHORED_OPTION, nullptr, 0, "patterns match file name start", GRID_PATTERN},
    {"no-anchored", NO_ANCHORED_OPTION, nullptr, 0,
     "patterns match after any `/' (default for exclusion)", GRID_PATTERN},
    {"no-ignore-case", NO_IGNORE_CASE_OPTION, nullptr, 0, "case sensitive matching (default)",
     GRID_PATTERN},
    {"wildcards", WILDCARDS_OPTION, nullptr, 0, "use wildcards (default for exclusion)",
     GRID_PATTERN},
    {"no-wildcards", NO_WILDCARDS_OPTION, nullptr, 0, "verbatim string matching", GRID_PATTERN},
    {"no-wildcards-match-slash", NO_WILDCARDS_MATCH_SLASH_OPTION, nullptr, 0,
     "wildcards do not match `/'", GRID_PATTERN},
    {"wildcards-match-slash", WILDCARDS_MATCH_SLASH_OPTION, nullptr, 0,
     "wildcards match `/' (default for exclusion)", GRID_PATTERN},

    HEADER("Informative output:", GRID_INFORMATIVE),
    {"verbose", 'v', nullptr, 0, "verbosely list files processed", GRID_INFORMATIVE},
    {"warning", WARNING_OPTION, "KEYWORD", 0, "warning control", GRID_INFORMATIVE},
    {"checkpoint", CHECKPOINT_OPTION, "NUMBER", OPTION_ARG_OPTIONAL,
     "display progress messages every NUMBERth record (default 10)", GRID_INFORMATIVE},
    {"checkpoint-action", CHECKPOINT_ACTION_OPTION, "ACTION", 0, "execute ACTION on each checkpoint",
     GRID_INFORMATIVE},
    {"check-links", 'l', nullptr, 0, "print a message if not all links are dumped",
     GRID_INFORMATIVE},
    {"totals", TOTALS_OPTION, "SIGNAL", OPTION_ARG_OPTIONAL,
     "print total bytes after processing the archive; with an argument - print total bytes when "
     "this SIGNAL is delivered; Allowed signals are: SIGHUP, SIGQUIT, SIGINT, SIGUSR1 and "
     "SIGUSR2; the names without SIG prefix are also accepted",
     GRID_INFORMATIVE},
    {"utc", UTC_OPTION, nullptr, 0, "print file modification dates in UTC", GRID_INFORMATIVE},
    {"index-file", INDEX_FILE_OPTION, "FILE", 0, "send verbose output to FILE", GRID_INFORMATIVE},
    {"block-number", 'R', nullptr, 0, "show block number within archive with each message",
     GRID_INFORMATIVE},
    {"interactive", 'w', nullptr, 0, "ask for confirmation for every action", GRID_INFORMATIVE},
    ALIAS("confirmation"),
    {"show-defaults", SHOW_DEFAULTS_OPTION, nullptr, 0, "show tar defaults", GRID_INFORMATIVE},
    {"show-omitted-dirs", SHOW_OMITTED_DIRS_OPTION, nullptr, 0,
     "when listing or extracting, list each directory that does not match search criteria",
     GRID_INFORMATIVE},
    {"show-transformed-names", SHOW_TRANSFORMED_NAMES_OPTION, nullptr, 0,
     "show file or archive names after transformation", GRID_INFORMATIVE},
    ALIAS("show-stored-names"),
    {"quoting-style", QUOTING_STYLE_OPTION, "STYLE", 0,
     "set name quoting style; see below for valid STYLE values", GRID_INFORMATIVE},
    {"quote-chars", QUOTE_CHARS_OPTION, "STRING", 0, "additionally quote characters from STRING",
     GRID_INFORMATIVE},
    {"no-quote-chars", NO_QUOTE_CHARS_OPTION, "STRING", 0,
     "disable quoting for characters from STRING", GRID_INFORMATIVE},

    HEADER("Compatibility options:", GRID_COMPAT),
    {nullptr, 'o', nullptr, 0,
     "when creating, same as --old-archive; when extracting, same as --no-same-owner",
     GRID_COMPAT},

    HEADER("Other options:", GRID_OTHER),
    {"restrict", RESTRICT_OPTION, nullptr, 0, "disable use of some potentially harmful options",
     GRID_OTHER},

    {nullptr, 0, nullptr, 0, nullptr, 0},
};

#undef HEADER
#undef ALIAS
#undef FORMAT_DOC

// The filter options: key and program. Their help line is made from the program.
struct compression_option {
  int key;
  const char *program;
};
constexpr compression_option compression_options[] = {
    {'j', "bzip2"}, {'z', "gzip"}, {'Z', "compress"}, {LZIP_OPTION, "lzip"},
    {LZMA_OPTION, "lzma"}, {LZOP_OPTION, "lzop"}, {'J', "xz"}, {ZSTD_OPTION, "zstd"},
};

const compression_option *find_compression_option(int key) {
  for (const compression_option &c : compression_options)
    if (c.key == key) return &c;
  return nullptr;
}

// The options a newline-separated name file may hold: those that shape the
// names after them. Any other option there is refused, so that a list of
// names cannot change what the run does.
constexpr int name_file_options[] = {
    'C', ADD_FILE_OPTION, 'T', NULL_OPTION, NO_NULL_OPTION, UNQUOTE_OPTION, NO_UNQUOTE_OPTION,
    WILDCARDS_OPTION, NO_WILDCARDS_OPTION, WILDCARDS_MATCH_SLASH_OPTION,
    NO_WILDCARDS_MATCH_SLASH_OPTION, ANCHORED_OPTION, NO_ANCHORED_OPTION, IGNORE_CASE_OPTION,
    NO_IGNORE_CASE_OPTION, RECURSION_OPTION, NO_RECURSION_OPTION, EXCLUDE_OPTION,
};

bool allowed_in_name_file(int key) {
  for (int k : name_file_options)
    if (k == key) return true;
  return false;
}

// The table row that defines KEY (its first, non-alias row), or null.
const argp_option *option_by_key(int key) {
  for (const argp_option *o = options; o->name || o->key || o->doc; o++)
    if (o->key == key && !(o->flags & (OPTION_ALIAS | OPTION_DOC))) return o;
  return nullptr;
}

bool takes_argument(const argp_option *o) {
  return o->arg && !(o->flags & OPTION_ARG_OPTIONAL);
}

struct format_name {
  const char *name;
  archive_format fmt;
};
constexpr format_name fmttab[] = {
    {"v7", FMT_V7},       {"oldkeb", FMT_OLDKEB}, {"ustar", FMT_USTAR},
    {"posix", FMT_POSIX}, {"keb", FMT_KEB},       {"pax", FMT_POSIX},
};

constexpr argmatch_entry<int> atime_preserve_args[] = {
    {"replace", ATIME_PRESERVE_REPLACE},
    {"system", ATIME_PRESERVE_SYSTEM},
};

constexpr argmatch_entry<sort_order> sort_args[] = {
    {"none", SORT_NONE},
    {"name", SORT_NAME},
    {"inode", SORT_INODE},
};

constexpr argmatch_entry<int> backup_args[] = {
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
constexpr signal_name signal_names[] = {
    {"SIGUSR1", SIGUSR1}, {"USR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"USR2", SIGUSR2},
    {"SIGHUP", SIGHUP},   {"HUP", SIGHUP},   {"SIGINT", SIGINT},   {"INT", SIGINT},
    {"SIGQUIT", SIGQUIT}, {"QUIT", SIGQUIT},
};

// Strings made while parsing (name-file names, rewritten argument vectors)
// that the name list and the parser point into for the whole run.
std::deque<std::string> kept_strings;
std::deque<std::vector<char *>> kept_vectors;

char *keep_string(std::string s) {
  kept_strings.push_back(std::move(s));
  return kept_strings.back().data();
}

char **keep_vector(std::vector<char *> v) {
  v.push_back(nullptr);
  kept_vectors.push_back(std::move(v));
  return kept_vectors.back().data();
}

// "%s: %s" with the quoted argument and PROBLEM, then the hint line.
[[noreturn]] void invalid_argument(const char *arg, const char *problem) {
  USAGE_ERROR((0, 0, "%s: %s", quotearg_colon(arg), problem));
  abort();
}

// "%s: %s" as a fatal error.
[[noreturn]] void fatal_argument(const char *arg, const char *problem) {
  FATAL_ERROR((0, 0, "%s: %s", quotearg_colon(arg), problem));
  abort();
}

// The full-precision rendering of a date, as listings print it. An unset
// time (nanoseconds -1) shows as its whole second.
std::string format_full_time(timespec ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) ts.tv_nsec = 0;
  return tartime(ts, true);
}

// Reports the dates given as text that a reader might not expect.
void report_textual_dates(option_args *args) {
  if (decoded_options.verbose_option) {
    for (const textual_date &d : args->dates_given) {
      std::string rendering = format_full_time(d.ts);
      if (d.text != rendering)
        error(0, 0, "Option %s: Treating date `%s' as %s", d.option, d.text.c_str(),
              rendering.c_str());
    }
  }
  args->dates_given.clear();
}

// The --totals=SIGNAL handler: only the flag, for the next record flush.
void stat_on_signal(int) { totals_requested = 1; }

// The words of a name-file line that the parser would take as an option:
// refuses every option outside name_file_options. Returns how many further
// lines the option consumes as its argument (0 or 1).
int check_name_file_option(const char *file, const char *line) {
  if (line[0] != '-' || line[1] == '\0') return 0;
  auto refuse = [&](const std::string &word) {
    FATAL_ERROR((0, 0, "%s: Option %s is not allowed in a file list", quotearg_colon(file),
                 quote(word.c_str())));
  };
  if (line[1] == '-') {
    const char *name = line + 2;
    const char *eq = strchr(name, '=');
    size_t len = eq ? (size_t)(eq - name) : strlen(name);
    std::string word(line, len + 2);
    if (len == 0) refuse(word);
    const argp_option *exact = nullptr;
    std::vector<const argp_option *> candidates;
    for (const argp_option *o = options; o->name || o->key || o->doc; o++) {
      if (!o->name || (o->flags & OPTION_DOC)) continue;
      if (strncmp(o->name, name, len) != 0) continue;
      const argp_option *real = o;
      if (o->flags & OPTION_ALIAS)
        while (real > options && (real->flags & OPTION_ALIAS)) real--;
      if (strlen(o->name) == len) exact = real;
      candidates.push_back(real);
    }
    if (exact) candidates = {exact};
    if (candidates.empty()) refuse(word);
    for (const argp_option *o : candidates)
      if (!allowed_in_name_file(o->key)) refuse(word);
    return !eq && takes_argument(candidates.front()) ? 1 : 0;
  }
  for (const char *p = line + 1; *p; p++) {
    const argp_option *o = option_by_key((unsigned char)*p);
    if (!o || !allowed_in_name_file(o->key)) refuse(std::string("-") + *p);
    if (takes_argument(o)) return p[1] ? 0 : 1;
  }
  return 0;
}

// -T FILE: the names of FILE are inserted into the argument vector right
// after the option, so the parser takes them next, as if typed there.
void update_argv(const char *file, argp_state *state) {
  std::vector<std::string> names;
  bool nul_terminated = false;
  if (strcmp(file, "-") == 0) request_stdin("T");
  read_name_file(file, decoded_options.filename_terminator, &names, &nul_terminated);
  if (names.empty()) return;

  std::vector<char *> inserted;
  inserted.reserve(names.size());
  int argument_lines = 0;
  for (std::string &n : names) {
    if (nul_terminated) {
      // Each name is a name, whatever its first character.
      if (n[0] == '-') inserted.push_back(const_cast<char *>("--add-file"));
    } else if (argument_lines > 0) {
      argument_lines--;
    } else {
      argument_lines = check_name_file_option(file, n.c_str());
    }
    inserted.push_back(keep_string(std::move(n)));
  }

  std::vector<char *> argv;
  argv.reserve(state->argc + inserted.size());
  argv.insert(argv.end(), state->argv, state->argv + state->next);
  argv.insert(argv.end(), inserted.begin(), inserted.end());
  argv.insert(argv.end(), state->argv + state->next, state->argv + state->argc);
  state->argc = (int)argv.size();
  state->argv = keep_vector(std::move(argv));
}

bool parse_sparse_version(const char *arg) {
  const char *dot = strchr(arg, '.');
  std::string_view major = dot ? std::string_view(arg, dot - arg) : std::string_view(arg);
  uintmax_t v;
  if (parse_decimal(major, INT_MAX, v) != PARSE_OK) return false;
  decoded_options.tar_sparse_major = (int)v;
  if (dot) {
    if (parse_decimal(dot + 1, INT_MAX, v) != PARSE_OK) return false;
    decoded_options.tar_sparse_minor = (int)v;
  }
  return true;
}

void set_threshold_date(option_args *args, const char *option, const char *arg) {
  if (decoded_options.newer_mtime_option.tv_nsec >= 0) USAGE_ERROR((0, 0, "More than one threshold date"));
  get_date_or_file(args, option, arg, &decoded_options.newer_mtime_option);
}

error_t parse_opt(int key, char *arg, argp_state *state) {
  option_args *args = static_cast<option_args *>(state->input);

  if (const compression_option *c = find_compression_option(key)) {
    set_use_compress_program_option(c->program);
    return 0;
  }

  switch (key) {
    case ARGP_KEY_ARG:
    case ADD_FILE_OPTION:
      name_add_name(arg, name_match_flags(args));
      args->names_given = true;
      break;

    case 't':
      set_subcommand_option(SUBCMD_LIST);
      decoded_options.verbose_option++;
      break;
    case 'x': set_subcommand_option(SUBCMD_EXTRACT); break;
    case 'c': set_subcommand_option(SUBCMD_CREATE); break;
    case 'd': set_subcommand_option(SUBCMD_DIFF); break;
    case 'r': set_subcommand_option(SUBCMD_APPEND); break;
    case 'u': set_subcommand_option(SUBCMD_UPDATE); break;
    case 'A': set_subcommand_option(SUBCMD_CONCATENATE); break;
    case DELETE_OPTION: set_subcommand_option(SUBCMD_DELETE); break;
    case TEST_LABEL_OPTION: set_subcommand_option(SUBCMD_TEST_LABEL); break;

    case 'S': decoded_options.sparse_option = true; break;
    case SPARSE_VERSION_OPTION:
      decoded_options.sparse_option = true;
      if (!parse_sparse_version(arg)) USAGE_ERROR((0, 0, "Invalid sparse version value"));
      break;
    case 'G': decoded_options.incremental_option = true; break;
    case 'g':
      decoded_options.listed_incremental_option = arg;
      decoded_options.after_date_option = true;
      decoded_options.incremental_option = true;
      break;
    case LEVEL_OPTION: {
      uintmax_t v;
      if (parse_decimal(arg, INT_MAX, v) != PARSE_OK)
        USAGE_ERROR((0, 0, "Invalid incremental level value"));
      decoded_options.incremental_level = (int)v;
      break;
    }
    case IGNORE_FAILED_READ_OPTION: decoded_options.ignore_failed_read_option = true; break;
    case OCCURRENCE_OPTION:
      if (!arg) {
        decoded_options.occurrence_option = 1;
      } else {
        uintmax_t v;
        if (parse_decimal(arg, UINT64_MAX, v) != PARSE_OK) fatal_argument(arg, "Invalid number");
        decoded_options.occurrence_option = v;
      }
      break;
    case 'n': decoded_options.seek_option = 1; break;
    case NO_SEEK_OPTION: decoded_options.seek_option = 0; break;
    case NO_CHECK_DEVICE_OPTION: decoded_options.check_device_option = false; break;
    case CHECK_DEVICE_OPTION: decoded_options.check_device_option = true; break;

    case 'W': decoded_options.verify_option = true; break;
    case REMOVE_FILES_OPTION: decoded_options.remove_files_option = true; break;
    case 'k': decoded_options.old_files_option = OLD_FILES_KEEP; break;
    case KEEP_NEWER_FILES_OPTION: decoded_options.old_files_option = OLD_FILES_KEEP_NEWER; break;
    case OVERWRITE_OPTION: decoded_options.old_files_option = OLD_FILES_OVERWRITE; break;
    case 'U': decoded_options.old_files_option = OLD_FILES_UNLINK_FIRST; break;
    case RECURSIVE_UNLINK_OPTION: decoded_options.recursive_unlink_option = true; break;
    case NO_OVERWRITE_DIR_OPTION: decoded_options.old_files_option = OLD_FILES_NO_OVERWRITE_DIR; break;
    case OVERWRITE_DIR_OPTION: decoded_options.old_files_option = OLD_FILES_DEFAULT; break;

    case 'O': decoded_options.to_stdout_option = true; break;
    case TO_COMMAND_OPTION:
      if (decoded_options.to_command_option) USAGE_ERROR((0, 0, "Only one --to-command option allowed"));
      decoded_options.to_command_option = arg;
      break;
    case IGNORE_COMMAND_ERROR_OPTION: decoded_options.ignore_command_error_option = true; break;
    case NO_IGNORE_COMMAND_ERROR_OPTION: decoded_options.ignore_command_error_option = false; break;

    case OWNER_OPTION:
      if (!parse_owner(arg, &decoded_options.owner_option)) fatal_argument(arg, "Invalid owner");
      break;
    case GROUP_OPTION:
      if (!parse_group(arg, &decoded_options.group_option)) fatal_argument(arg, "Invalid group");
      break;
    case MTIME_OPTION:
      get_date_or_file(args, "--mtime", arg, &decoded_options.mtime_option);
      decoded_options.set_mtime_option = true;
      break;
    case CLAMP_MTIME_OPTION: decoded_options.clamp_mtime_option = true; break;
    case MODE_OPTION:
      decoded_options.mode_option = mode_compile(arg);
      if (!decoded_options.mode_option) FATAL_ERROR((0, 0, "Invalid mode given on option"));
      decoded_options.initial_umask = umask(0);
      umask(decoded_options.initial_umask);
      break;
    case ATIME_PRESERVE_OPTION:
      decoded_options.atime_preserve_option =
          arg ? xargmatch("--atime-preserve", arg, atime_preserve_args) : ATIME_PRESERVE_REPLACE;
      if (decoded_options.atime_preserve_option == ATIME_PRESERVE_SYSTEM)
        FATAL_ERROR((0, 0, "--atime-preserve='system' is not supported on this platform"));
      break;
    case 'm': decoded_options.touch_option = true; break;
    case SAME_OWNER_OPTION: decoded_options.same_owner_option = 1; break;
    case NO_SAME_OWNER_OPTION: decoded_options.same_owner_option = -1; break;
    case NUMERIC_OWNER_OPTION: decoded_options.numeric_owner_option = true; break;
    case 'p': decoded_options.same_permissions_option = 1; break;
    case NO_SAME_PERMISSIONS_OPTION: decoded_options.same_permissions_option = -1; break;
    case 's': decoded_options.same_order_option = true; break;
    case PRESERVE_OPTION:
      error(0, 0,
            "The --preserve option is deprecated, use --preserve-permissions --preserve-order "
            "instead");
      decoded_options.same_permissions_option = 1;
      decoded_options.same_order_option = true;
      break;
    case DELAY_DIRECTORY_RESTORE_OPTION: decoded_options.delay_directory_restore_option = true; break;
    case NO_DELAY_DIRECTORY_RESTORE_OPTION: decoded_options.delay_directory_restore_option = false; break;

    case 'f': decoded_options.archive_name_array.push_back(arg); break;
    case FORCE_LOCAL_OPTION: decoded_options.force_local_option = true; break;
    case VELIN_COMMAND_OPTION: decoded_options.velin_command = arg; break;
    case RSH_COMMAND_OPTION: decoded_options.rsh_command_option = arg; break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      argp_error(state, "Options `-[0-7][lmh]' not supported by *this* tar");
      exit(64);
    case 'M': decoded_options.multi_volume_option = true; break;
    case 'L': {
      uintmax_t v;
      if (parse_decimal(arg, UINT64_MAX / 1024, v) != PARSE_OK)
        invalid_argument(arg, "Invalid tape length");
      decoded_options.tape_length_option = v * 1024;
      decoded_options.multi_volume_option = true;
      break;
    }
    case 'F':
      decoded_options.info_script_option = arg;
      decoded_options.multi_volume_option = true;
      break;
    case VOLNO_FILE_OPTION: decoded_options.volno_file_option = arg; break;

    case 'b': {
      // The record size must fit 32 bits.
      uintmax_t v;
      if (parse_decimal(arg, UINT32_MAX / BLOCKSIZE, v) != PARSE_OK || v == 0)
        invalid_argument(arg, "Invalid blocking factor");
      decoded_options.blocking_factor = (int)v;
      decoded_options.record_size = v * BLOCKSIZE;
      break;
    }
    case RECORD_SIZE_OPTION: {
      uintmax_t v;
      if (parse_decimal(arg, UINT32_MAX, v) != PARSE_OK || v == 0)
        invalid_argument(arg, "Invalid record size");
      if (v % BLOCKSIZE != 0) USAGE_ERROR((0, 0, "Record size must be a multiple of %d.", BLOCKSIZE));
      decoded_options.record_size = v;
      decoded_options.blocking_factor = (int)(v / BLOCKSIZE);
      break;
    }
    case 'i': decoded_options.ignore_zeros_option = true; break;
    case 'B': decoded_options.read_full_records_option = true; break;

    case 'H': set_archive_format(arg); break;
    case OLD_ARCHIVE_OPTION: set_archive_format("v7"); break;
    case POSIX_OPTION: set_archive_format("posix"); break;
    case PAX_OPTION:
      decoded_options.pax_option_list.push_back(expand_pax_option(args, arg));
      args->pax_option_given = true;
      break;
    case 'V': decoded_options.volume_label_option = arg; break;

    case 'a': args->auto_compress = true; break;
    case NO_AUTO_COMPRESS_OPTION: args->auto_compress = false; break;
    case 'I': set_use_compress_program_option(arg); break;

    case 'C': name_add_dir(arg); break;
    case 'T':
      update_argv(arg, state);
      decoded_options.files_from_option = true;
      break;
    case NULL_OPTION: decoded_options.filename_terminator = '\0'; break;
    case NO_NULL_OPTION: decoded_options.filename_terminator = '\n'; break;
    case UNQUOTE_OPTION: decoded_options.unquote_option = true; break;
    case NO_UNQUOTE_OPTION: decoded_options.unquote_option = false; break;
    case EXCLUDE_OPTION: add_exclude(excluded, arg, exclude_match_flags(args)); break;
    case 'X':
      if (!add_exclude_file(add_exclude, excluded, arg, exclude_match_flags(args), '\n'))
        FATAL_ERROR((0, errno, "%s", quotearg_colon(arg)));
      break;
    case EXCLUDE_CACHES_OPTION:
      decoded_options.exclusion_tag_list.push_back({"CACHEDIR.TAG", EXCLUSION_TAG_CONTENTS, true});
      break;
    case EXCLUDE_CACHES_UNDER_OPTION:
      decoded_options.exclusion_tag_list.push_back({"CACHEDIR.TAG", EXCLUSION_TAG_UNDER, true});
      break;
    case EXCLUDE_CACHES_ALL_OPTION:
      decoded_options.exclusion_tag_list.push_back({"CACHEDIR.TAG", EXCLUSION_TAG_ALL, true});
      break;
    case EXCLUDE_TAG_OPTION: decoded_options.exclusion_tag_list.push_back({arg, EXCLUSION_TAG_CONTENTS, false}); break;
    case EXCLUDE_TAG_UNDER_OPTION: decoded_options.exclusion_tag_list.push_back({arg, EXCLUSION_TAG_UNDER, false}); break;
    case EXCLUDE_TAG_ALL_OPTION: decoded_options.exclusion_tag_list.push_back({arg, EXCLUSION_TAG_ALL, false}); break;
    case EXCLUDE_VCS_OPTION: add_exclude_vcs(); break;
    case EXCLUDE_BACKUPS_OPTION: add_exclude_backups(); break;
    case NO_RECURSION_OPTION: decoded_options.recursion_option = 0; break;
    case RECURSION_OPTION: decoded_options.recursion_option = FNM_LEADING_DIR; break;
    case SORT_OPTION: decoded_options.sort_option = xargmatch("--sort", arg, sort_args); break;
    case ONE_FILE_SYSTEM_OPTION: decoded_options.one_file_system_option = true; break;
    case 'P': decoded_options.absolute_names_option = true; break;
    case 'h': decoded_options.dereference_option = true; break;
    case HARD_DEREFERENCE_OPTION: decoded_options.hard_dereference_option = true; break;
    case 'K':
      decoded_options.starting_file_option = true;
      name_add_starting_file(arg);
      break;
    case 'N':
      decoded_options.after_date_option = true;
      set_threshold_date(args, "--after-date", arg);
      break;
    case NEWER_MTIME_OPTION: set_threshold_date(args, "--newer-mtime", arg); break;
    case BACKUP_OPTION:
      decoded_options.backup_option = true;
      if (arg) args->version_control = arg;
      break;
    case SUFFIX_OPTION:
      decoded_options.backup_option = true;
      args->backup_suffix = arg;
      break;

    case STRIP_COMPONENTS_OPTION: {
      uintmax_t v;
      if (parse_decimal(arg, UINT32_MAX, v) != PARSE_OK)
        invalid_argument(arg, "Invalid number of elements");
      decoded_options.strip_name_components = v;
      break;
    }
    case TRANSFORM_OPTION: decoded_options.transform_expr_list.push_back(arg); break;

    case IGNORE_CASE_OPTION: args->match_flags |= FNM_CASEFOLD; break;
    case ANCHORED_OPTION: args->match_flags |= MATCH_ANCHORED; break;
    case NO_ANCHORED_OPTION:
      args->name_anchoring = 0;
      args->match_flags &= ~MATCH_ANCHORED;
      break;
    case NO_IGNORE_CASE_OPTION: args->match_flags &= ~FNM_CASEFOLD; break;
    case WILDCARDS_OPTION: args->wildcards_mode = WILDCARDS_ON; break;
    case NO_WILDCARDS_OPTION: args->wildcards_mode = WILDCARDS_OFF; break;
    case NO_WILDCARDS_MATCH_SLASH_OPTION: args->match_flags |= FNM_PATHNAME; break;
    case WILDCARDS_MATCH_SLASH_OPTION: args->match_flags &= ~FNM_PATHNAME; break;

    case 'v':
      decoded_options.verbose_option++;
      warning_option |= WARN_VERBOSE_WARNINGS;
      break;
    case WARNING_OPTION: set_warning_option(arg); break;
    case CHECKPOINT_OPTION:
      if (!arg) {
        decoded_options.checkpoint_option = 10;
      } else {
        if (*arg == '.') {
          decoded_options.checkpoint_action_list.push_back(".");
          arg++;
        }
        // An empty number is interval 0: off unless an action asks for one.
        uint64_t v = 0;
        if (*arg && !parse_checkpoint_number(arg, &v))
          FATAL_ERROR((0, 0, "--checkpoint value is not an integer"));
        decoded_options.checkpoint_option = v;
      }
      break;
    case CHECKPOINT_ACTION_OPTION: decoded_options.checkpoint_action_list.push_back(arg); break;
    case 'l': decoded_options.check_links_option = true; break;
    case TOTALS_OPTION:
      if (arg)
        set_stat_signal(arg);
      else
        decoded_options.totals_option = true;
      break;
    case UTC_OPTION: decoded_options.utc_option = true; break;
    case INDEX_FILE_OPTION: decoded_options.index_file_name = arg; break;
    case 'R': decoded_options.block_number_option = true; break;
    case 'w': decoded_options.interactive_option = true; break;
    case SHOW_DEFAULTS_OPTION:
      printf("%s\n", show_defaults_line().c_str());
      if (fclose(stdout) != 0) {
        error(0, errno, "write error");
        exit(2);
      }
      exit(0);
    case SHOW_OMITTED_DIRS_OPTION: decoded_options.show_omitted_dirs_option = true; break;
    case SHOW_TRANSFORMED_NAMES_OPTION: decoded_options.show_transformed_names_option = true; break;
    case QUOTING_STYLE_OPTION:
      tar_set_quoting_style(arg);
      decoded_options.quoting_style_option = arg;
      break;
    case QUOTE_CHARS_OPTION: add_quote_chars(arg); break;
    case NO_QUOTE_CHARS_OPTION: remove_quote_chars(arg); break;

    case 'o': args->o_given = true; break;
    case RESTRICT_OPTION: decoded_options.restrict_option = true; break;

    default:
      return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

// The compression options' help lines, and the closing lists of the help.
char *tar_help_filter(int key, const char *text, void *) {
  if (const compression_option *c = find_compression_option(key)) {
    char *s;
    if (asprintf(&s, "filter the archive through %s", c->program) < 0) xalloc_die();
    return s;
  }
  if (key == ARGP_KEY_HELP_POST_DOC && text) {
    std::string s = text;
    s += "\nValid arguments for the --quoting-style option are:\n\n";
    s += quoting_style_list();
    s += "\n*This* tar defaults to:\n";
    s += show_defaults_line();
    s += "\n";
    char *r = strdup(s.c_str());
    if (!r) xalloc_die();
    return r;
  }
  return const_cast<char *>(text);
}

constexpr char doc[] =
    "KEB `tar' saves many files together into a single tape or disk archive, and can restore "
    "individual files from the archive.\n"
    "\n"
    "  tar -cf archive.tar foo bar  # Create archive.tar from files foo and bar.\n"
    "  tar -tvf archive.tar         # List all files in archive.tar verbosely.\n"
    "  tar -xf archive.tar          # Extract all files from archive.tar.\n"
    "\v"
    "The backup suffix is `~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
    "The version control may be set with --backup or VERSION_CONTROL, values are:\n"
    "\n"
    "  none, off       never make backups\n"
    "  t, numbered     make numbered backups\n"
    "  nil, existing   numbered if numbered backups exist, simple otherwise\n"
    "  never, simple   always make simple backups\n";

const argp tar_argp = {options, parse_opt, "[FILE]...", doc, nullptr, tar_help_filter, nullptr};

void print_version(FILE *stream, argp_state *) {
  fprintf(stream, "tar (KEB tar) %s\n", PACKAGE_VERSION);
}

void decide_backups(option_args *args) {
  if (args->backup_suffix) decoded_options.simple_backup_suffix = args->backup_suffix;
  if (!decoded_options.backup_option) return;
  const char *context = "--backup";
  const char *control = args->version_control;
  if (!control || !*control) {
    control = getenv("VERSION_CONTROL");
    context = "$VERSION_CONTROL";
  }
  decoded_options.backup_type = control && *control ? xargmatch(context, control, backup_args)
                                    : BACKUP_NUMBERED_EXISTING;
  if (decoded_options.backup_type == BACKUP_NONE || decoded_options.to_stdout_option || decoded_options.to_command_option) decoded_options.backup_option = false;
}

// The checks and derived settings after parsing.
void finish_options(option_args *args) {
  if (args->o_given) {
    if (decoded_options.subcommand_option == SUBCMD_CREATE)
      set_archive_format("v7");
    else
      decoded_options.same_owner_option = -1;
  }

  warn_regex_usage = args->wildcards_mode == WILDCARDS_DEFAULT;

  if (decoded_options.archive_format_option == FMT_DEFAULT)
    decoded_options.archive_format_option = args->pax_option_given ? FMT_POSIX : FMT_KEB;

  if ((decoded_options.volume_label_option && decoded_options.subcommand_option == SUBCMD_CREATE) || decoded_options.incremental_option ||
      decoded_options.multi_volume_option || decoded_options.sparse_option) {
    if (decoded_options.archive_format_option != FMT_OLDKEB && decoded_options.archive_format_option != FMT_KEB &&
        decoded_options.archive_format_option != FMT_POSIX)
      USAGE_ERROR((0, 0, "KEB features wanted on incompatible archive format"));
  }

  if (decoded_options.occurrence_option) {
    if (!args->names_given) USAGE_ERROR((0, 0, "--occurrence is meaningless without a file list"));
    if (decoded_options.subcommand_option != SUBCMD_DELETE && decoded_options.subcommand_option != SUBCMD_DIFF &&
        decoded_options.subcommand_option != SUBCMD_EXTRACT && decoded_options.subcommand_option != SUBCMD_LIST)
      USAGE_ERROR((0, 0, "--occurrence cannot be used in the requested operation mode"));
  }

  if (decoded_options.archive_name_array.empty()) {
    const char *tape = getenv("TAPE");
    decoded_options.archive_name_array.push_back(tape ? tape : DEFAULT_ARCHIVE);
  }
  if (decoded_options.archive_name_array.size() > 1 && !decoded_options.multi_volume_option)
    USAGE_ERROR((0, 0, "Multiple archive files require `-M' option"));

  if (decoded_options.listed_incremental_option && decoded_options.newer_mtime_option.tv_nsec >= 0)
    USAGE_ERROR((0, 0, "Cannot combine --listed-incremental with --newer"));
  if (decoded_options.incremental_level != -1 && !decoded_options.listed_incremental_option)
    error(0, 0, "--level is meaningless without --listed-incremental");
  if (decoded_options.clamp_mtime_option && !decoded_options.set_mtime_option)
    USAGE_ERROR((0, 0, "--clamp-mtime needs --mtime"));

  if (decoded_options.volume_label_option &&
      (decoded_options.archive_format_option == FMT_KEB || decoded_options.archive_format_option == FMT_OLDKEB)) {
    // Room for the " Volume N" suffix of multi-volume labels.
    size_t limit = decoded_options.multi_volume_option ? 81 : 99;
    if (strlen(decoded_options.volume_label_option) > limit)
      USAGE_ERROR((0, 0, "%s: Volume label is too long (limit is %lu %s)",
                   quotearg_colon(decoded_options.volume_label_option), (unsigned long)limit,
                   limit == 1 ? "byte" : "bytes"));
  }

  if (decoded_options.verify_option) {
    if (decoded_options.multi_volume_option) USAGE_ERROR((0, 0, "Cannot verify multi-volume archives"));
    if (decoded_options.use_compress_program_option) USAGE_ERROR((0, 0, "Cannot verify compressed archives"));
  }

  if (decoded_options.use_compress_program_option) {
    if (decoded_options.multi_volume_option) USAGE_ERROR((0, 0, "Cannot use multi-volume compressed archives"));
    if (decoded_options.subcommand_option == SUBCMD_APPEND || decoded_options.subcommand_option == SUBCMD_UPDATE ||
        decoded_options.subcommand_option == SUBCMD_DELETE)
      USAGE_ERROR((0, 0, "Cannot update compressed archives"));
    if (decoded_options.subcommand_option == SUBCMD_CONCATENATE)
      USAGE_ERROR((0, 0, "Cannot concatenate compressed archives"));
  }

  if (args->pax_option_given && decoded_options.archive_format_option != FMT_POSIX &&
      decoded_options.subcommand_option != SUBCMD_EXTRACT && decoded_options.subcommand_option != SUBCMD_DIFF &&
      decoded_options.subcommand_option != SUBCMD_LIST)
    USAGE_ERROR((0, 0, "--pax-option can be used only on POSIX archives"));

  if (decoded_options.recursive_unlink_option) decoded_options.old_files_option = OLD_FILES_UNLINK_FIRST;

  if (decoded_options.subcommand_option == SUBCMD_TEST_LABEL) {
    if (!args->names_given) decoded_options.verbose_option++;
  } else if (decoded_options.utc_option) {
    decoded_options.verbose_option = 2;
  }

  if (decoded_options.tape_length_option && decoded_options.tape_length_option < decoded_options.record_size)
    USAGE_ERROR((0, 0, "Volume length cannot be less than record size"));

  if (decoded_options.same_order_option && decoded_options.listed_incremental_option)
    USAGE_ERROR((0, 0, "--preserve-order is not compatible with --listed-incremental"));

  switch (decoded_options.subcommand_option) {
    case SUBCMD_CREATE:
      if (!args->names_given && !decoded_options.files_from_option)
        USAGE_ERROR((0, 0, "Cowardly refusing to create an empty archive"));
      // The compression code picks the filter from the suffix.
      decoded_options.auto_compress_option = args->auto_compress && decoded_options.archive_name_array[0] != "-";
      break;
    case SUBCMD_EXTRACT:
    case SUBCMD_LIST:
    case SUBCMD_DIFF:
    case SUBCMD_TEST_LABEL:
      for (const std::string &name : decoded_options.archive_name_array)
        if (name == "-") request_stdin("f");
      break;
    case SUBCMD_APPEND:
    case SUBCMD_UPDATE:
    case SUBCMD_CONCATENATE:
      for (const std::string &name : decoded_options.archive_name_array)
        if (name == "-") USAGE_ERROR((0, 0, "Options `-Aru' are incompatible with `-f -'"));
      break;
    case SUBCMD_NONE:
    case SUBCMD_DELETE:
      break;
  }

  if (decoded_options.index_file_name) {
    stdlis = fopen(decoded_options.index_file_name, "w");
    if (!stdlis) {
      open_error(decoded_options.index_file_name);
      exit(2);
    }
  } else {
    stdlis = decoded_options.to_stdout_option ? stderr : stdout;
  }

  decoded_options.archive_name_cursor = 0;
  decide_backups(args);
  report_textual_dates(args);
}

}  // namespace

int name_match_flags(const option_args *args) {
  return (args->wildcards_mode == WILDCARDS_ON ? MATCH_WILDCARDS : 0) | args->name_anchoring |
         args->match_flags | decoded_options.recursion_option;
}

int exclude_match_flags(const option_args *args) {
  return (args->wildcards_mode != WILDCARDS_OFF ? MATCH_WILDCARDS : 0) | args->match_flags |
         decoded_options.recursion_option;
}

void usage(int status) {
  fprintf(stderr, "Try `%s --help' or `%s --usage' for more information.\n",
          program_invocation_short_name, program_invocation_short_name);
  if (fclose(stdout) != 0 && status == 0) status = 2;
  exit(status);
}

void adopt_archive_format(archive_format fmt) { decoded_options.archive_format_option = fmt; }

void set_newer_mtime_option(timespec ts) { decoded_options.newer_mtime_option = ts; }

void set_subcommand_option(subcommand value) {
  if (decoded_options.subcommand_option != SUBCMD_NONE && decoded_options.subcommand_option != value)
    USAGE_ERROR((0, 0, "You may not specify more than one `-Acdtrux' or `--test-label' option"));
  decoded_options.subcommand_option = value;
}

void set_use_compress_program_option(const char *program) {
  if (decoded_options.use_compress_program_option && strcmp(decoded_options.use_compress_program_option, program) != 0)
    USAGE_ERROR((0, 0, "Conflicting compression options"));
  decoded_options.use_compress_program_option = program;
}

void set_archive_format(const char *name) {
  for (const format_name &f : fmttab) {
    if (strcmp(f.name, name) == 0) {
      decoded_options.archive_format_option = f.fmt;
      return;
    }
  }
  USAGE_ERROR((0, 0, "%s: Invalid archive format", quotearg_colon(name)));
}

const char *archive_format_string(archive_format fmt) {
  for (const format_name &f : fmttab)
    if (f.fmt == fmt) return f.name;
  return "unknown?";
}

int decode_signal(const char *name) {
  for (const signal_name &s : signal_names)
    if (strcmp(s.name, name) == 0) return s.signo;
  return 0;
}

void set_stat_signal(const char *name) {
  int signo = decode_signal(name);
  if (!signo) FATAL_ERROR((0, 0, "Unknown signal name: %s", name));
  decoded_options.totals_signal = signo;
  struct sigaction act {};
  act.sa_handler = stat_on_signal;
  sigemptyset(&act.sa_mask);
  // The handler stays installed for every later delivery. Without
  // SA_RESTART a transfer blocked on a stalled pipe or remote archive is
  // interrupted, so its retry loop reaches the next flush at once.
  act.sa_flags = 0;
  sigaction(signo, &act, nullptr);
}

int get_date_or_file(option_args *args, const char *option, const char *text, timespec *ts) {
  if (text[0] == '/' || text[0] == '.') {
    struct stat st;
    if ((decoded_options.dereference_option ? stat(text, &st) : lstat(text, &st)) != 0) {
      stat_error(text);
      USAGE_ERROR((0, 0, "Date sample file not found"));
    }
    *ts = st.st_mtim;
    return 0;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  timespec parsed;
  if (!parse_datetime(parsed, text, now)) {
    error(0, 0, "Substituting %s for unknown date format %s", format_full_time(*ts).c_str(),
          quote(text));
    ts->tv_nsec = 0;
    return 1;
  }
  *ts = parsed;
  args->dates_given.insert(args->dates_given.begin(), textual_date{parsed, option, text});
  return 0;
}

std::string expand_pax_option(option_args *args, const char *text) {
  std::string out;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out += item;
    } else {
      out += item.substr(0, eq + 1);
      std::string_view value = item.substr(eq + 1);
      while (!value.empty() && isspace((unsigned char)value.front())) value.remove_prefix(1);
      if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
        std::string date(value.substr(1, value.size() - 2));
        timespec ts{};
        if (get_date_or_file(args, "--pax-option", date.c_str(), &ts) == 0) {
          out += std::to_string((intmax_t)ts.tv_sec);
        } else {
          out += value;
        }
      } else {
        out += value;
      }
    }
    if (comma == std::string_view::npos) break;
    out += ',';
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void prepend_default_options(const char *text, int *pargc, char ***pargv) {
  if (!text) return;
  std::vector<std::string> words = split_option_words(text);
  if (words.empty()) return;
  std::vector<char *> argv;
  argv.reserve(*pargc + words.size());
  argv.push_back((*pargv)[0]);
  for (std::string &w : words) argv.push_back(keep_string(std::move(w)));
  argv.insert(argv.end(), *pargv + 1, *pargv + *pargc);
  *pargc = (int)argv.size();
  *pargv = keep_vector(std::move(argv));
}

bool explode_old_options(int *pargc, char ***pargv) {
  int argc = *pargc;
  char **in = *pargv;
  if (argc < 2 || in[1][0] == '-') return true;
  std::vector<char *> argv;
  argv.push_back(in[0]);
  int next = 2;  // the next given argument that a letter may take
  for (const char *p = in[1]; *p; p++) {
    std::string opt = std::string("-") + *p;
    const argp_option *o = option_by_key((unsigned char)*p);
    if (o && takes_argument(o)) {
      if (next >= argc) {
        error(0, 0, "Old option `%c' requires an argument.", *p);
        return false;
      }
      // An empty argument must stay a word of its own.
      if (!*in[next]) {
        argv.push_back(keep_string(std::move(opt)));
        argv.push_back(in[next++]);
        continue;
      }
      opt += in[next++];
    }
    argv.push_back(keep_string(std::move(opt)));
  }
  argv.insert(argv.end(), in + next, in + argc);
  *pargc = (int)argv.size();
  *pargv = keep_vector(std::move(argv));
  return true;
}

std::string show_defaults_line() {
  char buf[512];
  snprintf(buf, sizeof buf,
           "--format=%s -f%s -b%d --quoting-style=%s --velin-command=%s --rsh-command=%s",
           DEFAULT_ARCHIVE_FORMAT, DEFAULT_ARCHIVE, DEFAULT_BLOCKING, DEFAULT_QUOTING_STYLE,
           DEFAULT_VELIN_COMMAND, DEFAULT_RSH_COMMAND);
  return buf;
}

bool parse_unsigned_decimal(const char *text, uint64_t max, uint64_t *result) {
  uintmax_t v;
  if (parse_decimal(text, max, v) != PARSE_OK) return false;
  *result = v;
  return true;
}

// Ids are signed 32-bit on the wire and in the system's id type.
constexpr uint64_t MAX_ID = INT32_MAX;

bool parse_owner(const char *text, uid_t *uid) {
  if (strlen(text) < 32 && uname_to_uid(text, uid)) return true;
  uint64_t v;
  if (!parse_unsigned_decimal(text, MAX_ID, &v)) return false;
  *uid = (uid_t)v;
  return true;
}

bool parse_group(const char *text, gid_t *gid) {
  if (strlen(text) < 32 && gname_to_gid(text, gid)) return true;
  uint64_t v;
  if (!parse_unsigned_decimal(text, MAX_ID, &v)) return false;
  *gid = (gid_t)v;
  return true;
}

bool parse_checkpoint_number(const char *text, uint64_t *result) {
  uintmax_t v;
  if (parse_unsigned(text, 0, UINT64_MAX, v) != PARSE_OK) return false;
  *result = v;
  return true;
}

// Every setting at its default, so a decoding starts from nothing given.
void set_option_defaults() {
  decoded_options = tar_options{};
  decoded_options.velin_command = DEFAULT_VELIN_COMMAND;
  stdin_used_by = nullptr;
  free_exclude(excluded);
  excluded = new_exclude();
}

void decode_options(int argc, char **argv) {
  set_option_defaults();
  option_args args;
  args.backup_suffix = getenv("SIMPLE_BACKUP_SUFFIX");

  argp_program_version_hook = print_version;
  argp_err_exit_status = 64;

  if (!explode_old_options(&argc, &argv)) usage(2);
  prepend_default_options(getenv("TAR_OPTIONS"), &argc, &argv);

  int idx;
  if (argp_parse(&tar_argp, argc, argv, ARGP_IN_ORDER, &idx, &args) != 0) exit(2);

  finish_options(&args);
}

// The generators of the manual page and the completion read the table and
// the keyword tables here, so that neither can disagree with --help.
const argp &tar_option_parser() { return tar_argp; }

std::vector<option_keywords> tar_option_keywords() {
  auto words = [](const auto &table) {
    std::vector<std::string> list;
    for (const auto &[word, value] : table) list.push_back(word);
    return list;
  };
  return {
      {'H', words(fmttab)},
      {QUOTING_STYLE_OPTION, {std::begin(quoting_style_names), std::end(quoting_style_names)}},
      {CHECKPOINT_ACTION_OPTION, checkpoint_action_keywords()},
      {WARNING_OPTION, warning_keyword_forms()},
      {ATIME_PRESERVE_OPTION, words(atime_preserve_args)},
      {BACKUP_OPTION, words(backup_args)},
      {SORT_OPTION, words(sort_args)},
      {TOTALS_OPTION, words(signal_names)},
  };
}
