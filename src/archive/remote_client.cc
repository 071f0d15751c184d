#include "src/archive/remote_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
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
// Replies are read through a buffer of this size; larger data goes
// straight to its place.
constexpr size_t REPLY_BUFFER_SIZE = 64 * 1024;
// The request and reply lines in flight at most, in bytes: while the
// client still writes requests the replies must fit the reply pipe (and
// the requests the request pipe), or each side would wait for the other.
// That lets about 5,000 records of one block fill a round trip.
constexpr size_t WINDOW_LINE_BYTES = 32 * 1024;
constexpr size_t WINDOW_REQUESTS = 8192;
// Data bytes in flight: what this rate moves in the round trip measured at
// open, so that the connection never idles, within these bounds. Two
// requests are always allowed, so that even records above the bound
// overlap. Over ssh on loopback 160 KiB still left a fifth of the speed
// unused; more than needed costs a larger read-ahead to drop at a seek.
constexpr double WINDOW_RATE = 512.0 * 1024 * 1024;  // bytes per second
constexpr size_t WINDOW_BYTES_MIN = 640 * 1024;
constexpr size_t WINDOW_BYTES_MAX = 16 * 1024 * 1024;

}  // namespace

// The state of one connection, named so that remote_connections can own it.
namespace velin_client {

// The reads or the writes sent and not yet answered, oldest first, with
// the byte count of each.
struct request_window {
  size_t sizes[WINDOW_REQUESTS];
  size_t first = 0;
  size_t count = 0;
  size_t bytes = 0;
  size_t line_bytes = 0;  // the longer of each request line and its reply
  bool writes = false;  // else reads

  // "R", "W" or "A", the count, the newline.
  static size_t line_length(size_t size) {
    size_t digits = 1;
    while (size >= 10) size /= 10, digits++;
    return digits + 2;
  }
  size_t front() const { return sizes[first]; }
  void push(size_t size) {
    sizes[(first + count++) % WINDOW_REQUESTS] = size;
    bytes += size;
    line_bytes += line_length(size);
  }
  size_t pop() {
    size_t size = sizes[first];
    first = (first + 1) % WINDOW_REQUESTS;
    count--;
    bytes -= size;
    line_bytes -= line_length(size);
    return size;
  }
  bool full(size_t limit) const {
    return count >= WINDOW_REQUESTS || line_bytes >= WINDOW_LINE_BYTES ||
           (count >= 2 && bytes > limit);
  }
  // Where reads are sent again and writes' replies read down to, so that
  // requests go out many per write.
  bool half_empty(size_t limit) const {
    return count < 2 || (count <= WINDOW_REQUESTS / 2 && line_bytes <= WINDOW_LINE_BYTES / 2 &&
                         bytes <= limit / 2);
  }
};

// A write whose reply failed, as velin_write__ reports it.
struct write_failure {
  ssize_t status = 0;
  int error = 0;
  bool release = false;  // the connection goes, with EIO
  size_t in_flight = 0;  // requests in flight when it was found, itself included
};

// One connection: the client reads replies from from_remote[0] and writes
// requests to to_remote[1]; the other ends belong to the remote shell.
struct connection {
  int from_remote[2] = {-1, -1};
  int to_remote[2] = {-1, -1};
  std::unique_ptr<char[]> replies;  // REPLY_BUFFER_SIZE bytes
  size_t reply_pos = 0, reply_len = 0;
  // Several requests go out before their replies are read only where the
  // order of a failure and the next request cannot matter: an archive
  // known not to be a tape and seekable (so that read-ahead can be given
  // back), no volume changes.
  bool read_ahead = false;
  bool write_behind = false;
  // What the status request at open found: 0 while the device may be a
  // tape, else the error it failed with, which every tape request would
  // fail with too. SEEKS: the position request at open was answered.
  int no_tape_error = 0;
  bool seeks = false;
  request_window window;
  size_t window_bytes = WINDOW_BYTES_MIN;  // the byte bound of the window
  std::string read_requests;               // reused for a window of reads
  std::string held_writes;                 // small writes not sent yet
  // Reads stream once a read of the same size came back whole.
  size_t last_read_size = 0;
  bool streaming = false;
  // The first failed write of the window answers every later write.
  bool write_failed = false;
  write_failure failure;
  // The writes reported done whose failure the last call reported.
  uint64_t retracted = 0;
};

}  // namespace velin_client

namespace {

using velin_client::connection;
using velin_client::request_window;
using velin_client::write_failure;

int &reply_side(connection &c) { return c.from_remote[0]; }
int &request_side(connection &c) { return c.to_remote[1]; }

bool window_full(const connection &c) { return c.window.full(c.window_bytes); }

bool valid_connection(int conn) {
  if (conn >= 0 && conn < VELIN_MAX_CONNECTIONS) return true;
  errno = EBADF;
  return false;
}

int free_connection(connection *table) {
  for (int i = 0; i < VELIN_MAX_CONNECTIONS; i++)
    if (reply_side(table[i]) == -1 && request_side(table[i]) == -1) return i;
  errno = EMFILE;
  return -1;
}

// A connection just made: lockstep until the window is known to be safe.
void start_connection(connection &c) {
  if (!c.replies) c.replies = std::make_unique_for_overwrite<char[]>(REPLY_BUFFER_SIZE);
  c.reply_pos = c.reply_len = 0;
  c.held_writes.clear();
  c.read_ahead = c.write_behind = c.streaming = c.write_failed = c.seeks = false;
  c.no_tape_error = 0;
  c.window = request_window{};
  c.window_bytes = WINDOW_BYTES_MIN;
  c.last_read_size = 0;
  c.retracted = 0;
}

// Frees the connection and leaves ERRNO_VALUE in errno. The remote shell
// is not waited for: it ends by itself once its input is closed.
void velin_shutdown(connection &c, int errno_value) {
  if (reply_side(c) >= 0) close(reply_side(c));
  if (request_side(c) >= 0) close(request_side(c));
  reply_side(c) = -1;
  request_side(c) = -1;
  c.held_writes.clear();
  c.reply_pos = c.reply_len = 0;
  c.window = request_window{};
  c.read_ahead = c.write_behind = c.streaming = false;
  errno = errno_value;
}

// Writes all of the pieces with SIGPIPE ignored, so that a vanished remote
// side shows up as a failed write instead of ending the archiver. Returns
// the count written.
size_t write_ignoring_sigpipe(int fd, iovec *iov, int count) {
  struct sigaction ignore {}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &saved);
  size_t done = 0;
  while (count > 0) {
    if (iov->iov_len == 0) {
      iov++, count--;
      continue;
    }
    ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
    for (size_t left = size_t(n); count > 0 && left > 0;) {
      size_t piece = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<char *>(iov->iov_base) + piece;
      iov->iov_len -= piece;
      left -= piece;
      if (iov->iov_len == 0) iov++, count--;
    }
  }
  int e = errno;
  sigaction(SIGPIPE, &saved, nullptr);
  errno = e;
  return done;
}

// Sends the small writes held back, then a request line and the data that
// follows it, in one write. Returns the data bytes that went out, or -1
// when the held writes or the line did not go whole.
ssize_t send_request(connection &c, const char *request, size_t length, const void *data,
                     size_t size) {
  size_t held = c.held_writes.size();
  iovec iov[3] = {{c.held_writes.data(), held},
                  {const_cast<char *>(request), length},
                  {const_cast<void *>(data), size}};
  size_t done = write_ignoring_sigpipe(request_side(c), iov, 3);
  c.held_writes.clear();
  return done < held + length ? -1 : ssize_t(done - held - length);
}

// Small writes on a connection that writes behind are sent together, so
// that records of a block or two do not cost a system call (and a packet
// of the remote shell) each. Every request and every reply wait sends them
// first, so their order and their replies are those of writes sent at once.
constexpr size_t HELD_RECORD_MAX = 4096;
constexpr size_t HELD_BYTES = 64 * 1024;

bool hold_write(connection &c, const char *request, size_t length, const void *data,
                size_t size) {
  if (!c.write_behind || size > HELD_RECORD_MAX) return false;
  if (c.held_writes.size() + length + size > HELD_BYTES) return false;
  if (c.held_writes.capacity() < HELD_BYTES) c.held_writes.reserve(HELD_BYTES);
  c.held_writes.append(request, length);
  c.held_writes.append(static_cast<const char *>(data), size);
  return true;
}

bool do_command(connection &c, const char *request, size_t length) {
  if (send_request(c, request, length, nullptr, 0) == 0) return true;
  velin_shutdown(c, EIO);
  return false;
}

// Refills the reply buffer; false at the end of the stream or on an error.
bool fill_replies(connection &c) {
  for (;;) {
    ssize_t n = read(reply_side(c), c.replies.get(), REPLY_BUFFER_SIZE);
    if (n > 0) {
      c.reply_pos = 0;
      c.reply_len = size_t(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Reads one byte of the reply stream; false at its end or on an error.
bool read_reply_byte(connection &c, char *out) {
  if (c.reply_pos == c.reply_len && !fill_replies(c)) return false;
  *out = c.replies[c.reply_pos++];
  return true;
}

// Reads SIZE data bytes of the reply stream into DEST, or drops them when
// DEST is null. False when the stream ended first.
bool read_reply_data(connection &c, char *dest, size_t size) {
  while (size > 0) {
    if (c.reply_pos == c.reply_len) {
      if (dest && size >= REPLY_BUFFER_SIZE) {
        ssize_t n = read(reply_side(c), dest, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        dest += n;
        size -= size_t(n);
        continue;
      }
      if (!fill_replies(c)) return false;
    }
    size_t piece = std::min(size, c.reply_len - c.reply_pos);
    if (dest) {
      memcpy(dest, c.replies.get() + c.reply_pos, piece);
      dest += piece;
    }
    c.reply_pos += piece;
    size -= piece;
  }
  return true;
}

// Reads one reply line into LINE. Returns the result text of a success
// reply, or nullptr with errno: the server's error number for an error
// reply, EIO (and the connection released) for a broken stream.
const char *get_status_string(connection &c, char (&line)[COMMAND_BUFFER_SIZE]) {
  // A failure shows as the end of the replies.
  if (!c.held_writes.empty()) send_request(c, "", 0, nullptr, 0);
  size_t length = 0;
  for (;;) {
    if (length == sizeof line || !read_reply_byte(c, &line[length])) {
      velin_shutdown(c, EIO);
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
      char ch;
      while (read_reply_byte(c, &ch) && ch != '\n') continue;
      int e = atoi(cursor + 1);
      // A failure must carry an error; a server that sends none gets one.
      if (e <= 0) e = EIO;
      if (*cursor == 'F')
        velin_shutdown(c, e);
      else
        errno = e;
      return nullptr;
    }
    default:
      velin_shutdown(c, EIO);
      return nullptr;
  }
}

// The result of a reply as a count, or -1 with errno.
int64_t get_status(connection &c) {
  char line[COMMAND_BUFFER_SIZE];
  const char *text = get_status_string(c, line);
  if (!text) return -1;
  char *end;
  errno = 0;
  long long result = strtoll(text, &end, 10);
  while (*end == ' ' || *end == '\t') end++;
  if (end == text || *end != '\0' || errno == ERANGE) {
    velin_shutdown(c, EIO);
    return -1;
  }
  if (result < 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

// The result of a seek reply: the first non-digit ends the number.
off_t get_status_off(connection &c) {
  char line[COMMAND_BUFFER_SIZE];
  const char *p = get_status_string(c, line);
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


// --- The window.

// Reads the reply of the oldest read in flight into BUF (null: dropped).
// The byte count, or -1 with errno; the connection is released when the
// stream cannot be trusted any more.
ssize_t take_read_reply(connection &c, char *buf) {
  size_t size = c.window.pop();
  int64_t status = get_status(c);
  if (status < 0) return -1;
  // The surplus would be read as the next reply: the stream is lost.
  if (uint64_t(status) > size || !read_reply_data(c, buf, size_t(status))) {
    velin_shutdown(c, EIO);
    return -1;
  }
  return ssize_t(status);
}

// Moves the server's position back by BACK bytes of read-ahead.
bool give_back(connection &c, int64_t back) {
  if (back == 0) return true;
  char request[COMMAND_BUFFER_SIZE];
  int length = snprintf(request, sizeof request, "L1\n%" PRId64 "\n", -back);
  if (!do_command(c, request, size_t(length))) return false;
  if (get_status_off(c) >= 0) return true;
  // Nothing from another place may be read in its stead.
  if (reply_side(c) >= 0) velin_shutdown(c, EIO);
  return false;
}

// Reads and drops the replies of the reads in flight. Their bytes are
// added to *BACK: the server stands that far past where a client asking
// one request at a time would be. False with errno when the stream broke.
bool drop_read_ahead(connection &c, int64_t *back) {
  c.streaming = false;
  while (c.window.count > 0 && !c.window.writes) {
    ssize_t n = take_read_reply(c, nullptr);
    // A read the caller never asked for failed: it never happened.
    if (n < 0 && reply_side(c) < 0) return false;
    if (n > 0) *back += n;
  }
  return true;
}

// Sends read requests of SIZE until the window is full, all in one write.
bool fill_read_window(connection &c, size_t size) {
  char one[COMMAND_BUFFER_SIZE];
  int length = snprintf(one, sizeof one, "R%zu\n", size);
  c.read_requests.clear();
  c.window.writes = false;  // the window is empty or holds reads
  do {
    c.read_requests.append(one, size_t(length));
    c.window.push(size);
  } while (c.read_ahead && c.streaming && !window_full(c));
  return do_command(c, c.read_requests.data(), c.read_requests.size());
}

// The oldest read in flight failed with ERROR: the later ones are dropped
// and their bytes given back, so that the caller reads on from where one
// request at a time would stand.
ssize_t read_failed(connection &c, int error) {
  if (reply_side(c) < 0) return -1;
  int64_t back = 0;
  if (drop_read_ahead(c, &back)) give_back(c, back);
  errno = error;
  return -1;
}

// The reply of the oldest write in flight, as a write one request at a
// time reports it. True when the write was done whole.
bool take_write_reply(connection &c, write_failure *f) {
  f->in_flight = c.window.count;
  size_t size = c.window.pop();
  int64_t status = get_status(c);
  f->error = errno;
  if (status < 0) {
    f->status = 0;
    return false;
  }
  if (uint64_t(status) == size) return true;
  f->status = ssize_t(status);
  // Fewer bytes are what a local write to a medium that filled returns;
  // more cannot be.
  f->error = uint64_t(status) < size ? ENOSPC : EIO;
  f->release = uint64_t(status) > size;
  return false;
}

// Reads write replies until at most KEEP are in flight (and a full window
// is down to half). On the first failure the rest are read too, and no
// more is sent; false with the failure in c.failure and errno.
bool settle_writes(connection &c, size_t keep) {
  if (c.write_failed) {
    errno = c.failure.error;
    return false;
  }
  bool full = window_full(c);
  while (c.window.writes && c.window.count > 0 &&
         (c.window.count > keep || (full && !c.window.half_empty(c.window_bytes)))) {
    write_failure f;
    if (take_write_reply(c, &f)) continue;
    // What is still in flight is read and counted; each reply only tells
    // whether that later write got through too.
    while (reply_side(c) >= 0 && c.window.count > 0) {
      write_failure later;
      take_write_reply(c, &later);
    }
    c.window = request_window{};
    if (f.release && reply_side(c) >= 0) velin_shutdown(c, f.error);
    // One request at a time, the caller decides what comes next.
    c.write_failed = c.write_behind;
    c.failure = f;
    errno = f.error;
    return false;
  }
  return true;
}

// Before a request other than a read or a write: the writes in flight are
// answered, or the read-ahead is dropped and its bytes added to *BACK.
bool settle(connection &c, int64_t *back) {
  if (c.window.writes || c.write_failed) return settle_writes(c, 0);
  return drop_read_ahead(c, back);
}

// As settle, with the read-ahead given back.
bool settle_in_place(connection &c) {
  int64_t back = 0;
  return settle(c, &back) && give_back(c, back);
}

timespec now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

double seconds_since(const timespec &start) {
  timespec t = now();
  return double(t.tv_sec - start.tv_sec) + double(t.tv_nsec - start.tv_nsec) / 1e9;
}

// The tape decision: a device whose status request at open failed as on
// something that takes no tape requests is no tape; one never asked
// (attached, or not known yet), or that failed otherwise, may be one.
bool maybe_tape(const connection &c) { return c.no_tape_error == 0; }

bool says_no_tape(int error) {
  return error == ENOTTY || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Learns at open what the device is. A tape (its status request answers)
// gets one request at a time, and so does anything that cannot seek back
// over read-ahead or that changes volumes. False when the connection broke.
bool probe_device(connection &c, bool multi_volume) {
  timespec sent = now();
  if (!do_command(c, "S\n", 2)) return false;
  int64_t status = get_status(c);
  if (status >= 0) {
    if (read_reply_data(c, nullptr, size_t(status))) return true;
    velin_shutdown(c, EIO);
    return false;
  }
  if (reply_side(c) < 0) return false;
  if (!says_no_tape(errno)) return true;
  c.no_tape_error = errno;
  double round_trip = seconds_since(sent);
  sent = now();
  if (!do_command(c, "L1\n0\n", 5)) return false;
  if (get_status_off(c) < 0) return reply_side(c) >= 0;
  c.seeks = true;
  // The shorter of the two: the other may have waited for the scheduler.
  round_trip = std::min(round_trip, seconds_since(sent));
  c.window_bytes = size_t(std::clamp(round_trip * WINDOW_RATE, double(WINDOW_BYTES_MIN),
                                     double(WINDOW_BYTES_MAX)));
  // What is read ahead can be given back, and a write that fails is
  // reported by a later call or at the close, as on any file.
  c.read_ahead = c.write_behind = !multi_volume;
  return true;
}

// Puts FROM on TO in a freshly forked child; FROM keeps its place when it
// already is TO, but must survive the exec.
bool move_fd(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  return dup2(from, to) == to;
}

[[noreturn]] void exec_remote_shell(const connection &c, const char *shell,
                                    const velin_remote_name &parts, const char *program) {
    if (!move_fd(c.to_remote[0], 0) || !move_fd(c.from_remote[1], 1)) {
    error(0, errno, "Cannot redirect remote shell");
    _exit(EXIT_ON_EXEC_ERROR);
  }
  for (int fd : {c.to_remote[0], c.to_remote[1], c.from_remote[0], c.from_remote[1]})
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
  argv[argc++] = program;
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

int remote_connections::velin_attach__(int reply_fd, int request_fd) {
  int conn = free_connection(table());
  if (conn < 0) return -1;
  connection &c = table()[conn];
  start_connection(c);
  reply_side(c) = reply_fd;
  request_side(c) = request_fd;
  return conn;
}

int remote_connections::velin_open__(const char *name, int flags, int base, const char *shell) {
  int conn = free_connection(table());
  if (conn < 0) return -1;
  connection &c = table()[conn];
  start_connection(c);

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
  if (pipe2(c.to_remote, O_CLOEXEC) != 0) return -1;
  if (pipe2(c.from_remote, O_CLOEXEC) != 0) {
    int e = errno;
    close(c.to_remote[0]);
    close(c.to_remote[1]);
    c.to_remote[0] = c.to_remote[1] = -1;
    errno = e;
    return -1;
  }
  // The child's error report would flush buffered output into the pipe.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    for (int *fd : {&c.to_remote[0], &c.to_remote[1], &c.from_remote[0], &c.from_remote[1]}) {
      close(*fd);
      *fd = -1;
    }
    errno = e;
    return -1;
  }
  if (pid == 0) exec_remote_shell(c, shell, parts, options_.velin_command);

  close(c.to_remote[0]);
  close(c.from_remote[1]);
  c.to_remote[0] = c.from_remote[1] = -1;

  // The mode line is the flag names joined by "|", without the numeric
  // value in front: the server's mode grammar accepts only terms and "|".
  std::string request = "O" + parts.file + "\n" + velin_encode_oflag(flags) + "\n";
  if (!do_command(c, request.data(), request.size()) || get_status(c) < 0 ||
      !probe_device(c, options_.multi_volume_option)) {
    velin_shutdown(c, errno);
    return -1;
  }
  return base + conn;
}

int remote_connections::velin_close__(int conn) {
  if (!valid_connection(conn)) return -1;
  connection &c = table()[conn];
  // Read-ahead is dropped, not given back: the position no longer counts.
  int64_t back = 0;
  settle(c, &back);
  if (!do_command(c, "C\n", 2)) return -1;
  int64_t status = get_status(c);
  velin_shutdown(c, errno);
  return int(status);
}

ssize_t remote_connections::velin_read__(int conn, void *buf, size_t size) {
  if (!valid_connection(conn)) return -1;
  connection &c = table()[conn];
  if (c.window.count > 0 && (c.window.writes || c.window.front() != size) &&
      !settle_in_place(c))
    return -1;
  // One request at a time until reads of this size stream; then the
  // window is filled again whenever it is half empty.
  if (c.window.count == 0 || (c.streaming && c.window.half_empty(c.window_bytes))) {
    c.streaming = c.streaming && c.read_ahead && size == c.last_read_size;
    if (!fill_read_window(c, size)) return -1;
  }
  ssize_t n = take_read_reply(c, static_cast<char *>(buf));
  if (n < 0) return read_failed(c, errno);
  c.last_read_size = size;
  c.streaming = c.read_ahead && size_t(n) == size;
  return n;
}

ssize_t remote_connections::velin_write__(int conn, const void *buf, size_t size) {
  if (!valid_connection(conn)) return 0;
  connection &c = table()[conn];
  c.retracted = 0;
  if (c.window.count > 0 && !c.window.writes && !settle_in_place(c)) return 0;
  if (c.write_failed) {
    errno = c.failure.error;
    return c.failure.status;
  }
  char request[COMMAND_BUFFER_SIZE];
  int length = snprintf(request, sizeof request, "W%zu\n", size);
  ssize_t sent = hold_write(c, request, size_t(length), buf, size)
                    ? ssize_t(size)
                    : send_request(c, request, size_t(length), buf, size);
  if (sent != ssize_t(size)) {
    // The replies already on their way may hold an earlier failure: that
    // one is reported, as a client sending one request at a time would.
    if (c.window.count > 0 && !settle_writes(c, 0)) {
      c.retracted = c.failure.in_flight;
      return c.failure.status;
    }
    velin_shutdown(c, EIO);
    return sent < 0 ? 0 : sent;
  }
  c.window.writes = true;
  c.window.push(size);
  if (settle_writes(c, c.write_behind ? WINDOW_REQUESTS : 0)) return ssize_t(size);
  // The writes before this one were reported done; from the failed one on
  // they were not.
  c.retracted = c.failure.in_flight - 1;
  return c.failure.status;
}

bool remote_connections::velin_settle__(int conn, ssize_t *status) {
  if (!valid_connection(conn)) return true;
  connection &c = table()[conn];
  c.retracted = 0;
  bool pending = c.window.writes && c.window.count > 0;
  if (!c.write_failed && !pending) return true;
  if (settle_writes(c, 0)) return true;
  if (pending) c.retracted = c.failure.in_flight;
  *status = c.failure.status;
  return false;
}

bool remote_connections::velin_plain_file__(int conn) {
  if (!valid_connection(conn)) return false;
  const connection &c = table()[conn];
  return !maybe_tape(c) && c.seeks;
}

uint64_t remote_connections::velin_retracted__(int conn) {
  return valid_connection(conn) ? table()[conn].retracted : 0;
}

off_t remote_connections::velin_lseek__(int conn, off_t offset, int whence) {
  if (!valid_connection(conn)) return -1;
  connection &c = table()[conn];
  int direction;
  switch (whence) {
    case SEEK_SET: direction = 0; break;
    case SEEK_CUR: direction = 1; break;
    case SEEK_END: direction = 2; break;
    default: abort();
  }
  // A seek from here gives the read-ahead back with it.
  int64_t back = 0;
  if (!settle(c, &back)) return -1;
  if (whence == SEEK_CUR) offset -= off_t(back);
  // The direction goes on the request line and the offset on the next:
  // the order the server reads them in.
  char request[COMMAND_BUFFER_SIZE];
  int length = snprintf(request, sizeof request, "L%d\n%" PRId64 "\n", direction, int64_t(offset));
  if (!do_command(c, request, size_t(length))) return -1;
  return get_status_off(c);
}

int remote_connections::velin_ioctl__(int conn, unsigned long request, void *arg) {
  if (!valid_connection(conn)) return -1;
  connection &c = table()[conn];
#ifdef HAVE_MTIO
  if (request == MTIOCTOP) {
    // Not worth a round trip where it cannot succeed.
    if (!maybe_tape(c)) {
      errno = c.no_tape_error;
      return -1;
    }
    if (!settle_in_place(c)) return -1;
    const mtop *op = static_cast<const mtop *>(arg);
    char command[COMMAND_BUFFER_SIZE];
    int length = snprintf(command, sizeof command, "I%d\n%lld\n", int(op->mt_op),
                          static_cast<long long>(op->mt_count));
    if (!do_command(c, command, size_t(length))) return -1;
    return int(get_status(c));
  }
  if (request == MTIOCGET) {
    // The server's status record, as its system gave it; a shorter one
    // leaves the rest zero, a longer one is cut.
    if (!settle_in_place(c) || !do_command(c, "S\n", 2)) return -1;
    int64_t size = get_status(c);
    if (size < 0) return -1;
    mtget status{};
    size_t keep = std::min(size_t(size), sizeof status);
    if (!read_reply_data(c, reinterpret_cast<char *>(&status), keep) ||
        !read_reply_data(c, nullptr, size_t(size) - keep)) {
      velin_shutdown(c, EIO);
      return -1;
    }
    memcpy(arg, &status, sizeof status);
    return 0;
  }
#else
  (void)request, (void)arg;
#endif
  errno = EOPNOTSUPP;
  return -1;
}

remote_connections::~remote_connections() = default;

void remote_connections::table_deleter::operator()(velin_client::connection *table) const {
  std::default_delete<velin_client::connection[]>()(table);
}

connection *remote_connections::table() {
  if (!connections_)
    connections_.reset(std::make_unique<connection[]>(VELIN_MAX_CONNECTIONS).release());
  return connections_.get();
}
