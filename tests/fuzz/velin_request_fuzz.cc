// Feeds arbitrary request streams to the remote tape server.  Every open
// lands on one scratch file in memory, so the input can name any path.
// The first byte picks small buffer limits (to reach the bounds often) or
// the real ones.  The replies are kept and checked: every request the
// server goes on after gets exactly one well-formed reply, and the one it
// stops at gets at most one.

#include "velin/velin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int scratch_fd = -1;
int request_fd = -1;
int reply_fd = -1;
FILE *trace_stream = nullptr;

// Reopens the scratch file with the flags asked for, as far as they make
// sense for it, so access modes, truncation and appending are exercised.
int open_scratch(const char *, int flags, mode_t mode) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", scratch_fd);
  int kept = O_ACCMODE | O_APPEND | O_TRUNC | O_NONBLOCK | O_SYNC | O_DSYNC;
  return open(path, flags & kept, mode);
}

void setup() {
  scratch_fd = memfd_create("velin-fuzz-device", 0);
  request_fd = memfd_create("velin-fuzz-requests", 0);
  reply_fd = memfd_create("velin-fuzz-replies", 0);
  trace_stream = fopen("/dev/null", "w");
  if (scratch_fd < 0 || request_fd < 0 || reply_fd < 0 || !trace_stream)
    abort();
}

// The number of whole replies in TEXT, the replies to requests of kind
// COMMAND; -1 when anything in it is not a reply.  A success carries data
// after its count for a read or a status request.
int count_replies(const std::string &text, char command) {
  int count = 0;
  for (size_t pos = 0; pos < text.size(); count++) {
    char kind = text[pos];
    size_t digits = pos + 1;
    if (kind == 'E' && digits < text.size() && text[digits] == '-') digits++;
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
    if ((kind != 'A' && kind != 'E') || end == digits || end >= text.size() || text[end] != '\n')
      return -1;
    pos = end + 1;
    if (kind == 'E') {
      size_t line = text.find('\n', pos);
      if (line == std::string::npos) return -1;
      pos = line + 1;
    } else if (command == 'R' || command == 'S') {
      unsigned long long length = std::stoull(text.substr(digits, end - digits));
      if (length > text.size() - pos) return -1;
      pos += length;
    }
  }
  return count;
}

// The replies written since the last call.
std::string new_replies(off_t *seen) {
  off_t end = lseek(reply_fd, 0, SEEK_CUR);
  std::string text(size_t(end - *seen), '\0');
  if (pread(reply_fd, text.data(), text.size(), *seen) != static_cast<ssize_t>(text.size()))
    abort();
  *seen = end;
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (scratch_fd < 0)
    setup();
  if (size == 0)
    return 0;
  bool small = data[0] & 1;
  data++, size--;

  // A fresh device, request stream and reply stream for each input.
  if (ftruncate(scratch_fd, 0) != 0 || ftruncate(request_fd, 0) != 0 ||
      pwrite(request_fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(request_fd, 0, SEEK_SET) != 0 || ftruncate(reply_fd, 0) != 0 ||
      lseek(reply_fd, 0, SEEK_SET) != 0)
    abort();

  velin_server server;
  server.request_fd = request_fd;
  server.reply_fd = reply_fd;
  server.ops.open = open_scratch;
  server.debug_level = 10;
  server.debug_stream = trace_stream;
  if (small) {
    server.record_max = 4096;
    server.line_max = 64;
  }
  // Request by request, as velin_serve goes; at the end of the input,
  // velin_serve itself closes a device left open, answered like a request.
  off_t seen = 0;
  velin_step step;
  do {
    step = velin_serve_one(&server);
    char command = server.line.text ? server.line.text[0] : '\0';
    int replies = count_replies(new_replies(&seen), command);
    if (step == VELIN_NEXT ? replies != 1 : replies < 0 || replies > 1)
      __builtin_trap();
  } while (step == VELIN_NEXT);
  // A close request closed the device; an open one means the input ended.
  if (step == VELIN_END && server.device_fd >= 0 &&
      (velin_serve(&server) != 0 || count_replies(new_replies(&seen), 'C') != 1))
    __builtin_trap();
  return 0;
}
