// The option settings of one run. Each global is set while the command line
// is decoded and is read-only afterwards; the comment names the option that
// sets it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <optional>
#include <vector>

#include "src/members/names.h"
#include "src/codecs/tar.h"
#include "support/modechange.h"

// Main operation mode.
extern subcommand subcommand_option;       // -A -c -d -r -t -u -x, --delete, --test-label

// Operation modifiers.
extern bool sparse_option;                 // -S, --sparse, --sparse-version
extern int tar_sparse_major;               // --sparse-version
extern int tar_sparse_minor;               // --sparse-version
extern bool incremental_option;            // -G, --incremental, -g
extern const char *listed_incremental_option;  // -g, --listed-incremental
extern bool after_date_option;             // -N, --newer, --after-date, -g
extern int incremental_level;              // --level (-1: not given)
extern bool ignore_failed_read_option;     // --ignore-failed-read
extern uint64_t occurrence_option;         // --occurrence (0: every occurrence)
extern int seek_option;                    // -n, --seek (1), --no-seek (0); -1 decide
extern bool check_device_option;           // --check-device, --no-check-device

// Overwrite control.
extern bool verify_option;                 // -W, --verify
extern bool remove_files_option;           // --remove-files
extern old_files old_files_option;         // -k, -U, --keep-newer-files, --overwrite, ...
extern bool recursive_unlink_option;       // --recursive-unlink

// Output stream.
extern bool to_stdout_option;              // -O, --to-stdout
extern const char *to_command_option;      // --to-command
extern bool ignore_command_error_option;   // --ignore-command-error

// File attributes.
extern uid_t owner_option;                 // --owner ((uid_t) -1: not forced)
extern gid_t group_option;                 // --group ((gid_t) -1: not forced)
extern bool set_mtime_option;              // --mtime
extern timespec mtime_option;              // --mtime
extern std::optional<std::vector<mode_change>> mode_option;  // --mode
extern mode_t initial_umask;               // --mode: the process umask
extern int atime_preserve_option;          // --atime-preserve: ATIME_PRESERVE_*
extern bool touch_option;                  // -m, --touch
extern int same_owner_option;              // --same-owner (1), --no-same-owner (-1)
extern bool numeric_owner_option;          // --numeric-owner
extern int same_permissions_option;        // -p (1), --no-same-permissions (-1)
extern bool same_order_option;             // -s, --same-order, --preserve-order
extern bool delay_directory_restore_option;  // --delay-directory-restore

// Device selection and switching.
extern std::vector<std::string> archive_name_array;  // -f, --file
extern size_t archive_name_cursor;         // the -f name in use (multi-volume)
extern bool force_local_option;            // --force-local
extern const char *velin_command;          // --velin-command
extern const char *rsh_command_option;     // --rsh-command
extern bool multi_volume_option;           // -M, --multi-volume, -L, -F
extern uint64_t tape_length_option;        // -L, --tape-length (bytes; 0: unlimited)
extern const char *info_script_option;     // -F, --info-script, --new-volume-script
extern const char *volno_file_option;      // --volno-file

// Device blocking.
extern int blocking_factor;                // -b, --blocking-factor, --record-size
extern size_t record_size;                 // --record-size, -b
extern bool ignore_zeros_option;           // -i, --ignore-zeros
extern bool read_full_records_option;      // -B, --read-full-records

// Archive format.
extern archive_format archive_format_option;  // -H, --format, --old-archive, --posix, -o
extern const char *volume_label_option;    // -V, --label
extern std::vector<std::string> pax_option_list;  // --pax-option, dates expanded, in order

// Compression.
extern const char *use_compress_program_option;  // -I, -z, -j, -J, -Z, --lzip, --lzma, --lzop
extern bool auto_compress_option;          // -a, --auto-compress, --no-auto-compress

// Local file selection.
extern bool files_from_option;             // -T, --files-from
extern char filename_terminator;           // --null ('\0'), --no-null ('\n')
extern bool unquote_option;                // --unquote, --no-unquote
extern int recursion_option;               // --recursion (FNM_LEADING_DIR), --no-recursion (0)
extern bool one_file_system_option;        // --one-file-system
extern bool absolute_names_option;         // -P, --absolute-names
extern bool dereference_option;            // -h, --dereference
extern bool hard_dereference_option;       // --hard-dereference
extern bool starting_file_option;          // -K, --starting-file
extern timespec newer_mtime_option;        // -N, --newer, --newer-mtime (tv_nsec -1: unset)
extern bool backup_option;                 // --backup, --suffix
extern int backup_type;                    // --backup: BACKUP_* (after decoding)
extern const char *simple_backup_suffix;   // --suffix, SIMPLE_BACKUP_SUFFIX ("~")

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
extern std::vector<exclusion_tag_option> exclusion_tag_list;  // --exclude-tag*, --exclude-caches*

// File name transformations.
extern size_t strip_name_components;       // --strip-components
extern std::vector<const char *> transform_expr_list;  // --transform, --xform, in order

// Informative output.
extern int verbose_option;                 // -v, --verbose; -t adds one
extern uint64_t checkpoint_option;         // --checkpoint (0: none)
extern std::vector<const char *> checkpoint_action_list;  // --checkpoint-action, "." from --checkpoint=.N
extern bool check_links_option;            // -l, --check-links
extern bool totals_option;                 // --totals
extern int totals_signal;                  // --totals=SIGNAL (0: none)
extern bool utc_option;                    // --utc
extern const char *index_file_name;        // --index-file
extern bool block_number_option;           // -R, --block-number
extern bool interactive_option;            // -w, --interactive, --confirmation
extern bool show_omitted_dirs_option;      // --show-omitted-dirs
extern bool show_transformed_names_option;  // --show-transformed-names, --show-stored-names
extern const char *quoting_style_option;   // --quoting-style (null: "escape")

// Other.
extern bool restrict_option;               // --restrict

// Process-wide state the option decoding establishes.
extern FILE *stdlis;                       // listings: --index-file, stderr with -O, else stdout
extern const char *stdin_used_by;          // option letter that claimed standard input
extern timespec start_time;                // when the program started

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

// One date given as text, kept for the --verbose report.
struct textual_date {
  timespec ts;
  const char *option;
  std::string text;
};

// State of the option parser besides the globals; decode_options creates it.
struct option_args {
  std::vector<textual_date> dates_given;  // newest first
  int wildcards_mode = WILDCARDS_DEFAULT;
  int match_flags = 0;            // FNM_CASEFOLD, FNM_PATHNAME, MATCH_ANCHORED
  int name_anchoring = MATCH_ANCHORED;  // cleared by --no-anchored
  bool o_given = false;           // -o
  bool pax_option_given = false;  // --pax-option
  const char *backup_suffix = nullptr;   // --suffix, SIMPLE_BACKUP_SUFFIX
  const char *version_control = nullptr; // --backup=CONTROL
  bool names_given = false;
  bool auto_compress = false;     // -a, --auto-compress
};

// Matching flags for a member name given now, and for an exclusion pattern.
int name_match_flags(const option_args *args);
int exclude_match_flags(const option_args *args);

// Decodes TAR_OPTIONS and the command line into the globals above; returns
// only when they are consistent (usage errors exit with 2, parser errors 64).
void decode_options(int argc, char **argv);

// The option parser's hint line on standard error, then exit with STATUS.
[[noreturn]] void usage(int status);

// Records the subcommand; a different second one is a usage error.
void set_subcommand_option(subcommand value);
// Records the filter program; a different second one is a usage error.
void set_use_compress_program_option(const char *program);
// Looks NAME up among the format names; unknown is a usage error.
void set_archive_format(const char *name);
// The first format name of FMT, or "unknown?".
const char *archive_format_string(archive_format fmt);
// Installs the --totals=SIGNAL handler; an unknown name is fatal.
void set_stat_signal(const char *name);
// Returns the signal number for NAME ("SIGUSR1" or "USR1", ...), 0 if unknown.
int decode_signal(const char *name);

// Reads TEXT as a date, or the modification time of a file when TEXT starts
// with "/" or "."; stores it in *TS. Returns 0, or 1 after substituting.
int get_date_or_file(option_args *args, const char *option, const char *text,
                     timespec *ts);
// The --pax-option TEXT with "{date}" values turned into seconds.
std::string expand_pax_option(option_args *args, const char *text);

// Inserts the words of TEXT (TAR_OPTIONS) after ARGV[0].
void prepend_default_options(const char *text, int *pargc, char ***pargv);
// Rewrites an old-style option cluster ("cvf a.tar x") into dashed options.
// Returns false after reporting a letter whose argument is missing.
bool explode_old_options(int *pargc, char ***pargv);

// "--format=%s -f%s -b%d --quoting-style=%s --velin-command=%s --rsh-command=%s".
std::string show_defaults_line();

// Number and id parsing shared by the option handlers: true on success.
bool parse_unsigned_decimal(const char *text, uint64_t max, uint64_t *result);
bool parse_owner(const char *text, uid_t *uid);
bool parse_group(const char *text, gid_t *gid);
// --checkpoint NUMBER: decimal, 0 octal, 0x hexadecimal; true on success.
bool parse_checkpoint_number(const char *text, uint64_t *result);
