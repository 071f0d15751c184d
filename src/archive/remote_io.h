// Device operations on an archive handle: a local descriptor, or
// REMOTE_HANDLE_BASE plus the index of a connection to a remote tape server
// (src/archive/remote_client.h) among REMOTE's.
#pragma once

#include <sys/types.h>

#include <cstddef>

class remote_connections;
struct tar_options;

// Is NAME of the remote form [user@]host:file? True when --force-local is
// off, NAME holds a ":" that is not its first character, and no "/" stands
// before that first ":".
bool remote_name_p(const tar_options &options, const char *name);

// Opens NAME with FLAGS (mode 0666 when creating): locally, or on the remote
// host when NAME is remote. Returns a handle, or -1 with errno.
int rmtopen(remote_connections &remote, const char *name, int flags, mode_t mode);
// Reads; retries after interruption; 0 at end of data, -1 on error.
ssize_t rmtread(remote_connections &remote, int handle, void *buf, size_t size);
// Writes until all is written or an error occurs; returns the count written.
ssize_t rmtwrite(remote_connections &remote, int handle, const void *buf, size_t size);
// False when a remote write still in flight failed: *STATUS and errno as
// that write would have returned them. Local writes are always settled.
bool rmtsettle(remote_connections &remote, int handle, ssize_t *status);
// True for a remote handle whose open found a file that seeks, no tape.
bool rmt_plain_file(remote_connections &remote, int handle);
off_t rmtlseek(remote_connections &remote, int handle, off_t offset, int whence);
int rmtclose(remote_connections &remote, int handle);
int rmtioctl(remote_connections &remote, int handle, unsigned long request, void *arg);

// The local halves of rmtread and rmtwrite, for a descriptor of this process.
ssize_t local_read(int fd, void *buf, size_t size);
ssize_t local_write(int fd, const void *buf, size_t size);
