#include "src/ops/delete.h"

#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/archive/compress.h"
#include "src/members/member_data.h"
#include "src/codecs/format.h"
#include "src/members/header_read.h"
#include "src/members/member_loop.h"
#include "src/members/names.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "src/members/xheader.h"

namespace {

// Whole blocks of SIZE bytes, without the overflow of rounding up first: a
// size field may hold anything up to 2^63-1.
int64_t blocks_of(int64_t size) {
  return size <= 0 ? 0 : size / BLOCKSIZE + (size % BLOCKSIZE != 0);
}

// An old-format sparse header may be followed by extension blocks of its
// map, each telling whether another follows; they come before the data.
bool has_sparse_extensions(const block *header) {
  return header->header.typeflag == KEB_SPARSE && header->oldkeb.isextended;
}

}  // namespace

deleter::deleter(const tar_options &options, record_buffer &buffer, member_reader &reader,
                 member_data &data, name_list &names)
    : options_(options), buffer_(buffer), reader_(reader), data_(data), names_(names) {}

bool deleter::local_regular_archive() const {
  return buffer_.handle() < REMOTE_HANDLE_BASE && S_ISREG(buffer_.archive_stat().st_mode);
}

// A short or empty last read leaves a regular file's offset short of where
// the record count puts it; the moves of write_record count whole records.
void deleter::align_to_records() {
  if (!buffer_.plain_file_archive()) return;
  off_t counted = off_t(buffer_.records_read()) * off_t(options_.record_size);
  off_t here = buffer_.device_seek(0, SEEK_CUR);
  if (here >= 0 && here < counted && buffer_.device_seek(counted, SEEK_SET) != counted)
    seek_error_details(buffer_.archive_name(), counted);
}

// From the read position to where the next output record belongs.
void deleter::move_to_output() {
  align_to_records();
  move_archive(int64_t(buffer_.records_written() + buffer_.records_skipped()) -
               int64_t(buffer_.records_read()));
}

// Writes new_record_ where the next output record belongs and, with
// MOVE_BACK, returns to the read position.
void deleter::write_record(bool move_back) {
  // A separate writer stands where the next output record belongs.
  bool moving = !acting_as_filter_ && !buffer_.has_separate_writer();
  if (moving) move_to_output();
  buffer_.write_record_from(new_record_.data(), acting_as_filter_);
  if (move_back && moving)
    move_archive(int64_t(buffer_.records_read()) - int64_t(buffer_.records_written() + buffer_.records_skipped()));
  new_blocks_ = 0;
}

// Appends the PIECES, one after the other, to new_record_ in whole blocks,
// the last one padded with zeros, writing the record whenever it fills.
void deleter::write_recent_bytes(std::initializer_list<std::string_view> pieces) {
  size_t used = 0;  // bytes of the block being filled
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      size_t n = std::min<size_t>(BLOCKSIZE - used, piece.size());
      memcpy(new_record_[size_t(new_blocks_)].buffer + used, piece.data(), n);
      piece.remove_prefix(n);
      used += n;
      if (used == BLOCKSIZE) {
        used = 0;
        if (++new_blocks_ == options_.blocking_factor) write_record(true);
      }
    }
  }
  if (used == 0) return;
  memset(new_record_[size_t(new_blocks_)].buffer + used, 0, BLOCKSIZE - used);
  if (++new_blocks_ == options_.blocking_factor) write_record(true);
}


// Appends the block B to new_record_, writing the record when it fills.
void deleter::keep_new_block(const block &b) {
  new_record_[size_t(new_blocks_)] = b;
  if (++new_blocks_ == options_.blocking_factor) write_record(true);
}

// The block at the read position; null after reporting the cut.
block *deleter::more_input(bool keeping) {
  if (block *b = buffer_.find_next_block()) return b;
  if (!archive_cut_) ERROR((0, 0, "Unexpected EOF in archive"));
  archive_cut_ = true;
  cut_while_keeping_ = keeping;
  return nullptr;
}

// How many of BLOCKS blocks from B on the current record holds.
int64_t deleter::blocks_here(block *b, int64_t blocks) const {
  return std::min(int64_t(buffer_.available_space_after(b) / BLOCKSIZE), blocks);
}

// Copies BLOCKS blocks from the read position into new_record_.
void deleter::keep_blocks(int64_t blocks) {
  while (blocks > 0) {
    block *b = more_input(true);
    if (!b) return;
    int64_t count = std::min(blocks_here(b, blocks), int64_t(options_.blocking_factor - new_blocks_));
    memcpy(bytes(&new_record_[size_t(new_blocks_)]), bytes(b), size_t(count) * BLOCKSIZE);
    new_blocks_ += int(count);
    buffer_.set_next_block_after(b + count - 1);
    blocks -= count;
    if (new_blocks_ == options_.blocking_factor) write_record(true);
  }
}

// Passes over BLOCKS blocks from the read position.
void deleter::drop_blocks(int64_t blocks) {
  while (blocks > 0) {
    block *b = more_input(false);
    if (!b) return;
    int64_t count = blocks_here(b, blocks);
    buffer_.set_next_block_after(b + count - 1);
    blocks -= count;
  }
}

// Passes the extension blocks at the read position on, one at a time.
void deleter::pass_sparse_extensions(bool keeping) {
  while (block *b = more_input(keeping)) {
    bool more = b->sparse.isextended != 0;
    if (keeping)
      keep_blocks(1);
    else
      drop_blocks(1);
    if (!more) return;
  }
}

// READER's current member, with every long-name, long-link and extended
// header in front of it, in their order: dropping one would change the
// member's name or attributes. STORED is the size of its data in the
// archive (for a sparse member, not the size of the file).
void deleter::keep_member(member_reader &reader, int64_t stored) {
  for (char kind : reader.recent_extension_kinds) {
    auto [head, text, tail] = kind == KEB_LONGNAME || kind == KEB_LONGLINK
                                  ? reader.recent_long_text(kind)
                                  : xheader_raw(reader.current_stat_info);
    write_recent_bytes({head, text, tail});
  }
  block *header = reader.current_header;
  bool extensions = has_sparse_extensions(header);
  buffer_.set_next_block_after(header);
  keep_new_block(*header);
  if (extensions) pass_sparse_extensions(true);
  keep_blocks(blocks_of(stored));
}

void deleter::drop_member(member_reader &reader, int64_t stored) {
  bool extensions = has_sparse_extensions(reader.current_header);
  buffer_.set_next_block_after(reader.current_header);
  if (extensions) pass_sparse_extensions(false);
  drop_blocks(blocks_of(stored));
}

// Counts the match of READER's member; true when it is the one to delete:
// every match, or with --occurrence only the one of that number.
bool deleter::member_to_delete(const member_reader &reader) {
  name_entry *name = names_.name_scan(reader.current_stat_info.name.c_str());
  if (!name) return false;
  name->found++;
  return options_.occurrence_option == 0 || name->found == options_.occurrence_option;
}

// A pax global header at the read position is carried over as it stands,
// so that the members behind it keep their defaults. True when one was.
bool deleter::keep_global_header() {
  block *b = buffer_.find_next_block();
  if (!b || b->header.typeflag != XGLTYPE || tar_checksum(b, true) != HR_SUCCESS) return false;
  int64_t size = off_from_header(b->header.size);
  if (size < 0) return false;
  buffer_.set_next_block_after(b);
  keep_new_block(*b);
  keep_blocks(blocks_of(size));
  return true;
}

// Phase one: reads up to the first header that changes anything. Its
// result is HR_SUCCESS at a member to delete, HR_SUCCESS_EXTENDED at an
// extension header (its member is decided later), HR_END_OF_FILE when
// nothing changes.
class deleter::first_change_visitor final : public member_visitor {
 public:
  explicit first_change_visitor(deleter &owner) : owner_(owner) {}

  read_header_mode mode() const override { return RH_FIRST_ONLY; }

  loop_step member(member_reader &reader) override {
    if (owner_.member_to_delete(reader)) return found(HR_SUCCESS);
    // Decoded so that a sparse member is passed over as it is stored.
    reader.decode(false);
    owner_.data_.skip_member();
    return loop_step::next;
  }

  loop_step extended(member_reader &) override { return found(HR_SUCCESS_EXTENDED); }

  loop_step zero_block(member_reader &reader, header_result, header_result *) override {
    if (!owner_.options_.ignore_zeros_option) return loop_step::stop;
    reader.source().set_next_block_after(reader.current_header);
    return loop_step::next;
  }

  header_result result = HR_END_OF_FILE;

 private:
  deleter &owner_;

  loop_step found(header_result status) {
    result = status;
    return loop_step::stop;
  }
};

header_result deleter::find_first_change() {
  first_change_visitor visitor(*this);
  for_each_member(reader_, visitor);
  return visitor.result;
}

// Ends the rewritten archive where the old one ended inside a member: no
// end-of-archive marker, and the piece of a block that ended the data
// copied when it belonged to what was kept.
void deleter::write_cut_end() {
  size_t used = size_t(new_blocks_) * BLOCKSIZE;
  char *tail = new_record_[size_t(new_blocks_)].buffer;
  memset(tail, 0, options_.record_size - used);
  if (cut_while_keeping_) {
    memcpy(tail, buffer_.partial_tail().data(), buffer_.partial_tail().size());
    used += buffer_.partial_tail().size();
  }
  if (acting_as_filter_) {
    ssize_t n = buffer_.write_to_stdout(new_record_.data()->buffer, used);
    if (n != ssize_t(used)) buffer_.archive_write_error(n);
    return;
  }
  // A remote file cannot be cut: only the bytes up to the cut go out, so
  // that the old bytes behind them stay as they were.
  if (buffer_.plain_file_archive() && !local_regular_archive()) {
    if (!buffer_.has_separate_writer()) move_to_output();
    buffer_.write_record_head(new_record_.data(), used);
    return;
  }
  write_record(false);
  if (!local_regular_archive()) return;
  off_t end = buffer_.device_seek(0, SEEK_CUR) - off_t(options_.record_size - used);
  if (end < 0 || buffer_.device_seek(end, SEEK_SET) != end || sys_truncate(buffer_.handle()) != 0)
    truncate_warn(buffer_.archive_name());
}

// Phase two: packs every member kept behind the ones before, from the
// header where phase one stopped to the end of the archive.
class deleter::rewrite_visitor final : public member_visitor {
 public:
  explicit rewrite_visitor(deleter &owner) : owner_(owner) {}

  bool before_read(member_reader &) override {
    while (owner_.keep_global_header()) {
    }
    // Where the next header belongs, the end met by that look-ahead.
    if (!owner_.buffer_.find_next_block() && owner_.buffer_.partial_tail_data()) owner_.more_input(true);
    return true;
  }

  loop_step member(member_reader &reader) override {
    // The size field as read, unless an extended header gives the stored
    // size; a sparse record may set st_size to the size of the file.
    tar_stat *st = &reader.current_stat_info;
    int64_t stored = st->st.st_size;
    reader.pax().decode(st);
    if (st->stored_size > 0) stored = st->stored_size;
    if (owner_.member_to_delete(reader))
      owner_.drop_member(reader, stored);
    else
      owner_.keep_member(reader, stored);
    return loop_step::next;
  }

  loop_step zero_block(member_reader &reader, header_result, header_result *) override {
    if (!owner_.options_.ignore_zeros_option) return loop_step::stop;
    reader.source().set_next_block_after(reader.current_header);
    return loop_step::next;
  }

  loop_step bad_header(member_reader &reader, header_result) override {
    ERROR((0, 0, "Deleting non-header from archive"));
    reader.source().set_next_block_after(reader.current_header);
    return loop_step::next;
  }

  void end(member_reader &, header_result) override {
    // A header cut short (the reader reported it) is kept as it was.
    if (!owner_.archive_cut_ && owner_.buffer_.partial_tail_data()) owner_.archive_cut_ = owner_.cut_while_keeping_ = true;
  }

 private:
  deleter &owner_;
};

void deleter::rewrite_rest(header_result first) {
  member_reader &reader = reader_;
  buffer_.stop_passing_to_stdout();
  // On a remote file, reads and writes each stream their own way on a
  // connection of their own, instead of a seek back and forth for every
  // record; where that connection cannot be had, the one handle does both.
  if (!acting_as_filter_ && !local_regular_archive())
    buffer_.open_separate_writer(off_t(buffer_.records_skipped()) * off_t(options_.record_size));
  new_blocks_ = int(reader.current_header - buffer_.record_start());
  memcpy(new_record_.data(), buffer_.record_start(), size_t(new_blocks_) * BLOCKSIZE);
  if (first == HR_SUCCESS) drop_member(reader, reader.current_stat_info.st.st_size);

  rewrite_visitor visitor(*this);
  for_each_member(reader, visitor);

  if (archive_cut_) {
    write_cut_end();
    return;
  }

  // The end-of-archive marker: zeros to the record's end, and a record of
  // zeros more when that left fewer than two zero blocks.
  int zero_blocks = options_.blocking_factor - new_blocks_;
  memset(bytes(&new_record_[size_t(new_blocks_)]), 0, size_t(zero_blocks) * BLOCKSIZE);
  if (zero_blocks < 2) {
    write_record(true);
    memset(new_record_.data(), 0, options_.record_size);
  }
  write_record(false);

  if (!acting_as_filter_ && local_regular_archive() && sys_truncate(buffer_.handle()) != 0)
    truncate_warn(buffer_.archive_name());
}

// The filter found nothing to delete: what it has not passed on yet, from
// the current record to the end of the input, goes out unchanged.
void deleter::copy_rest_to_stdout() {
  // Each read passes the record before it on to standard output.
  while (buffer_.find_next_block()) buffer_.consume_record_padded();
}

void deleter::move_archive(int64_t count) {
  if (count == 0) return;

  if (count >= -INT_MAX && count <= INT_MAX) {
    mtop op;
    op.mt_op = count > 0 ? MTFSR : MTBSR;
    op.mt_count = int(count > 0 ? count : -count);
    if (buffer_.device_ioctl(MTIOCTOP, &op) >= 0) return;
    if (errno == EIO && buffer_.device_ioctl(MTIOCTOP, &op) >= 0) return;
  }

  off_t position0 = buffer_.device_seek(0, SEEK_CUR);
  off_t increment;
  off_t position;
  bool overflow = __builtin_mul_overflow(off_t(options_.record_size), count, &increment) ||
                  __builtin_add_overflow(position0, increment, &position);
  if (overflow) {
    seek_error_details(buffer_.archive_name(), position0);
    return;
  }
  off_t target = position < 0 ? 0 : position;
  if (position0 < 0 || buffer_.device_seek(target, SEEK_SET) != target)
    seek_error_details(buffer_.archive_name(), position);
}

void deleter::delete_archive_members() {
  names_.name_gather();
  // Kept members are written back with their long-name blocks as read.
  reader_.keep_long_text_blocks();
  buffer_.open_archive(OPEN_UPDATE);
  // Writing a record on a tape cuts off everything after it.
  if (buffer_.archive_is_tape())
    FATAL_ERROR(
        (0, 0, "%s: Cannot delete from a tape archive", quotearg_colon(buffer_.archive_name())));
  acting_as_filter_ = options_.archive_name_array[0] == "-";
  archive_cut_ = cut_while_keeping_ = false;

  header_result first = find_first_change();
  // Every record before the one being read stays where it is.
  buffer_.set_records_skipped(buffer_.records_read() ? buffer_.records_read() - 1 : 0);
  new_record_.assign(size_t(options_.blocking_factor), block{});

  if (first == HR_END_OF_FILE) {
    if (acting_as_filter_) copy_rest_to_stdout();
  } else {
    rewrite_rest(first);
  }

  std::vector<block>().swap(new_record_);
  buffer_.close_archive();
  names_.names_notfound();
}

