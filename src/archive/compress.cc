// Compression filters and the other child processes of the archiver.
//
// The archiver never compresses by itself: it runs an external filter and
// moves the archive through pipes. When the archive is a local regular file
// the child becomes the filter and works on the file directly; otherwise
// (devices, FIFOs, remote archives, standard input when reading) the child
// moves records between the archive and a grandchild running the filter,
// so that devices only ever see full records.
#include "src/archive/compress.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "src/archive/remote_io.h"
#include "src/archive/volume_names.h"
#include "support/full_io.h"
#include "support/time_text.h"
#include "support/wordsplit.h"
#include "src/codecs/format.h"
#include "src/options/options.h"

namespace {

// The children to reap at exit: a global, as the atexit handler of the
// parent and the fatal-exit hook of a two-level child take no argument.
// Set by the object that started a child.
child_processes *exit_children = nullptr;

struct compression_signature {
  compress_type kind;
  size_t length;
  const char *magic;
  const char *program;
  const char *option;  // names the filter in "Archive is compressed" messages
};

// Probed in this order, from the first compressed row on. The last row is
// the header that the lzma program writes: properties byte 0x5D and a
// dictionary size whose low bytes are zero.
constexpr compression_signature signatures[] = {
    {.kind = COMPRESS_TAR, .length = 0, .magic = "", .program = nullptr, .option = nullptr},
    {.kind = COMPRESS_NONE, .length = 0, .magic = "", .program = nullptr, .option = nullptr},
    {.kind = COMPRESS_COMPRESS, .length = 2, .magic = "\037\235", .program = "compress",
     .option = "-Z"},
    {.kind = COMPRESS_GZIP, .length = 2, .magic = "\037\213", .program = "gzip", .option = "-z"},
    {.kind = COMPRESS_BZIP2, .length = 3, .magic = "BZh", .program = "bzip2", .option = "-j"},
    {.kind = COMPRESS_LZIP, .length = 4, .magic = "LZIP", .program = "lzip", .option = "--lzip"},
    {.kind = COMPRESS_LZMA, .length = 6, .magic = "\377LZMA\0", .program = "lzma",
     .option = "--lzma"},
    {.kind = COMPRESS_LZOP, .length = 4, .magic = "\211LZO", .program = "lzop",
     .option = "--lzop"},
    {.kind = COMPRESS_XZ, .length = 6, .magic = "\3757zXZ\0", .program = "xz", .option = "-J"},
    {.kind = COMPRESS_ZSTD, .length = 4, .magic = "\x28\xb5\x2f\xfd", .program = "zstd",
     .option = "--zstd"},
    {.kind = COMPRESS_LZMA, .length = 3, .magic = "\x5d\0\0", .program = "lzma",
     .option = "--lzma"},
};
constexpr size_t first_compressed_row = 2;

const compression_signature &signature_of(compress_type kind) {
  for (const compression_signature &s : signatures)
    if (s.kind == kind) return s;
  abort();
}

struct compression_suffix {
  const char *suffix;
  const char *program;
};

constexpr compression_suffix compression_suffixes[] = {
    {"gz", "gzip"},   {"tgz", "gzip"},  {"taz", "gzip"}, {"Z", "compress"}, {"taZ", "compress"},
    {"bz2", "bzip2"}, {"tbz", "bzip2"}, {"tbz2", "bzip2"}, {"tz2", "bzip2"}, {"lz", "lzip"},
    {"lzma", "lzma"}, {"tlz", "lzma"},  {"lzo", "lzop"}, {"xz", "xz"},     {"zst", "zstd"},
    {"tzst", "zstd"},
};
static_assert(std::size(compression_suffixes) == 16);

constexpr const char child_name[] = "tar (child)";
constexpr const char grandchild_name[] = "tar (grandchild)";

void set_cloexec(int fd) {
  if (fd < REMOTE_HANDLE_BASE) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// Forks with the output streams flushed, so that nothing buffered is
// written twice.
pid_t fork_process() {
  fflush(nullptr);
  return xfork();
}

// Diagnostics of a child carry its role instead of the program name; the
// parent's fatal-exit work is not the child's.
void become(const char *name) {
  program_invocation_name = const_cast<char *>(name);
  program_invocation_short_name = const_cast<char *>(name);
  diagnostics.fatal_exit_hook = nullptr;
}

// A start report tells the forking process whether the other side got
// going: its write end is close-on-exec, so a successful exec (or an
// explicit close) reads as end of file, while a failure first sends a byte.
void open_start_report(int fd[2]) {
  xpipe(fd);
  set_cloexec(fd[0]);
  set_cloexec(fd[1]);
}

void report_start_failure(int fd) {
  int e = errno;
  char c = 1;
  // Should even this fail, the exit status still tells.
  ssize_t ignored = write(fd, &c, 1);
  (void)ignored;
  errno = e;
}

// True when every holder of the write end closed it without a failure byte.
bool started(int fd) {
  char c;
  ssize_t n;
  do n = read(fd, &c, 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  return n == 0;
}

// -I may give a command with arguments: its words, split without a shell,
// then EXTRA when not null. A failure is told on REPORT when that is set.
[[noreturn]] void exec_filter(const char *program, const char *extra, int report) {
  std::vector<std::string> words = split_option_words(program);
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  if (extra && !argv.empty()) argv.push_back(const_cast<char *>(extra));
  argv.push_back(nullptr);
  if (argv[0])
    execvp(argv[0], argv.data());
  else
    errno = ENOENT;
  if (report >= 0) report_start_failure(report);
  exec_fatal(program);
}

[[noreturn]] void open_fatal_reporting(const char *name, int report) {
  report_start_failure(report);
  open_fatal(name);
}

// Waits for PID, retrying after interruptions; false after reporting a
// failure with NAME.
bool wait_reporting(pid_t pid, int *status, const char *name) {
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) {
      waitpid_error(name);
      return false;
    }
  }
  return true;
}

void ignore_sigpipe(struct sigaction *old) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, old);
}

void default_sigpipe() { signal(SIGPIPE, SIG_DFL); }

}  // namespace

void child_processes::reap_grandchild() {
  child_processes &c = *exit_children;
  if (c.grandchild_channel_ >= 0) close(c.grandchild_channel_);
  c.grandchild_channel_ = -1;
  int status;
  while (waitpid(c.grandchild_pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// The child ends as its grandchild did, so the parent sees the filter's fate.
void child_processes::wait_for_grandchild(pid_t pid) {
  diagnostics.fatal_exit_hook = nullptr;
  int status;
  if (!wait_reporting(pid, &status, compress_program())) _exit(2);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(2);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
}

void child_processes::reap_at_exit() {
  if (!exit_children) return;
  child_processes &c = *exit_children;
  if (getpid() != c.parent_pid_) return;
  int status;
  if (c.command_pid_ > 0) {
    if (c.command_pipe_ >= 0) close(c.command_pipe_);
    while (waitpid(c.command_pid_, &status, 0) < 0 && errno == EINTR) {
    }
    c.command_pid_ = -1;
  }
}

child_processes::~child_processes() {
  if (exit_children == this) exit_children = nullptr;
}

void child_processes::watch_children() {
  exit_children = this;
  if (watching_) return;
  watching_ = true;
  parent_pid_ = getpid();
  atexit(reap_at_exit);
}

// Reads until BUF is full or the input ends; a read error is fatal.
size_t child_processes::fill_record(int fd, char *buf, size_t size) {
  ssize_t got = full_read(fd, buf, size);
  if (got < 0) read_fatal(compress_program());
  return size_t(got);
}

// The compressor's output, re-blocked into records on the archive. A
// device gets the last one padded with zeros to a whole record; a remote
// file gets the stream as it is, as a local file does, since trailing
// zeros are not part of it and some decompressors reject them.
void child_processes::reblock_to_archive(int out) {
  size_t record_size = options_.record_size;
  bool whole_records = !rmt_plain_file(remote_, out);
  std::vector<char> record(record_size);
  for (;;) {
    size_t got = fill_record(0, record.data(), record_size);
    if (got == 0) break;
    size_t size = got == record_size || !whole_records ? got : record_size;
    if (got < size) memset(record.data() + got, 0, size - got);
    ssize_t n = rmtwrite(remote_, out, record.data(), size);
    if (n != ssize_t(size)) write_fatal_details(names_.current_archive_name(), n, size);
    if (got < record_size) break;
  }
  ssize_t n;
  if (!rmtsettle(remote_, out, &n))
    write_fatal_details(names_.current_archive_name(), n, record_size);
  xclose(0);
  grandchild_channel_ = -1;
  if (out != 1 && rmtclose(remote_, out) != 0) close_error(names_.current_archive_name());
  wait_for_grandchild(grandchild_pid_);
}

// The archive's records fed to the decompressor. The count of read errors
// starts again with each record, and an error in the very first record
// ends the copy at once, as with a direct read.
void child_processes::copy_from_archive(int in) {
  size_t record_size = options_.record_size;
  std::vector<char> record(record_size);
  uint64_t records = 0;
  for (;;) {
    int errors = 0;
    ssize_t n;
    while ((n = rmtread(remote_, in, record.data(), record_size)) < 0) {
      read_error(names_.current_archive_name());
      if (records == 0) FATAL_ERROR((0, 0, "At beginning of tape, quitting now"));
      if (errors++ > 10) FATAL_ERROR((0, 0, "Too many errors, quitting"));
    }
    if (n == 0) break;
    records++;
    bool gone = false;
    for (size_t off = 0; off < size_t(n); off += BLOCKSIZE) {
      size_t piece = std::min(size_t(BLOCKSIZE), size_t(n) - off);
      if (full_write(1, record.data() + off, piece) != piece) {
        // The decompressor has quit; how it ended is what counts.
        if (errno == EPIPE) {
          gone = true;
          break;
        }
        write_error(compress_program());
      }
    }
    if (gone) break;
  }
  close(1);
  grandchild_channel_ = -1;
  wait_for_grandchild(grandchild_pid_);
}

void xclose(int fd) {
  if (close(fd) != 0) close_error("(pipe)");
}

void xdup2(int from, int into) {
  if (from == into) return;
  if (close(into) != 0 && errno != EBADF) FATAL_ERROR((0, errno, "Cannot close"));
  int fd = dup(from);
  if (fd < 0) FATAL_ERROR((0, errno, "Cannot dup"));
  if (fd != into) abort();
  xclose(from);
}

bool is_regular_file(const char *name) {
  struct stat st;
  if (stat(name, &st) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

compress_type detect_compression(const block *first) {
  if (tar_checksum(first, true) == HR_SUCCESS) return COMPRESS_TAR;
  for (size_t i = first_compressed_row; i < std::size(signatures); i++) {
    const compression_signature &s = signatures[i];
    if (memcmp(first->buffer, s.magic, s.length) == 0) return s.kind;
  }
  return COMPRESS_NONE;
}

const char *compress_option(compress_type kind) {
  const char *option = signature_of(kind).option;
  return option ? option : "";
}

const char *find_compression_program(const char *name, const char *defprog) {
  const char *dot = strrchr(name, '.');
  if (dot)
    for (const compression_suffix &s : compression_suffixes)
      if (strcmp(dot + 1, s.suffix) == 0) return s.program;
  return defprog;
}

void child_processes::set_compression_program_by_suffix(const char *name, const char *defprog) {
  if (const char *program = find_compression_program(name, defprog))
    chosen_program_ = program;
}

void child_processes::choose_compress_program(compress_type kind) {
  chosen_program_ = signature_of(kind).program;
}

std::unique_ptr<archive_device> child_processes::sys_child_open_for_compress(
    volume_changer *volumes) {
  const char *name = options_.archive_name_array[0].c_str();
  const char *program = compress_program();
  int parent_pipe[2];
  xpipe(parent_pipe);
  int report[2];
  open_start_report(report);
  pid_t pid = fork_process();
  if (pid > 0) {
    watch_children();
    xclose(parent_pipe[0]);
    close(report[1]);
    set_cloexec(parent_pipe[1]);
    if (!started(report[0])) {
      // The child has said why; its exit status ends the run.
      xclose(parent_pipe[1]);
      sys_wait_for_child(pid, false);
      fatal_exit();
    }
    return std::make_unique<pipe_device>(unique_fd(parent_pipe[1]), pid);
  }

  become(child_name);
  close(report[0]);
  default_sigpipe();
  xdup2(parent_pipe[0], 0);
  xclose(parent_pipe[1]);

  if (!remote_name_p(options_, name) && is_regular_file(name)) {
    if (strcmp(name, "-") != 0) {
      bool backed_up = options_.backup_option && volumes && volumes->backup_archive(name);
      int fd = rmtopen(remote_, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0) {
        int e = errno;
        if (backed_up) volumes->undo_backup();
        errno = e;
        open_fatal_reporting(name, report[1]);
      }
      xdup2(fd, 1);
    }
    exec_filter(program, nullptr, report[1]);
  }

  // The archive is opened first, so that a failure leaves no filter behind.
  int out = 1;
  if (strcmp(name, "-") != 0) {
    out = rmtopen(remote_, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) open_fatal_reporting(name, report[1]);
    set_cloexec(out);
  }
  int filter_pipe[2];
  xpipe(filter_pipe);
  grandchild_pid_ = fork_process();
  if (grandchild_pid_ == 0) {
    become(grandchild_name);
    xdup2(filter_pipe[1], 1);
    xclose(filter_pipe[0]);
    exec_filter(program, nullptr, report[1]);
  }
  close(report[1]);
  xdup2(filter_pipe[0], 0);
  xclose(filter_pipe[1]);
  // A failed write on the archive must not take the child down before it
  // has reaped the grandchild.
  ignore_sigpipe(nullptr);
  grandchild_channel_ = 0;
  exit_children = this;
  diagnostics.fatal_exit_hook = reap_grandchild;
  reblock_to_archive(out);
}

std::unique_ptr<archive_device> child_processes::sys_child_open_for_uncompress() {
  const char *name = options_.archive_name_array[0].c_str();
  const char *program = compress_program();
  int parent_pipe[2];
  xpipe(parent_pipe);
  pid_t pid = fork_process();
  if (pid > 0) {
    watch_children();
    xclose(parent_pipe[1]);
    set_cloexec(parent_pipe[0]);
    return std::make_unique<pipe_device>(unique_fd(parent_pipe[0]), pid);
  }

  become(child_name);
  default_sigpipe();
  xdup2(parent_pipe[1], 1);
  xclose(parent_pipe[0]);

  if (strcmp(name, "-") != 0 && !remote_name_p(options_, name) && is_regular_file(name)) {
    int fd = rmtopen(remote_, name, O_RDONLY, 0666);
    if (fd < 0) open_fatal(name);
    xdup2(fd, 0);
    exec_filter(program, "-d", -1);
  }

  int in = 0;
  if (strcmp(name, "-") != 0) {
    in = rmtopen(remote_, name, O_RDONLY, 0666);
    if (in < 0) open_fatal(name);
    set_cloexec(in);
  }
  int filter_pipe[2];
  xpipe(filter_pipe);
  int report[2];
  open_start_report(report);
  grandchild_pid_ = fork_process();
  if (grandchild_pid_ == 0) {
    become(grandchild_name);
    close(report[0]);
    xdup2(filter_pipe[0], 0);
    xclose(filter_pipe[1]);
    exec_filter(program, "-d", report[1]);
  }
  close(report[1]);
  xdup2(filter_pipe[1], 1);
  xclose(filter_pipe[0]);
  // The decompressor quitting early shows up as EPIPE, and the child then
  // ends the way the decompressor did.
  ignore_sigpipe(nullptr);
  if (!started(report[0])) wait_for_grandchild(grandchild_pid_);
  grandchild_channel_ = 1;
  exit_children = this;
  diagnostics.fatal_exit_hook = reap_grandchild;
  copy_from_archive(in);
}

void child_processes::sys_wait_for_child(pid_t pid, bool eof) {
  if (pid == 0) return;
  int status;
  if (!wait_reporting(pid, &status, compress_program())) return;
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    // A reader that stopped before the end breaks the filter's pipe.
    if (!(!eof && sig == SIGPIPE)) FATAL_ERROR((0, 0, "Child died with signal %d", sig));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    FATAL_ERROR((0, 0, "Child returned status %d", WEXITSTATUS(status)));
  }
}

namespace {

void set_or_unset(const char *variable, const char *value) {
  if (value)
    setenv(variable, value, 1);
  else
    unsetenv(variable);
}

void set_number(const char *variable, uintmax_t value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%ju", value);
  setenv(variable, buf, 1);
}

void set_signed(const char *variable, intmax_t value) {
  char buf[32];
  snprintf(buf, sizeof buf, "%jd", value);
  setenv(variable, buf, 1);
}

// The member's mode with its file type, which decoding leaves to the type
// character when the header holds permission bits only.
mode_t full_mode(int typechar, mode_t mode) {
  if (mode & S_IFMT) return mode;
  switch (typechar) {
    case 'f':
    case 'h':
      return mode | S_IFREG;
    case 'l':
      return mode | S_IFLNK;
    case 'd':
      return mode | S_IFDIR;
    case 'b':
      return mode | S_IFBLK;
    case 'c':
      return mode | S_IFCHR;
    case 'p':
      return mode | S_IFIFO;
    default:
      return mode;
  }
}

[[noreturn]] void exec_shell(const char *command, const char *name_for_errors) {
  execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
  exec_fatal(name_for_errors);
}

}  // namespace

const char *child_processes::format_name() const {
  return archive_format_string(format_source_ ? format_source_()
                                              : options_.archive_format_option);
}

void child_processes::stat_to_env(const char *file_name, int typechar, const tar_stat *st) const {
  setenv("TAR_VERSION", PACKAGE_VERSION, 1);
  setenv("TAR_ARCHIVE", names_.current_archive_name(), 1);
  set_number("TAR_VOLUME", names_.cursor + 1);
  set_number("TAR_BLOCKING_FACTOR", uintmax_t(options_.blocking_factor));
  setenv("TAR_FORMAT", format_name(), 1);
  char type[2] = {char(typechar), '\0'};
  setenv("TAR_FILETYPE", type, 1);
  char mode[32];
  snprintf(mode, sizeof mode, "0%o", unsigned(full_mode(typechar, st->st.st_mode)));
  setenv("TAR_MODE", mode, 1);
  setenv("TAR_FILENAME", file_name, 1);
  setenv("TAR_REALNAME", st->name.c_str(), 1);
  set_or_unset("TAR_UNAME", st->owner_name.empty() ? nullptr : st->owner_name.c_str());
  set_or_unset("TAR_GNAME", st->group_name.empty() ? nullptr : st->group_name.c_str());
  char time_buf[TIMESPEC_STRSIZE_BOUND];
  setenv("TAR_ATIME", code_timespec(st->atime, time_buf), 1);
  setenv("TAR_MTIME", code_timespec(st->mtime, time_buf), 1);
  setenv("TAR_CTIME", code_timespec(st->ctime, time_buf), 1);
  set_signed("TAR_SIZE", intmax_t(st->st.st_size));
  set_number("TAR_UID", uintmax_t(st->st.st_uid));
  set_number("TAR_GID", uintmax_t(st->st.st_gid));
  if (typechar == 'b' || typechar == 'c') {
    set_number("TAR_MINOR", minor(st->st.st_rdev));
    set_number("TAR_MAJOR", major(st->st.st_rdev));
  } else {
    unsetenv("TAR_MINOR");
    unsetenv("TAR_MAJOR");
  }
  set_or_unset("TAR_LINKNAME",
               typechar == 'h' || typechar == 'l' ? st->link_target.c_str() : nullptr);
}

// The closing variables of the volume script and the checkpoint command.
void child_processes::script_env() const {
  set_number("TAR_BLOCKING_FACTOR", uintmax_t(options_.blocking_factor));
  setenv("TAR_SUBCOMMAND", subcommand_string(options_.subcommand_option), 1);
  setenv("TAR_FORMAT", format_name(), 1);
}

int child_processes::sys_exec_command(const char *file_name, int typechar, tar_stat *st) {
  int p[2];
  xpipe(p);
  ignore_sigpipe(&pipe_handler_);
  command_pid_ = fork_process();
  if (command_pid_ > 0) {
    watch_children();
    xclose(p[0]);
    set_cloexec(p[1]);
    command_pipe_ = p[1];
    return p[1];
  }
  diagnostics.fatal_exit_hook = nullptr;
  default_sigpipe();
  xdup2(p[0], 0);
  xclose(p[1]);
  stat_to_env(file_name, typechar, st);
  exec_shell(options_.to_command_option, file_name);
}

void child_processes::sys_wait_command() {
  if (command_pid_ < 0) return;
  sigaction(SIGPIPE, &pipe_handler_, nullptr);
  command_pipe_ = -1;
  int status;
  while (waitpid(command_pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      command_pid_ = -1;
      waitpid_error(options_.to_command_option);
      return;
    }
  }
  unsigned long pid = (unsigned long)command_pid_;
  if (WIFEXITED(status)) {
    if (!options_.ignore_command_error_option && WEXITSTATUS(status) != 0)
      ERROR((0, 0, "%lu: Child returned status %d", pid, WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    error(0, 0, "%lu: Child terminated on signal %d", pid, WTERMSIG(status));
  } else {
    ERROR((0, 0, "%lu: Child terminated on unknown reason", pid));
  }
  command_pid_ = -1;
}

int child_processes::sys_exec_info_script(const char **archive_name, int volume_number) {
  const char *info_script_option = options_.info_script_option;
  int p[2];
  xpipe(p);
  struct sigaction saved;
  ignore_sigpipe(&saved);
  pid_t pid = fork_process();
  if (pid == 0) {
    diagnostics.fatal_exit_hook = nullptr;
    default_sigpipe();
    setenv("TAR_VERSION", PACKAGE_VERSION, 1);
    setenv("TAR_ARCHIVE", *archive_name, 1);
    set_signed("TAR_VOLUME", volume_number);
    script_env();
    set_number("TAR_FD", uintmax_t(p[1]));
    xclose(p[0]);
    exec_shell(info_script_option, info_script_option);
  }

  xclose(p[1]);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(p[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  xclose(p[0]);
  if (!line.empty() && line.back() == '\n') line.pop_back();

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      sigaction(SIGPIPE, &saved, nullptr);
      waitpid_error(info_script_option);
      return -1;
    }
  }
  sigaction(SIGPIPE, &saved, nullptr);
  if (WIFSIGNALED(status)) return -1;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0 && !line.empty()) {
    info_script_name_ = std::move(line);
    *archive_name = info_script_name_.c_str();
  }
  return code;
}

void child_processes::sys_exec_checkpoint_script(const char *script_name,
                                                 const char *archive_name,
                                                 int checkpoint_number) {
  pid_t pid = fork_process();
  if (pid == 0) {
    diagnostics.fatal_exit_hook = nullptr;
    default_sigpipe();
    setenv("TAR_VERSION", PACKAGE_VERSION, 1);
    setenv("TAR_ARCHIVE", archive_name, 1);
    set_signed("TAR_CHECKPOINT", checkpoint_number);
    script_env();
    exec_shell(script_name, script_name);
  }
  int status;
  wait_reporting(pid, &status, script_name);
}

void sys_spawn_shell() {
  const char *shell = getenv("SHELL");
  if (!shell) shell = "/bin/sh";
  pid_t pid = fork_process();
  if (pid == 0) {
    diagnostics.fatal_exit_hook = nullptr;
    default_sigpipe();
    execlp(shell, "-sh", "-i", static_cast<char *>(nullptr));
    exec_fatal(shell);
  }
  int status;
  wait_reporting(pid, &status, shell);
}

int sys_truncate(int fd) {
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  return ftruncate(fd, pos);
}

bool sys_compare_uid(const struct stat *a, const struct stat *b) { return a->st_uid == b->st_uid; }

bool sys_compare_gid(const struct stat *a, const struct stat *b) { return a->st_gid == b->st_gid; }

bool sys_compare_links(const struct stat *link_data, const struct stat *stat_data) {
  return stat_data->st_dev == link_data->st_dev && stat_data->st_ino == link_data->st_ino;
}
