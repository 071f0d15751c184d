/*
 * Formats the program's diagnostics, prints them on stderr or holds them for the calling thread,
 * and keeps the highest exit status asked for. The reporters pass through report(), which picks
 * the destination by the thread-local held_here; release_messages later moves held text on and
 * merges its status. Plain errors raise the status to 2, their warning forms leave it alone, and
 * the fatal forms end the process through fatal_exit. Reporters that show a system error take it
 * from errno on entry, so they must be called before anything else can change it.
 */
#include "src/diag/diag.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/argmatch.h"
#include "support/quote.h"

diag_state diagnostics;

namespace {

// The messages of the calling thread are held here while it works for the
// member loop; null in the loop itself, which prints them.
thread_local held_messages *held_here = nullptr;

// A thread that holds its messages also quotes into its own slots, so it does not overwrite
// strings another thread is still using.
quote_slots &quotes_here() { return held_here ? held_here->quotes : diagnostics.quotes; }

// Every message printed by this process begins with the program's name;
// glibc calls this in place of printing it, so that what is held from
// the workers goes out before it.
void print_progname() {
  run_before_message();
  fprintf(stderr, "%s: ", program_invocation_name);
}

}  // namespace

// The status only rises: 1 after 2 leaves 2. While messages are held it goes to the holder, and
// reaches the process's status when release_messages merges it.
void set_exit_status(int status) {
  int &target = held_here ? held_here->exit_status : diagnostics.exit_status;
  if (status > target) target = status;
}

// Affects the calling thread only. The object stays the caller's and must outlive the holding;
// null makes the thread print directly again.
void hold_messages(held_messages *held) { held_here = held; }

// Does nothing in a thread that holds its messages, since that thread prints nothing itself.
void run_before_message() {
  if (!held_here && diagnostics.before_message) diagnostics.before_message();
}

void set_before_message(void (*action)(void *), void *object) {
  if (action)
    diagnostics.before_message.set(action, object);
  else
    diagnostics.before_message = nullptr;
  // The hook into error() is set and removed together with the action, so without an action glibc
  // prints the program's name itself.
  error_print_progname = action ? print_progname : nullptr;
}

void release_messages(held_messages &held) {
  if (held_here) {
    // A thread that holds its own takes them into its own.
    held_here->text += held.text;
    held.text.clear();
  } else if (!held.text.empty()) {
    // Flushing stdout first keeps listing output ahead of the messages when both streams go to the
    // same place. The text already carries the program's name on each message, so it is written
    // raw rather than through error().
    fflush(stdout);
    fwrite(held.text.data(), 1, held.text.size(), stderr);
    fflush(stderr);
    held.text.clear();
  }
  // Runs even when no text was held, because a status can be raised without a message. Merging the
  // same status twice is harmless, as only a higher one counts.
  set_exit_status(held.exit_status);
}

void report(int status, int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (!held_here) {
    char *text = nullptr;
    // The text is complete before error() runs the before-message action, so nothing that action
    // does to the quote slots can alter the arguments of this message.
    if (vasprintf(&text, format, args) < 0) text = nullptr;
    va_end(args);
    // When formatting failed for lack of memory, the bare format is printed as plain text; passing
    // it through "%s" keeps its conversions from being interpreted without arguments. A nonzero
    // status makes error() exit the process.
    error(status, errnum, "%s", text ? text : format);
    free(text);
    return;
  }
  // As error() prints it, into the held text.
  std::string &out = held_here->text;
  out += program_invocation_name;
  out += ": ";
  char small[512];
  // The first vsnprintf uses up args, so a second pass for a long message needs its own copy,
  // taken beforehand.
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(small, sizeof small, format, args);
  // The returned length leaves out the NUL: 511 bytes still fit the small buffer, while 512 take
  // the second pass with a string of 513.
  if (n >= 0 && size_t(n) < sizeof small) {
    out.append(small, size_t(n));
  } else if (n >= 0) {
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), format, again);
    out.append(big.data(), size_t(n));
  }
  va_end(again);
  va_end(args);
  if (errnum) {
    char buf[256];
    out += ": ";
    // This is the GNU strerror_r, which returns the text and may leave buf unused, so the result
    // is appended and not buf.
    out += strerror_r(errnum, buf, sizeof buf);
  }
  out += '\n';
}

// The hook runs before the final message and before exit, so whatever it reports appears ahead of
// that line.
void fatal_exit() {
  if (diagnostics.fatal_exit_hook) diagnostics.fatal_exit_hook();
  report(0, 0, "Error is not recoverable: exiting now");
  exit(2);
}

// Ends with the caller's status and without the closing message, but runs the same hook first.
void fatal_exit_status(int status) {
  if (diagnostics.fatal_exit_hook) diagnostics.fatal_exit_hook();
  exit(status);
}

// The message has no conversions, so it reads correctly even when report() cannot allocate and
// falls back to the format itself.
void xalloc_die() {
  report(0, 0, "memory exhausted");
  fatal_exit();
}

namespace {

struct warning_keyword {
  const char *name;
  unsigned bits;
};

// One table serves both the parsing in set_warning_option and the list from warning_keyword_forms,
// so an entry added here appears in both, along with its "no-" form.
constexpr warning_keyword warning_keywords[] = {
    {"all", WARN_ALL},
    {"alone-zero-block", WARN_ALONE_ZERO_BLOCK},
    {"bad-dumpdir", WARN_BAD_DUMPDIR},
    {"cachedir", WARN_CACHEDIR},
    {"contiguous-cast", WARN_CONTIGUOUS_CAST},
    {"file-changed", WARN_FILE_CHANGED},
    {"file-ignored", WARN_FILE_IGNORED},
    {"file-removed", WARN_FILE_REMOVED},
    {"file-shrank", WARN_FILE_SHRANK},
    {"file-unchanged", WARN_FILE_UNCHANGED},
    {"filename-with-nuls", WARN_FILENAME_WITH_NULS},
    {"ignore-archive", WARN_IGNORE_ARCHIVE},
    {"ignore-newer", WARN_IGNORE_NEWER},
    {"new-directory", WARN_NEW_DIRECTORY},
    {"rename-directory", WARN_RENAME_DIRECTORY},
    {"symlink-cast", WARN_SYMLINK_CAST},
    {"timestamp", WARN_TIMESTAMP},
    {"unknown-cast", WARN_UNKNOWN_CAST},
    {"unknown-keyword", WARN_UNKNOWN_KEYWORD},
    {"xdev", WARN_XDEV},
};

// One reporter body: "NAME: [Warning: ]Cannot ACTION: ERROR".
void call_arg_report(const char *name, const char *action, bool warn, int errnum) {
  if (warn)
    report(0, errnum, "%s: Warning: Cannot %s", quotearg_colon(name), action);
  else
    report(0, errnum, "%s: Cannot %s", quotearg_colon(name), action);
}

void call_arg_error(const char *action, const char *name) {
  // Saved first, because quoting the name and printing may change errno before the message is
  // built. The other reporters here that show a system error do the same.
  int e = errno;
  call_arg_report(name, action, false, e);
  set_exit_status(2);
}

void call_arg_warn(const char *action, const char *name) {
  int e = errno;
  call_arg_report(name, action, true, e);
}

// Does not set the exit status itself, since fatal_exit ends the process with 2.
[[noreturn]] void call_arg_fatal(const char *action, const char *name) {
  int e = errno;
  call_arg_report(name, action, false, e);
  fatal_exit();
}

const char *bytes_word(size_t n) { return n == 1 ? "byte" : "bytes"; }

}  // namespace

// Hands out the slots in rotation, so a returned buffer keeps its text only until COUNT further
// requests have been made. That lets one message quote several names at once, but a quoted string
// must be copied to be kept longer.
std::string &quote_slots::next() {
  std::string &buf = slots_[next_];
  next_ = (next_ + 1) % count;
  buf.clear();
  return buf;
}

// Options build on one another in the order given: "none" clears every bit, a plain keyword sets
// its bits and a "no-" form removes them. After "none", "xdev" leaves only WARN_XDEV set.
void set_warning_option(const char *keyword) {
  if (strcmp(keyword, "none") == 0) {
    diagnostics.warning_option = 0;
    return;
  }
  bool clear = false;
  // "none" does not match this prefix, as its third letter is not a dash. "no-xdev" is cut to
  // "xdev" and looked up in the same table as the plain form.
  if (strlen(keyword) >= 3 && strncmp(keyword, "no-", 3) == 0) {
    clear = true;
    keyword += 3;
  }
  unsigned bits = xargmatch("--warning", keyword, warning_keywords);
  if (clear)
    diagnostics.warning_option &= ~bits;
  else
    diagnostics.warning_option |= bits;
}

// Plain names come first in table order, then the same names with "no-", then "none", which is not
// in the table because set_warning_option handles it separately.
std::vector<std::string> warning_keyword_forms() {
  std::vector<std::string> forms;
  for (const warning_keyword &w : warning_keywords) forms.push_back(w.name);
  for (const warning_keyword &w : warning_keywords) forms.push_back(std::string("no-") + w.name);
  forms.push_back("none");
  return forms;
}

// The pointer leads into a rotating slot of the calling thread, so use it in the message at hand
// and do not free it.
const char *quotearg_colon(const char *name) {
  std::string &buf = quotes_here().next();
  quote_name_colon(buf, name, strlen(name));
  return buf.c_str();
}

// The number is ignored: slots are taken in rotation, so the caller need not choose one to keep
// two quoted strings apart.
const char *quote_n(int, const char *text) { return quote(text); }

const char *quote(const char *text) {
  std::string &buf = quotes_here().next();
  quote_locale(buf, text, strlen(text));
  return buf.c_str();
}

void close_error(const char *name) { call_arg_error("close", name); }
void close_warn(const char *name) { call_arg_warn("close", name); }
void exec_fatal(const char *name) { call_arg_fatal("exec", name); }
void mkdir_error(const char *name) { call_arg_error("mkdir", name); }
void mkfifo_error(const char *name) { call_arg_error("mkfifo", name); }
void mknod_error(const char *name) { call_arg_error("mknod", name); }
void open_error(const char *name) { call_arg_error("open", name); }
void open_warn(const char *name) { call_arg_warn("open", name); }
void open_fatal(const char *name) { call_arg_fatal("open", name); }
void read_error(const char *name) { call_arg_error("read", name); }
void read_fatal(const char *name) { call_arg_fatal("read", name); }
void readlink_error(const char *name) { call_arg_error("readlink", name); }
void readlink_warn(const char *name) { call_arg_warn("readlink", name); }
void rmdir_error(const char *name) { call_arg_error("rmdir", name); }
void listxattr_error(const char *name) { call_arg_error("llistxattr", name); }
void getxattr_error(const char *name) { call_arg_error("lgetxattr", name); }
void savedir_error(const char *name) { call_arg_error("savedir", name); }
void savedir_warn(const char *name) { call_arg_warn("savedir", name); }
void seek_error(const char *name) { call_arg_error("seek", name); }
void seek_warn(const char *name) { call_arg_warn("seek", name); }
void stat_error(const char *name) { call_arg_error("stat", name); }
void stat_warn(const char *name) { call_arg_warn("stat", name); }
void stat_fatal(const char *name) { call_arg_fatal("stat", name); }
void truncate_error(const char *name) { call_arg_error("truncate", name); }
void truncate_warn(const char *name) { call_arg_warn("truncate", name); }
void unlink_error(const char *name) { call_arg_error("unlink", name); }
void utime_error(const char *name) { call_arg_error("utime", name); }
void waitpid_error(const char *name) { call_arg_error("waitpid", name); }
void write_error(const char *name) { call_arg_error("write", name); }
void write_fatal(const char *name) { call_arg_fatal("write", name); }
void chdir_fatal(const char *name) { call_arg_fatal("chdir", name); }

void read_error_details(const char *name, int64_t offset, size_t size) {
  int e = errno;
  report(0, e, "%s: Read error at byte %" PRId64 ", while reading %zu %s",
        quotearg_colon(name), offset, size, bytes_word(size));
  set_exit_status(2);
}

void read_warn_details(const char *name, int64_t offset, size_t size) {
  int e = errno;
  report(0, e, "%s: Warning: Read error at byte %" PRId64 ", while reading %zu %s",
        quotearg_colon(name), offset, size, bytes_word(size));
}

// The error reporter must come first, as it still finds the caller's errno; fatal_exit could
// change it through its hook.
void read_fatal_details(const char *name, int64_t offset, size_t size) {
  read_error_details(name, offset, size);
  fatal_exit();
}

void seek_error_details(const char *name, int64_t offset) {
  int e = errno;
  report(0, e, "%s: Cannot seek to %" PRId64, quotearg_colon(name), offset);
  set_exit_status(2);
}

void seek_warn_details(const char *name, int64_t offset) {
  int e = errno;
  report(0, e, "%s: Warning: Cannot seek to %" PRId64, quotearg_colon(name), offset);
}

namespace {

// `shown` is the name as printed; a count of 0 reports the system error.
void short_write(const char *name, const char *shown, size_t written, size_t size) {
  // Zero bytes written is treated as a failed call, so errno is reported. write_error quotes the
  // name itself and must get the raw one, or it would be quoted twice. A partial count has no
  // system error to show, hence the 0 passed below.
  if (written == 0) {
    write_error(name);
    return;
  }
  report(0, 0, "%s: Wrote only %zu of %zu %s", shown, written, size, bytes_word(size));
  set_exit_status(2);
}

} // namespace

void write_error_details(const char *name, size_t written, size_t size) {
  short_write(name, name, written, size);
}

// Only the archive fails fatally; its name is quoted as in every other
// report about it, so that a remote "host:file" shows as host\:file.
void write_fatal_details(const char *name, ssize_t written, size_t size) {
  // A negative count, as a failed write returns, becomes 0 and takes the system error path;
  // converted directly to size_t it would be printed as a huge number.
  short_write(name, quotearg_colon(name), written < 0 ? 0 : size_t(written), size);
  fatal_exit();
}

void chmod_error_details(const char *name, mode_t mode) {
  int e = errno;
  // Nine permission letters and the NUL, exactly what pax_decode_mode writes.
  char letters[10];
  pax_decode_mode(mode, letters);
  report(0, e, "%s: Cannot change mode to %s", quotearg_colon(name), letters);
  set_exit_status(2);
}

void chown_error_details(const char *name, uid_t uid, gid_t gid) {
  int e = errno;
  report(0, e, "%s: Cannot change ownership to uid %lu, gid %lu", quotearg_colon(name),
        (unsigned long)uid, (unsigned long)gid);
  set_exit_status(2);
}

// The name being created leads the message and the target comes last, the reverse of the parameter
// order. Both quoted strings are in use at once, which the rotating slots allow.
void link_error(const char *target, const char *name) {
  int e = errno;
  report(0, e, "%s: Cannot hard link to %s", quotearg_colon(name), quote(target));
  set_exit_status(2);
}

void setxattr_error(const char *name, const char *attribute) {
  int e = errno;
  report(0, e, "%s: Cannot set extended attribute %s", quotearg_colon(name), quote(attribute));
  set_exit_status(2);
}

void symlink_error(const char *contents, const char *name) {
  int e = errno;
  report(0, e, "%s: Cannot create symlink to %s", quotearg_colon(name), quote(contents));
  set_exit_status(2);
}

// With ignore_failed_read the failure is only a warning and the exit status stays as it was;
// otherwise it becomes 2. The other _diag functions that test this flag choose in the same way.
void close_diag(const char *name) {
  if (diagnostics.ignore_failed_read)
    close_warn(name);
  else
    close_error(name);
}

void open_diag(const char *name) {
  if (diagnostics.ignore_failed_read)
    open_warn(name);
  else
    open_error(name);
}

void read_diag_details(const char *name, int64_t offset, size_t size) {
  if (diagnostics.ignore_failed_read)
    read_warn_details(name, offset, size);
  else
    read_error_details(name, offset, size);
}

void readlink_diag(const char *name) {
  if (diagnostics.ignore_failed_read)
    readlink_warn(name);
  else
    readlink_error(name);
}

void savedir_diag(const char *name) {
  if (diagnostics.ignore_failed_read)
    savedir_warn(name);
  else
    savedir_error(name);
}

void seek_diag_details(const char *name, int64_t offset) {
  if (diagnostics.ignore_failed_read)
    seek_warn_details(name, offset);
  else
    seek_error_details(name, offset);
}

void stat_diag(const char *name) {
  if (diagnostics.ignore_failed_read)
    stat_warn(name);
  else
    stat_error(name);
}

// errno must still be that of the failed call. A file that vanished below the top level is a mere
// change during the run, giving status 1; a missing top-level name, or another error, goes to
// DIAG, which finds errno untouched.
void file_removed_diag(const char *name, bool top_level, void (*diag)(const char *)) {
  if (!top_level && errno == ENOENT) {
    WARNOPT(WARN_FILE_REMOVED, (0, 0, "%s: File removed before we read it", quotearg_colon(name)));
    // Raised by a statement of its own, so the status becomes at least 1 even when the warning
    // keyword is turned off.
    set_exit_status(1);
  } else {
    diag(name);
  }
}

// Follows the same rule as file_removed_diag and differs only in the wording, sharing its warning
// keyword.
void dir_removed_diag(const char *name, bool top_level, void (*diag)(const char *)) {
  if (!top_level && errno == ENOENT) {
    WARNOPT(WARN_FILE_REMOVED,
            (0, 0, "%s: Directory removed before we read it", quotearg_colon(name)));
    set_exit_status(1);
  } else {
    diag(name);
  }
}

// Returns twice, as fork() does: 0 in the child and the child's id in the parent. A negative
// result never reaches the caller, because the failure is fatal here.
pid_t xfork() {
  pid_t p = fork();
  if (p < 0) call_arg_fatal("fork", "child process");
  return p;
}

// On return both descriptors are open, fd[0] for reading and fd[1] for writing, and closing them
// is the caller's task.
void xpipe(int fd[2]) {
  if (pipe(fd) < 0) call_arg_fatal("pipe", "interprocess channel");
}

// STRING needs room for 10 bytes. The set-id and sticky bits share the execute positions, in lower
// case when execute is also set and in upper case when not: 04755 gives "rwsr-xr-x", 02644 gives
// "rw-r-Sr--" and 01777 gives "rwxrwxrwt". The file type bits are ignored.
void pax_decode_mode(mode_t mode, char *string) {
  *string++ = mode & S_IRUSR ? 'r' : '-';
  *string++ = mode & S_IWUSR ? 'w' : '-';
  *string++ = mode & S_ISUID ? (mode & S_IXUSR ? 's' : 'S') : (mode & S_IXUSR ? 'x' : '-');
  *string++ = mode & S_IRGRP ? 'r' : '-';
  *string++ = mode & S_IWGRP ? 'w' : '-';
  *string++ = mode & S_ISGID ? (mode & S_IXGRP ? 's' : 'S') : (mode & S_IXGRP ? 'x' : '-');
  *string++ = mode & S_IROTH ? 'r' : '-';
  *string++ = mode & S_IWOTH ? 'w' : '-';
  *string++ = mode & S_ISVTX ? (mode & S_IXOTH ? 't' : 'T') : (mode & S_IXOTH ? 'x' : '-');
  *string = '\0';
}
