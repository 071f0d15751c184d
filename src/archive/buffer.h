// The record buffer: the only path between the archive and the operations.
// Reading code asks for the next block and says how far it consumed; writing
// code asks for the next free block and says how far it filled. Blocks are
// handed out in place; the buffer alone decides when a record is moved.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "src/codecs/tar.h"

// The bytes of the record buffer from block B on. The blocks of a buffer are
// contiguous, so data spanning several blocks is addressed through this,
// never through one block's array.
inline char *bytes(block *b) { return reinterpret_cast<char *>(b); }

extern block *record_start;       // first block of the current record
extern block *record_end;         // one past the last valid block
extern block *current_block;      // next block to hand out
extern uint64_t record_start_block;  // ordinal of record_start in the stream
extern bool hit_eof;              // the device has no more data
extern int archive;               // descriptor, or REMOTE_HANDLE_BASE + index
extern int access_mode;           // OPEN_READ or OPEN_WRITE
extern pid_t child_pid;           // compression child, 0 when none
extern bool time_to_start_writing;
extern block *output_start;
extern bool write_archive_to_stdout;
extern bool dev_null_output;
extern dev_t ar_dev;
extern ino_t ar_ino;
extern struct stat archive_stat;
extern bool seekable_archive;
extern bool read_full_records;
// The bytes after the last whole block when the data ended inside a block
// (at most 511). They are never handed out as a block.
extern std::string partial_tail;

extern uint64_t records_read;
extern uint64_t records_written;
extern uint64_t records_skipped;
extern double bytes_written;
extern double prev_written;

extern timespec volume_start_time;
extern timespec last_stat_time;
extern double duration;

extern void (*flush_read_ptr)();
extern void (*flush_write_ptr)(size_t);

void open_archive(int mode);
void close_archive();
block *find_next_block();
void set_next_block_after(block *b);
size_t available_space_after(block *b);
uint64_t current_block_ordinal();
void flush_archive();
void flush_read();
void flush_write();
int64_t seek_archive(int64_t size);
void reset_eof();
// The data ended inside a block holding something else than zeros: a
// header or data cut short, not padding.
bool partial_tail_data();
bool sys_file_is_archive(const struct stat *st);
void print_total_stats();
// The totals, when --totals=SIGNAL was delivered since the last flush.
void print_totals_if_requested();
void compute_duration();
void set_start_time();
void set_volume_start_time();
void clear_read_error_count();
bool stdopen();

// The archive name in use, for messages.
const char *archive_name();
// The archive names of the run (-f, in order) and the one in use: open_archive
// starts from the options' list, the volume switching moves the cursor and
// may replace a name with one the user or the volume script gives.
struct volume_names {
  std::vector<std::string> names;
  size_t cursor = 0;
};
extern volume_names archive_volumes;  // transitional: until the record buffer owns it

// The pieces of the flushes that the volume-aware ones (src/multivol.h)
// are built from.
extern int record_index;          // which of the two record buffers is current
void simple_flush_read();
void simple_flush_write(size_t fill);
// Makes record buffer INDEX (allocated on first use) the current, empty
// record. The other buffer keeps its bytes.
void use_record_buffer(int index);
// One device write of the record at record_start, after the write
// checkpoint: the count written; 0 with errno ENOSPC once --tape-length is
// reached; -1 with errno when the write failed. Counts nothing.
ssize_t write_archive_record();
// Update of "-": the record read before goes on to standard output.
void pass_record_to_stdout();
// Decides seekable_archive for the archive just opened for reading.
void set_seekable_archive();

// The flags that open the archive, or a further volume, for MODE when it is
// not a plain read: read-write with --verify or for update, and truncated
// when it is created (never when it is updated).
int archive_open_flags(int mode);
// Reports a read error; fatal in the first record or after too many.
void archive_read_error();
[[noreturn]] void archive_write_error(ssize_t status);
// Completes a record of which STATUS bytes were read, as far as the
// device and read_full_records allow; sets record_end.
void short_read(size_t status);

// Low-level transfers on the archive handle (local or remote) are in lib/remote_io.h.
#include "src/archive/remote_io.h"
