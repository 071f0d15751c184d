#include "src/archive/device.h"

#include <fcntl.h>
#include <unistd.h>

#include "src/archive/remote_client.h"
#include "src/archive/remote_io.h"
#include "src/codecs/tar.h"

namespace {
remote_connections &connections() { return the_remote_connections(); }
}  // namespace

// The local transfers are those of rmtread and its siblings on a local handle.
ssize_t local_device::read(void *buf, size_t size) { return rmtread(fd_.get(), buf, size); }
ssize_t local_device::write(const void *buf, size_t size) { return rmtwrite(fd_.get(), buf, size); }
off_t local_device::seek(off_t offset, int whence) { return lseek(fd_.get(), offset, whence); }
int local_device::ioctl(unsigned long request, void *arg) {
  return rmtioctl(fd_.get(), request, arg);
}

int remote_device::handle() const { return REMOTE_HANDLE_BASE + connection_; }
ssize_t remote_device::read(void *buf, size_t size) {
  return connections().velin_read__(connection_, buf, size);
}
ssize_t remote_device::write(const void *buf, size_t size) {
  return connections().velin_write__(connection_, buf, size);
}
off_t remote_device::seek(off_t offset, int whence) {
  return connections().velin_lseek__(connection_, offset, whence);
}
int remote_device::ioctl(unsigned long request, void *arg) {
  return connections().velin_ioctl__(connection_, request, arg);
}
bool remote_device::writes_settled(ssize_t *status) {
  return connections().velin_settle__(connection_, status);
}
uint64_t remote_device::retracted_writes() const {
  return connections().velin_retracted__(connection_);
}
int remote_device::close() {
  int conn = connection_;
  connection_ = -1;
  return connections().velin_close__(conn);
}

std::unique_ptr<archive_device> adopt_descriptor(int fd) {
  if (fd >= REMOTE_HANDLE_BASE) return std::make_unique<remote_device>(fd - REMOTE_HANDLE_BASE);
  return std::make_unique<local_device>(unique_fd(fd));
}

std::unique_ptr<archive_device> open_device(const char *name, int flags, mode_t mode) {
  int handle = rmtopen(name, flags, mode);
  if (handle < 0) return nullptr;
  return adopt_descriptor(handle);
}
