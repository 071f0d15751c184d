#include "src/archive/buffer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "src/diag/diag.h"
#include "src/archive/remote_io.h"
#include "src/archive/checkpoint.h"
#include "src/ops/compare.h"
#include "src/archive/compress.h"
#include "src/driver/driver.h"
#include "src/members/header_read.h"
#include "src/fs/misc.h"
#include "src/ops/multivol.h"
#include "src/options/options.h"
#include "support/human.h"

volume_names archive_volumes;
block *record_start;
block *record_end;
block *current_block;
uint64_t record_start_block;
bool hit_eof;
int archive = -1;
int access_mode;
pid_t child_pid;
bool time_to_start_writing;
block *output_start;
bool write_archive_to_stdout;
bool dev_null_output;
dev_t ar_dev;
ino_t ar_ino;
struct stat archive_stat;
bool seekable_archive;
bool read_full_records;
std::string partial_tail;

uint64_t records_read;
uint64_t records_written;
uint64_t records_skipped;
double bytes_written;
double prev_written;

timespec volume_start_time;
timespec last_stat_time;
double duration;

void (*flush_read_ptr)();
void (*flush_write_ptr)(size_t);
int record_index;

namespace {

// Storage of the two record buffers; the second exists only after a
// write-side volume change.
char *record_buffer[2];
block *record_buffer_aligned[2];
size_t record_buffer_size[2];
int read_error_count;
bool backed_up_archive;  // --backup renamed the old archive away

// On a local regular file one system call per 10240-byte record is the
// bottleneck, so there the buffer moves a group of records per call: the
// window from record_start to record_end spans the whole group, and every
// flush accounts for each record it holds. The bytes of the archive do not
// change; only the size of the transfers does. Devices, pipes, update
// access and the volume machinery keep one record per transfer.
bool grouped;
int group_records = 1;            // records per transfer
size_t group_size;                // group_records * record_size
constexpr size_t group_target = 512 * 1024;

// Grouped reading: which part of the file the buffer holds.
off_t group_file_offset;          // file offset of the buffer's first byte
size_t group_bytes;               // valid bytes in the buffer
bool group_at_eof;                // the last refill met the end of the file
off_t next_read_offset;           // file offset of the next record to hand out
off_t device_offset;              // where the descriptor stands

// The ordinal of the last block find_next_block handed out. Grouped reading
// counts records_read from it, as one record per transfer would have: the
// records up to the one that block is in.
uint64_t last_handed_block;

size_t page_size() {
  static size_t size = size_t(sysconf(_SC_PAGESIZE));
  return size;
}

void allocate_buffer(int index, size_t size) {
  if (record_buffer[index] && record_buffer_size[index] == size) return;
  free(record_buffer[index]);
  size_t page = page_size();
  record_buffer[index] = static_cast<char *>(malloc(size + page));
  if (!record_buffer[index]) xalloc_die();
  uintptr_t p = reinterpret_cast<uintptr_t>(record_buffer[index]);
  p = (p + page - 1) & ~(uintptr_t)(page - 1);
  record_buffer_aligned[index] = reinterpret_cast<block *>(p);
  record_buffer_size[index] = size;
}

bool is_remote(int handle) { return handle >= REMOTE_HANDLE_BASE; }

}  // namespace

void archive_read_error() {
  read_error(archive_name());
  if (record_start_block == 0) FATAL_ERROR((0, 0, "At beginning of tape, quitting now"));
  if (read_error_count++ > 10) FATAL_ERROR((0, 0, "Too many errors, quitting"));
}

void archive_write_error(ssize_t status) {
  if (totals_option) {
    int e = errno;
    print_total_stats();
    errno = e;
  }
  write_fatal_details(archive_name(), status, record_size);
}

namespace {

// Reads into BUF until SIZE bytes are there or the file ends, retrying
// after read errors as the error rule allows. Returns the count read.
size_t read_fully(char *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = rmtread(archive, buf + got, size - got);
    if (n < 0) {
      archive_read_error();
      continue;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

// Keeps the SIZE bytes at P that end the data without filling a block.
void note_partial_tail(const char *p, size_t size) {
  if (size) partial_tail.assign(p, size);
}

void grouped_flush_read() {
  read_error_count = 0;
  block *base = record_buffer_aligned[0];
  off_t group_end = group_file_offset + off_t(group_bytes);
  bool have = next_read_offset >= group_file_offset && next_read_offset < group_end;
  if (!have) {
    if (group_at_eof && next_read_offset == group_end) {
      record_start = current_block = record_end = base;
      return;
    }
    if (device_offset != next_read_offset) {
      off_t r = rmtlseek(archive, next_read_offset, SEEK_SET);
      if (r != next_read_offset) {
        // Nothing from another place is handed out in its stead.
        seek_error_details(archive_name(), next_read_offset);
        device_offset = -1;
        group_file_offset = next_read_offset;
        group_bytes = 0;
        group_at_eof = true;
        record_start = current_block = record_end = base;
        return;
      }
      device_offset = next_read_offset;
    }
    group_file_offset = next_read_offset;
    group_bytes = read_fully(bytes(base), group_size);
    group_at_eof = group_bytes < group_size;
    device_offset += off_t(group_bytes);
    group_end = group_file_offset + off_t(group_bytes);
  }
  size_t offset = size_t(next_read_offset - group_file_offset);
  size_t avail = group_bytes - offset;
  record_start = current_block = base + offset / BLOCKSIZE;
  record_end = record_start + avail / BLOCKSIZE;
  note_partial_tail(bytes(record_end), avail % BLOCKSIZE);
  next_read_offset = group_end;
}

// Grouped reading: the records that reading one record per transfer would
// have read by now. At the end of the file that is every record of it, the
// last perhaps short, and the empty read that found the end.
uint64_t grouped_records_read() {
  if (hit_eof) {
    uint64_t size = S_ISREG(archive_stat.st_mode) && archive_stat.st_size > 0
                        ? uint64_t(archive_stat.st_size) : 0;
    return (size + record_size - 1) / record_size + 1;
  }
  return last_handed_block / uint64_t(blocking_factor) + 1;
}

void count_grouped_records() {
  if (grouped && access_mode == OPEN_READ) records_read = grouped_records_read();
}

// Writes the records filled so far in the group: FILL bytes from the
// buffer's start, rounded up to whole records.
void grouped_write(size_t fill) {
  block *base = record_buffer_aligned[0];
  size_t size = (fill + record_size - 1) / record_size * record_size;
  if (size == 0) return;
  if (dev_null_output) {
    records_written += size / record_size;
    bytes_written += double(size);
    return;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = rmtwrite(archive, bytes(base) + done, size - done);
    if (n <= 0) {
      records_written += done / record_size;
      bytes_written += double(done / record_size * record_size);
      archive_write_error(ssize_t(done % record_size));
    }
    done += size_t(n);
  }
  records_written += size / record_size;
  bytes_written += double(size);
}

void grouped_flush_write(size_t fill) {
  grouped_write(fill);
  block *base = record_buffer_aligned[0];
  record_start = current_block = base;
  record_end = base + group_size / BLOCKSIZE;
}

}  // namespace

void short_read(size_t status) {
  size_t left = record_size - status;
  char *more = bytes(record_start) + status;

  if (left % BLOCKSIZE == 0 && verbose_option && record_start_block == 0 && status != 0 &&
      !is_remote(archive)) {
    struct stat st;
    if (fstat(archive, &st) != 0)
      stat_diag(archive_name());
    else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      unsigned long rsize = status / BLOCKSIZE;
      error(0, 0, rsize == 1 ? "Record size = %lu block" : "Record size = %lu blocks", rsize);
    }
  }

  while (left % BLOCKSIZE != 0 || (left && status && read_full_records)) {
    if (status) {
      ssize_t n;
      while ((n = rmtread(archive, more, left)) < 0) archive_read_error();
      status = size_t(n);
    }
    if (status == 0) break;
    if (!read_full_records) {
      unsigned long rest = record_size - left;
      FATAL_ERROR((0, 0,
                   rest == 1 ? "Unaligned block (%lu byte) in archive"
                             : "Unaligned block (%lu bytes) in archive",
                   rest));
    }
    left -= status;
    more += status;
  }
  record_end = record_start + (record_size - left) / BLOCKSIZE;
  note_partial_tail(bytes(record_end), (record_size - left) % BLOCKSIZE);
  records_read++;
}

const char *archive_name() {
  // Before the archive is opened, the names are those of -f.
  const std::vector<std::string> &names =
      archive_volumes.names.empty() ? archive_name_array : archive_volumes.names;
  if (archive_volumes.cursor < names.size()) return names[archive_volumes.cursor].c_str();
  return "-";
}


void simple_flush_read() {
  checkpoint_run(false);
  if (grouped) {
    grouped_flush_read();
    return;
  }
  read_error_count = 0;
  pass_record_to_stdout();
  for (;;) {
    ssize_t status = rmtread(archive, bytes(record_start), record_size);
    if (status == ssize_t(record_size)) {
      records_read++;
      return;
    }
    if (status < 0) {
      archive_read_error();
      continue;
    }
    short_read(size_t(status));
    return;
  }
}

void pass_record_to_stdout() {
  if (write_archive_to_stdout && record_start_block != 0) {
    ssize_t n = rmtwrite(1, bytes(record_start), record_size);
    if (n != ssize_t(record_size)) archive_write_error(n);
  }
}

ssize_t write_archive_record() {
  checkpoint_run(true);
  if (tape_length_option && tape_length_option <= bytes_written) {
    errno = ENOSPC;
    return 0;
  }
  if (dev_null_output) return ssize_t(record_size);
  return rmtwrite(archive, bytes(record_start), record_size);
}

void simple_flush_write(size_t) {
  if (grouped) {
    checkpoint_run(true);
    grouped_flush_write(size_t(current_block - record_start) * BLOCKSIZE);
    return;
  }
  ssize_t status = write_archive_record();
  if (status == ssize_t(record_size)) {
    records_written++;
    bytes_written += double(record_size);
    return;
  }
  archive_write_error(status);
}

void print_totals_if_requested() {
  if (!totals_requested) return;
  totals_requested = 0;
  compute_duration();
  print_total_stats();
}

void flush_read() {
  print_totals_if_requested();
  flush_read_ptr();
}
void flush_write() {
  print_totals_if_requested();
  flush_write_ptr(record_size);
}

void use_record_buffer(int index) {
  if (!record_buffer[index]) allocate_buffer(index, record_size);
  record_index = index;
  record_start = current_block = record_buffer_aligned[index];
  record_end = record_start + blocking_factor;
}

namespace {

// Backs the device up over the record just read, whose first block has the
// ordinal RECORD_ORDINAL, so that it is written back where it was read.
void backspace_output(uint64_t record_ordinal) {
  mtop op;
  op.mt_op = MTBSR;
  op.mt_count = 1;
  if (rmtioctl(archive, MTIOCTOP, &op) >= 0) return;
  if (errno == EIO && rmtioctl(archive, MTIOCTOP, &op) >= 0) return;

  // The record may have come back short; its start is where it began.
  off_t target = off_t(record_ordinal) * BLOCKSIZE;
  if (rmtlseek(archive, target, SEEK_SET) == target) return;

  error(0, 0, "Cannot backspace archive file; it may be unreadable without -i");
  if (record_start != output_start)
    memset(bytes(record_start), 0, size_t(bytes(output_start) - bytes(record_start)));
}

}  // namespace

void flush_archive() {
  print_totals_if_requested();
  if (access_mode == OPEN_READ && time_to_start_writing && !hit_eof &&
      record_end < record_start + blocking_factor) {
    // The last record read came back short (an archive written with a
    // smaller blocking factor): the writer gets the whole record, the rest
    // of it zeros, and it is written back over the short one.
    memset(record_end->buffer, 0, size_t(record_start + blocking_factor - record_end) * BLOCKSIZE);
    record_end = record_start + blocking_factor;
    return;
  }
  size_t fill = size_t(current_block - record_start) * BLOCKSIZE;
  size_t window_blocks = size_t(record_end - record_start);
  uint64_t record_ordinal = record_start_block;
  record_start_block += window_blocks;
  if (grouped) {
    // A flush consumes the whole group; each record in it counts once.
    current_block = record_start;
    if (access_mode == OPEN_READ) {
      grouped_flush_read();
    } else {
      record_end = record_start + group_size / BLOCKSIZE;
      grouped_write(fill);
      record_start = current_block = record_buffer_aligned[0];
      record_end = record_start + group_size / BLOCKSIZE;
    }
    return;
  }
  current_block = record_start;
  record_end = record_start + blocking_factor;

  if (access_mode == OPEN_READ && time_to_start_writing) {
    access_mode = OPEN_WRITE;
    time_to_start_writing = false;
    backspace_output(record_ordinal);
  }
  switch (access_mode) {
    case OPEN_READ:
      flush_read();
      break;
    case OPEN_WRITE:
      flush_write_ptr(fill);
      break;
    default:
      abort();
  }
}

block *find_next_block() {
  if (current_block == record_end) {
    if (hit_eof) return nullptr;
    flush_archive();
    if (current_block == record_end) {
      hit_eof = true;
      return nullptr;
    }
  }
  last_handed_block = current_block_ordinal();
  return current_block;
}

void set_next_block_after(block *b) {
  while (b >= current_block) current_block++;
  if (current_block > record_end) abort();
}

size_t available_space_after(block *b) { return size_t(bytes(record_end) - bytes(b)); }

uint64_t current_block_ordinal() { return record_start_block + uint64_t(current_block - record_start); }

int64_t seek_archive(int64_t size) {
  uint64_t start = current_block_ordinal();
  if (grouped) {
    // Past the group, whole records are skipped by moving the read offset.
    int64_t skipped = int64_t(record_end - current_block) * BLOCKSIZE;
    if (size <= skipped) return 0;
    // The window holds the end of the file: there is nothing to seek to,
    // and reading on finds the end.
    if (group_at_eof && next_read_offset == group_file_offset + off_t(group_bytes)) return 0;
    int64_t rest_records = (size - skipped) / int64_t(record_size);
    if (rest_records == 0) return 0;
    off_t window_end = off_t(record_start_block + uint64_t(record_end - record_start)) * BLOCKSIZE;
    off_t passed, target;
    // A size that runs past the end of the file (or of any offset) is not
    // sought: the caller reads on and meets the end.
    if (__builtin_mul_overflow(off_t(rest_records), off_t(record_size), &passed) ||
        __builtin_add_overflow(window_end, passed, &target) || target > archive_stat.st_size)
      return -1;
    if (target % off_t(record_size) != 0)
      FATAL_ERROR((0, 0, "velinlseek not stopped at a record boundary"));
    uint64_t offset_blocks = uint64_t(target) / BLOCKSIZE;
    int64_t nblk = int64_t(offset_blocks - start);
    next_read_offset = target;
    record_start_block = offset_blocks - uint64_t(record_end - record_start);
    current_block = record_end;
    return nblk;
  }
  int64_t skipped = int64_t(blocking_factor - (current_block - record_start)) * BLOCKSIZE;
  if (size <= skipped) return 0;
  int64_t nrec = (size - skipped) / int64_t(record_size);
  if (nrec == 0) return 0;
  off_t offset = rmtlseek(archive, off_t(nrec) * off_t(record_size), SEEK_CUR);
  if (offset < 0) return offset;
  if (offset % off_t(record_size) != 0)
    FATAL_ERROR((0, 0, "velinlseek not stopped at a record boundary"));
  uint64_t offset_blocks = uint64_t(offset) / BLOCKSIZE;
  int64_t nblk = int64_t(offset_blocks - start);
  records_read += uint64_t(nblk) / uint64_t(blocking_factor);
  record_start_block = offset_blocks - uint64_t(blocking_factor);
  current_block = record_end;
  return nblk;
}

void reset_eof() {
  if (hit_eof) {
    hit_eof = false;
    current_block = record_start;
    record_end = record_start + blocking_factor;
    access_mode = OPEN_WRITE;
    // New members start at a block boundary, over the piece of a block
    // that ended the data.
    off_t at = off_t(record_start_block) * BLOCKSIZE;
    if (!partial_tail.empty() && rmtlseek(archive, at, SEEK_SET) != at)
      seek_error_details(archive_name(), at);
  }
}

bool partial_tail_data() {
  return std::any_of(partial_tail.begin(), partial_tail.end(), [](char c) { return c != 0; });
}

bool sys_file_is_archive(const struct stat *st) {
  return ar_dev && st->st_dev == ar_dev && st->st_ino == ar_ino;
}

static void xclock_gettime(timespec *t) { clock_gettime(CLOCK_REALTIME, t); }

void set_start_time() {
  xclock_gettime(&start_time);
  volume_start_time = start_time;
  last_stat_time = start_time;
}

void set_volume_start_time() {
  xclock_gettime(&volume_start_time);
  last_stat_time = volume_start_time;
}

void compute_duration() {
  timespec now;
  xclock_gettime(&now);
  duration += double(now.tv_sec - last_stat_time.tv_sec) +
              double(now.tv_nsec - last_stat_time.tv_nsec) / 1e9;
  last_stat_time = now;
}

void clear_read_error_count() { read_error_count = 0; }

namespace {

// One totals line; it must not allocate, for --totals=SIGNAL.
void print_stats(const char *text, double numbytes) {
  char count[HUMAN_BUFSIZE], rate[HUMAN_BUFSIZE];
  uint64_t n = numbytes < 18446744073709551615.0 ? uint64_t(numbytes) : UINT64_MAX;
  fprintf(stderr, "%s: %" PRIu64 " (%s, %s/s)\n", text, n, human_size(n, count),
          human_rate(n, duration, rate));
}

}  // namespace

void print_total_stats() {
  count_grouped_records();
  switch (subcommand_option) {
    case SUBCMD_CREATE:
    case SUBCMD_CONCATENATE:
    case SUBCMD_UPDATE:
    case SUBCMD_APPEND:
      print_stats("Total bytes written", prev_written + bytes_written);
      break;
    case SUBCMD_DELETE: {
      print_stats("Total bytes read", double(records_read) * double(record_size));
      print_stats("Total bytes written", prev_written + bytes_written);
      double deleted = double(records_read - records_skipped) * double(record_size) -
                       (prev_written + bytes_written);
      fprintf(stderr, "Total bytes deleted: %.0f\n", deleted);
      break;
    }
    case SUBCMD_DIFF:
    case SUBCMD_EXTRACT:
    case SUBCMD_LIST:
    case SUBCMD_TEST_LABEL:
      print_stats("Total bytes read", double(records_read) * double(record_size));
      break;
    case SUBCMD_NONE:
      abort();
  }
}

namespace {

// Decides whether transfers on the open archive may move groups of records.
void choose_grouping(int mode) {
  grouped = false;
  if (is_remote(archive) || child_pid || multi_volume_option || verify_option ||
      tape_length_option || checkpoint_interval() || mode == OPEN_UPDATE ||
      write_archive_to_stdout || !S_ISREG(archive_stat.st_mode) || group_records < 2)
    return;
  off_t here = rmtlseek(archive, 0, SEEK_CUR);
  if (here < 0) return;
  grouped = true;
  device_offset = next_read_offset = here;
  group_file_offset = here;
  group_bytes = 0;
  group_at_eof = false;
  if (mode == OPEN_WRITE) {
    record_start = current_block = record_buffer_aligned[0];
    record_end = record_start + group_size / BLOCKSIZE;
  } else if (record_end > record_start) {
    // The probe's record, read from the start of the file, opens the group.
    group_file_offset = 0;
    group_bytes = size_t(here);
    group_at_eof = group_bytes < record_size;
  }
}

void open_local(int mode) {
  const char *name = archive_name_array[0].c_str();
  if (verify_option) {
    archive = rmtopen(name, archive_open_flags(mode), 0666);
    return;
  }
  switch (mode) {
    case OPEN_READ:
      archive = open_compressed_archive();
      if (archive >= 0) set_seekable_archive();
      break;
    case OPEN_WRITE:
      backed_up_archive = backup_option && maybe_backup_file(name, true);
      archive = rmtopen(name, archive_open_flags(mode), 0666);
      break;
    case OPEN_UPDATE:
      archive = rmtopen(name, archive_open_flags(mode), 0666);
      break;
  }
}

// Stops when standard input or an archive to update holds a compressed stream.
void refuse_compressed(int mode) {
  bool short_read = false;
  compress_type kind = check_compressed_archive(&short_read);
  if (mode == OPEN_UPDATE) {
    if (kind != COMPRESS_TAR && kind != COMPRESS_NONE)
      FATAL_ERROR((0, 0, "Cannot update compressed archives"));
    return;
  }
  if (kind != COMPRESS_TAR && kind != COMPRESS_NONE)
    FATAL_ERROR((0, 0, "Archive is compressed. Use %s option", compress_option(kind)));
  if (short_read) ERROR((0, 0, "This does not look like a tar archive"));
}

}  // namespace

int archive_open_flags(int mode) {
  int flags = verify_option || mode != OPEN_WRITE ? O_RDWR | O_CREAT : O_WRONLY | O_CREAT;
  // A new archive leaves nothing of a longer old file behind it. A device
  // (a tape, also on a remote host) is not truncated by the open.
  if (mode == OPEN_WRITE) flags |= O_TRUNC;
  return flags;
}

void set_seekable_archive() {
  struct stat st;
  if (seek_option != -1)
    seekable_archive = seek_option == 1;
  else
    seekable_archive = !multi_volume_option && !compress_program() &&
                       !is_remote(archive) && fstat(archive, &st) == 0 && S_ISREG(st.st_mode);
}

void open_archive(int mode) {
  flush_read_ptr = keb_flush_read;
  flush_write_ptr = keb_flush_write;

  if (record_size == 0) FATAL_ERROR((0, 0, "Invalid value for record_size"));
  if (archive_name_array.empty()) FATAL_ERROR((0, 0, "No archive name given"));

  tar_stat_destroy(&current_stat_info);
  mv_reset();
  record_index = 0;
  grouped = false;
  // Room for a group of records, in case the archive turns out to be a
  // regular file; the probe reads the first record into its start.
  group_records = std::max(1, int(group_target / record_size));
  group_size = size_t(group_records) * record_size;
  allocate_buffer(0, group_size);
  record_start = current_block = record_buffer_aligned[0];
  // Nothing is buffered for reading yet; writing starts with an empty record.
  record_end = mode == OPEN_WRITE ? record_start + blocking_factor : record_start;
  record_start_block = 0;
  hit_eof = false;
  access_mode = mode == OPEN_UPDATE ? OPEN_READ : mode;
  read_full_records = read_full_records_option;
  records_read = 0;
  partial_tail.clear();
  backed_up_archive = false;

  archive_volumes = {archive_name_array, 0};
  forget_compress_program();
  const char *name = archive_name_array[0].c_str();
  // -a: the suffix of the archive being created chooses the filter.
  if (auto_compress_option && mode == OPEN_WRITE) set_compression_program_by_suffix(name, nullptr);
  if (compress_program()) {
    if (mode == OPEN_READ) {
      child_pid = sys_child_open_for_uncompress();
      read_full_records = true;
      record_end = record_start;
    } else {
      child_pid = sys_child_open_for_compress();
      if (strcmp(name, "-") == 0 && !index_file_name) stdlis = stderr;
    }
  } else if (strcmp(name, "-") == 0) {
    read_full_records = true;
    if (verify_option) FATAL_ERROR((0, 0, "Cannot verify stdin/stdout archive"));
    switch (mode) {
      case OPEN_READ:
        archive = 0;
        refuse_compressed(mode);
        break;
      case OPEN_WRITE:
        archive = 1;
        if (!index_file_name) stdlis = stderr;
        break;
      case OPEN_UPDATE:
        archive = 0;
        write_archive_to_stdout = true;
        record_end = record_start;
        if (!index_file_name) stdlis = stderr;
        break;
    }
  } else {
    open_local(mode);
  }

  if (archive < 0 || (!is_remote(archive) && fstat(archive, &archive_stat) != 0)) {
    int e = errno;
    if (backed_up_archive) undo_last_backup();
    errno = e;
    open_fatal(name);
  }

  struct stat null_st;
  dev_null_output = strcmp(name, "/dev/null") == 0 ||
                    (!is_remote(archive) && S_ISCHR(archive_stat.st_mode) &&
                     stat("/dev/null", &null_st) == 0 && null_st.st_ino == archive_stat.st_ino &&
                     null_st.st_dev == archive_stat.st_dev);

  if (!is_remote(archive) && S_ISREG(archive_stat.st_mode)) {
    ar_dev = archive_stat.st_dev;
    ar_ino = archive_stat.st_ino;
  } else {
    ar_dev = 0;
  }

  choose_grouping(mode);

  if (mode == OPEN_UPDATE && !compress_program() && strcmp(name, "-") != 0)
    refuse_compressed(mode);

  switch (mode) {
    case OPEN_READ:
      // The probe may have read the first record already; else read it now.
      find_next_block();
      if (volume_label_option) match_volume_label();
      break;
    case OPEN_WRITE:
      records_written = 0;
      if (volume_label_option) write_archive_label();
      break;
    case OPEN_UPDATE:
      records_written = 0;
      break;
  }
  set_volume_start_time();
}

void close_archive() {
  bool writing = time_to_start_writing || access_mode == OPEN_WRITE;
  if (writing) {
    flush_archive();
    // A volume change may have moved the last blocks into the other buffer,
    // and the carried blocks may end on yet another volume.
    while (!grouped && current_block > record_start) flush_archive();
  }
  compute_duration();
  count_grouped_records();
  if (verify_option && writing) verify_volume();
  if (archive >= 0 && rmtclose(archive) != 0) close_error(archive_name());
  archive = -1;
  sys_wait_for_child(child_pid, hit_eof);
  child_pid = 0;
  grouped = false;
  tar_stat_destroy(&current_stat_info);
  mv_reset();
}

bool stdopen() {
  bool ok = true;
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    if (errno != EBADF) {
      ok = false;
      continue;
    }
    int got = fd == 0 ? open("/dev/full", O_WRONLY) : open("/dev/null", O_RDONLY);
    if (fd == 0 && got != 0) {
      if (got >= 0) close(got);
      got = open("/dev/null", O_WRONLY);
    }
    if (got != fd) {
      if (got >= 0) close(got);
      ok = false;
    }
  }
  return ok;
}
