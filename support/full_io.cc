/*
 * Repeats read or write from the offset reached so far until the whole size has moved or the call
 * cannot go on.
 */
#include "support/full_io.h"

#include <unistd.h>

#include <cerrno>

ssize_t full_read(int fd, char *buf, size_t size) {
  size_t count = 0;
  while (count < size) {
    ssize_t n = read(fd, buf + count, size - count);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already placed in BUF are not counted on this path.
      return -1;
    }
    count += size_t(n);
  }
  return ssize_t(count);
}

size_t full_write(int fd, const char *buf, size_t size) {
  size_t count = 0;
  while (count < size) {
    ssize_t n = write(fd, buf + count, size - count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    count += size_t(n);
  }
  return count;
}
