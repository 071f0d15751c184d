/*
 * Puts local descriptors and remote tape connections behind one device interface. The opener gets
 * a handle and its number picks the class; local calls then go to the descriptor, remote ones to a
 * connection table held by reference, which must outlive its devices.
 */
#include "src/archive/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "src/archive/remote_client.h"
#include "src/archive/remote_io.h"
#include "src/codecs/tar.h"

// The local transfers are those of rmtread and its siblings on a local handle.
ssize_t local_device::read(void *buf, size_t size) { return local_read(fd_.get(), buf, size); }
ssize_t local_device::write(const void *buf, size_t size) {
  return local_write(fd_.get(), buf, size);
}
off_t local_device::seek(off_t offset, int whence) { return lseek(fd_.get(), offset, whence); }
int local_device::ioctl(unsigned long request, void *arg) {
  return ::ioctl(fd_.get(), request, arg);
}

int remote_device::handle() const { return REMOTE_HANDLE_BASE + connection_; }
ssize_t remote_device::read(void *buf, size_t size) {
  return remote_.velin_read__(connection_, buf, size);
}
ssize_t remote_device::write(const void *buf, size_t size) {
  return remote_.velin_write__(connection_, buf, size);
}
off_t remote_device::seek(off_t offset, int whence) {
  return remote_.velin_lseek__(connection_, offset, whence);
}
int remote_device::ioctl(unsigned long request, void *arg) {
  return remote_.velin_ioctl__(connection_, request, arg);
}
bool remote_device::writes_settled(ssize_t *status) {
  return remote_.velin_settle__(connection_, status);
}
// Read this before the next write or settle call, since both reset it to 0. If the third of five
// writes in flight fails while settling, the count is 3.
uint64_t remote_device::retracted_writes() const {
  return remote_.velin_retracted__(connection_);
}
bool remote_device::remote_plain_file() const {
  return remote_.velin_plain_file__(connection_);
}
int remote_device::close() {
  // Cleared first, so a second close fails with EBADF instead of closing a later connection that
  // reuses the slot.
  int conn = connection_;
  connection_ = -1;
  return remote_.velin_close__(conn);
}

std::unique_ptr<archive_device> adopt_descriptor(remote_connections &remote, int fd) {
  // REMOTE_HANDLE_BASE + 2 becomes connection 2.
  if (fd >= REMOTE_HANDLE_BASE)
    return std::make_unique<remote_device>(remote, fd - REMOTE_HANDLE_BASE);
  return std::make_unique<local_device>(unique_fd(fd));
}

std::unique_ptr<archive_device> open_device(remote_connections &remote, const char *name,
                                            int flags, mode_t mode) {
  int handle = rmtopen(remote, name, flags, mode);
  // A negative handle would otherwise be wrapped as a local descriptor.
  if (handle < 0) return nullptr;
  return adopt_descriptor(remote, handle);
}
