// Feeds arbitrary request streams to the remote tape server.  Every open
// lands on one scratch file in memory, so the input can name any path.
// The first byte picks small buffer limits (to reach the bounds often) or
// the real ones.  The replies are kept and checked: every request the
// server goes on after gets exactly one well-formed reply, in order, and
// the one it stops at gets at most one.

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

// Takes the whole replies at the front of *TEXT, the replies to the
// requests of PENDING from *ANSWERED on, in order; a reply cut short stays.
// False when anything in it is not a reply. A success carries data after
// its count for a read or a status request.
bool take_replies(std::string *text, const std::string &pending, size_t *answered) {
  size_t pos = 0;
  while (pos < text->size()) {
    char kind = (*text)[pos];
    size_t digits = pos + 1;
    if (kind == 'E' && digits < text->size() && (*text)[digits] == '-') digits++;
    size_t end = digits;
    while (end < text->size() && (*text)[end] >= '0' && (*text)[end] <= '9') end++;
    if (end == text->size()) break;
    if ((kind != 'A' && kind != 'E') || end == digits || (*text)[end] != '\n') return false;
    size_t next = end + 1;
    if (kind == 'E') {
      size_t line = text->find('\n', next);
      if (line == std::string::npos) break;
      next = line + 1;
    } else if (*answered < pending.size() &&
               (pending[*answered] == 'R' || pending[*answered] == 'S')) {
      unsigned long long length = std::stoull(text->substr(digits, end - digits));
      if (length > text->size() - next) break;
      next += length;
    }
    if (*answered == pending.size()) return false;  // a reply nobody asked for
    ++*answered;
    pos = next;
  }
  text->erase(0, pos);
  return true;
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
  // Request by request, as velin_serve goes; the server may hold a reply
  // while the next request is read in already, so replies are matched to
  // the requests in order as they come. At the end of the input,
  // velin_serve itself closes a device left open, answered like a request.
  off_t seen = 0;
  velin_step step;
  std::string pending, text;
  size_t answered = 0;
  do {
    step = velin_serve_one(&server);
    pending.push_back(server.line.text ? server.line.text[0] : '\0');
    text += new_replies(&seen);
    if (!take_replies(&text, pending, &answered))
      __builtin_trap();
  } while (step == VELIN_NEXT);
  // Every request the server went on after has its one reply; the one it
  // stopped at, at most one.
  if (!text.empty() || answered + 1 < pending.size())
    __builtin_trap();
  // A close request closed the device; an open one means the input ended.
  if (step == VELIN_END && server.device_fd >= 0) {
    if (velin_serve(&server) != 0)
      __builtin_trap();
    text = new_replies(&seen);
    answered = 0;
    if (!take_replies(&text, "C", &answered) || answered != 1 || !text.empty())
      __builtin_trap();
  }
  return 0;
}
