// The client side of the remote tape protocol: connections to velin,
// started on another host through a remote shell and joined to this
// process by two pipes. src/archive/remote_io.h dispatches archive handles here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// At most this many remote archives are open at the same time.
constexpr int VELIN_MAX_CONNECTIONS = 4;

// The parts of a remote archive name [user@]host:file.
struct velin_remote_name {
  std::string user;  // empty: none given
  std::string host;
  std::string file;
};

// Splits NAME, which remote_name_p accepted. Returns 0, or the errno of the
// failed open: ENOENT for a newline anywhere (requests are lines), EINVAL
// for a host or user that begins with "-" (the remote shell would take it
// for an option).
int velin_split_name(const char *name, velin_remote_name *parts);

// The open mode line of an open request: the access mode name, then one
// "|O_..." term for each flag the server knows.
std::string velin_encode_oflag(int flags);

namespace velin_client {
struct connection;
}
struct tar_options;

// The connections of one client to its remote tape servers, numbered from
// 0. Each call returns what the corresponding system call would, with errno
// set on failure; a protocol failure releases the connection with EIO.
class remote_connections {
 public:
  explicit constexpr remote_connections(const tar_options &options) : options_(options) {}
  ~remote_connections();
  remote_connections(const remote_connections &) = delete;
  remote_connections &operator=(const remote_connections &) = delete;

  // Starts velin on the host of NAME through SHELL (nullptr: /usr/bin/rsh)
  // and opens the file there with FLAGS. Returns BASE plus the connection
  // number, or -1 with errno. An unknown host ends the run with status 128.
  int velin_open__(const char *name, int flags, int base, const char *shell);
  int velin_close__(int conn);
  ssize_t velin_read__(int conn, void *buf, size_t size);
  // Returns the count written: 0 when the request failed. Where writes go
  // out before their replies are read, a failure is reported by a later
  // call (or velin_settle__), as the failed write would have reported it.
  ssize_t velin_write__(int conn, const void *buf, size_t size);
  // Reads the replies of the writes still in flight. False when one
  // failed: *STATUS and errno as velin_write__ would have returned them.
  bool velin_settle__(int conn, ssize_t *status);
  // The writes that the last velin_write__ or velin_settle__ call took
  // back: reported done before, they were in flight behind the failure it
  // reported.
  uint64_t velin_retracted__(int conn);
  // True when the open found no tape but a device that seeks (a file):
  // its position is a byte offset, as on a local regular file.
  bool velin_plain_file__(int conn);
  off_t velin_lseek__(int conn, off_t offset, int whence);
  // Only MTIOCTOP and MTIOCGET go to the server; other requests fail with
  // EOPNOTSUPP.
  int velin_ioctl__(int conn, unsigned long request, void *arg);
  // Takes two descriptors already joined to a server as a connection:
  // replies are read from REPLY_FD, requests written to REQUEST_FD. Returns
  // the connection number, or -1 with EMFILE when all are in use. For
  // servers reached without a remote shell (and for tests).
  int velin_attach__(int reply_fd, int request_fd);

  const tar_options &options() const { return options_; }

 private:
  // Out of line, where a connection is complete.
  struct table_deleter {
    void operator()(velin_client::connection *table) const;
  };
  velin_client::connection *table();  // allocated on first use

  const tar_options &options_;
  std::unique_ptr<velin_client::connection[], table_deleter> connections_;
};

