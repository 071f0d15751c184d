// The one table of options, its lookups and the keyword lists of the
// options' arguments.
#include "src/options/option_table.h"


// Help groups, in the order --help shows them.
enum {
  // argp sorts help entries by group number, so these values, not the order of rows in the table,
  // decide which section comes first. They start at 10 and mostly step by ten, which leaves room
  // to slip in a new section without renumbering the others. A value must not be 0, because argp
  // reads a group of 0 as "same as the row before".
  GRID_MODE = 10,
  // Within one group argp sorts the options itself, so moving a row inside its section does not
  // change where its help appears. Row order still matters for aliases, which attach to the row
  // above them.
  GRID_MODIFIER = 20,
  // The group number only affects the help text. Neither option_by_key nor takes_argument looks at
  // it, so an option can move to another section without changing how it is parsed.
  GRID_OVERWRITE = 30,
  // Two rows here, --ignore-command-error and --no-ignore-command-error, form an on/off pair with
  // separate keys. Nothing in the table links them, so whatever handles the keys has to treat the
  // later one as cancelling the earlier.
  GRID_OUTPUT = 40,
  // The options that take a value differ here: --owner and --mode require one, while
  // --atime-preserve accepts it optionally, so takes_argument answers true for the first two and
  // false for the third.
  GRID_FATTR = 50,
  // 55 falls between 50 and 60, so the extended attributes show after the ordinary file attributes
  // and before the device options. This is the spare room between the tens in use.
  GRID_XATTR = 55,
  // The digit rows '0' to '7' also carry this group. OPTION_HIDDEN keeps them out of the help
  // while argp still accepts them, and option_by_key still finds them because it does not filter
  // on that flag.
  GRID_DEVICE = 60,
  // By the help texts, -b counts blocks of 512 bytes and --record-size counts bytes, so -b 20 and
  // --record-size=10240 describe the same record size (20 x 512 = 10240).
  GRID_BLOCKING = 70,
  // The format section is split over 80, 81 and 82 so that the list of format names stays in one
  // piece. In a single group argp would sort --format, the names and the related options by its
  // own rules. This first part holds the main heading and --format.
  GRID_FORMAT = 80,
  // Holds the rows made by FORMAT_DOC under their own heading. These are help text only, so adding
  // a name here does not make --format accept it; the code that reads the argument has to know it
  // too.
  GRID_FORMAT_NAMES = 81,
  // This part has no HEADER row, so its options follow the list of names as a continuation of the
  // format section. The real --posix option is here, while the "posix" in group 81 is only a
  // documented value of --format.
  GRID_FORMAT_MORE = 82,
  // The eight filter options in this group have no help text in their rows, and each has a
  // matching key in compression_options. A new filter needs an entry in both places: without the
  // row argp does not know the option, and without the other entry find_compression_option returns
  // null for it.
  GRID_COMPRESS = 90,
  // Several options of this group may also stand in a name file, such as -C, -T, --exclude and
  // --recursion, but many may not, -X and -P among them. Membership of the group grants nothing;
  // name_file_options is the list that counts.
  GRID_FILE = 100,
  // Neither --strip-components nor --transform is in name_file_options, so although they change
  // names, they are refused inside a name file and have to come from elsewhere.
  GRID_NAME_XFORM = 110,
  // Every option with this group is also in name_file_options, so matching rules can be switched
  // between names in a name file. When adding a matching option here, decide whether it belongs in
  // that list as well.
  GRID_PATTERN = 120,
  // Some options here take an optional value, such as --checkpoint and --totals. With argp such a
  // value must be attached, as in --checkpoint=100; in "--checkpoint 100" the 100 is a separate
  // argument.
  GRID_INFORMATIVE = 130,
  // Its one option, -o, has a letter but no long name, so it can only be given in short form. A
  // row like this is why the loop in option_by_key cannot stop at the first row without a name.
  GRID_COMPAT = 140,
  // argp shows groups in the order 0, 1, 2 and up, then the negative ones ending with -1, so -1
  // comes after 140 even though it is the smaller number. It is also the group argp gives its
  // automatic options, which puts --restrict beside --help.
  GRID_OTHER = -1,  // last, with the parser's own --help, --usage, --version
};

// With no name and no key, argp takes the row as the heading of its group and prints the text
// above the group's options. The key and flags are both 0, which matters to option_by_key: only
// the nonzero key of a lookup keeps it from matching a heading.
#define HEADER(text, group) {nullptr, 0, nullptr, 0, text, group}
// An alias has no key, argument or group of its own; argp takes them from the nearest row above
// that is not an alias. So --get acts as -x, and both --gunzip and --ungzip act as -z. Keep each
// alias directly below its option: a new row placed between them would silently take over the
// alias.
#define ALIAS(name) {name, 0, nullptr, OPTION_ALIAS, nullptr, 0}
// OPTION_DOC makes argp print the name as plain text, without dashes, and leave the row out of
// parsing. That is why "posix" can appear here and also as a real option further down without a
// clash. OPTION_NO_USAGE keeps the names out of the usage summary.
#define FORMAT_DOC(name, text) {name, 0, nullptr, OPTION_DOC | OPTION_NO_USAGE, text, GRID_FORMAT_NAMES}

// The one table of options: names, short letters, argument names, help
// texts and help groups. The old-style cluster rewriting and the name-file
// check read it too.
const argp_option tar_option_rows[] = {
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
    {"threads", THREADS_OPTION, "N", 0,
     "use N threads to read the files being archived and to write the files extracted "
     "(default: the number of cores, at most 8)",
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

    HEADER("Extended file attributes:", GRID_XATTR),
    {"xattrs", XATTRS_OPTION, nullptr, 0,
     "store extended attributes when creating (implies --format=pax), set them when extracting",
     GRID_XATTR},
    {"no-xattrs", NO_XATTRS_OPTION, nullptr, 0, "ignore extended attributes (default)",
     GRID_XATTR},
    {"xattrs-include", XATTRS_INCLUDE_OPTION, "PATTERN", 0,
     "only handle the extended attributes whose names match PATTERN (default when extracting: "
     "'user.*', or every attribute for the superuser)",
     GRID_XATTR},
    {"xattrs-exclude", XATTRS_EXCLUDE_OPTION, "PATTERN", 0,
     "leave out the extended attributes whose names match PATTERN", GRID_XATTR},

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
    {"absolute-names", 'P', nullptr, 0, "don't strip leading `/'s from file names; follow every symbolic link when extracting",
     GRID_FILE},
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

// Each filter option and its program; the help line is made from the program.
constexpr compression_option compression_options[] = {
    {'j', "bzip2"}, {'z', "gzip"}, {'Z', "compress"}, {LZIP_OPTION, "lzip"},
    {LZMA_OPTION, "lzma"}, {LZOP_OPTION, "lzop"}, {'J', "xz"}, {ZSTD_OPTION, "zstd"},
};

// The options a newline-separated name file may hold: those that shape the
// names after them. Any other option there is refused, so that a list of
// names cannot change what the run does.
constexpr int name_file_options[] = {
    'C', ADD_FILE_OPTION, 'T', NULL_OPTION, NO_NULL_OPTION, UNQUOTE_OPTION, NO_UNQUOTE_OPTION,
    WILDCARDS_OPTION, NO_WILDCARDS_OPTION, WILDCARDS_MATCH_SLASH_OPTION,
    NO_WILDCARDS_MATCH_SLASH_OPTION, ANCHORED_OPTION, NO_ANCHORED_OPTION, IGNORE_CASE_OPTION,
    NO_IGNORE_CASE_OPTION, RECURSION_OPTION, NO_RECURSION_OPTION, EXCLUDE_OPTION,
};

// Maps an option key to its compression program by a linear search, which is enough for eight
// entries. Keys are case-sensitive: 'j' gives bzip2 and 'J' gives xz. The result points into the
// constant table, so it stays valid for the whole run and must not be freed.
const compression_option *find_compression_option(int key) {
  // The loop variable has to be a reference. With a copy, &c would be the address of a local
  // object that is gone once the function returns.
  for (const compression_option &c : compression_options)
    if (c.key == key) return &c;
  // Null means the key is not one of the named filters. That includes -a and -I, which concern
  // compression but have no fixed program, so callers must test the result before reading it.
  return nullptr;
}

// Checks a key against name_file_options alone, without looking at the option's row or argument.
// Close relatives can therefore differ: EXCLUDE_OPTION gives true, while 'X', which reads patterns
// from a file, gives false.
bool allowed_in_name_file(int key) {
  // Aliases need no entries of their own here, because argp's aliases share the key of the option
  // they stand for. A lookup by key covers every spelling.
  for (int k : name_file_options)
    if (k == key) return true;
  // Refusal is the default, so an option newly added to the table stays barred from name files
  // until its key is also put in name_file_options.
  return false;
}

// Finds the main row for a key, so that callers can read its name or argument. The key must not be
// 0: headings have key 0 and no flags, so 0 would return the first row, "Main operation mode:".
// The pointer refers to the constant table and needs no freeing.
const argp_option *option_by_key(int key) {
  // The end of the table is the row with name, key and doc all empty. All three must be tested,
  // since valid rows lack some of them: a heading has only doc, an alias only a name, and a hidden
  // digit only a key. Testing the name alone would stop at the very first row. The flag test on
  // the next line skips alias and documentation rows, which carry no argument details of their
  // own.
  for (const argp_option *o = tar_option_rows; o->name || o->key || o->doc; o++)
    if (o->key == key && !(o->flags & (OPTION_ALIAS | OPTION_DOC))) return o;
  // Reached when no row has the key. takes_argument reads its row without a null check, so a
  // caller that chains the two must handle this result first.
  return nullptr;
}

// Tells whether the option must be given a value. Pass a row found by option_by_key, not an alias
// row: aliases leave arg null, so the row for "after-date" would give false although --newer,
// which it stands for, requires a date or file.
bool takes_argument(const argp_option *o) {
  // An optional argument counts as none, since it has to be attached to the option and never uses
  // up the following word. So 'f' with "ARCHIVE" gives true, 'v' with no argument name gives
  // false, and --occurrence gives false despite its "NUMBER".
  return o->arg && !(o->flags & OPTION_ARG_OPTIONAL);
}
