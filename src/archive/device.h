// The devices an archive is moved through: a local descriptor, a
// connection to a remote tape server, or a pipe to a compression child.
// The record buffer talks to one of them through archive_device, so a
// device can be swapped (a new volume, a test) without the buffer knowing.
#pragma once

#include "support/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class remote_connections;

// One open archive device. Each call returns what the system call would,
// with errno set on failure.
class archive_device {
 public:
  virtual ~archive_device() = default;
  // The handle rmtread and its siblings take: a descriptor, or REMOTE_HANDLE_BASE
  // plus the connection number.
  virtual int handle() const = 0;
  virtual bool remote() const = 0;
  // The compression child at the other end of a pipe; 0 when none.
  virtual pid_t child() const { return 0; }
  // Reads; retries after interruption; 0 at end of data.
  virtual ssize_t read(void *buf, size_t size) = 0;
  // Writes until all is written or an error occurs; the count written.
  virtual ssize_t write(const void *buf, size_t size) = 0;
  virtual off_t seek(off_t offset, int whence) = 0;
  virtual int ioctl(unsigned long request, void *arg) = 0;
  // Closes the device; 0, or -1 with errno.
  virtual int close() = 0;
  // A device may report a write done before it is: a later write, or this
  // call, then reports the failure. False when a write failed: *STATUS and
  // errno as the write that failed would have returned them.
  virtual bool writes_settled(ssize_t *status) { (void)status; return true; }
  // The writes reported done that the last failure took back.
  virtual uint64_t retracted_writes() const { return 0; }
  // A remote device known to be a file that seeks, no tape.
  virtual bool remote_plain_file() const { return false; }
};

// A descriptor of this process: a file, a tape, standard input or output.
class local_device : public archive_device {
 public:
  explicit local_device(unique_fd fd) : fd_(std::move(fd)) {}
  int handle() const override { return fd_.get(); }
  bool remote() const override { return false; }
  ssize_t read(void *buf, size_t size) override;
  ssize_t write(const void *buf, size_t size) override;
  off_t seek(off_t offset, int whence) override;
  int ioctl(unsigned long request, void *arg) override;
  int close() override { return fd_.close(); }
  // Gives the descriptor up without closing it.
  int release() { return fd_.release(); }

 private:
  unique_fd fd_;
};

// The pipe to or from the compression child; the child is reaped by the
// buffer when the archive is closed.
class pipe_device : public local_device {
 public:
  pipe_device(unique_fd fd, pid_t child) : local_device(std::move(fd)), child_(child) {}
  pid_t child() const override { return child_; }

 private:
  pid_t child_;
};

// A connection to a remote tape server (src/archive/remote_client.h),
// which keeps several records in flight where that is safe.
class remote_device : public archive_device {
 public:
  // Connection CONNECTION of REMOTE. A connection not closed is left to the
  // end of the process, which the server sees as the end of its input;
  // nothing is said to it then.
  remote_device(remote_connections &remote, int connection)
      : remote_(remote), connection_(connection) {}
  int handle() const override;
  bool remote() const override { return true; }
  ssize_t read(void *buf, size_t size) override;
  ssize_t write(const void *buf, size_t size) override;
  off_t seek(off_t offset, int whence) override;
  int ioctl(unsigned long request, void *arg) override;
  int close() override;
  bool writes_settled(ssize_t *status) override;
  uint64_t retracted_writes() const override;
  bool remote_plain_file() const override;

 private:
  remote_connections &remote_;
  int connection_;  // -1 once closed
};

// Opens NAME with FLAGS (MODE when creating), through one of REMOTE's
// connections when NAME is remote. Null with errno when the open failed.
std::unique_ptr<archive_device> open_device(remote_connections &remote, const char *name,
                                            int flags, mode_t mode);
// Takes over handle FD (standard input or output, a pipe, or one of
// REMOTE's connections).
std::unique_ptr<archive_device> adopt_descriptor(remote_connections &remote, int fd);
