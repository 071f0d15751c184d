// The record buffer: the only path between the archive and the operations.
// Reading code asks for the next block and says how far it consumed; writing
// code asks for the next free block and says how far it filled. Blocks are
// handed out in place; the buffer alone decides when a record is moved.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "src/archive/checkpoint.h"
#include "src/archive/compress.h"
#include "src/archive/device.h"
#include "src/archive/remote_client.h"
#include "src/archive/remote_io.h"
#include "src/archive/volume.h"
#include "src/archive/volume_names.h"
#include "src/codecs/tar.h"
#include "src/options/options.h"

// The bytes of the record buffer from block B on. The blocks of a buffer are
// contiguous, so data spanning several blocks is addressed through this,
// never through one block's array.
inline char *bytes(block *b) { return reinterpret_cast<char *>(b); }

class record_buffer {
 public:
  explicit record_buffer(const tar_options &options)
      : options_(options),
        remote_(options),
        archive_volumes_(options),
        children_(options, archive_volumes_, remote_),
        checkpoints_(options, children_) {}
  // The exit path forgets it.
  ~record_buffer();
  // Its parts keep references to each other.
  record_buffer(const record_buffer &) = delete;
  record_buffer &operator=(const record_buffer &) = delete;

  // --- The blocks, the hot path: inline and as cheap as a pointer test.

  // The next block to read or to fill; null at the end of the archive.
  block *find_next_block() {
    if (current_block_ == record_end_ && !refill()) return nullptr;
    last_handed_block_ = current_block_ordinal();
    return current_block_;
  }
  // The blocks up to and including B are consumed (or filled).
  void set_next_block_after(block *b) {
    while (b >= current_block_) current_block_++;
    if (current_block_ > record_end_) abort();
  }
  size_t available_space_after(block *b) const {
    return size_t(bytes(record_end_) - bytes(b));
  }
  uint64_t current_block_ordinal() const {
    return record_start_block_ + uint64_t(current_block_ - record_start_);
  }
  // The ordinal of block B of the current record.
  uint64_t ordinal_of(const block *b) const {
    return record_start_block_ + uint64_t(b - record_start_);
  }

  // --- Opening and closing.

  // The layer above that handles labels, verification and volume changes;
  // null: a single volume, no labels.
  void set_volume_changer(volume_changer *changer) { volumes_ = changer; }
  volume_changer *volumes() const { return volumes_; }
  // The member whose data is crossing the buffer, told to the volume
  // changer with --multi-volume (see volume_changer::mv_begin).
  void mv_begin(tar_stat *st, int64_t written = 0);
  void mv_total_size(int64_t size);
  void mv_size_left(int64_t size);
  void mv_end();
  void open_archive(int mode);
  void close_archive();

  // --- Moving records.

  void flush_archive();
  void flush_read();
  void flush_write();
  // Skips SIZE bytes of member data by seeking where the device allows:
  // the blocks passed, 0 when nothing was sought, negative when the seek
  // failed.
  int64_t seek_archive(int64_t size);
  // Whether skipping SIZE bytes of member data from here seeks over whole
  // records rather than reading them.
  bool skip_seeks(int64_t size) const;
  // The records that reading SIZE bytes of member data from here brings
  // in, each read whole.
  uint64_t records_to_read(int64_t size) const;
  // Appending after the end of the data: the buffer turns to writing.
  void reset_eof();
  // Reports a read error; fatal in the first record or after too many.
  void archive_read_error();
  [[noreturn]] void archive_write_error(ssize_t status);
  // A write reported STATUS: records counted written that were not are
  // taken back before the error is reported.
  [[noreturn]] void write_failed(ssize_t status);
  // The device's writes still in flight are answered; a failure among
  // them is reported as the write that failed.
  void settle_writes();
  // Completes a record of which STATUS bytes were read, as far as the
  // device and read_full_records allow; sets record_end.
  void short_read(size_t status);
  // One device write of the record at record_start, after the write
  // checkpoint: the count written; 0 with errno ENOSPC once --tape-length is
  // reached; -1 with errno when the write failed. Counts nothing.
  ssize_t write_archive_record();
  // Update of "-": the record read before goes on to standard output.
  void pass_record_to_stdout();

  // --- Named moves for the operations that steer the buffer.

  // Verification: back to the first record of what was just written, which
  // is read again, block numbers counted from there. False after a warning
  // when the device cannot be rewound.
  bool rewind_for_verify();
  // After verification: the buffer writes again.
  void end_verify();
  // Update: makes the block of ORDINAL, which was read already, the one
  // where the new members go; a record passed before is read again.
  void begin_write_at(uint64_t ordinal);
  // Update: the records read so far are written back from the current
  // block on.
  void start_writing_here();
  // Delete: writes RECORD (a whole record of the caller's) where the device
  // stands, or on standard output when TO_STDOUT.
  void write_record_from(block *record, bool to_stdout);
  // Delete on a remote file: a second connection to it, standing at
  // OFFSET, takes the writes, so that reads and writes stream without
  // seeks between them. False, and nothing changed, where the archive is
  // no such file or the connection cannot be had.
  bool open_separate_writer(off_t offset);
  bool has_separate_writer() const { return writer_ != nullptr; }
  // Delete, at the cut end of an archive on a file that cannot be cut:
  // only the first SIZE bytes of RECORD go out where the device stands,
  // counted as the whole record that a file cut afterwards gets.
  void write_record_head(const block *record, size_t size);
  // Delete: the records before the current one stay where they are.
  void set_records_skipped(uint64_t count) { records_skipped_ = count; }
  // Delete: update of "-" passes no more records on to standard output.
  void stop_passing_to_stdout() { write_archive_to_stdout_ = false; }
  // The rest of the current record is consumed; a short one is padded with
  // zeros first, so that it goes on whole.
  void consume_record_padded();
  // Backs the device up over the record just read, whose first block has
  // the ordinal RECORD_ORDINAL, so that it is written back where it was read.
  void backspace_output(uint64_t record_ordinal);
  // The archive is a tape (local or remote): its device answers the tape
  // status request. A record on it is never rewritten in place.
  bool archive_is_tape() const { return tape_; }
  // Reading: seeking is given up after a failed seek.
  void stop_seeking() { seekable_archive_ = false; }
  // Delete moves the device between the records it reads and those it
  // writes back: lseek and ioctl on the device, with errno; EBADF when none
  // is open.
  off_t device_seek(off_t offset, int whence);
  int device_ioctl(unsigned long request, void *arg);
  // Delete from "-": SIZE bytes of BUF on standard output, the count written.
  ssize_t write_to_stdout(const void *buf, size_t size) { return local_write(1, buf, size); }
  // Tests: the buffer fills the caller's NBLOCKS blocks and writes them
  // nowhere.
  void write_into(block *blocks, size_t nblocks);

  // --- Volumes (for the volume_changer).

  // Makes record buffer INDEX (allocated on first use) the current, empty
  // record. The other buffer keeps its bytes.
  void use_record_buffer(int index);
  // Closes the device of the finished volume (standard input or output
  // stays open) and forgets the position in it.
  void close_volume();
  // Opens NAME as the next volume for MODE; false with errno.
  bool open_volume(const char *name, int mode);
  // Reads the first record of a volume just opened.
  void read_volume_record();
  // Writing: the counts of a new volume start at zero.
  void start_volume_counts();

  // --- What the operations read.

  // The archive name in use, for messages.
  const char *archive_name() const;
  // The device's handle: a descriptor, REMOTE_HANDLE_BASE or above for a
  // remote archive, -1 when none is open.
  int handle() const { return archive_; }
  // When the volume in use was started: later time stamps are from the future.
  constexpr const timespec &volume_start_time() const { return volume_start_time_; }
  bool sys_file_is_archive(const struct stat *st) const {
    return ar_dev_ && st->st_dev == ar_dev_ && st->st_ino == ar_ino_;
  }
  // The data ended inside a block holding something else than zeros: a
  // header or data cut short, not padding.
  bool partial_tail_data() const;
  void print_total_stats();
  // The totals, when --totals=SIGNAL was delivered since the last flush.
  void print_totals_if_requested();
  void compute_duration();
  void set_start_time();
  void set_volume_start_time();
  // The flags that open the archive, or a further volume, for MODE when it
  // is not a plain read: read-write with --verify or for update, and
  // truncated when it is created (never when it is updated).
  int archive_open_flags(int mode) const;
  // Reading: the next SIZE bytes of member data are on the volume in use,
  // so that reading them changes no volume. Known where they are buffered,
  // or where the volume is a local regular file that holds them; elsewhere
  // a volume's end is only found when it is met.
  bool on_this_volume(uint64_t size) const;
  // The archive's position is a byte offset that can be set: a local
  // regular file, or a remote file known to be no tape.
  bool plain_file_archive() const {
    return device_ && (device_->remote() ? device_->remote_plain_file()
                                         : S_ISREG(archive_stat_.st_mode));
  }
  // Decides seekable_archive for the archive just opened for reading.
  void set_seekable_archive();

  // What the layers above read of the buffer's state (the aliases below too).
  constexpr block *const &record_start() const { return record_start_; }
  constexpr block *const &record_end() const { return record_end_; }
  constexpr block *const &current_block() const { return current_block_; }
  constexpr const uint64_t &record_start_block() const { return record_start_block_; }
  constexpr const bool &hit_eof() const { return hit_eof_; }
  constexpr const int &archive() const { return archive_; }
  constexpr const int &access_mode() const { return access_mode_; }
  constexpr const bool &time_to_start_writing() const { return time_to_start_writing_; }
  constexpr const bool &dev_null_output() const { return dev_null_output_; }
  constexpr const struct stat &archive_stat() const { return archive_stat_; }
  constexpr const bool &seekable_archive() const { return seekable_archive_; }
  constexpr const std::string &partial_tail() const { return partial_tail_; }
  constexpr const uint64_t &records_read() const { return records_read_; }
  constexpr const uint64_t &records_written() const { return records_written_; }
  constexpr const uint64_t &records_skipped() const { return records_skipped_; }
  constexpr const int &record_index() const { return record_index_; }

  // --- What the buffer owns for the layers above.

  // The archive names of the run and the one in use.
  constexpr volume_names &archive_volumes() { return archive_volumes_; }
  constexpr const volume_names &archive_volumes() const { return archive_volumes_; }
  // The compression filter and the other children of the run.
  child_processes &children() { return children_; }
  // The progress actions run every Nth record.
  checkpoints &checkpointing() { return checkpoints_; }
  const checkpoints &checkpointing() const { return checkpoints_; }
  // The connections to remote tape servers.
  remote_connections &remote() { return remote_; }

  // --- The compression probe and the filter children.

  // The signature probe: the first record read whole into record_start,
  // which is first filled with FILLER. False when no block came.
  bool probe_first_record(unsigned char filler);
  block *first_block() const { return record_start_; }
  // The device is now DEVICE (a plain file, or the pipe to a filter).
  void attach_device(std::unique_ptr<archive_device> device);
  // Closes the device opened for the probe; 0, or -1 with errno.
  int close_device();
  // After the probe: nothing read so far counts. FILTERED: a decompressing
  // child replaced the device, and its pipe is read in full records.
  void start_over_from_filter(bool filtered);
  // --backup: the old archive NAME is renamed away before it is created;
  // true when it was. undo_backup puts it back after a failed open.
  bool backup_archive(const char *name);
  void undo_backup();
  // The fatal exit: gives up the device without a word to it and returns
  // the compression child to reap (0 when none).
  pid_t abandon_device();

 private:
  struct storage {
    std::unique_ptr<char[]> memory;
    block *aligned = nullptr;
    size_t size = 0;
  };
  bool refill();
  // The device answers the tape status request.
  bool answers_tape_status();
  // MTIOCTOP with OP and COUNT on the device: 0, or -1 with errno.
  int tape_op(short op, int count);
  bool rewind_tape_file();
  [[noreturn]] void unaligned_block(size_t count);
  ssize_t device_read(void *buf, size_t size);
  ssize_t device_write(const void *buf, size_t size);
  void reset_for_open(int mode);
  void allocate_buffer(int index, size_t size);
  bool is_remote() const { return device_ && device_->remote(); }
  // Where delete's writes go: the separate writer, else the device.
  archive_device *output_device() const { return writer_ ? writer_.get() : device_.get(); }
  void close_separate_writer();
  size_t read_fully(char *buf, size_t size);
  void note_partial_tail(const char *p, size_t size) {
    if (size) partial_tail_.assign(p, size);
  }
  void grouped_flush_read();
  uint64_t grouped_records_read() const;
  void count_grouped_records();
  void grouped_write(size_t fill);
  void simple_flush_read();
  void simple_flush_write(size_t fill);
  void volume_flush_write(size_t fill);
  void choose_grouping(int mode);
  void open_local(int mode);
  void open_standard_stream(int mode);
  void refuse_compressed(int mode);
  // The signature probe on the first record; *SHORT_READ: no block could be
  // read; *SAW_BYTES: any byte at all came.
  compress_type check_compressed_archive(bool *short_read, bool *saw_bytes);
  // Opens the first archive name for reading, starting a decompressor when
  // the probe or the suffix asks for one; false when the open failed.
  bool open_compressed_archive();
  void note_archive_identity(const char *name);
  int64_t grouped_seek(int64_t size);
  // The whole records beyond the current one (or group) that skipping SIZE
  // bytes of member data from here passes.
  int64_t records_passed(int64_t size) const;
  void print_stats(const char *text, double numbytes) const;

  const tar_options &options_;
  remote_connections remote_;  // before the parts that keep a reference to it
  volume_names archive_volumes_;
  child_processes children_;
  checkpoints checkpoints_;

  block *record_start_ = nullptr;  // first block of the current record
  block *record_end_ = nullptr;    // one past the last valid block
  block *current_block_ = nullptr; // next block to hand out
  uint64_t record_start_block_ = 0;  // ordinal of record_start in the stream
  bool hit_eof_ = false;           // the device has no more data
  std::unique_ptr<archive_device> device_;
  std::unique_ptr<archive_device> writer_;  // delete's separate writer, if any
  archive_device *io_ = nullptr;   // the device transfers go to: device_'s
  int archive_ = -1;               // device_'s handle, -1 when none
  int access_mode_ = OPEN_READ;    // OPEN_READ or OPEN_WRITE
  pid_t child_pid_ = 0;            // compression child, 0 when none
  bool time_to_start_writing_ = false;
  block *output_start_ = nullptr;
  bool write_archive_to_stdout_ = false;
  bool dev_null_output_ = false;
  dev_t ar_dev_ = 0;
  ino_t ar_ino_ = 0;
  struct stat archive_stat_ {};
  bool seekable_archive_ = false;
  bool read_full_records_ = false;
  bool tape_ = false;              // the device is a tape
  // The bytes after the last whole block when the data ended inside a block
  // (at most 511). They are never handed out as a block.
  std::string partial_tail_;

  uint64_t records_read_ = 0;
  uint64_t records_written_ = 0;
  uint64_t records_skipped_ = 0;
  double bytes_written_ = 0;
  double prev_written_ = 0;

  timespec volume_start_time_ {};
  timespec last_stat_time_ {};
  double duration_ = 0;

  volume_changer *volumes_ = nullptr;
  bool changing_volume_ = false;  // records go straight out meanwhile

  // The two record buffers; the second exists only after a write-side
  // volume change.
  storage records_[2];
  int record_index_ = 0;           // which of the two is current
  int read_error_count_ = 0;
  bool backed_up_archive_ = false; // --backup renamed the old archive away

  // On a local regular file one system call per 10240-byte record is the
  // bottleneck, so there the buffer moves a group of records per call: the
  // window from record_start to record_end spans the whole group, and every
  // flush accounts for each record it holds. The bytes of the archive do
  // not change; only the size of the transfers does. Devices, pipes, update
  // access and the volume machinery keep one record per transfer.
  bool grouped_ = false;
  int group_records_ = 1;          // records per transfer
  size_t group_size_ = 0;          // group_records * record_size

  // Grouped reading: which part of the file the buffer holds.
  off_t group_file_offset_ = 0;    // file offset of the buffer's first byte
  size_t group_bytes_ = 0;         // valid bytes in the buffer
  bool group_at_eof_ = false;      // the last refill met the end of the file
  off_t next_read_offset_ = 0;     // file offset of the next record to hand out
  off_t device_offset_ = 0;        // where the descriptor stands

  // The ordinal of the last block find_next_block handed out. Grouped
  // reading counts records_read from it, as one record per transfer would
  // have: the records up to the one that block is in.
  uint64_t last_handed_block_ = 0;
};

bool stdopen();

