// Diagnostics, named warnings and the exit status.
//
// Every message goes through glibc's error(): standard output is flushed,
// then "PROGRAM: MESSAGE[: SYSTEM ERROR]\n" goes to standard error. The exit
// status only grows: 0 success, 1 differences, 2 trouble.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <error.h>
#include <string>
#include <vector>

#include "support/prefix.h"

// The rotating buffers that quote() and quotearg_colon() return, so that
// one message can quote several names.
class quote_slots {
 public:
  // The oldest slot, emptied, for the next quoted text.
  std::string &next();

 private:
  static constexpr int count = 4;
  std::string slots_[count];
  int next_ = 0;
};

// The cleanup of the operation before a fatal exit: a plain function, or
// one acting on the object that set it. Each setting replaces the whole
// hook, so a child process that clears it drops its parent's either way.
class fatal_exit_hook_slot {
 public:
  // Not explicit: `hook = fn;` and `hook = nullptr;` set or clear it.
  constexpr fatal_exit_hook_slot(void (*plain)() = nullptr) : plain_(plain) {}
  // At a fatal exit, ACTION(OBJECT) runs.
  void set(void (*action)(void *), void *object) {
    plain_ = nullptr;
    action_ = action;
    object_ = object;
  }
  explicit operator bool() const { return plain_ || action_; }
  void operator()() const {
    if (action_)
      action_(object_);
    else if (plain_)
      plain_();
  }

 private:
  void (*plain_)() = nullptr;
  void (*action_)(void *) = nullptr;
  void *object_ = nullptr;
};

// The state of the diagnostics. It stays process-wide: every layer, from
// the codecs to the driver, reports through it, and the fatal exit reads
// the exit status and the hook from wherever it is called.
struct diag_state {
  int exit_status = 0;                 // 0, 1 (differences) or 2 (trouble); only grows
  int exit_failure = 2;                // the status of a child that cannot exec
  unsigned warning_option = 0xFFFFCFFF; // --warning: the WARN_* bits enabled; all but the verbose two
  bool ignore_failed_read = false;     // --ignore-failed-read: read errors are warnings
  fatal_exit_hook_slot fatal_exit_hook;  // cleanup of the operation before a fatal exit
  fatal_exit_hook_slot before_message;   // runs before any message of the process's own thread
  quote_slots quotes;                  // the texts quoted for the messages in progress
  bool base64_warned = false;          // "obsolescent base-64 headers" given: once a run
  removed_prefixes removed;            // each "Removing leading" prefix is reported once
};
extern diag_state diagnostics;


constexpr unsigned WARN_ALONE_ZERO_BLOCK = 0x1;
constexpr unsigned WARN_BAD_DUMPDIR = 0x2;
constexpr unsigned WARN_CACHEDIR = 0x4;
constexpr unsigned WARN_CONTIGUOUS_CAST = 0x8;
constexpr unsigned WARN_FILE_CHANGED = 0x10;
constexpr unsigned WARN_FILE_IGNORED = 0x20;
constexpr unsigned WARN_FILE_REMOVED = 0x40;
constexpr unsigned WARN_FILE_SHRANK = 0x80;
constexpr unsigned WARN_FILE_UNCHANGED = 0x100;
constexpr unsigned WARN_FILENAME_WITH_NULS = 0x200;
constexpr unsigned WARN_IGNORE_ARCHIVE = 0x400;
constexpr unsigned WARN_IGNORE_NEWER = 0x800;
constexpr unsigned WARN_NEW_DIRECTORY = 0x1000;
constexpr unsigned WARN_RENAME_DIRECTORY = 0x2000;
constexpr unsigned WARN_SYMLINK_CAST = 0x4000;
constexpr unsigned WARN_TIMESTAMP = 0x8000;
constexpr unsigned WARN_UNKNOWN_CAST = 0x10000;
constexpr unsigned WARN_UNKNOWN_KEYWORD = 0x20000;
constexpr unsigned WARN_XDEV = 0x40000;
constexpr unsigned WARN_ALL = 0xFFFFCFFF;
constexpr unsigned WARN_VERBOSE_WARNINGS = WARN_NEW_DIRECTORY | WARN_RENAME_DIRECTORY;

inline bool warning_enabled(unsigned bit) { return (diagnostics.warning_option & bit) != 0; }

// Prints ARGS as a warning when the named warning BIT is enabled.
#define WARNOPT(bit, args)                 \
  do {                                     \
    if (warning_enabled(bit)) report args;  \
  } while (0)

// Prints ARGS and raises the exit status to 2.
#define ERROR(args)               \
  do {                            \
    report args;                  \
    set_exit_status(2);           \
  } while (0)

// Prints ARGS and ends the run.
#define FATAL_ERROR(args) \
  do {                    \
    report args;          \
    fatal_exit();         \
  } while (0)

// Prints ARGS and exits with status 2 after the option parser's hint line.
#define USAGE_ERROR(args) \
  do {                    \
    report args;          \
    usage(2);             \
  } while (0)

// What a thread working for the member loop would have printed, held
// until the loop releases it in the members' order.
struct held_messages {
  std::string text;     // the messages, as printed
  int exit_status = 0;  // what they raise the exit status to
  quote_slots quotes;   // the thread's own quoted names
};
// Holds the calling thread's messages in HELD from now on (null: prints
// them again).
void hold_messages(held_messages *held);
// Has ACTION(OBJECT) run before each message printed from now on (null:
// none), wherever it comes from.
void set_before_message(void (*action)(void *), void *object);
// Runs that action now, unless the calling thread holds its messages: for
// what the process prints or has run in the messages' place (a prompt, a
// script).
void run_before_message();
// Prints what HELD holds and raises the exit status with it; on a thread
// whose messages are held, adds it to them.
void release_messages(held_messages &held);
// error(), or held while the calling thread's messages are.
void report(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Raises the exit status (only the held one while messages are held).
void set_exit_status(int status);
[[noreturn]] void fatal_exit();
// Ends the run with STATUS after the operation's cleanup, for a fault
// already reported that has an exit status of its own.
[[noreturn]] void fatal_exit_status(int status);
[[noreturn]] void xalloc_die();
void set_warning_option(const char *keyword);
// Every --warning argument set_warning_option accepts: the names, the names
// with "no-", and "none".
std::vector<std::string> warning_keyword_forms();

// The file name that begins a message, in the quoting style in force with
// ':' quoted as well. The result lives until the next few calls.
const char *quotearg_colon(const char *name);
// A second name inside a message, between a backquote and an apostrophe.
const char *quote(const char *text);
const char *quote_n(int slot, const char *text);

// The "Cannot %s" family; each reads errno at the moment of the call.
void close_error(const char *name);
void close_warn(const char *name);
[[noreturn]] void exec_fatal(const char *name);
void mkdir_error(const char *name);
void mkfifo_error(const char *name);
void mknod_error(const char *name);
void open_error(const char *name);
void open_warn(const char *name);
[[noreturn]] void open_fatal(const char *name);
void read_error(const char *name);
[[noreturn]] void read_fatal(const char *name);
void readlink_error(const char *name);
void readlink_warn(const char *name);
void rmdir_error(const char *name);
void savedir_error(const char *name);
void savedir_warn(const char *name);
void seek_error(const char *name);
void seek_warn(const char *name);
void stat_error(const char *name);
void stat_warn(const char *name);
[[noreturn]] void stat_fatal(const char *name);
void truncate_error(const char *name);
void truncate_warn(const char *name);
void unlink_error(const char *name);
void utime_error(const char *name);
void waitpid_error(const char *name);
void write_error(const char *name);
[[noreturn]] void write_fatal(const char *name);
[[noreturn]] void chdir_fatal(const char *name);

void read_error_details(const char *name, int64_t offset, size_t size);
void read_warn_details(const char *name, int64_t offset, size_t size);
[[noreturn]] void read_fatal_details(const char *name, int64_t offset, size_t size);
void seek_error_details(const char *name, int64_t offset);
void seek_warn_details(const char *name, int64_t offset);
void write_error_details(const char *name, size_t written, size_t size);
// For the archive: its name is quoted in the short-write report too.
[[noreturn]] void write_fatal_details(const char *name, ssize_t written, size_t size);
void chmod_error_details(const char *name, mode_t mode);
void chown_error_details(const char *name, uid_t uid, gid_t gid);
void link_error(const char *target, const char *name);
void listxattr_error(const char *name);
void getxattr_error(const char *name);
void setxattr_error(const char *name, const char *attribute);
void symlink_error(const char *contents, const char *name);

// Errors that --ignore-failed-read turns into warnings.
void close_diag(const char *name);
void open_diag(const char *name);
void read_diag_details(const char *name, int64_t offset, size_t size);
void readlink_diag(const char *name);
void savedir_diag(const char *name);
void seek_diag_details(const char *name, int64_t offset);
void stat_diag(const char *name);
void file_removed_diag(const char *name, bool top_level, void (*diag)(const char *));
void dir_removed_diag(const char *name, bool top_level, void (*diag)(const char *));

pid_t xfork();
void xpipe(int fd[2]);

// The nine permission letters of MODE ("rwxr-xr-x", with s/S/t/T), NUL-ended.
void pax_decode_mode(mode_t mode, char *string);
