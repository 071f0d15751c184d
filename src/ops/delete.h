// Deleting members from an archive in place. The archive is read record by
// record; the blocks of the members kept are packed into a record of their
// own and written back behind the read position through the same handle,
// and a regular file is cut after the new end-of-archive marker. On "-"
// the operation is a filter from standard input to standard output.
#pragma once

#include <cstdint>

// The whole operation (--delete).
void delete_archive_members();

// Moves the archive position by COUNT records (negative: backward): by
// tape spacing requests where the device takes them, else by seeking. A
// failed seek is reported and the run goes on.
void move_archive(int64_t count);
