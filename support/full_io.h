// Reads and writes that go on through short transfers and interruptions,
// for descriptors where one call may move less than was asked.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Reads up to SIZE bytes into BUF: the count read (less only at the end of
// the file), or -1 with errno set.
ssize_t full_read(int fd, char *buf, size_t size);

// Writes the SIZE bytes of BUF: the count written, fewer only with errno
// set (ENOSPC when a write took nothing).
size_t full_write(int fd, const char *buf, size_t size);
