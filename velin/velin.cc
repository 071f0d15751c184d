// The remote tape server: request parsing and execution.

#include "velin/velin.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if __has_include(<sys/mtio.h>)
#include <sys/mtio.h>
#define HAVE_MTIO 1
#endif

// ---- Argument parsers.

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

struct named_value {
  std::string_view name;
  int value;
};

// Tried in order; the first name that matches wins.
constexpr named_value open_flag_names[] = {
    {"APPEND", O_APPEND},     {"CREAT", O_CREAT},         {"DSYNC", O_DSYNC},
    {"EXCL", O_EXCL},         {"LARGEFILE", O_LARGEFILE}, {"NOCTTY", O_NOCTTY},
    {"NONBLOCK", O_NONBLOCK}, {"RDONLY", O_RDONLY},       {"RDWR", O_RDWR},
    {"RSYNC", O_RSYNC},       {"SYNC", O_SYNC},           {"TRUNC", O_TRUNC},
    {"WRONLY", O_WRONLY},
};

constexpr named_value seek_names[] = {
    {"SET", SEEK_SET},
    {"CUR", SEEK_CUR},
    {"END", SEEK_END},
};

// Matches a name of `table` at the start of `text`, after an optional
// `prefix`.  A name matches when the character after it is not a letter or
// a digit.  Returns the length consumed, or 0 for no match.
template <size_t N>
size_t match_name(std::string_view text, std::string_view prefix,
                  const named_value (&table)[N], int *value) {
  size_t skip = text.starts_with(prefix) ? prefix.size() : 0;
  std::string_view rest = text.substr(skip);
  for (const named_value &entry : table) {
    if (rest.starts_with(entry.name) && (rest.size() == entry.name.size() ||
                                         !is_alnum(rest[entry.name.size()]))) {
      *value = entry.value;
      return skip + entry.name.size();
    }
  }
  return 0;
}

} // namespace

number_status velin_parse_decimal(std::string_view text, uint64_t *magnitude,
                                  bool *negative) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i]))
    i++;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    *negative = text[i++] == '-';
  *magnitude = 0;
  if (i == text.size() || !is_digit(text[i]))
    return text.empty() ? NUMBER_OK : NUMBER_INVALID;
  bool overflow = false;
  for (; i < text.size() && is_digit(text[i]); i++) {
    unsigned digit = text[i] - '0';
    if (*magnitude > (UINT64_MAX - digit) / 10)
      overflow = true;
    else
      *magnitude = *magnitude * 10 + digit;
  }
  if (i != text.size())
    return NUMBER_INVALID;
  return overflow ? NUMBER_OVERFLOW : NUMBER_OK;
}

// This is the one form of the mode line that both ends of the connection
// use: the archiver's remote client sends terms joined by "|", with blanks
// only next to a "|" (for instance "O_RDWR|O_CREAT", or a plain number).
// A number followed by a blank and names is not accepted.
const char *velin_parse_open_mode(std::string_view text, int *flags) {
  static constexpr const char invalid[] = "invalid open mode";
  size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i]))
      i++;
  };
  int result = 0;
  skip_space();
  if (i == text.size()) {
    *flags = 0;
    return nullptr;
  }
  for (;;) {
    if (i == text.size())
      return invalid; // nothing after a "|"
    if (is_digit(text[i])) {
      int64_t number = 0;
      for (; i < text.size() && is_digit(text[i]); i++) {
        number = number * 10 + (text[i] - '0');
        if (number > INT_MAX)
          return invalid;
      }
      result |= static_cast<int>(number);
    } else {
      int value;
      size_t used = match_name(text.substr(i), "O_", open_flag_names, &value);
      if (used == 0)
        return invalid;
      result |= value;
      i += used;
    }
    skip_space();
    if (i == text.size())
      break;
    if (text[i] != '|')
      return invalid;
    i++;
    skip_space();
  }
  *flags = result;
  return nullptr;
}

// This is the one form of the seek request that both ends use: the
// archiver's remote client sends the direction on the request line and the
// offset on the line after it, never the other way round.
const char *velin_parse_seek_direction(std::string_view text, int *whence) {
  if (text.size() == 1) {
    switch (text[0]) {
    case '0':
      *whence = SEEK_SET;
      return nullptr;
    case '1':
      *whence = SEEK_CUR;
      return nullptr;
    case '2':
      *whence = SEEK_END;
      return nullptr;
    default:
      return "Seek direction out of range";
    }
  }
  if (match_name(text, "SEEK_", seek_names, whence) == 0)
    return "Invalid seek direction";
  return nullptr;
}

const char *velin_parse_seek_offset(std::string_view text, off_t *offset) {
  uint64_t magnitude;
  bool negative;
  switch (velin_parse_decimal(text, &magnitude, &negative)) {
  case NUMBER_OK:
    break;
  case NUMBER_INVALID:
    return "Invalid seek offset";
  case NUMBER_OVERFLOW:
    return "Seek offset out of range";
  }
  // Unsigned arithmetic wraps, so "-5" yields the offset -5.
  uint64_t bits = negative ? 0 - magnitude : magnitude;
  *offset = static_cast<off_t>(bits);
  return nullptr;
}

// Counts are 64-bit throughout and never sized into memory, so a count need
// not fit the size type; a negative count is out of range.
const char *velin_parse_byte_count(std::string_view text, uint64_t *count) {
  uint64_t magnitude;
  bool negative;
  switch (velin_parse_decimal(text, &magnitude, &negative)) {
  case NUMBER_OK:
    break;
  case NUMBER_INVALID:
    return "Invalid byte count";
  case NUMBER_OVERFLOW:
    return "Byte count out of range";
  }
  if (negative && magnitude != 0)
    return "Byte count out of range";
  *count = magnitude;
  return nullptr;
}

namespace {
#ifdef HAVE_MTIO
using tape_op_field = decltype(mtop::mt_op);
using tape_count_field = decltype(mtop::mt_count);
using tape_status_record = mtget;
#else
using tape_op_field = short;
using tape_count_field = int;
struct tape_status_record {
  long unused;
};
#endif

// Both the field and the protocol's signed 32 bits must hold the value.
template <typename Field> bool fits(int64_t value) {
  int64_t low = std::max<int64_t>(std::numeric_limits<Field>::min(), INT32_MIN);
  int64_t high =
      std::min<int64_t>(std::numeric_limits<Field>::max(), INT32_MAX);
  return value >= low && value <= high;
}
} // namespace

const char *velin_parse_tape_op(std::string_view op_text,
                                std::string_view count_text, int *op,
                                int *count) {
  uint64_t magnitude;
  bool negative;
  switch (velin_parse_decimal(op_text, &magnitude, &negative)) {
  case NUMBER_OK:
    break;
  case NUMBER_INVALID:
    return "Invalid operation code";
  case NUMBER_OVERFLOW:
    return "Operation code out of range";
  }
  // An operation code cut down to the field would name another operation.
  if ((negative && magnitude != 0) || magnitude > INT32_MAX ||
      !fits<tape_op_field>(static_cast<int64_t>(magnitude)))
    return "Operation code out of range";
  int op_value = static_cast<int>(magnitude);

  switch (velin_parse_decimal(count_text, &magnitude, &negative)) {
  case NUMBER_OK:
    break;
  case NUMBER_INVALID:
    return "Invalid byte count";
  case NUMBER_OVERFLOW:
    return "Byte count out of range";
  }
  if (magnitude > uint64_t{INT32_MAX} + 1)
    return "Byte count out of range";
  int64_t value = negative ? -static_cast<int64_t>(magnitude)
                           : static_cast<int64_t>(magnitude);
  if (!fits<tape_count_field>(value))
    return "Byte count out of range";
  *op = op_value;
  *count = static_cast<int>(value);
  return nullptr;
}

// ---- Device calls.

namespace {

int system_open(const char *name, int flags, mode_t mode) {
  return open(name, flags, mode);
}

int system_tape_op(int fd, int op, int count) {
#ifdef HAVE_MTIO
  mtop request{};
  request.mt_op = static_cast<tape_op_field>(op);
  request.mt_count = static_cast<tape_count_field>(count);
  return ioctl(fd, MTIOCTOP, &request);
#else
  (void)fd, (void)op, (void)count;
  errno = ENOTTY;
  return -1;
#endif
}

int system_tape_status(int fd, void *status, size_t size) {
#ifdef HAVE_MTIO
  if (size != sizeof(mtget)) {
    errno = EINVAL;
    return -1;
  }
  return ioctl(fd, MTIOCGET, static_cast<mtget *>(status));
#else
  (void)fd, (void)status, (void)size;
  errno = ENOTTY;
  return -1;
#endif
}

} // namespace

const velin_device_ops velin_system_ops = {
    .open = system_open,
    .close = close,
    .read = read,
    .write = write,
    .seek = lseek,
    .tape_op = system_tape_op,
    .tape_status = system_tape_status,
};

const size_t velin_tape_status_size = sizeof(tape_status_record);

velin_server::~velin_server() {
  if (device_fd >= 0)
    ops.close(device_fd);
}

// ---- Trace and replies.

namespace {

void trace(velin_server *s, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void trace(velin_server *s, int level, const char *format, ...) {
  if (s->debug_level < level || !s->debug_stream)
    return;
  va_list args;
  va_start(args, format);
  vfprintf(s->debug_stream, format, args);
  va_end(args);
  fflush(s->debug_stream);
}

// Writes the bytes raw, since request lines may hold NUL bytes.
void trace_bytes(velin_server *s, int level, const char *prefix,
                 const char *bytes, size_t length, const char *suffix) {
  if (s->debug_level < level || !s->debug_stream)
    return;
  fputs(prefix, s->debug_stream);
  fwrite(bytes, 1, length, s->debug_stream);
  fputs(suffix, s->debug_stream);
  fflush(s->debug_stream);
}

// Writes all of the pieces at once.
bool write_out(velin_server *s, iovec *iov, int count) {
  if (s->reply_failed)
    return false;
  while (count > 0) {
    ssize_t n = writev(s->reply_fd, iov, count);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      s->reply_failed = true;
      return false;
    }
    size_t done = n;
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      iov++, count--;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// Sends the replies held back.
bool flush_replies(velin_server *s) {
  if (s->held_length == 0)
    return !s->reply_failed;
  iovec iov = {s->held.get(), s->held_length};
  bool ok = write_out(s, &iov, 1);
  s->held_length = 0;
  return ok;
}

// A reply goes out before the server could wait for input: at once when
// no further request is read already, else with the replies to those, so
// that a client sending many requests together gets their replies in few
// writes (and a remote shell in few packets). Large ones go straight out.
bool send_all(velin_server *s, iovec *iov, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++)
    total += iov[i].iov_len;
  bool more_requests = s->input_pos < s->input_len;
  // Without the buffers (no memory) nothing is held.
  if (!s->held || s->held_length + total > velin_held_max) {
    if (!flush_replies(s))
      return false;
    if (!s->held || total > velin_held_max)
      return write_out(s, iov, count);
  }
  for (int i = 0; i < count; i++) {
    memcpy(s->held.get() + s->held_length, iov[i].iov_base, iov[i].iov_len);
    s->held_length += iov[i].iov_len;
  }
  return more_requests ? !s->reply_failed : flush_replies(s);
}

// A success reply, followed by `length` bytes of data if any.
void velin_reply(velin_server *s, uint64_t number, const void *data = nullptr,
                 size_t length = 0) {
  char head[32];
  int n = snprintf(head, sizeof head, "A%llu\n",
                   static_cast<unsigned long long>(number));
  trace(s, 10, "S: %s", head);
  iovec iov[2] = {{head, static_cast<size_t>(n)},
                  {const_cast<void *>(data), length}};
  send_all(s, iov, length ? 2 : 1);
}

void velin_error_message(velin_server *s, int errnum, const char *text) {
  trace(s, 1, "error: %s\n", text);
  trace(s, 10, "S: E%d\n", errnum);
  trace(s, 10, "S: %s\n", text);
  char head[32];
  int n = snprintf(head, sizeof head, "E%d\n", errnum);
  iovec iov[3] = {{head, static_cast<size_t>(n)},
                  {const_cast<char *>(text), strlen(text)},
                  {const_cast<char *>("\n"), 1}};
  send_all(s, iov, 3);
}

void velin_error(velin_server *s, int errnum) {
  velin_error_message(s, errnum, strerror(errnum));
}

// ---- The request stream.

// Refills the read-ahead; false at the end of the stream.  A read error
// ends the stream too: nothing more can be trusted from it.
bool fill_input(velin_server *s) {
  if (s->input_eof || !flush_replies(s))
    return false;
  ssize_t n;
  do
    n = read(s->request_fd, s->input.get(), velin_input_size);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    s->input_eof = true;
    return false;
  }
  s->input_pos = 0;
  s->input_len = n;
  return true;
}

// Reads one line, newline included, keeping at most `line_max` bytes of it.
// Returns false at the end of input (no byte at all).  The trailing newline
// is removed unless the line is that newline alone.
bool velin_read(velin_server *s, velin_line *line) {
  line->length = 0;
  line->truncated = false;
  bool any = false;
  for (;;) {
    if (s->input_pos == s->input_len && !fill_input(s))
      break;
    any = true;
    const char *start = s->input.get() + s->input_pos;
    size_t avail = s->input_len - s->input_pos;
    const char *newline = static_cast<const char *>(memchr(start, '\n', avail));
    size_t chunk = newline ? newline - start + 1 : avail;
    size_t room = s->line_max - line->length;
    if (chunk > room)
      line->truncated = true;
    memcpy(line->text.get() + line->length, start, std::min(chunk, room));
    line->length += std::min(chunk, room);
    s->input_pos += chunk;
    if (newline)
      break;
  }
  if (!any) {
    trace(s, 10, "reached EOF");
    return false;
  }
  trace_bytes(s, 10, "C: ", line->text.get(), line->length, "");
  if (line->length > 1 && line->text[line->length - 1] == '\n' &&
      !line->truncated)
    line->length--;
  line->text[line->length] = '\0';
  return true;
}

// Moves up to `size` bytes of the request stream into `dest`; fewer only
// at the end of the stream.
size_t read_data(velin_server *s, char *dest, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (s->input_pos == s->input_len) {
      if (size - got >= velin_input_size && !s->input_eof && flush_replies(s)) {
        // Large pieces go straight to their place, without a copy.
        ssize_t n = read(s->request_fd, dest + got, size - got);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0) {
          s->input_eof = true;
          break;
        }
        got += n;
        continue;
      }
      if (!fill_input(s))
        break;
    }
    size_t piece = std::min(size - got, s->input_len - s->input_pos);
    memcpy(dest + got, s->input.get() + s->input_pos, piece);
    s->input_pos += piece;
    got += piece;
  }
  return got;
}

// ---- Requests.

std::string_view argument(const velin_line &line) {
  return std::string_view(line.text.get() + 1, line.length - 1);
}

std::string_view whole(const velin_line &line) {
  return std::string_view(line.text.get(), line.length);
}

// Makes the record buffer hold `size` bytes.  It only grows, so streaming
// requests of one size allocate once.  On failure, answers ENOMEM.
bool grow_record(velin_server *s, size_t size) {
  size = std::max<size_t>(size, 1);
  if (s->record_size >= size)
    return true;
  s->record.reset(); // the old contents are not needed
  s->record_size = 0;
  s->record.reset(new (std::nothrow) char[size]);
  if (!s->record) {
    velin_error(s, ENOMEM);
    return false;
  }
  s->record_size = size;
  return true;
}

// Reads the second line of a request; at the end of input the request is
// cut short and the server gives up.
bool read_argument_line(velin_server *s) {
  if (velin_read(s, &s->arg))
    return true;
  trace(s, 1, "unexpected EOF");
  return false;
}

// Whether `st` is the file of the request or the reply stream.  A device
// that is one of them would feed the server its own requests or mix data
// into its replies, and the session would hang.
bool is_own_stream(const velin_server *s, const struct stat &st) {
  for (int fd : {s->request_fd, s->reply_fd}) {
    struct stat own;
    if (fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino)
      return true;
  }
  return false;
}

const char own_stream_message[] = "Device is the server's own request or reply stream";

// "O" device name, then the mode line as velin_parse_open_mode reads it.
velin_step do_open(velin_server *s) {
  if (!read_argument_line(s))
    return VELIN_FAIL;
  int flags;
  const char *bad = s->arg.truncated
                        ? "invalid open mode"
                        : velin_parse_open_mode(whole(s->arg), &flags);
  if (bad) {
    velin_error_message(s, EINVAL, bad);
    return VELIN_NEXT;
  }
  std::string_view name = argument(s->line);
  if (s->line.truncated) {
    velin_error(s, ENAMETOOLONG);
    return VELIN_NEXT;
  }
  // The system would open the name up to the NUL: another file.
  if (name.find('\0') != std::string_view::npos) {
    velin_error_message(s, EINVAL, "Invalid device name");
    return VELIN_NEXT;
  }
  if (s->device_fd >= 0) {
    s->ops.close(s->device_fd);
    s->device_fd = -1;
  }
  // Checked before opening too, so that O_TRUNC cannot empty a stream
  // that is a regular file.
  const char *path = s->line.text.get() + 1;
  struct stat st;
  if (stat(path, &st) == 0 && is_own_stream(s, st)) {
    velin_error_message(s, EBUSY, own_stream_message);
    return VELIN_NEXT;
  }
  int fd = s->ops.open(path, flags, 0666);
  if (fd < 0) {
    velin_error(s, errno);
    return VELIN_NEXT;
  }
  if (fstat(fd, &st) == 0 && is_own_stream(s, st)) {
    s->ops.close(fd);
    velin_error_message(s, EBUSY, own_stream_message);
    return VELIN_NEXT;
  }
  s->device_fd = fd;
  velin_reply(s, 0);
  return VELIN_NEXT;
}

// The descriptor is gone after close whatever it returns, so it is
// forgotten either way.
void close_device(velin_server *s) {
  int status = s->ops.close(s->device_fd);
  int saved = errno;
  s->device_fd = -1;
  if (status < 0)
    velin_error(s, saved);
  else
    velin_reply(s, 0);
}

// The byte count of a read or write request; an argument error is answered.
bool request_count(velin_server *s, uint64_t *count) {
  const char *bad = s->line.truncated ? "Invalid byte count"
                                      : velin_parse_byte_count(argument(s->line), count);
  if (bad) velin_error_message(s, EINVAL, bad);
  return !bad;
}

velin_step do_read(velin_server *s) {
  uint64_t count;
  if (!request_count(s, &count)) return VELIN_NEXT;
  // A read may return less than asked, so asking for more than the bound
  // only gets less.
  size_t size = std::min<uint64_t>(count, s->record_max);
  if (!grow_record(s, size))
    return VELIN_FAIL;
  ssize_t n;
  do
    n = s->ops.read(s->device_fd, s->record.get(), size);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    velin_error(s, errno);
  else
    velin_reply(s, n, s->record.get(), n);
  return VELIN_NEXT;
}

// Writes all of `size` bytes, adding what the device took to `*done`;
// returns 0 or the error number.  A device that takes nothing would make
// the loop spin, so that is "no space".
int write_all(velin_server *s, const char *data, size_t size, uint64_t *done) {
  while (size > 0) {
    ssize_t n = s->ops.write(s->device_fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (n == 0)
      return ENOSPC;
    data += n;
    size -= n;
    *done += n;
  }
  return 0;
}

velin_step do_write(velin_server *s) {
  uint64_t count;
  if (!request_count(s, &count)) return VELIN_NEXT;
  // A count within the bound is read whole before anything is written; a
  // larger one streams through the buffer.  After a failed write the rest
  // of the data is still read, so the next request is found.
  size_t size = std::min<uint64_t>(count, s->record_max);
  if (!grow_record(s, size))
    return VELIN_FAIL;
  int failure = 0;
  uint64_t written = 0;
  for (uint64_t left = count; left > 0;) {
    size_t piece = std::min<uint64_t>(left, size);
    if (read_data(s, s->record.get(), piece) < piece) {
      velin_error_message(s, EIO, "Premature eof");
      return VELIN_NEXT;
    }
    if (failure == 0)
      failure = write_all(s, s->record.get(), piece, &written);
    left -= piece;
  }
  // A device that took some of the bytes (a volume that filled) answers
  // with their count, as a local write would, so that the client knows
  // where the data stops.
  if (failure && written == 0)
    velin_error(s, failure);
  else
    velin_reply(s, written);
  return VELIN_NEXT;
}

// "L" direction, then the offset line: the form the archiver's client sends
// (see velin_parse_seek_direction).  Both lines are read before either is
// judged, so a bad request never leaves its offset to be taken as a request.
velin_step do_seek(velin_server *s) {
  if (!read_argument_line(s))
    return VELIN_FAIL;
  int whence;
  off_t offset;
  const char *bad =
      s->line.truncated
          ? "Invalid seek direction"
          : velin_parse_seek_direction(argument(s->line), &whence);
  if (!bad)
    bad = s->arg.truncated ? "Invalid seek offset"
                           : velin_parse_seek_offset(whole(s->arg), &offset);
  if (bad) {
    velin_error_message(s, EINVAL, bad);
    return VELIN_NEXT;
  }
  off_t result = s->ops.seek(s->device_fd, offset, whence);
  if (result < 0)
    velin_error(s, errno);
  else
    velin_reply(s, static_cast<uint64_t>(result));
  return VELIN_NEXT;
}

velin_step do_tape_op(velin_server *s) {
  if (!read_argument_line(s))
    return VELIN_FAIL;
  int op, count;
  const char *bad;
  if (s->line.truncated)
    bad = "Invalid operation code";
  else if (s->arg.truncated)
    bad = "Invalid byte count";
  else
    bad = velin_parse_tape_op(argument(s->line), whole(s->arg), &op, &count);
  if (bad) {
    velin_error_message(s, EINVAL, bad);
    return VELIN_NEXT;
  }
  if (s->ops.tape_op(s->device_fd, op, count) < 0)
    velin_error(s, errno);
  else
    velin_reply(s, 0);
  return VELIN_NEXT;
}

velin_step do_status(velin_server *s) {
  if (s->line.length != 1) {
    velin_error_message(s, EINVAL, "Unexpected arguments");
    return VELIN_NEXT;
  }
  tape_status_record status{};
  if (s->ops.tape_status(s->device_fd, &status, sizeof status) < 0)
    velin_error(s, errno);
  else
    velin_reply(s, sizeof status, &status, sizeof status);
  return VELIN_NEXT;
}

// Buffers that every request needs, made once.
bool setup_buffers(velin_server *s) {
  if (!s->input)
    s->input.reset(new (std::nothrow) char[velin_input_size]);
  if (!s->line.text)
    s->line.text.reset(new (std::nothrow) char[s->line_max + 1]);
  if (!s->arg.text)
    s->arg.text.reset(new (std::nothrow) char[s->line_max + 1]);
  if (!s->held)
    s->held.reset(new (std::nothrow) char[velin_held_max]);
  if (s->input && s->line.text && s->arg.text && s->held)
    return true;
  velin_error(s, ENOMEM);
  return false;
}

} // namespace

velin_step velin_serve_one(velin_server *s) {
  if (!setup_buffers(s))
    return VELIN_FAIL;
  if (!velin_read(s, &s->line))
    return VELIN_END;
  velin_step step;
  switch (s->line.text[0]) {
  case 'C':
    close_device(s);
    step = VELIN_END;
    break;
  case 'I':
    step = do_tape_op(s);
    break;
  case 'L':
    step = do_seek(s);
    break;
  case 'O':
    step = do_open(s);
    break;
  case 'R':
    step = do_read(s);
    break;
  case 'S':
    step = do_status(s);
    break;
  case 'W':
    step = do_write(s);
    break;
  default:
    trace_bytes(s, 1, "garbage input ", s->line.text.get(), s->line.length,
                "\n");
    velin_error_message(s, EINVAL, "Garbage command");
    step = VELIN_FAIL;
    break;
  }
  // A server that stops holds nothing back.
  if (step != VELIN_NEXT)
    flush_replies(s);
  // Nobody is listening any more.
  if (s->reply_failed)
    return VELIN_FAIL;
  return step;
}

int velin_serve(velin_server *s) {
  velin_step step;
  while ((step = velin_serve_one(s)) == VELIN_NEXT)
    continue;
  if (step == VELIN_END && s->device_fd >= 0)
    close_device(s);
  flush_replies(s);
  s->input.reset();
  s->line.text.reset();
  s->arg.text.reset();
  s->held.reset();
  s->record.reset();
  s->record_size = 0;
  return step == VELIN_FAIL || s->reply_failed ? 1 : 0;
}
