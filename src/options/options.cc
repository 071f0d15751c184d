// The settings of one run and the helpers the option handlers share:
// the setters that refuse a second, different value, dates, numbers and
// ids, and the rewriting of the argument vector before parsing.
#include "src/options/options.h"

#include <sys/stat.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "src/diag/diag.h"
#include "src/options/option_table.h"
#include "support/idcache.h"
#include "support/parse_datetime.h"
#include "support/quote.h"
#include "support/timestamp.h"
#include "support/wordsplit.h"
#include "support/xstrtol.h"

// Turns option text into the fields of tar_options. explode_old_options and
// prepend_default_options work on the whole argument vector and swap in a rebuilt one, whose new
// words stay alive in kept_strings. The setters then store single values, while the two flag
// functions combine whatever matching modes option_args holds at the moment of the call. Bad input
// either ends the run through the error macros or comes back as a return value for the caller to
// act on. The flag below is the only state shared with the signal handler.
volatile sig_atomic_t totals_requested = 0;

namespace {

// Must stay a name found in fmttab, so that the --format printed by show_defaults_line is accepted
// when given back.
constexpr const char *DEFAULT_ARCHIVE_FORMAT = "keb";
constexpr const char *DEFAULT_QUOTING_STYLE = "escape";
constexpr const char *DEFAULT_VELIN_COMMAND = TAR_VELIN_COMMAND;
constexpr const char *DEFAULT_RSH_COMMAND = "/usr/bin/rsh";

// The --totals=SIGNAL handler: only the flag, for the next record flush.
void stat_on_signal(int) { totals_requested = 1; }

}  // namespace

// The returned pointer may lead into the string object itself when the text is short. It stays
// good because a deque's push_back never moves the elements already there; a vector would move
// them as it grew.
char *kept_strings::keep(std::string s) {
  strings_.push_back(std::move(s));
  return strings_.back().data();
}

// The added null ends the vector as argv requires, but callers must not count it, so they take
// argc from the size before calling.
char **kept_strings::keep(std::vector<char *> v) {
  v.push_back(nullptr);
  vectors_.push_back(std::move(v));
  return vectors_.back().data();
}

std::string format_full_time(const tar_options &options, timespec ts) {
  // Any nanosecond value outside 0 to 999999999 is dropped, which covers the -1 that marks an
  // unset time.
  if (ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000) ts.tv_nsec = 0;
  return format_timestamp(ts, true, options.utc_option).c_str();
}

const char *default_velin_command() { return DEFAULT_VELIN_COMMAND; }

void request_stdin(tar_options &options, const char *option) {
  // Any earlier claim is refused, even one made under the same letter.
  if (options.stdin_used_by)
    USAGE_ERROR((0, 0, "Options `-%s' and `-%s' both want standard input", options.stdin_used_by,
                 option));
  options.stdin_used_by = option;
}

void set_quoting_style_option(const char *name) {
  if (strcmp(name, "help") == 0) {
    print_quoting_styles(stdout);
    exit(0);
  }
  std::optional<quoting_style> style = quoting_style_from_name(name);
  if (!style)
    FATAL_ERROR((0, 0, "Unknown quoting style `%s'. Try `%s --quoting-style=help' to get a list.",
                 name, program_invocation_short_name));
  set_quoting_style(*style);
}


// Names are literal unless wildcards were switched on. With the defaults the result is ANCHORED
// plus FNM_LEADING_DIR.
int name_match_flags(const option_args *args) {
  return (args->wildcards_mode == WILDCARDS_ON ? option_match::WILDCARDS : 0) | args->name_anchoring |
         args->match_flags | args->options.recursion_option;
}

// Here only WILDCARDS_OFF makes patterns literal, so the default mode globs, unlike for names.
// name_anchoring is left out: a pattern is anchored only through match_flags. With the defaults
// the result is WILDCARDS plus FNM_LEADING_DIR.
int exclude_match_flags(const option_args *args) {
  return (args->wildcards_mode != WILDCARDS_OFF ? option_match::WILDCARDS : 0) | args->match_flags |
         args->options.recursion_option;
}

void usage(int status) {
  fprintf(stderr, "Try `%s --help' or `%s --usage' for more information.\n",
          program_invocation_short_name, program_invocation_short_name);
  // Closing flushes buffered output, so a late write failure turns success into 2. A status that
  // already reports an error is kept.
  if (fclose(stdout) != 0 && status == 0) status = 2;
  exit(status);
}

void set_subcommand_option(tar_options &options, subcommand value) {
  if (options.subcommand_option != SUBCMD_NONE && options.subcommand_option != value)
    USAGE_ERROR((0, 0, "You may not specify more than one `-Acdtrux' or `--test-label' option"));
  options.subcommand_option = value;
}

void set_use_compress_program_option(tar_options &options, const char *program) {
  // Compares the text, not the pointers, so repeating the same program is accepted. Only the
  // pointer is stored, so the string must outlive the settings.
  if (options.use_compress_program_option &&
      strcmp(options.use_compress_program_option, program) != 0)
    USAGE_ERROR((0, 0, "Conflicting compression options"));
  options.use_compress_program_option = program;
}

void set_archive_format(tar_options &options, const char *name) {
  for (const format_name &f : fmttab) {
    if (strcmp(f.name, name) == 0) {
      options.archive_format_option = f.fmt;
      return;
    }
  }
  USAGE_ERROR((0, 0, "%s: Invalid archive format", quotearg_colon(name)));
}

const char *archive_format_string(archive_format fmt) {
  // Table order decides between synonyms: FMT_POSIX gives "posix", since "pax" comes later.
  // FMT_DEFAULT and FMT_STAR have no row and reach the fallback.
  for (const format_name &f : fmttab)
    if (f.fmt == fmt) return f.name;
  return "unknown?";
}

const char *subcommand_string(int value) {
  switch (value) {
    case SUBCMD_NONE: return "unknown?";
    case SUBCMD_APPEND: return "-r";
    case SUBCMD_CONCATENATE: return "-A";
    case SUBCMD_CREATE: return "-c";
    case SUBCMD_DELETE: return "-D";
    case SUBCMD_DIFF: return "-d";
    case SUBCMD_EXTRACT: return "-x";
    case SUBCMD_LIST: return "-t";
    case SUBCMD_UPDATE: return "-u";
    case SUBCMD_TEST_LABEL: return "--test-label";
  }
  // Reached only by a value outside the enumeration, which is a programming error rather than bad
  // input.
  abort();
}

int decode_signal(const char *name) {
  for (const signal_name &s : signal_names)
    if (strcmp(s.name, name) == 0) return s.signo;
  return 0;
}

void set_stat_signal(tar_options &options, const char *name) {
  int signo = decode_signal(name);
  if (!signo) FATAL_ERROR((0, 0, "Unknown signal name: %s", name));
  options.totals_signal = signo;
  struct sigaction act {};
  act.sa_handler = stat_on_signal;
  sigemptyset(&act.sa_mask);
  // The handler stays installed for every later delivery. Without
  // SA_RESTART a transfer blocked on a stalled pipe or remote archive is
  // interrupted, so its retry loop reaches the next flush at once.
  act.sa_flags = 0;
  sigaction(signo, &act, nullptr);
}

// On entry *ts must already hold a usable time, because an unreadable date falls back to it.
int get_date_or_file(option_args *args, const char *option, const char *text, timespec *ts) {
  if (text[0] == '/' || text[0] == '.') {
    struct stat st;
    // Uses the dereference setting as it stands at this call: without it, a symbolic link gives
    // its own time, not its target's.
    if ((args->options.dereference_option ? stat(text, &st) : lstat(text, &st)) != 0) {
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
    error(0, 0, "Substituting %s for unknown date format %s", format_full_time(args->options, *ts).c_str(),
          quote(text));
    // The fallback keeps the caller's seconds and clears the fraction, so the value stored is a
    // whole second.
    ts->tv_nsec = 0;
    return 1;
  }
  *ts = parsed;
  // Only dates given as text are recorded; sample files returned earlier. Inserting at the front
  // keeps the newest first.
  args->dates_given.insert(args->dates_given.begin(), textual_date{parsed, option, text});
  return 0;
}

// Copies the list item by item, changing only the values. For example, "a={@60},b= c" becomes
// "a=60,b=c": the braced date turns into seconds and the blank after "=" is dropped.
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
      // The size test comes first because front() and back() must not be called on an empty value.
      if (value.size() >= 2 && value.front() == '{' && value.back() == '}') {
        std::string date(value.substr(1, value.size() - 2));
        timespec ts{};
        // A date that cannot be read has already been reported, and the text then passes through
        // with its braces.
        if (get_date_or_file(args, "--pax-option", date.c_str(), &ts) == 0) {
          out += std::to_string((intmax_t)ts.tv_sec);
        } else {
          out += value;
        }
      } else {
        out += value;
      }
    }
    // Tested after the item is copied, so the last item is handled too and no comma is added after
    // it.
    if (comma == std::string_view::npos) break;
    out += ',';
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// With "-v --utc", the vector {tar, -x, f} becomes {tar, -v, --utc, -x, f} and the count goes from
// 3 to 5. Null or wordless text leaves both untouched.
void prepend_default_options(kept_strings &kept, const char *text, int *pargc, char ***pargv) {
  if (!text) return;
  std::vector<std::string> words = split_option_words(text);
  if (words.empty()) return;
  std::vector<char *> argv;
  argv.reserve(*pargc + words.size());
  argv.push_back((*pargv)[0]);
  for (std::string &w : words) argv.push_back(kept.keep(std::move(w)));
  argv.insert(argv.end(), *pargv + 1, *pargv + *pargc);
  *pargc = (int)argv.size();
  *pargv = kept.keep(std::move(argv));
}

// Letters take their arguments in order: {tar, cbf, 20, a.tar, x} becomes {tar, -c, -b20, -fa.tar,
// x}. Only the first word is examined, so default options inserted before it would hide the
// cluster. On failure the caller's vector is unchanged.
bool explode_old_options(kept_strings &kept, int *pargc, char ***pargv) {
  int argc = *pargc;
  char **in = *pargv;
  if (argc < 2 || in[1][0] == '-') return true;
  std::vector<char *> argv;
  argv.push_back(in[0]);
  int next = 2;  // the next given argument that a letter may take
  for (const char *p = in[1]; *p; p++) {
    std::string opt = std::string("-") + *p;
    // The cast keeps bytes above 127 from becoming negative keys. A letter without a row is still
    // passed on with a dash, taking no argument.
    const argp_option *o = option_by_key((unsigned char)*p);
    if (o && takes_argument(o)) {
      if (next >= argc) {
        error(0, 0, "Old option `%c' requires an argument.", *p);
        return false;
      }
      // An empty argument must stay a word of its own.
      if (!*in[next]) {
        // Joined, it would leave a bare "-f", and the parser would take the following word as the
        // argument.
        argv.push_back(kept.keep(std::move(opt)));
        argv.push_back(in[next++]);
        continue;
      }
      opt += in[next++];
    }
    argv.push_back(kept.keep(std::move(opt)));
  }
  // Arguments that no letter took follow unchanged. The old terminating null is not copied, since
  // keep adds one.
  argv.insert(argv.end(), in + next, in + argc);
  *pargc = (int)argv.size();
  *pargv = kept.keep(std::move(argv));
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
  // The parser writes a uintmax_t, which need not be the same type as uint64_t, hence the local.
  // *result is untouched on failure.
  uintmax_t v;
  if (parse_decimal(text, max, v) != PARSE_OK) return false;
  *result = v;
  return true;
}

// Ids are signed 32-bit on the wire and in the system's id type.
constexpr uint64_t MAX_ID = INT32_MAX;

// The name is tried first, so a known user called "1000" wins over the number 1000. Texts of 32
// characters or more skip the lookup. The MAX_ID limit also keeps a number from becoming
// (uid_t)-1, which means "not forced".
bool parse_owner(const char *text, uid_t *uid) {
  if (strlen(text) < 32 && id_cache().uname_to_uid(text, uid)) return true;
  uint64_t v;
  if (!parse_unsigned_decimal(text, MAX_ID, &v)) return false;
  *uid = (uid_t)v;
  return true;
}

bool parse_group(const char *text, gid_t *gid) {
  if (strlen(text) < 32 && id_cache().gname_to_gid(text, gid)) return true;
  uint64_t v;
  if (!parse_unsigned_decimal(text, MAX_ID, &v)) return false;
  *gid = (gid_t)v;
  return true;
}

bool parse_checkpoint_number(const char *text, uint64_t *result) {
  uintmax_t v;
  // Base 0 lets the prefix choose the base: "10" is 10, "010" is 8 and "0x10" is 16.
  if (parse_unsigned(text, 0, UINT64_MAX, v) != PARSE_OK) return false;
  *result = v;
  return true;
}

