#include "src/archive/remote_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#define HAVE_MTIO 1
#endif

#include "src/diag/diag.h"
#include "src/options/options.h"

namespace {

constexpr const char DEFAULT_RSH[] = "/usr/bin/rsh";
// Requests other than open fit here; so must every reply line.
constexpr size_t COMMAND_BUFFER_SIZE = 64;
// What a remote shell that cannot run its server exits with.
constexpr int EXIT_ON_EXEC_ERROR = 128;

// Connection i: the client reads replies from from_remote[i][0] and writes
// requests to to_remote[i][1]; the other ends belong to the remote shell.
int from_remote[VELIN_MAX_CONNECTIONS][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
int to_remote[VELIN_MAX_CONNECTIONS][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};

int &reply_side(int conn) { return from_remote[conn][0]; }
int &request_side(int conn) { return to_remote[conn][1]; }

bool valid_connection(int conn) {
  if (conn >= 0 && conn < VELIN_MAX_CONNECTIONS) return true;
  errno = EBADF;
  return false;
}

int free_connection() {
  for (int i = 0; i < VELIN_MAX_CONNECTIONS; i++)
    if (reply_side(i) == -1 && request_side(i) == -1) return i;
  errno = EMFILE;
  return -1;
}

// Frees the connection and leaves ERRNO_VALUE in errno. The remote shell
// is not waited for: it ends by itself once its input is closed.
void velin_shutdown(int conn, int errno_value) {
  if (reply_side(conn) >= 0) close(reply_side(conn));
  if (request_side(conn) >= 0) close(request_side(conn));
  reply_side(conn) = -1;
  request_side(conn) = -1;
  errno = errno_value;
}

// Writes all of SIZE bytes with SIGPIPE ignored, so that a vanished remote
// side shows up as a failed write instead of ending the archiver. Returns
// the count written.
size_t write_ignoring_sigpipe(int fd, const void *buf, size_t size) {
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved);
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  int e = errno;
  sigaction(SIGPIPE, &saved, nullptr);
  errno = e;
  return done;
}

bool do_command(int conn, const char *request, size_t length) {
  if (write_ignoring_sigpipe(request_side(conn), request, length) == length) return true;
  velin_shutdown(conn, EIO);
  return false;
}

// Reads one byte of the reply stream; false at its end or on an error.
bool read_reply_byte(int conn, char *c) {
  for (;;) {
    ssize_t n = read(reply_side(conn), c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads one reply line into LINE. Returns the result text of a success
// reply, or nullptr with errno: the server's error number for an error
// reply, EIO (and the connection released) for a broken stream.
const char *get_status_string(int conn, char (&line)[COMMAND_BUFFER_SIZE]) {
  size_t length = 0;
  for (;;) {
    if (length == sizeof line || !read_reply_byte(conn, &line[length])) {
      velin_shutdown(conn, EIO);
      return nullptr;
    }
    if (line[length] == '\n') break;
    length++;
  }
  line[length] = '\0';

  const char *cursor = line;
  while (*cursor == ' ') cursor++;
  switch (*cursor) {
    case 'A':
      return cursor + 1;
    case 'E':
    case 'F': {
      // The text line that follows is for people; the number is what counts.
      char c;
      while (read_reply_byte(conn, &c) && c != '\n') continue;
      int e = atoi(cursor + 1);
      // A failure must carry an error; a server that sends none gets one.
      if (e <= 0) e = EIO;
      if (*cursor == 'F')
        velin_shutdown(conn, e);
      else
        errno = e;
      return nullptr;
    }
    default:
      velin_shutdown(conn, EIO);
      return nullptr;
  }
}

// The result of a reply as a count, or -1 with errno.
int64_t get_status(int conn) {
  char line[COMMAND_BUFFER_SIZE];
  const char *text = get_status_string(conn, line);
  if (!text) return -1;
  char *end;
  errno = 0;
  long long result = strtoll(text, &end, 10);
  while (*end == ' ' || *end == '\t') end++;
  if (end == text || *end != '\0' || errno == ERANGE) {
    velin_shutdown(conn, EIO);
    return -1;
  }
  if (result < 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

// The result of a seek reply: the first non-digit ends the number.
off_t get_status_off(int conn) {
  char line[COMMAND_BUFFER_SIZE];
  const char *p = get_status_string(conn, line);
  if (!p) return -1;
  while (*p == ' ' || *p == '\t') p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  int64_t count = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    int digit = *p - '0';
    if (count > (INT64_MAX - digit) / 10) {
      errno = EOVERFLOW;
      return -1;
    }
    count = count * 10 + digit;
  }
  // No offset is negative; such a reply is nonsense.
  if (negative && count != 0) {
    errno = EIO;
    return -1;
  }
  return off_t(count);
}

// Puts FROM on TO in a freshly forked child; FROM keeps its place when it
// already is TO, but must survive the exec.
bool move_fd(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  return dup2(from, to) == to;
}

[[noreturn]] void exec_remote_shell(int conn, const char *shell, const velin_remote_name &parts) {
  if (!move_fd(to_remote[conn][0], 0) || !move_fd(from_remote[conn][1], 1)) {
    error(0, errno, "Cannot redirect remote shell");
    _exit(EXIT_ON_EXEC_ERROR);
  }
  for (int fd : {to_remote[conn][0], to_remote[conn][1], from_remote[conn][0], from_remote[conn][1]})
    if (fd > 1) close(fd);
  // The remote shell must not run with privileges this process was given.
  if (setgid(getgid()) != 0 || setuid(getuid()) != 0) {
    error(0, errno, "Cannot set the real user and group ids");
    _exit(EXIT_ON_EXEC_ERROR);
  }
  signal(SIGPIPE, SIG_DFL);

  const char *base = strrchr(shell, '/');
  base = base ? base + 1 : shell;
  const char *argv[6];
  int argc = 0;
  argv[argc++] = base;
  argv[argc++] = parts.host.c_str();
  if (!parts.user.empty()) {
    argv[argc++] = "-l";
    argv[argc++] = parts.user.c_str();
  }
  argv[argc++] = velin_command;
  argv[argc] = nullptr;
  // No local shell stands between the archive name and the program.
  execvp(shell, const_cast<char *const *>(argv));
  error(0, errno, "Cannot execute remote shell");
  _exit(EXIT_ON_EXEC_ERROR);
}

}  // namespace

int velin_split_name(const char *name, velin_remote_name *parts) {
  if (strchr(name, '\n')) return ENOENT;
  std::string_view whole(name);
  size_t colon = whole.find(':');
  std::string_view head = whole.substr(0, colon);
  parts->file = colon == std::string_view::npos ? "" : std::string(whole.substr(colon + 1));
  // An "@" after the colon belongs to the file name.
  size_t at = head.find('@');
  if (at == std::string_view::npos) {
    parts->user.clear();
    parts->host = head;
  } else {
    parts->user = head.substr(0, at);
    parts->host = head.substr(at + 1);
  }
  if (parts->user.starts_with('-') || parts->host.starts_with('-')) return EINVAL;
  return 0;
}

std::string velin_encode_oflag(int flags) {
  std::string mode;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: mode = "O_RDONLY"; break;
    case O_WRONLY: mode = "O_WRONLY"; break;
    case O_RDWR: mode = "O_RDWR"; break;
    default: abort();
  }
  struct flag_name {
    int flag;
    const char *name;
  };
  static constexpr flag_name names[] = {
      {O_APPEND, "|O_APPEND"},       {O_CREAT, "|O_CREAT"},       {O_DSYNC, "|O_DSYNC"},
      {O_EXCL, "|O_EXCL"},           {O_LARGEFILE, "|O_LARGEFILE"}, {O_NOCTTY, "|O_NOCTTY"},
      {O_NONBLOCK, "|O_NONBLOCK"},   {O_RSYNC, "|O_RSYNC"},       {O_SYNC, "|O_SYNC"},
      {O_TRUNC, "|O_TRUNC"},
  };
  // A flag that is 0 on this platform (O_LARGEFILE) is never sent.
  for (const flag_name &n : names)
    if (n.flag != 0 && (flags & n.flag) == n.flag) mode += n.name;
  return mode;
}

int velin_attach__(int reply_fd, int request_fd) {
  int conn = free_connection();
  if (conn < 0) return -1;
  reply_side(conn) = reply_fd;
  request_side(conn) = request_fd;
  return conn;
}

int velin_open__(const char *name, int flags, int base, const char *shell) {
  int conn = free_connection();
  if (conn < 0) return -1;

  velin_remote_name parts;
  if (int e = velin_split_name(name, &parts)) {
    if (e == EINVAL)
      error(0, 0, "%s: A remote host or user name may not begin with '-'", quotearg_colon(name));
    errno = e;
    return -1;
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(parts.host.c_str(), nullptr, &hints, &found) != 0)
    error(EXIT_ON_EXEC_ERROR, 0, "Cannot connect to %s: resolve failed", parts.host.c_str());
  freeaddrinfo(found);

  if (!shell) shell = DEFAULT_RSH;

  // Close-on-exec keeps these ends out of every other child.
  if (pipe2(to_remote[conn], O_CLOEXEC) != 0) return -1;
  if (pipe2(from_remote[conn], O_CLOEXEC) != 0) {
    int e = errno;
    close(to_remote[conn][0]);
    close(to_remote[conn][1]);
    to_remote[conn][0] = to_remote[conn][1] = -1;
    errno = e;
    return -1;
  }
  // The child's error report would flush buffered output into the pipe.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int *fd : {&to_remote[conn][0], &to_remote[conn][1], &from_remote[conn][0],
                    &from_remote[conn][1]}) {
      close(*fd);
      *fd = -1;
    }
    errno = e;
    return -1;
  }
  if (pid == 0) exec_remote_shell(conn, shell, parts);

  close(to_remote[conn][0]);
  close(from_remote[conn][1]);
  to_remote[conn][0] = from_remote[conn][1] = -1;

  // The mode line is the flag names joined by "|", without the numeric
  // value in front: the server's mode grammar accepts only terms and "|".
  std::string request = "O" + parts.file + "\n" + velin_encode_oflag(flags) + "\n";
  if (!do_command(conn, request.data(), request.size()) || get_status(conn) < 0) {
    velin_shutdown(conn, errno);
    return -1;
  }
  return base + conn;
}

int velin_close__(int conn) {
  if (!valid_connection(conn) || !do_command(conn, "C\n", 2)) return -1;
  int64_t status = get_status(conn);
  velin_shutdown(conn, errno);
  return int(status);
}

ssize_t velin_read__(int conn, void *buf, size_t size) {
  if (!valid_connection(conn)) return -1;
  char request[COMMAND_BUFFER_SIZE];
  int length = snprintf(request, sizeof request, "R%zu\n", size);
  if (!do_command(conn, request, size_t(length))) return -1;
  int64_t status = get_status(conn);
  if (status < 0) return -1;
  // The surplus would be read as the next reply: the stream is lost.
  if (uint64_t(status) > size) {
    velin_shutdown(conn, EIO);
    return -1;
  }
  char *p = static_cast<char *>(buf);
  for (size_t got = 0; got < size_t(status);) {
    ssize_t n = read(reply_side(conn), p + got, size_t(status) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      velin_shutdown(conn, EIO);
      return -1;
    }
    got += size_t(n);
  }
  return ssize_t(status);
}

ssize_t velin_write__(int conn, const void *buf, size_t size) {
  if (!valid_connection(conn)) return 0;
  char request[COMMAND_BUFFER_SIZE];
  int length = snprintf(request, sizeof request, "W%zu\n", size);
  if (!do_command(conn, request, size_t(length))) return 0;
  size_t written = write_ignoring_sigpipe(request_side(conn), buf, size);
  if (written != size) {
    velin_shutdown(conn, EIO);
    return ssize_t(written);
  }
  int64_t status = get_status(conn);
  if (status < 0) return 0;
  if (uint64_t(status) == size) return ssize_t(size);
  velin_shutdown(conn, EIO);
  return ssize_t(status);
}

off_t velin_lseek__(int conn, off_t offset, int whence) {
  if (!valid_connection(conn)) return -1;
  int direction;
  switch (whence) {
    case SEEK_SET: direction = 0; break;
    case SEEK_CUR: direction = 1; break;
    case SEEK_END: direction = 2; break;
    default: abort();
  }
  // The direction goes on the request line and the offset on the next:
  // the order the server reads them in.
  char request[COMMAND_BUFFER_SIZE];
  int length = snprintf(request, sizeof request, "L%d\n%" PRId64 "\n", direction, int64_t(offset));
  if (!do_command(conn, request, size_t(length))) return -1;
  return get_status_off(conn);
}

int velin_ioctl__(int conn, unsigned long request, void *arg) {
  if (!valid_connection(conn)) return -1;
#ifdef HAVE_MTIO
  if (request == MTIOCTOP) {
    const mtop *op = static_cast<const mtop *>(arg);
    char command[COMMAND_BUFFER_SIZE];
    int length = snprintf(command, sizeof command, "I%d\n%lld\n", int(op->mt_op),
                          static_cast<long long>(op->mt_count));
    if (!do_command(conn, command, size_t(length))) return -1;
    return int(get_status(conn));
  }
#else
  (void)request, (void)arg;
#endif
  errno = EOPNOTSUPP;
  return -1;
}
