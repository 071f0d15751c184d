// The option callback: each option's effect on the settings, grouped as
// the help groups them, and the decoding sequence that drives it.
#include <argp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "src/options/option_checks.h"
#include "src/options/option_table.h"
#include "src/options/options.h"
#include "support/argmatch.h"
#include "support/quote.h"
#include "support/xstrtol.h"

namespace {

// More threads than this only add contention: the work they share is the
// disk's.
constexpr uintmax_t max_threads = 64;

// "%s: %s" with the quoted argument and PROBLEM, then the hint line.
[[noreturn]] void invalid_argument(const char *arg, const char *problem) {
  USAGE_ERROR((0, 0, "%s: %s", quotearg_colon(arg), problem));
  // Keeps the [[noreturn]] promise whatever the macro expands to.
  abort();
}

// "%s: %s" as a fatal error.
[[noreturn]] void fatal_argument(const char *arg, const char *problem) {
  FATAL_ERROR((0, 0, "%s: %s", quotearg_colon(arg), problem));
  abort();
}

// The words of a name-file line that the parser would take as an option:
// refuses every option outside name_file_options. Returns how many further
// lines the option consumes as its argument (0 or 1).
int check_name_file_option(const char *file, const char *line) {
  // A plain name, and a lone "-", take no further line.
  if (line[0] != '-' || line[1] == '\0') return 0;
  // The code below relies on this not returning: candidates.front() needs a candidate, and the
  // letter loop uses the row it has just checked.
  auto refuse = [&](const std::string &word) {
    FATAL_ERROR((0, 0, "%s: Option %s is not allowed in a file list", quotearg_colon(file),
                 quote(word.c_str())));
  };
  if (line[1] == '-') {
    const char *name = line + 2;
    const char *eq = strchr(name, '=');
    // Only the part before '=' is looked up. For "--exclude=*.o" the length is 7 and the word
    // named in a refusal is "--exclude".
    size_t len = eq ? (size_t)(eq - name) : strlen(name);
    std::string word(line, len + 2);
    // A bare "--" is refused here, since an empty name would match every row as a prefix.
    if (len == 0) refuse(word);
    const argp_option *exact = nullptr;
    std::vector<const argp_option *> candidates;
    // The row with neither name, key nor doc ends the table.
    for (const argp_option *o = tar_option_rows; o->name || o->key || o->doc; o++) {
      if (!o->name || (o->flags & OPTION_DOC)) continue;
      // Options may be abbreviated, so each name that begins with the word is a candidate, not
      // just an equal one.
      if (strncmp(o->name, name, len) != 0) continue;
      const argp_option *real = o;
      // An alias row stands for the nearest row before it that is not an alias; that row's key
      // decides whether the option is allowed.
      if (o->flags & OPTION_ALIAS)
        while (real > tar_option_rows && (real->flags & OPTION_ALIAS)) real--;
      if (strlen(o->name) == len) exact = real;
      candidates.push_back(real);
    }
    // A full name wins over longer ones that start the same way, as --preserve would over
    // --preserve-permissions.
    if (exact) candidates = {exact};
    if (candidates.empty()) refuse(word);
    // An abbreviation that fits several options passes only if all of them are allowed, so a
    // forbidden one cannot come in under a shortened name.
    for (const argp_option *o : candidates)
      if (!allowed_in_name_file(o->key)) refuse(word);
    // With "=value" on the same line nothing more is consumed; otherwise an option that takes an
    // argument finds it on the next line.
    return !eq && takes_argument(candidates.front()) ? 1 : 0;
  }
  // Short options may be clustered. The first letter that takes an argument ends the scan, as what
  // follows it is the argument: "-Cdir" needs no further line, while "-C" alone needs one.
  for (const char *p = line + 1; *p; p++) {
    const argp_option *o = option_by_key((unsigned char)*p);
    if (!o || !allowed_in_name_file(o->key)) refuse(std::string("-") + *p);
    if (takes_argument(o)) return p[1] ? 0 : 1;
  }
  return 0;
}

// Appends what remains of FP to *CONTENT; false on a read error, errno set.
bool read_stream(FILE *fp, std::string *content) {
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) content->append(buf, n);
  // A count of zero ends the loop at the end of the file and on an error alike; only ferror tells
  // the two apart.
  return !ferror(fp);
}

}  // namespace

// Reads the whole of FILE ("-" is standard input) and appends its names to NAMES, split at
// TERMINATOR. Empty names are dropped, so "a\n\nb" gives a and b. NUL_TERMINATED reports how the
// names were really split, which may differ from what was asked, and the caller needs it to know
// whether a leading dash can mean an option. Failures end the run.
void read_name_list_file(option_args *args, const char *file, char terminator,
                         std::vector<std::string> *names, bool *nul_terminated) {
  FILE *fp;
  bool is_stdin = strcmp(file, "-") == 0;
  if (is_stdin) {
    request_stdin(args->options, "T");
    fp = stdin;
  } else {
    // A list that names itself, directly or through others, would never end.
    struct stat st;
    if (stat(file, &st) != 0) stat_fatal(file);
    // Files are told apart by device and inode, so another spelling of the path or a symbolic link
    // to the same list is caught too. Standard input is not entered in the set.
    if (!args->name_files_read.insert({st.st_dev, st.st_ino}).second)
      FATAL_ERROR((0, 0, "%s: file list already read", quotearg_colon(file)));
    fp = fopen(file, "r");
    if (!fp) open_fatal(file);
  }
  std::string content;
  // The text is read in full before it is split, because a NUL anywhere in it changes how even the
  // first name is cut.
  if (!read_stream(fp, &content)) read_fatal(file);
  if (!is_stdin) fclose(fp);

  size_t start = 0;
  *nul_terminated = terminator == '\0';
  if (terminator == '\n') {
    // With newlines asked for, "a\nb\0c\0" still yields two names, "a\nb" and "c": the newline
    // before the first NUL becomes part of the name.
    size_t nul = content.find('\0');
    if (nul != std::string::npos) {
      WARNOPT(WARN_FILENAME_WITH_NULS,
              (0, 0, "%s: file name read contains nul character", quotearg_colon(file)));
      // What was read before the NUL is one name; the rest is NUL-separated.
      if (nul > 0) names->push_back(content.substr(0, nul));
      start = nul + 1;
      terminator = '\0';
      *nul_terminated = true;
    }
  }
  while (start < content.size()) {
    size_t end = content.find(terminator, start);
    // The last name need not be terminated. Then END is the size, START moves one past it and the
    // loop stops.
    if (end == std::string::npos) end = content.size();
    if (end > start) names->push_back(content.substr(start, end - start));
    start = end + 1;
  }
}

// Appends the patterns of FILE, one to a line, to PATTERNS; "-" is standard input, which is left
// open. On failure it returns false with errno set, and PATTERNS is untouched, as nothing is added
// until the whole file has been read and closed.
bool read_exclude_file(const char *file, std::vector<std::string> *patterns) {
  bool is_stdin = strcmp(file, "-") == 0;
  FILE *fp = is_stdin ? stdin : fopen(file, "r");
  if (!fp) return false;
  std::string content;
  int saved_errno = read_stream(fp, &content) ? 0 : errno;
  // The order of the tests matters: fclose must run even after a failed read, and its error counts
  // only if the read had none. The read's errno was saved first because fclose may overwrite it.
  if (!is_stdin && fclose(fp) != 0 && !saved_errno) saved_errno = errno;
  if (saved_errno) {
    errno = saved_errno;
    return false;
  }

  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    // "*.o \r" becomes "*.o", and a line of nothing but white space gives no pattern. Leading
    // white space is kept as part of the pattern.
    std::string pattern = content.substr(start, end - start);
    // The terminator is white space, so trailing white space goes with it.
    while (!pattern.empty() && isspace((unsigned char)pattern.back())) pattern.pop_back();
    if (!pattern.empty()) patterns->push_back(std::move(pattern));
    start = end + 1;
  }
  return true;
}

namespace {

// -X FILE: each line is an exclusion pattern, read now so that an
// unreadable file stops the run while the options are decoded.
void add_exclude_file_option(tar_options &options, const char *file, int flags) {
  std::vector<std::string> patterns;
  if (!read_exclude_file(file, &patterns)) {
    // Taken before the quoting and reporting below, which may change errno.
    int saved_errno = errno;
    FATAL_ERROR((0, saved_errno, "%s", quotearg_colon(file)));
  }
  // Every pattern of the file gets the same flags, those the caller worked out when it met the
  // option; matching switches given later do not reach them.
  for (std::string &pattern : patterns)
    options.exclude_option_list.push_back(
        {exclude_option::PATTERN, std::move(pattern), flags});
}

// -T FILE: the names of FILE are inserted into the argument vector right
// after the option, so the parser takes them next, as if typed there.
void update_argv(option_args *args, const char *file, argp_state *state) {
  std::vector<std::string> names;
  bool nul_terminated = false;
  tar_options &options = args->options;
  // The terminator is the one in force now, so --null affects only the -T options that come after
  // it.
  read_name_list_file(args, file, options.filename_terminator, &names, &nul_terminated);
  // An empty list leaves the argument vector as it is.
  if (names.empty()) return;

  std::vector<char *> inserted;
  inserted.reserve(names.size());
  // How many of the next lines are arguments of an option already seen; these are passed on
  // unchecked.
  int argument_lines = 0;
  for (std::string &n : names) {
    // A name such as "-x" goes in as the two words "--add-file" and "-x", so the parser cannot
    // read it as an option. Looking at n[0] is fine because empty names were dropped.
    if (nul_terminated) {
      // Each name is a name, whatever its first character.
      if (n[0] == '-') inserted.push_back(const_cast<char *>("--add-file"));
    } else if (argument_lines > 0) {
      // In the lines "-C" and "-dir" the second is the argument of the first, so its dash must not
      // have it checked as an option.
      argument_lines--;
    } else {
      argument_lines = check_name_file_option(file, n.c_str());
    }
    // The parser keeps reading these words after this function has returned, so the strings, like
    // the new vector below, are handed to options.kept. The name is moved out last, after the
    // checks that read it.
    inserted.push_back(options.kept.keep(std::move(n)));
  }

  // The words already parsed come first, then the new ones, then the rest. state->next stays as it
  // was and so points at the first inserted word: for "tar -T list foo" next is 3, and with names
  // a and b the vector becomes "tar -T list a b foo", argc going from 4 to 6.
  std::vector<char *> argv;
  argv.reserve(state->argc + inserted.size());
  argv.insert(argv.end(), state->argv, state->argv + state->next);
  argv.insert(argv.end(), inserted.begin(), inserted.end());
  argv.insert(argv.end(), state->argv + state->next, state->argv + state->argc);
  state->argc = (int)argv.size();
  state->argv = options.kept.keep(std::move(argv));
}

// Parses MAJOR or MAJOR.MINOR: "1.0" sets 1 and 0, while "1" sets the major number and leaves the
// minor one alone. On false the major number may already have been stored, so the caller must not
// go on with the options.
bool parse_sparse_version(tar_options &options, const char *arg) {
  const char *dot = strchr(arg, '.');
  std::string_view major = dot ? std::string_view(arg, dot - arg) : std::string_view(arg);
  uintmax_t v;
  if (parse_decimal(major, INT_MAX, v) != PARSE_OK) return false;
  options.tar_sparse_major = (int)v;
  if (dot) {
    if (parse_decimal(dot + 1, INT_MAX, v) != PARSE_OK) return false;
    options.tar_sparse_minor = (int)v;
  }
  return true;
}

// Serves both -N and --newer-mtime, which share a single date. A tv_nsec that is not negative
// means a date is already set, so giving the two together, or one of them twice, is a usage error.
// OPTION is the spelling passed on with the argument.
void set_threshold_date(option_args *args, const char *option, const char *arg) {
  tar_options &options = args->options;
  if (options.newer_mtime_option.tv_nsec >= 0) USAGE_ERROR((0, 0, "More than one threshold date"));
  get_date_or_file(args, option, arg, &options.newer_mtime_option);
}

// Member selection: the names, -C, -T, the exclusions, the threshold
// date and the backups.
bool handle_selection_option(int key, char *arg, [[maybe_unused]] argp_state *state,
                option_args *args) {
  tar_options &options = args->options;
  switch (key) {
    // Plain words and --add-file are the same thing here. The match flags are worked out now, so
    // each name carries the switches in force where it stood on the command line.
    case ARGP_KEY_ARG:
    case ADD_FILE_OPTION:
      options.name_option_list.push_back({name_option::NAME, arg, name_match_flags(args)});
      args->names_given = true;
      break;

    // Goes into the same list as the names, since its position among them tells which names it
    // applies to.
    case 'C': options.name_option_list.push_back({name_option::DIRECTORY, arg, 0}); break;
    case 'T':
      // The names are not stored here; they come back through ARGP_KEY_ARG and the other cases as
      // the parser reaches the inserted words.
      update_argv(args, arg, state);
      options.files_from_option = true;
      break;
    case NULL_OPTION: options.filename_terminator = '\0'; break;
    case NO_NULL_OPTION: options.filename_terminator = '\n'; break;
    case UNQUOTE_OPTION: options.unquote_option = true; break;
    case NO_UNQUOTE_OPTION: options.unquote_option = false; break;
    case EXCLUDE_OPTION:
      options.exclude_option_list.push_back(
          {exclude_option::PATTERN, arg, exclude_match_flags(args)});
      break;
    case 'X':
      add_exclude_file_option(options, arg, exclude_match_flags(args));
      break;
    case EXCLUDE_CACHES_OPTION:
      options.exclusion_tag_list.push_back({"CACHEDIR.TAG", EXCLUSION_TAG_CONTENTS, true});
      break;
    case EXCLUDE_CACHES_UNDER_OPTION:
      options.exclusion_tag_list.push_back({"CACHEDIR.TAG", EXCLUSION_TAG_UNDER, true});
      break;
    case EXCLUDE_CACHES_ALL_OPTION:
      options.exclusion_tag_list.push_back({"CACHEDIR.TAG", EXCLUSION_TAG_ALL, true});
      break;
    case EXCLUDE_TAG_OPTION: options.exclusion_tag_list.push_back({arg, EXCLUSION_TAG_CONTENTS, false}); break;
    case EXCLUDE_TAG_UNDER_OPTION: options.exclusion_tag_list.push_back({arg, EXCLUSION_TAG_UNDER, false}); break;
    case EXCLUDE_TAG_ALL_OPTION: options.exclusion_tag_list.push_back({arg, EXCLUSION_TAG_ALL, false}); break;
    // For the two built-in sets the kind says it all, so pattern and flags stay empty.
    case EXCLUDE_VCS_OPTION: options.exclude_option_list.push_back({exclude_option::VCS, {}, 0}); break;
    case EXCLUDE_BACKUPS_OPTION:
      options.exclude_option_list.push_back({exclude_option::BACKUPS, {}, 0});
      break;
    case NO_RECURSION_OPTION: options.recursion_option = 0; break;
    // The field holds an fnmatch flag, not a truth value: FNM_LEADING_DIR lets a pattern that
    // matches a directory match the paths below it too.
    case RECURSION_OPTION: options.recursion_option = FNM_LEADING_DIR; break;
    case SORT_OPTION: options.sort_option = xargmatch("--sort", arg, sort_args); break;
    case ONE_FILE_SYSTEM_OPTION: options.one_file_system_option = true; break;
    case 'P': options.absolute_names_option = true; break;
    case 'h': options.dereference_option = true; break;
    case HARD_DEREFERENCE_OPTION: options.hard_dereference_option = true; break;
    case 'K':
      options.starting_file_option = true;
      options.name_option_list.push_back({name_option::STARTING_FILE, arg, 0});
      break;
    case 'N':
      // This flag is all that sets -N apart from --newer-mtime.
      options.after_date_option = true;
      set_threshold_date(args, "--after-date", arg);
      break;
    case NEWER_MTIME_OPTION: set_threshold_date(args, "--newer-mtime", arg); break;
    case BACKUP_OPTION:
      options.backup_option = true;
      // A bare --backup leaves any version control named earlier in place.
      if (arg) args->version_control = arg;
      break;
    case SUFFIX_OPTION:
      options.backup_option = true;
      // Replaces the value that decode_options took from the environment. The suffix alone is
      // enough to turn backups on.
      args->backup_suffix = arg;
      break;

    default:
      // False hands the key on to the next handler in option_handlers; the other handlers end the
      // same way.
      return false;
  }
  return true;
}

// The matching switches for the names and patterns given after them.
bool handle_matching_option(int key, [[maybe_unused]] char *arg,
                            [[maybe_unused]] argp_state *state, option_args *args) {
  // These switches act on no name by themselves: they change the state in ARGS, which lasts until
  // another switch changes it.
  switch (key) {
    case IGNORE_CASE_OPTION: args->match_flags |= FNM_CASEFOLD; break;
    case ANCHORED_OPTION: args->match_flags |= option_match::ANCHORED; break;
    case NO_ANCHORED_OPTION:
      // The anchoring of names has a setting of its own, so --no-anchored has to clear both.
      // --anchored sets only the flag and does not bring this one back.
      args->name_anchoring = 0;
      args->match_flags &= ~option_match::ANCHORED;
      break;
    case NO_IGNORE_CASE_OPTION: args->match_flags &= ~FNM_CASEFOLD; break;
    case WILDCARDS_OPTION: args->wildcards_mode = WILDCARDS_ON; break;
    case NO_WILDCARDS_OPTION: args->wildcards_mode = WILDCARDS_OFF; break;
    // The sense is reversed: FNM_PATHNAME is what keeps a wildcard from matching a slash, so the
    // negative option sets the flag and the positive one clears it.
    case NO_WILDCARDS_MATCH_SLASH_OPTION: args->match_flags |= FNM_PATHNAME; break;
    case WILDCARDS_MATCH_SLASH_OPTION: args->match_flags &= ~FNM_PATHNAME; break;

    default:
      return false;
  }
  return true;
}

// The subcommand, its modifiers and the overwrite control.
bool handle_operation_option(int key, char *arg, [[maybe_unused]] argp_state *state,
                option_args *args) {
  tar_options &options = args->options;
  switch (key) {
    case 't':
      set_subcommand_option(options, SUBCMD_LIST);
      // Listing counts as one level of verbosity by itself, so -tv reaches two.
      options.verbose_option++;
      break;
    case 'x': set_subcommand_option(options, SUBCMD_EXTRACT); break;
    case 'c': set_subcommand_option(options, SUBCMD_CREATE); break;
    case 'd': set_subcommand_option(options, SUBCMD_DIFF); break;
    case 'r': set_subcommand_option(options, SUBCMD_APPEND); break;
    case 'u': set_subcommand_option(options, SUBCMD_UPDATE); break;
    case 'A': set_subcommand_option(options, SUBCMD_CONCATENATE); break;
    case DELETE_OPTION: set_subcommand_option(options, SUBCMD_DELETE); break;
    case TEST_LABEL_OPTION: set_subcommand_option(options, SUBCMD_TEST_LABEL); break;

    case 'S': options.sparse_option = true; break;
    case SPARSE_VERSION_OPTION:
      options.sparse_option = true;
      if (!parse_sparse_version(options, arg)) USAGE_ERROR((0, 0, "Invalid sparse version value"));
      break;
    case THREADS_OPTION: {
      uintmax_t v;
      // Accepts 1 to 64; zero is within the parser's limit and so needs its own test.
      if (parse_decimal(arg, max_threads, v) != PARSE_OK || v == 0)
        invalid_argument(arg, "Invalid number of threads");
      options.threads_option = unsigned(v);
      break;
    }
    case 'G': options.incremental_option = true; break;
    case 'g':
      // Implies -G, and sets the same after_date_option flag as -N, but without a threshold date.
      options.listed_incremental_option = arg;
      options.after_date_option = true;
      options.incremental_option = true;
      break;
    case LEVEL_OPTION: {
      uintmax_t v;
      // The limit makes the cast to int below lossless.
      if (parse_decimal(arg, INT_MAX, v) != PARSE_OK)
        USAGE_ERROR((0, 0, "Invalid incremental level value"));
      options.incremental_level = (int)v;
      break;
    }
    case IGNORE_FAILED_READ_OPTION: options.ignore_failed_read_option = true; break;
    case OCCURRENCE_OPTION:
      // The number is optional; a bare option asks for the first occurrence.
      if (!arg) {
        options.occurrence_option = 1;
      } else {
        uintmax_t v;
        if (parse_decimal(arg, UINT64_MAX, v) != PARSE_OK) fatal_argument(arg, "Invalid number");
        options.occurrence_option = v;
      }
      break;
    case 'n': options.seek_option = 1; break;
    case NO_SEEK_OPTION: options.seek_option = 0; break;
    case NO_CHECK_DEVICE_OPTION: options.check_device_option = false; break;
    case CHECK_DEVICE_OPTION: options.check_device_option = true; break;

    case 'W': options.verify_option = true; break;
    case REMOVE_FILES_OPTION: options.remove_files_option = true; break;
    // The choices that write old_files_option exclude one another and the last one given wins: -k
    // followed by --overwrite overwrites. --overwrite-dir puts back the default, whatever came
    // before. --recursive-unlink has its own flag and combines with any of them.
    case 'k': options.old_files_option = OLD_FILES_KEEP; break;
    case KEEP_NEWER_FILES_OPTION: options.old_files_option = OLD_FILES_KEEP_NEWER; break;
    case OVERWRITE_OPTION: options.old_files_option = OLD_FILES_OVERWRITE; break;
    case 'U': options.old_files_option = OLD_FILES_UNLINK_FIRST; break;
    case RECURSIVE_UNLINK_OPTION: options.recursive_unlink_option = true; break;
    case NO_OVERWRITE_DIR_OPTION: options.old_files_option = OLD_FILES_NO_OVERWRITE_DIR; break;
    case OVERWRITE_DIR_OPTION: options.old_files_option = OLD_FILES_DEFAULT; break;

    default:
      return false;
  }
  return true;
}

// The output stream and the file attributes.
bool handle_attribute_option(int key, char *arg, [[maybe_unused]] argp_state *state,
                option_args *args) {
  tar_options &options = args->options;
  switch (key) {
    case 'O': options.to_stdout_option = true; break;
    case TO_COMMAND_OPTION:
      // A second command is refused rather than silently replacing the first.
      if (options.to_command_option) USAGE_ERROR((0, 0, "Only one --to-command option allowed"));
      options.to_command_option = arg;
      break;
    case IGNORE_COMMAND_ERROR_OPTION: options.ignore_command_error_option = true; break;
    case NO_IGNORE_COMMAND_ERROR_OPTION: options.ignore_command_error_option = false; break;

    case OWNER_OPTION:
      if (!parse_owner(arg, &options.owner_option)) fatal_argument(arg, "Invalid owner");
      break;
    case GROUP_OPTION:
      if (!parse_group(arg, &options.group_option)) fatal_argument(arg, "Invalid group");
      break;
    case MTIME_OPTION:
      get_date_or_file(args, "--mtime", arg, &options.mtime_option);
      options.set_mtime_option = true;
      break;
    case CLAMP_MTIME_OPTION: options.clamp_mtime_option = true; break;
    case MODE_OPTION:
      options.mode_option = mode_compile(arg);
      if (!options.mode_option) FATAL_ERROR((0, 0, "Invalid mode given on option"));
      // The mask can be read only by setting it, so it is set to 0 and put back at once.
      options.initial_umask = umask(0);
      umask(options.initial_umask);
      break;
    case ATIME_PRESERVE_OPTION:
      // Without an argument the method is "replace".
      options.atime_preserve_option =
          arg ? xargmatch("--atime-preserve", arg, atime_preserve_args) : ATIME_PRESERVE_REPLACE;
      // The word "system" is known to the argument table, so it gets past the lookup and is turned
      // down here with a message of its own.
      if (options.atime_preserve_option == ATIME_PRESERVE_SYSTEM)
        FATAL_ERROR((0, 0, "--atime-preserve='system' is not supported on this platform"));
      break;
    case 'm': options.touch_option = true; break;
    // "No" is stored as -1, which is true when tested as a condition, so code that reads this
    // field or same_permissions_option must look at the sign.
    case SAME_OWNER_OPTION: options.same_owner_option = 1; break;
    case NO_SAME_OWNER_OPTION: options.same_owner_option = -1; break;
    case NUMERIC_OWNER_OPTION: options.numeric_owner_option = true; break;
    case 'p': options.same_permissions_option = 1; break;
    case NO_SAME_PERMISSIONS_OPTION: options.same_permissions_option = -1; break;
    case 's': options.same_order_option = true; break;
    case PRESERVE_OPTION:
      // A status of 0 makes error() only print the message; the option then acts as -p and -s
      // together.
      error(0, 0,
            "The --preserve option is deprecated, use --preserve-permissions --preserve-order "
            "instead");
      options.same_permissions_option = 1;
      options.same_order_option = true;
      break;
    case DELAY_DIRECTORY_RESTORE_OPTION: options.delay_directory_restore_option = true; break;
    case NO_DELAY_DIRECTORY_RESTORE_OPTION: options.delay_directory_restore_option = false; break;

    default:
      return false;
  }
  return true;
}

// The archive device, its volumes and its blocking.
bool handle_device_option(int key, char *arg, [[maybe_unused]] argp_state *state,
                option_args *args) {
  tar_options &options = args->options;
  switch (key) {
    // Each -f adds an archive name instead of replacing the one before.
    case 'f': options.archive_name_array.push_back(arg); break;
    case FORCE_LOCAL_OPTION: options.force_local_option = true; break;
    // Overrides the default that set_option_defaults filled in.
    case VELIN_COMMAND_OPTION: options.velin_command = arg; break;
    case RSH_COMMAND_OPTION: options.rsh_command_option = arg; break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
      // argp_error normally exits by itself with argp_err_exit_status, which decode_options sets
      // to 64. The exit after it gives the same status if it does return, and keeps control from
      // falling into the -M case.
      argp_error(state, "Options `-[0-7][lmh]' not supported by *this* tar");
      exit(64);
    case 'M': options.multi_volume_option = true; break;
    case 'L': {
      uintmax_t v;
      // The length is given in units of 1024 bytes, so the limit is divided by 1024 to keep the
      // product below within 64 bits: 100 becomes 102400 bytes. A length also implies several
      // volumes.
      if (parse_decimal(arg, UINT64_MAX / 1024, v) != PARSE_OK)
        invalid_argument(arg, "Invalid tape length");
      options.tape_length_option = v * 1024;
      options.multi_volume_option = true;
      break;
    }
    case 'F':
      options.info_script_option = arg;
      options.multi_volume_option = true;
      break;
    case VOLNO_FILE_OPTION: options.volno_file_option = arg; break;

    case 'b': {
      // The record size must fit 32 bits.
      uintmax_t v;
      // With tar's 512-byte blocks, a factor of 20 makes records of 10240 bytes. -b and
      // --record-size each set both fields, so the two always agree and the last option given
      // wins.
      if (parse_decimal(arg, UINT32_MAX / BLOCKSIZE, v) != PARSE_OK || v == 0)
        invalid_argument(arg, "Invalid blocking factor");
      options.blocking_factor = (int)v;
      options.record_size = v * BLOCKSIZE;
      break;
    }
    case RECORD_SIZE_OPTION: {
      uintmax_t v;
      if (parse_decimal(arg, UINT32_MAX, v) != PARSE_OK || v == 0)
        invalid_argument(arg, "Invalid record size");
      // 10240 is 20 blocks and passes; 10000 leaves a remainder of 272 and is refused, as a record
      // holds whole blocks.
      if (v % BLOCKSIZE != 0) USAGE_ERROR((0, 0, "Record size must be a multiple of %d.", BLOCKSIZE));
      options.record_size = v;
      options.blocking_factor = (int)(v / BLOCKSIZE);
      break;
    }
    case 'i': options.ignore_zeros_option = true; break;
    case 'B': options.read_full_records_option = true; break;

    default:
      return false;
  }
  return true;
}

// The format, the compression, the name transformations, the rest.
bool handle_format_option(int key, char *arg, [[maybe_unused]] argp_state *state,
                option_args *args) {
  tar_options &options = args->options;
  switch (key) {
    case 'H': set_archive_format(options, arg); break;
    case OLD_ARCHIVE_OPTION: set_archive_format(options, "v7"); break;
    case POSIX_OPTION: set_archive_format(options, "posix"); break;
    case PAX_OPTION:
      // Several of these options add up, in the order given.
      options.pax_option_list.push_back(expand_pax_option(args, arg));
      args->pax_option_given = true;
      break;
    case 'V': options.volume_label_option = arg; break;

    case XATTRS_OPTION: options.xattrs_option = true; break;
    case NO_XATTRS_OPTION: options.xattrs_option = false; break;
    // The patterns are only collected; unlike --xattrs, neither list option touches xattrs_option
    // here.
    case XATTRS_INCLUDE_OPTION: options.xattrs_include_list.push_back(arg); break;
    case XATTRS_EXCLUDE_OPTION: options.xattrs_exclude_list.push_back(arg); break;

    // Noted in ARGS and not acted on, since the archive name may still follow on the command line.
    case 'a': args->auto_compress = true; break;
    case NO_AUTO_COMPRESS_OPTION: args->auto_compress = false; break;
    case 'I': set_use_compress_program_option(options, arg); break;

    case STRIP_COMPONENTS_OPTION: {
      uintmax_t v;
      if (parse_decimal(arg, UINT32_MAX, v) != PARSE_OK)
        invalid_argument(arg, "Invalid number of elements");
      options.strip_name_components = v;
      break;
    }
    case TRANSFORM_OPTION: options.transform_expr_list.push_back(arg); break;

    case 'o': args->o_given = true; break;
    case RESTRICT_OPTION: options.restrict_option = true; break;

    default:
      return false;
  }
  return true;
}

// Informative output.
bool handle_informative_option(int key, char *arg, [[maybe_unused]] argp_state *state,
                option_args *args) {
  tar_options &options = args->options;
  switch (key) {
    case 'v':
      options.verbose_option++;
      // The warning set is global, not part of the options, so this takes effect for messages
      // issued while the rest is still being parsed.
      diagnostics.warning_option |= WARN_VERBOSE_WARNINGS;
      break;
    case WARNING_OPTION: set_warning_option(arg); break;
    case CHECKPOINT_OPTION:
      if (!arg) {
        // A bare --checkpoint means every 10.
        options.checkpoint_option = 10;
      } else {
        // A leading dot is shorthand for the "." action, and the interval follows it: ".100" adds
        // the action and sets 100, while "." alone adds the action and leaves the interval 0.
        if (*arg == '.') {
          options.checkpoint_action_list.push_back(".");
          arg++;
        }
        // An empty number is interval 0: off unless an action asks for one.
        uint64_t v = 0;
        if (*arg && !parse_checkpoint_number(arg, &v))
          FATAL_ERROR((0, 0, "--checkpoint value is not an integer"));
        options.checkpoint_option = v;
      }
      break;
    case CHECKPOINT_ACTION_OPTION: options.checkpoint_action_list.push_back(arg); break;
    case 'l': options.check_links_option = true; break;
    case TOTALS_OPTION:
      // With an argument the totals are tied to that signal; totals_option is set only without
      // one.
      if (arg)
        set_stat_signal(options, arg);
      else
        options.totals_option = true;
      break;
    case UTC_OPTION: options.utc_option = true; break;
    case INDEX_FILE_OPTION: options.index_file_name = arg; break;
    case 'R': options.block_number_option = true; break;
    case 'w': options.interactive_option = true; break;
    case SHOW_DEFAULTS_OPTION:
      // Ends the run on the spot, so options after this one are never looked at.
      printf("%s\n", show_defaults_line().c_str());
      // Output is buffered, so a failed write, such as on a full disk, may show only when the
      // stream is closed.
      if (fclose(stdout) != 0) {
        error(0, errno, "write error");
        exit(2);
      }
      exit(0);
    case SHOW_OMITTED_DIRS_OPTION: options.show_omitted_dirs_option = true; break;
    case SHOW_TRANSFORMED_NAMES_OPTION: options.show_transformed_names_option = true; break;
    case QUOTING_STYLE_OPTION:
      // Applied at once, so that messages about later options are quoted in the new style already.
      set_quoting_style_option(arg);
      options.quoting_style_option = arg;
      break;
    case QUOTE_CHARS_OPTION: add_quote_chars(arg); break;
    case NO_QUOTE_CHARS_OPTION: remove_quote_chars(arg); break;

    default:
      return false;
  }
  return true;
}

using option_handler = bool (*)(int key, char *arg, argp_state *state, option_args *args);
// Tried in this order until one returns true. A key must have its case in one group only, as a
// second one would never be reached, and a handler missing from this table is never called.
constexpr option_handler option_handlers[] = {
    handle_operation_option, handle_attribute_option, handle_device_option,
    handle_format_option,    handle_selection_option, handle_matching_option,
    handle_informative_option,
};

// Called by argp for each option and plain word, and also for its own events such as the end of
// parsing. The compression options come from a table and are looked up first, so they have no case
// in the handlers.
error_t parse_opt(int key, char *arg, argp_state *state) {
  option_args *args = static_cast<option_args *>(state->input);

  if (const compression_option *c = find_compression_option(key)) {
    set_use_compress_program_option(args->options, c->program);
    return 0;
  }
  for (option_handler handle : option_handlers)
    if (handle(key, arg, state, args)) return 0;
  // Also the proper answer for argp events that no handler wants: argp ignores it for those, and
  // reports an error for an option or a word.
  return ARGP_ERR_UNKNOWN;
}

// The compression options' help lines, and the closing lists of the help.
char *tar_help_filter(int key, const char *text, void *) {
  // argp frees whatever is returned here unless it is TEXT itself, so a replacement must come from
  // malloc, as asprintf and strdup provide.
  if (const compression_option *c = find_compression_option(key)) {
    char *s;
    if (asprintf(&s, "filter the archive through %s", c->program) < 0) xalloc_die();
    return s;
  }
  // TEXT may be null, when there is no such part to print.
  if (key == ARGP_KEY_HELP_POST_DOC && text) {
    std::string s = text;
    s += "\nValid arguments for the --quoting-style option are:\n\n";
    s += quoting_style_list();
    s += "\n*This* tar defaults to:\n";
    s += show_defaults_line();
    s += "\n";
    // The string's own buffer ends with this block, so argp gets a copy.
    char *r = strdup(s.c_str());
    if (!r) xalloc_die();
    return r;
  }
  return const_cast<char *>(text);
}

// argp prints the part before the "\v" ahead of the option list and the rest after it; that second
// part is what tar_help_filter extends.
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

const argp tar_argp = {tar_option_rows, parse_opt, "[FILE]...", doc, nullptr, tar_help_filter, nullptr};

void print_version(FILE *stream, argp_state *) {
  fprintf(stream, "tar (KEB tar) %s\n", PACKAGE_VERSION);
}

// Every setting at its default, so a decoding starts from nothing given.
void set_option_defaults(tar_options &options) {
  // Assigning a fresh object also drops whatever an earlier decoding into OPTIONS had left.
  options = tar_options{};
  options.velin_command = default_velin_command();
  clock_gettime(CLOCK_REALTIME, &options.start_time);
}

}  // namespace

// A caller that parses with this must pass an option_args as the input, because parse_opt casts
// state->input to one without a check.
const argp &tar_option_parser() { return tar_argp; }

// Decodes the command line into OPTIONS. The handlers record settings one at a time, in
// command-line order, and finish_options then settles what depends on several of them. Bad usage
// ends the run, so a return means the options were accepted.
void decode_options(int argc, char **argv, tar_options &options) {
  set_option_defaults(options);
  option_args args(options);
  // Set before parsing, so that --suffix can override it; null when the variable is unset.
  args.backup_suffix = getenv("SIMPLE_BACKUP_SUFFIX");

  // Both are argp globals that argp_parse reads, so they must be set before it runs. Errors argp
  // finds itself then exit with 64, not with the 2 used here.
  argp_program_version_hook = print_version;
  argp_err_exit_status = 64;

  // Must come before the defaults are put in: old-style letters, as in "tar xf a", are recognised
  // by being the first argument, and inserted words would displace them.
  if (!explode_old_options(options.kept, &argc, &argv)) usage(2);
  // The environment's options go ahead of the typed ones, so that where the last setting wins, the
  // command line does.
  prepend_default_options(options.kept, getenv("TAR_OPTIONS"), &argc, &argv);

  int idx;
  // ARGP_IN_ORDER delivers plain words in their place among the options. Without it they could
  // come after all the options, and -C or a matching switch would no longer apply just to the
  // names behind it.
  if (argp_parse(&tar_argp, argc, argv, ARGP_IN_ORDER, &idx, &args) != 0) exit(2);

  // Runs only now, when no further option can change what it checks.
  finish_options(&args);
}
