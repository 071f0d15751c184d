// The option settings of one run: one struct, filled while the command line
// is decoded and read-only afterwards; each member's comment names the
// option that sets it.
#pragma once

#include <fnmatch.h>
#include <sys/types.h>

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "src/options/option_values.h"
#include "support/modechange.h"

// Exclusion tags, applied by creation: kind 1 contents, 2 everything under,
// 3 the directory itself. A null tag name means the cache-directory tag.
struct exclusion_tag_option {
  const char *name;      // tag file name ("CACHEDIR.TAG" for the caches options)
  int kind;              // EXCLUSION_TAG_CONTENTS, _UNDER, _ALL
  bool cachedir;         // recognised by the cache-directory signature
};
constexpr int EXCLUSION_TAG_CONTENTS = 1;
constexpr int EXCLUSION_TAG_UNDER = 2;
constexpr int EXCLUSION_TAG_ALL = 3;

// A name-list element as decoding met it: a member name with its matching
// flags, a -C directory, or a -K starting member.
struct name_option {
  enum kind_type { NAME, DIRECTORY, STARTING_FILE } kind;
  const char *text;  // lives for the whole run
  int flags;         // NAME: matching flags
};

// An exclusion as decoding met it; -X files are read at once, so each of
// their lines is a PATTERN here.
struct exclude_option {
  enum kind_type { PATTERN, VCS, BACKUPS } kind;
  std::string pattern;  // PATTERN
  int flags;            // PATTERN: matching flags
};

// Strings the decoding makes (name-file names, rewritten argument vectors)
// that the name list and the parser point into for the whole run. Kept in
// deques, so that a string stays where it is as more are added and when
// the settings are moved; a copy would leave the pointers behind, so none
// is allowed.
struct kept_strings {
  kept_strings() = default;
  kept_strings(kept_strings &&) = default;
  kept_strings &operator=(kept_strings &&) = default;
  // A copy of S that lives as long as this object.
  char *keep(std::string s);
  // V with a null pointer appended, living as long as this object.
  char **keep(std::vector<char *> v);

 private:
  std::deque<std::string> strings_;
  std::deque<std::vector<char *>> vectors_;
};

struct tar_options {
  // Main operation mode.
  subcommand subcommand_option = SUBCMD_NONE;   // -A -c -d -r -t -u -x, --delete, --test-label

  // Operation modifiers.
  bool sparse_option = false;                   // -S, --sparse, --sparse-version
  unsigned threads_option = 0;                  // --threads (0: the cores, at most 8)
  int tar_sparse_major = 1;                     // --sparse-version
  int tar_sparse_minor = 0;                     // --sparse-version
  bool incremental_option = false;              // -G, --incremental, -g
  const char *listed_incremental_option = nullptr; // -g, --listed-incremental
  bool after_date_option = false;               // -N, --newer, --after-date, -g
  int incremental_level = -1;                   // --level (-1: not given)
  bool ignore_failed_read_option = false;       // --ignore-failed-read
  uint64_t occurrence_option = 0;               // --occurrence (0: every occurrence)
  int seek_option = -1;                         // -n, --seek (1), --no-seek (0); -1 decide
  bool check_device_option = true;              // --check-device, --no-check-device

  // Overwrite control.
  bool verify_option = false;                   // -W, --verify
  bool remove_files_option = false;             // --remove-files
  old_files old_files_option = OLD_FILES_DEFAULT; // -k, -U, --keep-newer-files, --overwrite, ...
  bool recursive_unlink_option = false;         // --recursive-unlink

  // Output stream.
  bool to_stdout_option = false;                // -O, --to-stdout
  const char *to_command_option = nullptr;      // --to-command
  bool ignore_command_error_option = false;     // --ignore-command-error

  // File attributes.
  uid_t owner_option = (uid_t)-1;               // --owner ((uid_t) -1: not forced)
  gid_t group_option = (gid_t)-1;               // --group ((gid_t) -1: not forced)
  bool set_mtime_option = false;                // --mtime
  timespec mtime_option = {};                   // --mtime
  bool clamp_mtime_option = false;              // --clamp-mtime: --mtime only for newer files
  std::optional<std::vector<mode_change>> mode_option; // --mode
  mode_t initial_umask = 0;                     // --mode: the process umask
  int atime_preserve_option = ATIME_PRESERVE_NO; // --atime-preserve: ATIME_PRESERVE_*
  bool touch_option = false;                    // -m, --touch
  int same_owner_option = 0;                    // --same-owner (1), --no-same-owner (-1)
  bool numeric_owner_option = false;            // --numeric-owner
  int same_permissions_option = 0;              // -p (1), --no-same-permissions (-1)
  bool same_order_option = false;               // -s, --same-order, --preserve-order
  bool delay_directory_restore_option = false;  // --delay-directory-restore

  // Extended file attributes.
  bool xattrs_option = false;                   // --xattrs, --no-xattrs
  std::vector<const char *> xattrs_include_list; // --xattrs-include, in order
  std::vector<const char *> xattrs_exclude_list; // --xattrs-exclude, in order

  // Device selection and switching.
  std::vector<std::string> archive_name_array;  // -f, --file
  size_t archive_name_cursor = 0;               // the -f name in use (multi-volume)
  bool force_local_option = false;              // --force-local
  const char *velin_command = nullptr;           // --velin-command (decoding starts from the installed server)
  const char *rsh_command_option = nullptr;     // --rsh-command
  bool multi_volume_option = false;             // -M, --multi-volume, -L, -F
  uint64_t tape_length_option = 0;              // -L, --tape-length (bytes; 0: unlimited)
  const char *info_script_option = nullptr;     // -F, --info-script, --new-volume-script
  const char *volno_file_option = nullptr;      // --volno-file

  // Device blocking.
  int blocking_factor = DEFAULT_BLOCKING;       // -b, --blocking-factor, --record-size
  size_t record_size = DEFAULT_BLOCKING * BLOCKSIZE; // --record-size, -b
  bool ignore_zeros_option = false;             // -i, --ignore-zeros
  bool read_full_records_option = false;        // -B, --read-full-records

  // Archive format.
  archive_format archive_format_option = FMT_DEFAULT; // -H, --format, --old-archive, --posix, -o
  const char *volume_label_option = nullptr;    // -V, --label
  std::vector<std::string> pax_option_list;     // --pax-option, dates expanded, in order

  // Compression.
  const char *use_compress_program_option = nullptr; // -I, -z, -j, -J, -Z, --lzip, --lzma, --lzop, --zstd
  bool auto_compress_option = false;            // -a, --auto-compress, --no-auto-compress

  // Local file selection.
  bool files_from_option = false;               // -T, --files-from
  char filename_terminator = '\n';              // --null ('\0'), --no-null ('\n')
  bool unquote_option = true;                   // --unquote, --no-unquote
  int recursion_option = FNM_LEADING_DIR;       // --recursion (FNM_LEADING_DIR), --no-recursion (0)
  sort_order sort_option = SORT_NONE;           // --sort
  bool one_file_system_option = false;          // --one-file-system
  bool absolute_names_option = false;           // -P, --absolute-names
  bool dereference_option = false;              // -h, --dereference
  bool hard_dereference_option = false;         // --hard-dereference
  bool starting_file_option = false;            // -K, --starting-file
  timespec newer_mtime_option = {INT_MIN, -1};  // -N, --newer, --newer-mtime (tv_nsec -1: unset)
  bool backup_option = false;                   // --backup, --suffix
  int backup_type = BACKUP_NONE;                // --backup: BACKUP_* (after decoding)
  const char *simple_backup_suffix = "~";       // --suffix, SIMPLE_BACKUP_SUFFIX ("~")

  // Exclusion tags.
  std::vector<exclusion_tag_option> exclusion_tag_list; // --exclude-tag*, --exclude-caches*

  // File name transformations.
  size_t strip_name_components = 0;             // --strip-components
  std::vector<const char *> transform_expr_list; // --transform, --xform, in order

  // Informative output.
  int verbose_option = 0;                       // -v, --verbose; -t adds one
  uint64_t checkpoint_option = 0;               // --checkpoint (0: none)
  std::vector<const char *> checkpoint_action_list; // --checkpoint-action, "." from --checkpoint=.N
  bool check_links_option = false;              // -l, --check-links
  bool totals_option = false;                   // --totals
  int totals_signal = 0;                        // --totals=SIGNAL (0: none)
  bool utc_option = false;                      // --utc
  const char *index_file_name = nullptr;        // --index-file
  bool block_number_option = false;             // -R, --block-number
  bool interactive_option = false;              // -w, --interactive, --confirmation
  bool show_omitted_dirs_option = false;        // --show-omitted-dirs
  bool show_transformed_names_option = false;   // --show-transformed-names, --show-stored-names
  const char *quoting_style_option = nullptr;   // --quoting-style (null: "escape")

  // Other.
  bool restrict_option = false;                 // --restrict

  // Member selection, kept as given for the name list to build itself from.
  std::vector<name_option> name_option_list;    // FILE..., --add-file, -C, -K, in order
  std::vector<exclude_option> exclude_option_list;  // --exclude, -X, --exclude-vcs, --exclude-backups
  bool warn_regex_usage = false;                // neither --wildcards nor --no-wildcards

  // Set up by the decoding as well, and constant afterwards.
  FILE *stdlis = nullptr;                       // listings: --index-file, stderr with -O or -f - written, else stdout
  const char *stdin_used_by = nullptr;          // option letter that claimed standard input (-f -, -T -)
  timespec start_time = {};                     // when the decoding started: the run's start
  kept_strings kept;                            // -T names and rewritten arguments, pointed into
};

// Set by the --totals=SIGNAL handler, the one thing a handler may touch;
// the record buffer prints the totals at its next flush and clears it.
extern volatile sig_atomic_t totals_requested;

// One date given as text, kept for the --verbose report.
struct textual_date {
  timespec ts;
  const char *option;
  std::string text;
};

// State of the option parser besides the settings it fills;
// decode_options creates it.
struct option_args {
  explicit option_args(tar_options &settings) : options(settings) {}

  tar_options &options;                   // what the decoding fills
  std::vector<textual_date> dates_given;  // newest first
  int wildcards_mode = WILDCARDS_DEFAULT;
  int match_flags = 0;            // FNM_CASEFOLD, FNM_PATHNAME, option_match::ANCHORED
  int name_anchoring = option_match::ANCHORED;  // cleared by --no-anchored
  bool o_given = false;           // -o
  bool pax_option_given = false;  // --pax-option
  const char *backup_suffix = nullptr;   // --suffix, SIMPLE_BACKUP_SUFFIX
  const char *version_control = nullptr; // --backup=CONTROL
  bool names_given = false;
  bool auto_compress = false;     // -a, --auto-compress
  std::set<std::pair<dev_t, ino_t>> name_files_read;  // -T lists read, against a loop
};

// Matching flags for a member name given now, and for an exclusion pattern.
int name_match_flags(const option_args *args);
int exclude_match_flags(const option_args *args);

// -T FILE: reads the names of the list FILE ("-": standard input, claimed
// for -T), ended by TERMINATOR, and appends them to NAMES. *NUL_TERMINATED
// says whether they were read NUL-terminated (by request, or because the
// file held a NUL byte), in which case none of them is an option. Failures,
// and a list read twice (ARGS remembers them), are fatal.
void read_name_list_file(option_args *args, const char *file, char terminator,
                         std::vector<std::string> *names, bool *nul_terminated);
// -X FILE: reads the patterns of the exclusion file FILE ("-": standard
// input), one per line, without trailing white space, empty ones left out.
// Returns false with errno set when the file cannot be opened, read or closed.
bool read_exclude_file(const char *file, std::vector<std::string> *patterns);

// Decodes TAR_OPTIONS and the command line into OPTIONS, from the defaults
// up; returns only when they are consistent (usage errors exit with 2,
// parser errors 64).
void decode_options(int argc, char **argv, tar_options &options);

// Claims standard input for the option letter OPTION; a second claim by
// another option is a usage error.
void request_stdin(tar_options &options, const char *option);
// --quoting-style NAME: "help" lists the styles and exits; an unknown
// name is fatal.
void set_quoting_style_option(const char *name);

// The option parser's hint line on standard error, then exit with STATUS.
[[noreturn]] void usage(int status);

// Records the subcommand; a different second one is a usage error.
void set_subcommand_option(tar_options &options, subcommand value);
// Records the filter program; a different second one is a usage error.
void set_use_compress_program_option(tar_options &options, const char *program);
// Looks NAME up among the format names; unknown is a usage error.
void set_archive_format(tar_options &options, const char *name);
// The first format name of FMT, or "unknown?".
const char *archive_format_string(archive_format fmt);
// The option that names subcommand VALUE ("-c", "--test-label").
const char *subcommand_string(int value);
// Installs the --totals=SIGNAL handler; an unknown name is fatal.
void set_stat_signal(tar_options &options, const char *name);
// Returns the signal number for NAME ("SIGUSR1" or "USR1", ...), 0 if unknown.
int decode_signal(const char *name);

// Reads TEXT as a date, or the modification time of a file when TEXT starts
// with "/" or "."; stores it in *TS. Returns 0, or 1 after substituting.
int get_date_or_file(option_args *args, const char *option, const char *text,
                     timespec *ts);
// The --pax-option TEXT with "{date}" values turned into seconds.
std::string expand_pax_option(option_args *args, const char *text);

// Inserts the words of TEXT (TAR_OPTIONS) after ARGV[0]; the new vector
// and its words live in KEPT.
void prepend_default_options(kept_strings &kept, const char *text, int *pargc, char ***pargv);
// Rewrites an old-style option cluster ("cvf a.tar x") into dashed options,
// kept in KEPT. Returns false after reporting a letter whose argument is
// missing.
bool explode_old_options(kept_strings &kept, int *pargc, char ***pargv);

// The archive without -f or $TAPE: standard input or output.
inline constexpr const char *DEFAULT_ARCHIVE = "-";

// "--format=%s -f%s -b%d --quoting-style=%s --velin-command=%s --rsh-command=%s".
std::string show_defaults_line();

// The full-precision rendering of a date, as listings print it (in UTC
// with --utc). An unset time (nanoseconds -1) shows as its whole second.
std::string format_full_time(const tar_options &options, timespec ts);
// The --velin-command default: where the build installs the server.
const char *default_velin_command();

// Number and id parsing shared by the option handlers: true on success.
bool parse_unsigned_decimal(const char *text, uint64_t max, uint64_t *result);
bool parse_owner(const char *text, uid_t *uid);
bool parse_group(const char *text, gid_t *gid);
// --checkpoint NUMBER: decimal, 0 octal, 0x hexadecimal; true on success.
bool parse_checkpoint_number(const char *text, uint64_t *result);
