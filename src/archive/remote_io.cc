/*
 * Sends each operation on an archive handle either to a system call or to the remote connections,
 * by comparing the handle with REMOTE_HANDLE_BASE. Only rmtopen looks at the name; the handle it
 * returns carries that choice into the later calls, which subtract the base again to get the
 * connection number.
 */
#include "src/archive/remote_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/archive/remote_client.h"
#include "src/options/options.h"
#include "src/codecs/tar.h"

namespace {

// A failed open's -1 counts as local too.
bool is_remote_handle(int handle) { return handle >= REMOTE_HANDLE_BASE; }
int connection(int handle) { return handle - REMOTE_HANDLE_BASE; }

}  // namespace

bool remote_name_p(const tar_options &options, const char *name) {
  if (options.force_local_option) return false;
  const char *colon = strchr(name, ':');
  if (!colon || colon == name) return false;
  // Only the first colon matters: "host:a/b" is remote, while "./a:b" is local because a slash
  // precedes the colon.
  return memchr(name, '/', size_t(colon - name)) == nullptr;
}

int rmtopen(remote_connections &remote, const char *name, int flags, mode_t mode) {
  // The server creates files with 0666 and its own umask.
  if (remote_name_p(remote.options(), name))
    return remote.velin_open__(name, flags, REMOTE_HANDLE_BASE,
                               remote.options().rsh_command_option);
  return open(name, flags, mode);
}

ssize_t local_read(int fd, void *buf, size_t size) {
  ssize_t n;
  // A short read is returned as it is, so a caller that needs SIZE bytes must call again.
  do n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

ssize_t local_write(int fd, const void *buf, size_t size) {
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already written take precedence over the error: if 4096 of 10240 bytes went out
      // before the failure, the result is 4096, and -1 is returned only when nothing was written.
      return done ? ssize_t(done) : -1;
    }
    // Without this a write that accepts nothing would repeat forever.
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

ssize_t rmtread(remote_connections &remote, int handle, void *buf, size_t size) {
  if (is_remote_handle(handle)) return remote.velin_read__(connection(handle), buf, size);
  return local_read(handle, buf, size);
}

ssize_t rmtwrite(remote_connections &remote, int handle, const void *buf, size_t size) {
  if (is_remote_handle(handle)) return remote.velin_write__(connection(handle), buf, size);
  return local_write(handle, buf, size);
}

bool rmtsettle(remote_connections &remote, int handle, ssize_t *status) {
  // For a local handle *STATUS is left untouched.
  return !is_remote_handle(handle) || remote.velin_settle__(connection(handle), status);
}

bool rmt_plain_file(remote_connections &remote, int handle) {
  return is_remote_handle(handle) && remote.velin_plain_file__(connection(handle));
}

off_t rmtlseek(remote_connections &remote, int handle, off_t offset, int whence) {
  if (is_remote_handle(handle)) return remote.velin_lseek__(connection(handle), offset, whence);
  return lseek(handle, offset, whence);
}

int rmtclose(remote_connections &remote, int handle) {
  if (is_remote_handle(handle)) return remote.velin_close__(connection(handle));
  return close(handle);
}

int rmtioctl(remote_connections &remote, int handle, unsigned long request, void *arg) {
  if (is_remote_handle(handle)) return remote.velin_ioctl__(connection(handle), request, arg);
  return ioctl(handle, request, arg);
}
