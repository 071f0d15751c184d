/*
 * Serves the rmt calls with plain local system calls, so no name counts as remote.
 */
#include "lib/rmt.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

bool remote_name_p(const char *) { return false; }

int rmtopen(const char *name, int flags, mode_t mode) { return open(name, flags, mode); }

ssize_t rmtread(int handle, void *buf, size_t size) {
  ssize_t n;
  // Only an interrupted read is repeated; a short count goes back as it is.
  do n = read(handle, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t rmtwrite(int handle, const void *buf, size_t size) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(handle, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Progress outranks the error: if 4096 of 10240 bytes went out first, the result is 4096,
      // not -1.
      return done ? ssize_t(done) : -1;
    }
    // Retrying a write that accepts nothing could loop forever.
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

off_t rmtlseek(int handle, off_t offset, int whence) { return lseek(handle, offset, whence); }
int rmtclose(int handle) { return close(handle); }
int rmtioctl(int handle, unsigned long request, void *arg) { return ioctl(handle, request, arg); }
