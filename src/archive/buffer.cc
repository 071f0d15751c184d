#include "src/archive/buffer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/archive/checkpoint.h"
#include "src/archive/compress.h"
#include "src/archive/remote_io.h"
#include "src/diag/diag.h"
#include "src/options/options.h"
#include "support/human.h"


namespace {

constexpr size_t group_target = 512 * 1024;

// The buffer whose filter is to be reaped at exit, a fatal one too: a global,
// as an atexit handler takes no argument. Set when the buffer starts a filter.
record_buffer *filter_owner = nullptr;

// The process that started the filter; its children do not reap it.
pid_t filter_parent() {
  static const pid_t pid = getpid();
  return pid;
}

// At exit, a fatal one too, the filter's pipe is closed so that it ends, and
// it is reaped, so that no child outlives the run.
void reap_filter_at_exit() {
  if (getpid() != filter_parent() || !filter_owner) return;
  int status;
  if (pid_t child = filter_owner->abandon_device()) {
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Registered once, after the filter code registers its own reaping, so that
// it runs first: the filter is reaped before a --to-command child.
void watch_filter_child(record_buffer *owner) {
  filter_owner = owner;
  static const bool registered = (filter_parent(), atexit(reap_filter_at_exit) == 0);
  (void)registered;
}

size_t page_size() {
  static const size_t size = size_t(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

record_buffer::~record_buffer() {
  if (filter_owner == this) filter_owner = nullptr;
}

void record_buffer::allocate_buffer(int index, size_t size) {
  storage &r = records_[index];
  if (r.memory && r.size == size) return;
  size_t page = page_size();
  r.memory = std::make_unique_for_overwrite<char[]>(size + page);
  uintptr_t p = reinterpret_cast<uintptr_t>(r.memory.get());
  p = (p + page - 1) & ~(uintptr_t)(page - 1);
  r.aligned = reinterpret_cast<block *>(p);
  r.size = size;
}

ssize_t record_buffer::device_read(void *buf, size_t size) {
  if (!io_) {
    errno = EBADF;
    return -1;
  }
  return io_->read(buf, size);
}

ssize_t record_buffer::device_write(const void *buf, size_t size) {
  if (!io_) {
    errno = EBADF;
    return -1;
  }
  return io_->write(buf, size);
}

off_t record_buffer::device_seek(off_t offset, int whence) {
  if (!io_) {
    errno = EBADF;
    return -1;
  }
  return io_->seek(offset, whence);
}

int record_buffer::device_ioctl(unsigned long request, void *arg) {
  if (!io_) {
    errno = EBADF;
    return -1;
  }
  return io_->ioctl(request, arg);
}

void record_buffer::archive_read_error() {
  read_error(archive_name());
  if (record_start_block_ == 0) FATAL_ERROR((0, 0, "At beginning of tape, quitting now"));
  if (read_error_count_++ > 10) FATAL_ERROR((0, 0, "Too many errors, quitting"));
}

void record_buffer::archive_write_error(ssize_t status) {
  if (options_.totals_option) {
    int e = errno;
    print_total_stats();
    errno = e;
  }
  write_fatal_details(archive_name(), status, options_.record_size);
}

// Reads into BUF until SIZE bytes are there or the file ends, retrying
// after read errors as the error rule allows. Returns the count read.
size_t record_buffer::read_fully(char *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = device_read(buf + got, size - got);
    if (n < 0) {
      archive_read_error();
      continue;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

void record_buffer::grouped_flush_read() {
  read_error_count_ = 0;
  block *base = records_[0].aligned;
  off_t group_end = group_file_offset_ + off_t(group_bytes_);
  bool have = next_read_offset_ >= group_file_offset_ && next_read_offset_ < group_end;
  if (!have) {
    if (group_at_eof_ && next_read_offset_ == group_end) {
      record_start_ = current_block_ = record_end_ = base;
      return;
    }
    if (device_offset_ != next_read_offset_) {
      off_t r = device_seek(next_read_offset_, SEEK_SET);
      if (r != next_read_offset_) {
        // Nothing from another place is handed out in its stead.
        seek_error_details(archive_name(), next_read_offset_);
        device_offset_ = -1;
        group_file_offset_ = next_read_offset_;
        group_bytes_ = 0;
        group_at_eof_ = true;
        record_start_ = current_block_ = record_end_ = base;
        return;
      }
      device_offset_ = next_read_offset_;
    }
    group_file_offset_ = next_read_offset_;
    group_bytes_ = read_fully(bytes(base), group_size_);
    group_at_eof_ = group_bytes_ < group_size_;
    device_offset_ += off_t(group_bytes_);
    group_end = group_file_offset_ + off_t(group_bytes_);
  }
  size_t offset = size_t(next_read_offset_ - group_file_offset_);
  size_t avail = group_bytes_ - offset;
  record_start_ = current_block_ = base + offset / BLOCKSIZE;
  record_end_ = record_start_ + avail / BLOCKSIZE;
  note_partial_tail(bytes(record_end_), avail % BLOCKSIZE);
  next_read_offset_ = group_end;
}

// Grouped reading: the records that reading one record per transfer would
// have read by now. At the end of the file that is every record of it, the
// last perhaps short, and the empty read that found the end.
uint64_t record_buffer::grouped_records_read() const {
  if (hit_eof_) {
    uint64_t size = S_ISREG(archive_stat_.st_mode) && archive_stat_.st_size > 0
                        ? uint64_t(archive_stat_.st_size) : 0;
    return (size + options_.record_size - 1) / options_.record_size + 1;
  }
  return last_handed_block_ / uint64_t(options_.blocking_factor) + 1;
}

void record_buffer::count_grouped_records() {
  if (grouped_ && access_mode_ == OPEN_READ) records_read_ = grouped_records_read();
}

// Writes the records filled so far in the group: FILL bytes from the
// buffer's start, rounded up to whole records.
void record_buffer::grouped_write(size_t fill) {
  block *base = records_[0].aligned;
  size_t size = (fill + options_.record_size - 1) / options_.record_size * options_.record_size;
  if (size == 0) return;
  if (dev_null_output_) {
    records_written_ += size / options_.record_size;
    bytes_written_ += double(size);
    return;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t n = device_write(bytes(base) + done, size - done);
    if (n <= 0) {
      records_written_ += done / options_.record_size;
      bytes_written_ += double(done / options_.record_size * options_.record_size);
      archive_write_error(ssize_t(done % options_.record_size));
    }
    done += size_t(n);
  }
  records_written_ += size / options_.record_size;
  bytes_written_ += double(size);
}

void record_buffer::unaligned_block(size_t count) {
  FATAL_ERROR((0, 0,
               count == 1 ? "Unaligned block (%lu byte) in archive"
                          : "Unaligned block (%lu bytes) in archive",
               (unsigned long)count));
}

void record_buffer::short_read(size_t status) {
  size_t left = options_.record_size - status;
  char *more = bytes(record_start_) + status;

  if (left % BLOCKSIZE == 0 && options_.verbose_option && record_start_block_ == 0 && status != 0 &&
      !is_remote()) {
    struct stat st;
    if (fstat(archive_, &st) != 0)
      stat_diag(archive_name());
    else if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      unsigned long rsize = status / BLOCKSIZE;
      error(0, 0, rsize == 1 ? "Record size = %lu block" : "Record size = %lu blocks", rsize);
    }
  }

  if (tape_) {
    // On a tape one read is one record, whatever its size: a further read
    // would take the next record, perhaps into too small a buffer.
    if (status % BLOCKSIZE != 0) unaligned_block(status);
  }
  while (left % BLOCKSIZE != 0 || (left && status && read_full_records_ && !tape_)) {
    if (status) {
      ssize_t n;
      while ((n = device_read(more, left)) < 0) archive_read_error();
      status = size_t(n);
    }
    if (status == 0) break;
    if (!read_full_records_) unaligned_block(options_.record_size - left);
    left -= status;
    more += status;
  }
  record_end_ = record_start_ + (options_.record_size - left) / BLOCKSIZE;
  note_partial_tail(bytes(record_end_), (options_.record_size - left) % BLOCKSIZE);
  records_read_++;
}

const char *record_buffer::archive_name() const {
  return archive_volumes_.current_archive_name();
}

// One record from the device. With volumes, the end of a volume leads to
// the next one.
void record_buffer::simple_flush_read() {
  checkpoints_.checkpoint_run(false, archive_name());
  if (grouped_) {
    grouped_flush_read();
    return;
  }
  read_error_count_ = 0;
  pass_record_to_stdout();
  bool volumes = options_.multi_volume_option && volumes_;
  if (volumes) volumes_->before_read();
  for (;;) {
    ssize_t status = device_read(bytes(record_start_), options_.record_size);
    if (status == ssize_t(options_.record_size)) {
      records_read_++;
      return;
    }
    if (volumes && (status == 0 || (status < 0 && errno == ENOSPC))) {
      volumes_->next_volume_for_reading();
      // With one block per record the volume headers may have used it up.
      if (current_block_ == record_end_) flush_archive();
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

void record_buffer::pass_record_to_stdout() {
  if (write_archive_to_stdout_ && record_start_block_ != 0) {
    ssize_t n = local_write(1, bytes(record_start_), options_.record_size);
    if (n != ssize_t(options_.record_size)) archive_write_error(n);
  }
}

ssize_t record_buffer::write_archive_record() {
  checkpoints_.checkpoint_run(true, archive_name());
  if (options_.tape_length_option && options_.tape_length_option <= bytes_written_) {
    errno = ENOSPC;
    return 0;
  }
  if (dev_null_output_) return ssize_t(options_.record_size);
  return device_write(bytes(record_start_), options_.record_size);
}

void record_buffer::simple_flush_write(size_t fill) {
  if (options_.multi_volume_option && volumes_ && !changing_volume_) {
    volume_flush_write(fill);
    return;
  }
  if (grouped_) {
    checkpoints_.checkpoint_run(true, archive_name());
    grouped_write(size_t(current_block_ - record_start_) * BLOCKSIZE);
    record_start_ = current_block_ = records_[0].aligned;
    record_end_ = record_start_ + group_size_ / BLOCKSIZE;
    return;
  }
  ssize_t status = write_archive_record();
  if (status == ssize_t(options_.record_size)) {
    records_written_++;
    bytes_written_ += double(options_.record_size);
    return;
  }
  write_failed(status);
}

void record_buffer::write_failed(ssize_t status) {
  // Records the device reported written before, behind the failure, were not.
  uint64_t undone = io_ ? io_->retracted_writes() : 0;
  records_written_ -= undone;
  bytes_written_ -= double(undone * options_.record_size);
  archive_write_error(status);
}

void record_buffer::settle_writes() {
  ssize_t status;
  if (io_ && !io_->writes_settled(&status)) write_failed(status);
}

// Writes the record of FILL bytes; at the end of the volume the changer
// goes on to the next one, where the records go straight out meanwhile.
void record_buffer::volume_flush_write(size_t fill) {
  changing_volume_ = true;
  ssize_t status = write_archive_record();
  // A device signals the end of its medium with one of these.
  if (status < 0 && (errno == ENOSPC || errno == EIO || errno == ENXIO)) status = 0;
  if (status < 0) archive_write_error(status);
  if (status > 0) {
    records_written_++;
    bytes_written_ += double(status);
  }
  if (status == ssize_t(options_.record_size))
    volumes_->record_written(record_start_block_);
  else
    volumes_->volume_full(status, fill);
  changing_volume_ = false;
}

void record_buffer::print_totals_if_requested() {
  if (!totals_requested) return;
  totals_requested = 0;
  compute_duration();
  print_total_stats();
}

void record_buffer::flush_read() {
  print_totals_if_requested();
  simple_flush_read();
}

void record_buffer::flush_write() {
  print_totals_if_requested();
  simple_flush_write(options_.record_size);
}

void record_buffer::use_record_buffer(int index) {
  if (!records_[index].memory) allocate_buffer(index, options_.record_size);
  record_index_ = index;
  record_start_ = current_block_ = records_[index].aligned;
  record_end_ = record_start_ + options_.blocking_factor;
}

void record_buffer::backspace_output(uint64_t record_ordinal) {
  if (tape_op(MTBSR, 1) >= 0) return;
  if (errno == EIO && tape_op(MTBSR, 1) >= 0) return;

  // The record may have come back short; its start is where it began.
  off_t target = off_t(record_ordinal) * BLOCKSIZE;
  if (device_seek(target, SEEK_SET) == target) return;

  error(0, 0, "Cannot backspace archive file; it may be unreadable without -i");
  if (record_start_ != output_start_)
    memset(bytes(record_start_), 0, size_t(bytes(output_start_) - bytes(record_start_)));
}

void record_buffer::flush_archive() {
  print_totals_if_requested();
  if (access_mode_ == OPEN_READ && time_to_start_writing_ && !hit_eof_ &&
      record_end_ < record_start_ + options_.blocking_factor) {
    // The last record read came back short (an archive written with a
    // smaller blocking factor): the writer gets the whole record, the rest
    // of it zeros, and it is written back over the short one.
    memset(record_end_->buffer, 0,
           size_t(record_start_ + options_.blocking_factor - record_end_) * BLOCKSIZE);
    record_end_ = record_start_ + options_.blocking_factor;
    return;
  }
  size_t fill = size_t(current_block_ - record_start_) * BLOCKSIZE;
  size_t window_blocks = size_t(record_end_ - record_start_);
  uint64_t record_ordinal = record_start_block_;
  record_start_block_ += window_blocks;
  if (grouped_) {
    // A flush consumes the whole group; each record in it counts once.
    current_block_ = record_start_;
    if (access_mode_ == OPEN_READ) {
      grouped_flush_read();
    } else {
      grouped_write(fill);
      record_start_ = current_block_ = records_[0].aligned;
      record_end_ = record_start_ + group_size_ / BLOCKSIZE;
    }
    return;
  }
  current_block_ = record_start_;
  record_end_ = record_start_ + options_.blocking_factor;

  if (access_mode_ == OPEN_READ && time_to_start_writing_) {
    access_mode_ = OPEN_WRITE;
    time_to_start_writing_ = false;
    backspace_output(record_ordinal);
  }
  switch (access_mode_) {
    case OPEN_READ:
      simple_flush_read();
      break;
    case OPEN_WRITE:
      simple_flush_write(fill);
      break;
    default:
      abort();
  }
}

bool record_buffer::refill() {
  if (hit_eof_) return false;
  flush_archive();
  if (current_block_ == record_end_) {
    hit_eof_ = true;
    return false;
  }
  return true;
}

int64_t record_buffer::grouped_seek(int64_t size) {
  uint64_t start = current_block_ordinal();
  // Past the group, whole records are skipped by moving the read offset.
  int64_t rest_records = records_passed(size);
  if (rest_records == 0) return 0;
  // The window holds the end of the file: there is nothing to seek to,
  // and reading on finds the end.
  if (group_at_eof_ && next_read_offset_ == group_file_offset_ + off_t(group_bytes_)) return 0;
  off_t window_end =
      off_t(record_start_block_ + uint64_t(record_end_ - record_start_)) * BLOCKSIZE;
  off_t passed, target;
  // A size that runs past the end of the file (or of any offset) is not
  // sought: the caller reads on and meets the end.
  if (__builtin_mul_overflow(off_t(rest_records), off_t(options_.record_size), &passed) ||
      __builtin_add_overflow(window_end, passed, &target) || target > archive_stat_.st_size)
    return -1;
  if (target % off_t(options_.record_size) != 0)
    FATAL_ERROR((0, 0, "velinlseek not stopped at a record boundary"));
  uint64_t offset_blocks = uint64_t(target) / BLOCKSIZE;
  int64_t nblk = int64_t(offset_blocks - start);
  next_read_offset_ = target;
  record_start_block_ = offset_blocks - uint64_t(record_end_ - record_start_);
  current_block_ = record_end_;
  return nblk;
}

int64_t record_buffer::records_passed(int64_t size) const {
  // What is left of the current record, or of the group read at once.
  int64_t left = grouped_ ? record_end_ - current_block_
                          : int64_t(options_.blocking_factor) - (current_block_ - record_start_);
  if (size <= left * BLOCKSIZE) return 0;
  return (size - left * BLOCKSIZE) / int64_t(options_.record_size);
}

bool record_buffer::skip_seeks(int64_t size) const {
  return seekable_archive_ && size > 0 && records_passed(size) > 0;
}

uint64_t record_buffer::records_to_read(int64_t size) const {
  if (size <= 0) return 0;
  uint64_t blocks = (uint64_t(size) + BLOCKSIZE - 1) / BLOCKSIZE;
  uint64_t left = uint64_t(record_end_ - current_block_);
  if (blocks <= left) return 0;
  uint64_t factor = uint64_t(options_.blocking_factor);
  return (blocks - left + factor - 1) / factor;
}

int64_t record_buffer::seek_archive(int64_t size) {
  if (grouped_) return grouped_seek(size);
  uint64_t start = current_block_ordinal();
  int64_t nrec = records_passed(size);
  if (nrec == 0) return 0;
  off_t offset = device_seek(off_t(nrec) * off_t(options_.record_size), SEEK_CUR);
  if (offset < 0) return offset;
  if (offset % off_t(options_.record_size) != 0)
    FATAL_ERROR((0, 0, "velinlseek not stopped at a record boundary"));
  uint64_t offset_blocks = uint64_t(offset) / BLOCKSIZE;
  int64_t nblk = int64_t(offset_blocks - start);
  records_read_ += uint64_t(nblk) / uint64_t(options_.blocking_factor);
  record_start_block_ = offset_blocks - uint64_t(options_.blocking_factor);
  current_block_ = record_end_;
  return nblk;
}

void record_buffer::reset_eof() {
  if (hit_eof_) {
    hit_eof_ = false;
    current_block_ = record_start_;
    record_end_ = record_start_ + options_.blocking_factor;
    access_mode_ = OPEN_WRITE;
    // New members start at a block boundary, over the piece of a block
    // that ended the data.
    off_t at = off_t(record_start_block_) * BLOCKSIZE;
    if (!partial_tail_.empty() && device_seek(at, SEEK_SET) != at)
      seek_error_details(archive_name(), at);
    // On a tape the read that found the end passed the file mark: the new
    // members go before it, into the archive's own tape file.
    mtget status;
    if (tape_ && device_ioctl(MTIOCGET, &status) == 0 && GMT_EOF(status.mt_gstat) &&
        tape_op(MTBSF, 1) != 0)
      seek_warn(archive_name());
  }
}

bool record_buffer::on_this_volume(uint64_t size) const {
  uint64_t needed = (size + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE;
  uint64_t buffered = uint64_t(bytes(record_end_) - bytes(current_block_));
  if (needed <= buffered) return true;
  if (!device_ || is_remote() || tape_ || archive_ < 0) return false;
  struct stat st;
  off_t at = lseek(archive_, 0, SEEK_CUR);
  return at >= 0 && fstat(archive_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= at &&
         uint64_t(st.st_size - at) >= needed - buffered;
}

bool record_buffer::partial_tail_data() const {
  return std::any_of(partial_tail_.begin(), partial_tail_.end(), [](char c) { return c != 0; });
}

static void xclock_gettime(timespec *t) { clock_gettime(CLOCK_REALTIME, t); }

void record_buffer::set_start_time() {
  xclock_gettime(&volume_start_time_);
  last_stat_time_ = volume_start_time_;
}

void record_buffer::set_volume_start_time() {
  xclock_gettime(&volume_start_time_);
  last_stat_time_ = volume_start_time_;
}

void record_buffer::compute_duration() {
  timespec now;
  xclock_gettime(&now);
  duration_ += double(now.tv_sec - last_stat_time_.tv_sec) +
               double(now.tv_nsec - last_stat_time_.tv_nsec) / 1e9;
  last_stat_time_ = now;
}

// One totals line; it must not allocate, for --totals=SIGNAL.
void record_buffer::print_stats(const char *text, double numbytes) const {
  char count[HUMAN_BUFSIZE], rate[HUMAN_BUFSIZE];
  uint64_t n = numbytes < 18446744073709551615.0 ? uint64_t(numbytes) : UINT64_MAX;
  fprintf(stderr, "%s: %" PRIu64 " (%s, %s/s)\n", text, n, human_size(n, count),
          human_rate(n, duration_, rate));
}

void record_buffer::print_total_stats() {
  count_grouped_records();
  switch (options_.subcommand_option) {
    case SUBCMD_CREATE:
    case SUBCMD_CONCATENATE:
    case SUBCMD_UPDATE:
    case SUBCMD_APPEND:
      print_stats("Total bytes written", prev_written_ + bytes_written_);
      break;
    case SUBCMD_DELETE: {
      print_stats("Total bytes read", double(records_read_) * double(options_.record_size));
      print_stats("Total bytes written", prev_written_ + bytes_written_);
      double deleted = double(records_read_ - records_skipped_) * double(options_.record_size) -
                       (prev_written_ + bytes_written_);
      fprintf(stderr, "Total bytes deleted: %.0f\n", deleted);
      break;
    }
    case SUBCMD_DIFF:
    case SUBCMD_EXTRACT:
    case SUBCMD_LIST:
    case SUBCMD_TEST_LABEL:
      print_stats("Total bytes read", double(records_read_) * double(options_.record_size));
      break;
    case SUBCMD_NONE:
      abort();
  }
}

// Decides whether transfers on the open archive may move groups of records.
void record_buffer::choose_grouping(int mode) {
  grouped_ = false;
  if (is_remote() || child_pid_ || options_.multi_volume_option || options_.verify_option ||
      options_.tape_length_option || checkpoints_.checkpoint_interval() || mode == OPEN_UPDATE ||
      write_archive_to_stdout_ || !S_ISREG(archive_stat_.st_mode) || group_records_ < 2)
    return;
  off_t here = device_seek(0, SEEK_CUR);
  if (here < 0) return;
  grouped_ = true;
  device_offset_ = next_read_offset_ = here;
  group_file_offset_ = here;
  group_bytes_ = 0;
  group_at_eof_ = false;
  if (mode == OPEN_WRITE) {
    record_start_ = current_block_ = records_[0].aligned;
    record_end_ = record_start_ + group_size_ / BLOCKSIZE;
  } else if (record_end_ > record_start_) {
    // The probe's record, read from the start of the file, opens the group.
    group_file_offset_ = 0;
    group_bytes_ = size_t(here);
    group_at_eof_ = group_bytes_ < options_.record_size;
  }
}

bool record_buffer::backup_archive(const char *name) {
  return options_.backup_option && volumes_ && volumes_->backup_archive(name);
}

void record_buffer::undo_backup() {
  if (volumes_) volumes_->undo_backup();
}

void record_buffer::open_local(int mode) {
  const char *name = options_.archive_name_array[0].c_str();
  if (options_.verify_option) {
    attach_device(open_device(remote_, name, archive_open_flags(mode), 0666));
    return;
  }
  switch (mode) {
    case OPEN_READ:
      if (open_compressed_archive()) set_seekable_archive();
      break;
    case OPEN_WRITE:
      backed_up_archive_ = backup_archive(name);
      attach_device(open_device(remote_, name, archive_open_flags(mode), 0666));
      break;
    case OPEN_UPDATE:
      attach_device(open_device(remote_, name, archive_open_flags(mode), 0666));
      break;
  }
}

compress_type record_buffer::check_compressed_archive(bool *short_read, bool *saw_bytes) {
  // An archive shorter than a block leaves its bytes in the buffer, where
  // the signatures are still found. The filler, which no signature starts
  // with, tells an empty archive from a piece of a block.
  constexpr unsigned char filler = 0xff;
  bool no_block = !probe_first_record(filler);
  *short_read = no_block;
  const block *first = first_block();
  const unsigned char *p = reinterpret_cast<const unsigned char *>(first->buffer);
  *saw_bytes =
      !no_block || std::any_of(p, p + BLOCKSIZE, [](unsigned char c) { return c != filler; });
  return detect_compression(first);
}

bool record_buffer::open_compressed_archive() {
  const char *name = options_.archive_name_array[0].c_str();
  attach_device(open_device(remote_, name, O_RDONLY, 0666));
  if (archive_ < 0) return false;

  bool filtered = false;
  if (!options_.multi_volume_option) {
    bool is_short = false;
    bool saw_bytes = false;
    compress_type kind = check_compressed_archive(&is_short, &saw_bytes);
    // An empty file is an empty archive; only a piece of a block is wrong.
    is_short = is_short && saw_bytes;
    switch (kind) {
      case COMPRESS_TAR:
        if (is_short) ERROR((0, 0, "This does not look like a tar archive"));
        return true;
      case COMPRESS_NONE:
        if (is_short) ERROR((0, 0, "This does not look like a tar archive"));
        children_.set_compression_program_by_suffix(name, nullptr);
        if (!children_.compress_program()) return true;
        break;
      case COMPRESS_COMPRESS:
      case COMPRESS_GZIP:
      case COMPRESS_BZIP2:
      case COMPRESS_LZIP:
      case COMPRESS_LZMA:
      case COMPRESS_LZOP:
      case COMPRESS_XZ:
      case COMPRESS_ZSTD:
        children_.choose_compress_program(kind);
        break;
    }
    // The decompressor reads a tape from where it stands: the probe's
    // record is spaced back over first.
    if (tape_ && records_read_ > 0 && tape_op(MTBSR, int(records_read_)) != 0) seek_warn(name);
    if (close_device() != 0) close_error(name);
    attach_device(children_.sys_child_open_for_uncompress());
    filtered = true;
  }
  start_over_from_filter(filtered);
  return archive_ >= 0;
}

// Stops when standard input or an archive to update holds a compressed stream.
void record_buffer::refuse_compressed(int mode) {
  bool short_read = false;
  bool saw_bytes = false;
  compress_type kind = check_compressed_archive(&short_read, &saw_bytes);
  if (mode == OPEN_UPDATE) {
    if (kind != COMPRESS_TAR && kind != COMPRESS_NONE)
      FATAL_ERROR((0, 0, "Cannot update compressed archives"));
    return;
  }
  if (kind != COMPRESS_TAR && kind != COMPRESS_NONE)
    FATAL_ERROR((0, 0, "Archive is compressed. Use %s option", compress_option(kind)));
  if (short_read) ERROR((0, 0, "This does not look like a tar archive"));
}

int record_buffer::archive_open_flags(int mode) const {
  int flags = options_.verify_option || mode != OPEN_WRITE ? O_RDWR | O_CREAT : O_WRONLY | O_CREAT;
  // A new archive leaves nothing of a longer old file behind it. A device
  // (a tape, also on a remote host) is not truncated by the open.
  if (mode == OPEN_WRITE) flags |= O_TRUNC;
  return flags;
}

void record_buffer::set_seekable_archive() {
  struct stat st;
  if (options_.seek_option != -1)
    seekable_archive_ = options_.seek_option == 1;
  else
    seekable_archive_ = !options_.multi_volume_option && !children_.compress_program() &&
                        !is_remote() && fstat(archive_, &st) == 0 && S_ISREG(st.st_mode);
}

bool record_buffer::answers_tape_status() {
  if (!device_) return false;
  struct stat st;
  if (!device_->remote() && (fstat(archive_, &st) != 0 || !S_ISCHR(st.st_mode))) return false;
  mtget status;
  return device_->ioctl(MTIOCGET, &status) == 0;
}

void record_buffer::attach_device(std::unique_ptr<archive_device> device) {
  device_ = std::move(device);
  io_ = device_.get();
  archive_ = device_ ? device_->handle() : -1;
  tape_ = answers_tape_status();
  if (device_ && device_->child()) {
    child_pid_ = device_->child();
    watch_filter_child(this);
  }
}

int record_buffer::close_device() {
  int status = device_ ? device_->close() : 0;
  device_.reset();
  io_ = nullptr;
  archive_ = -1;
  return status;
}

pid_t record_buffer::abandon_device() {
  pid_t child = child_pid_;
  if (child <= 0) return 0;
  // A remote connection is left to the end of the process.
  if (device_ && !device_->remote()) device_->close();
  device_.reset();
  io_ = nullptr;
  archive_ = -1;
  child_pid_ = 0;
  return child;
}

bool record_buffer::probe_first_record(unsigned char filler) {
  record_end_ = record_start_;
  memset(record_start_->buffer, filler, BLOCKSIZE);
  bool saved = read_full_records_;
  read_full_records_ = true;
  bool got = find_next_block() != nullptr;
  read_full_records_ = saved;
  return got;
}

void record_buffer::start_over_from_filter(bool filtered) {
  if (filtered) {
    hit_eof_ = false;
    read_full_records_ = true;
  }
  records_read_ = 0;
  record_end_ = record_start_;
}

// "-": standard input or output is the archive.
void record_buffer::open_standard_stream(int mode) {
  read_full_records_ = true;
  if (options_.verify_option) FATAL_ERROR((0, 0, "Cannot verify stdin/stdout archive"));
  switch (mode) {
    case OPEN_READ:
      attach_device(adopt_descriptor(remote_, 0));
      refuse_compressed(mode);
      break;
    case OPEN_WRITE:
      attach_device(adopt_descriptor(remote_, 1));
      break;
    case OPEN_UPDATE:
      attach_device(adopt_descriptor(remote_, 0));
      write_archive_to_stdout_ = true;
      record_end_ = record_start_;
      break;
  }
}

// Where the archive is, so that it is not archived into itself, and
// whether its output goes nowhere.
void record_buffer::note_archive_identity(const char *name) {
  struct stat null_st;
  dev_null_output_ = strcmp(name, "/dev/null") == 0 ||
                     (!is_remote() && S_ISCHR(archive_stat_.st_mode) &&
                      stat("/dev/null", &null_st) == 0 && null_st.st_ino == archive_stat_.st_ino &&
                      null_st.st_dev == archive_stat_.st_dev);
  if (!is_remote() && S_ISREG(archive_stat_.st_mode)) {
    ar_dev_ = archive_stat_.st_dev;
    ar_ino_ = archive_stat_.st_ino;
  } else {
    ar_dev_ = 0;
  }
}

// The buffer as a new archive finds it: the first record, empty.
void record_buffer::reset_for_open(int mode) {
  if (options_.record_size == 0) FATAL_ERROR((0, 0, "Invalid value for options_.record_size"));
  if (options_.archive_name_array.empty()) FATAL_ERROR((0, 0, "No archive name given"));

  if (volumes_) volumes_->reset();
  record_index_ = 0;
  grouped_ = false;
  // Room for a group of records, in case the archive turns out to be a
  // regular file; the probe reads the first record into its start.
  group_records_ = std::max(1, int(group_target / options_.record_size));
  group_size_ = size_t(group_records_) * options_.record_size;
  allocate_buffer(0, group_size_);
  record_start_ = current_block_ = records_[0].aligned;
  // Nothing is buffered for reading yet; writing starts with an empty record.
  record_end_ = mode == OPEN_WRITE ? record_start_ + options_.blocking_factor : record_start_;
  record_start_block_ = 0;
  hit_eof_ = false;
  access_mode_ = mode == OPEN_UPDATE ? OPEN_READ : mode;
  read_full_records_ = options_.read_full_records_option;
  records_read_ = 0;
  partial_tail_.clear();
  backed_up_archive_ = false;
  archive_volumes_.restart();
  children_.forget_compress_program();
}

void record_buffer::open_archive(int mode) {
  reset_for_open(mode);
  const char *name = options_.archive_name_array[0].c_str();
  // -a: the suffix of the archive being created chooses the filter.
  if (options_.auto_compress_option && mode == OPEN_WRITE)
    children_.set_compression_program_by_suffix(name, nullptr);
  if (children_.compress_program()) {
    if (mode == OPEN_READ) {
      attach_device(children_.sys_child_open_for_uncompress());
      read_full_records_ = true;
      record_end_ = record_start_;
    } else {
      attach_device(children_.sys_child_open_for_compress(volumes_));
    }
  } else if (strcmp(name, "-") == 0) {
    open_standard_stream(mode);
  } else {
    open_local(mode);
  }

  if (archive_ < 0 || (!is_remote() && fstat(archive_, &archive_stat_) != 0)) {
    int e = errno;
    if (backed_up_archive_) undo_backup();
    errno = e;
    open_fatal(name);
  }
  note_archive_identity(name);
  choose_grouping(mode);

  if (mode == OPEN_UPDATE && !children_.compress_program() && strcmp(name, "-") != 0)
    refuse_compressed(mode);

  switch (mode) {
    case OPEN_READ:
      // The probe may have read the first record already; else read it now.
      find_next_block();
      break;
    case OPEN_WRITE:
    case OPEN_UPDATE:
      records_written_ = 0;
      break;
  }
  if (volumes_) volumes_->archive_opened(mode);
  set_volume_start_time();
}

void record_buffer::close_archive() {
  bool writing = time_to_start_writing_ || access_mode_ == OPEN_WRITE;
  if (writing) {
    flush_archive();
    // A volume change may have moved the last blocks into the other buffer,
    // and the carried blocks may end on yet another volume.
    while (!grouped_ && current_block_ > record_start_) flush_archive();
  }
  // Delete and update write without turning to writing, and a remote
  // file takes their writes before it answers them.
  settle_writes();
  if (writer_) close_separate_writer();
  compute_duration();
  count_grouped_records();
  if (writing && volumes_) volumes_->archive_written();
  if (device_ && close_device() != 0) close_error(archive_name());
  children_.sys_wait_for_child(child_pid_, hit_eof_);
  child_pid_ = 0;
  grouped_ = false;
  if (volumes_) volumes_->reset();
}

// ---------------------------------------------------------------------------
// The named moves.

int record_buffer::tape_op(short op, int count) {
  mtop request;
  request.mt_op = op;
  request.mt_count = count;
  return device_ioctl(MTIOCTOP, &request);
}

// The tape driver ends the file being written with a file mark at the first
// move backward, so spacing back over marks lands before that mark. The
// file is found by its number instead: rewound, and forward over the marks
// before it; the first file of a tape is just rewound.
bool record_buffer::rewind_tape_file() {
  mtget status;
  if (device_ioctl(MTIOCGET, &status) != 0) return false;
  if (status.mt_fileno < 0) {
    errno = EIO;
    return false;
  }
  return tape_op(MTREW, 1) == 0 &&
         (status.mt_fileno == 0 || tape_op(MTFSF, int(status.mt_fileno)) == 0);
}

bool record_buffer::rewind_for_verify() {
  if (!is_remote() && archive_ >= 0) fsync(archive_);
  if (tape_) {
    if (!rewind_tape_file()) {
      seek_warn(archive_name());
      return false;
    }
  } else {
    // Anything else that spaces over file marks is spaced back over one;
    // the rest is sought to 0.
    int status = tape_op(MTBSF, 1);
    if (status < 0 && errno == EIO) status = tape_op(MTBSF, 1);
    if (status < 0 && device_seek(0, SEEK_SET) != 0) {
      seek_warn(archive_name());
      return false;
    }
  }
  access_mode_ = OPEN_READ;
  hit_eof_ = false;
  record_start_block_ = 0;
  current_block_ = record_start_;
  record_end_ = record_start_ + options_.blocking_factor;
  return true;
}

void record_buffer::end_verify() {
  access_mode_ = OPEN_WRITE;
  // The tape stands after the archive's file mark, as it would without
  // verification, unless the reading already passed that mark.
  if (tape_ && !hit_eof_ && tape_op(MTFSF, 1) != 0) seek_warn(archive_name());
}

void record_buffer::begin_write_at(uint64_t ordinal) {
  if (!hit_eof_ && ordinal >= record_start_block_) {
    current_block_ = record_start_ + (ordinal - record_start_block_);
    return;
  }
  uint64_t first = ordinal - ordinal % uint64_t(options_.blocking_factor);
  off_t at = off_t(first) * BLOCKSIZE;
  if (device_seek(at, SEEK_SET) != at) {
    seek_error_details(archive_name(), at);
    fatal_exit();
  }
  hit_eof_ = false;
  record_start_block_ = first;
  current_block_ = record_start_;
  record_end_ = record_start_ + options_.blocking_factor;  // a short read lowers it
  flush_read();
  if (uint64_t(record_end_ - record_start_) <= ordinal - first)
    FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
  current_block_ = record_start_ + (ordinal - first);
}

void record_buffer::start_writing_here() {
  time_to_start_writing_ = true;
  output_start_ = current_block_;
}

void record_buffer::write_record_from(block *record, bool to_stdout) {
  block *own_record = record_start_;
  record_start_ = record;
  if (to_stdout) {
    local_device out{unique_fd(STDOUT_FILENO)};
    archive_device *in = io_;
    io_ = &out;
    archive_ = STDOUT_FILENO;
    flush_write();
    out.release();
    io_ = in;
    archive_ = in ? in->handle() : -1;
  } else {
    io_ = output_device();
    flush_write();
    io_ = device_.get();
  }
  record_start_ = own_record;
}

void record_buffer::write_record_head(const block *record, size_t size) {
  io_ = output_device();
  ssize_t n = device_write(record, size);
  if (n != ssize_t(size)) write_failed(n);
  settle_writes();
  io_ = device_.get();
  records_written_++;
  bytes_written_ += double(options_.record_size);
}

bool record_buffer::open_separate_writer(off_t offset) {
  if (!is_remote() || !device_->remote_plain_file()) return false;
  std::unique_ptr<archive_device> writer = open_device(remote_, archive_name(), O_WRONLY, 0666);
  if (!writer) return false;
  if (!writer->remote_plain_file() || writer->seek(offset, SEEK_SET) != offset) {
    writer->close();
    return false;
  }
  writer_ = std::move(writer);
  return true;
}

// The writes still in flight are answered before the writer goes, and a
// failure among them is reported as the write that failed.
void record_buffer::close_separate_writer() {
  io_ = writer_.get();
  settle_writes();
  io_ = device_.get();
  if (writer_->close() != 0) close_error(archive_name());
  writer_.reset();
}

void record_buffer::consume_record_padded() {
  if (record_end_ < record_start_ + options_.blocking_factor)
    memset(bytes(record_end_), 0,
           size_t(record_start_ + options_.blocking_factor - record_end_) * BLOCKSIZE);
  current_block_ = record_end_;
}

void record_buffer::write_into(block *blocks, size_t nblocks) {
  record_start_ = current_block_ = blocks;
  record_end_ = blocks + nblocks;
  record_start_block_ = 0;
  access_mode_ = OPEN_WRITE;
}

// ---------------------------------------------------------------------------
// Volumes.

// Only a multi-volume archive has a volume end that could cut a member.
void record_buffer::mv_begin(tar_stat *st, int64_t written) {
  if (options_.multi_volume_option && volumes_) volumes_->mv_begin(st, written);
}
void record_buffer::mv_total_size(int64_t size) {
  if (options_.multi_volume_option && volumes_) volumes_->mv_total_size(size);
}
void record_buffer::mv_size_left(int64_t size) {
  if (options_.multi_volume_option && volumes_) volumes_->mv_size_left(size);
}
void record_buffer::mv_end() {
  if (options_.multi_volume_option && volumes_) volumes_->mv_end();
}

void record_buffer::close_volume() {
  current_block_ = record_start_;
  // Standard input and output stay open for a later volume named "-".
  bool standard_stream = strcmp(archive_name(), "-") == 0 && (archive_ == 0 || archive_ == 1);
  if (standard_stream) {
    if (auto *local = dynamic_cast<local_device *>(device_.get())) local->release();
    device_.reset();
    io_ = nullptr;
    archive_ = -1;
  } else if (close_device() != 0) {
    close_error(archive_name());
  }
}

bool record_buffer::open_volume(const char *name, int mode) {
  if (strcmp(name, "-") == 0) {
    // Standard output stays the output when the volumes are written there.
    attach_device(adopt_descriptor(remote_, mode == OPEN_WRITE ? 1 : 0));
    read_full_records_ = true;
    return true;
  }
  if (options_.verify_option) {
    attach_device(open_device(remote_, name, archive_open_flags(mode), 0666));
    return archive_ >= 0;
  }
  switch (mode) {
    case OPEN_READ:
      attach_device(open_device(remote_, name, O_RDONLY, 0666));
      if (archive_ >= 0) set_seekable_archive();
      break;
    case OPEN_WRITE:
      backup_archive(name);
      attach_device(open_device(remote_, name, archive_open_flags(mode), 0666));
      break;
    case OPEN_UPDATE:
      attach_device(open_device(remote_, name, archive_open_flags(mode), 0666));
      break;
  }
  return archive_ >= 0;
}

void record_buffer::read_volume_record() {
  record_end_ = record_start_ + options_.blocking_factor;
  ssize_t status;
  while ((status = device_read(bytes(record_start_), options_.record_size)) < 0)
    archive_read_error();
  if (status == ssize_t(options_.record_size))
    records_read_++;
  else
    short_read(size_t(status));
}

void record_buffer::start_volume_counts() {
  prev_written_ += bytes_written_;
  bytes_written_ = 0;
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

