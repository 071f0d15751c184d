// Feeds arbitrary request streams to the remote tape server.  Every open
// lands on one scratch file in memory, so the input can name any path.
// The first byte picks small buffer limits (to reach the bounds often) or
// the real ones.

#include "velin/velin.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  reply_fd = open("/dev/null", O_WRONLY);
  trace_stream = fopen("/dev/null", "w");
  if (scratch_fd < 0 || request_fd < 0 || reply_fd < 0 || !trace_stream)
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (scratch_fd < 0)
    setup();
  if (size == 0)
    return 0;
  bool small = data[0] & 1;
  data++, size--;

  // A fresh device and request stream for each input.
  if (ftruncate(scratch_fd, 0) != 0 || ftruncate(request_fd, 0) != 0 ||
      pwrite(request_fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(request_fd, 0, SEEK_SET) != 0)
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
  int status = velin_serve(&server);
  if (status != 0 && status != 1)
    abort();
  return 0;
}
