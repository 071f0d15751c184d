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

// The output record being assembled, and how many of its blocks are used.
std::vector<block> new_record;
int new_blocks;

// The archive is "-": read standard input, write standard output, never seek.
bool acting_as_filter;

bool local_regular_archive() {
  return archive < REMOTE_HANDLE_BASE && S_ISREG(archive_stat.st_mode);
}

int64_t blocks_of(int64_t size) { return (size + BLOCKSIZE - 1) / BLOCKSIZE; }

// A short or empty last read leaves a regular file's offset short of where
// the record count puts it; the moves of write_record count whole records.
void align_to_records() {
  if (!local_regular_archive()) return;
  off_t counted = off_t(records_read) * off_t(record_size);
  off_t here = rmtlseek(archive, 0, SEEK_CUR);
  if (here >= 0 && here < counted && rmtlseek(archive, counted, SEEK_SET) != counted)
    seek_error_details(archive_name(), counted);
}

// Writes new_record where the next output record belongs and, with
// MOVE_BACK, returns to the read position.
void write_record(bool move_back) {
  if (!acting_as_filter) {
    align_to_records();
    move_archive(int64_t(records_written + records_skipped) - int64_t(records_read));
  }
  archive_buffer.write_record_from(new_record.data(), acting_as_filter);
  if (move_back && !acting_as_filter)
    move_archive(int64_t(records_read) - int64_t(records_written + records_skipped));
  new_blocks = 0;
}

// Appends LENGTH bytes to new_record in whole blocks, the last one padded
// with zeros, writing the record whenever it fills.
void write_recent_bytes(const char *data, size_t length) {
  for (size_t done = 0; done < length; done += BLOCKSIZE) {
    size_t n = std::min<size_t>(BLOCKSIZE, length - done);
    char *dst = new_record[size_t(new_blocks)].buffer;
    memcpy(dst, data + done, n);
    memset(dst + n, 0, BLOCKSIZE - n);
    if (++new_blocks == blocking_factor) write_record(true);
  }
}

void write_recent_blocks(const char *blocks, size_t count) {
  write_recent_bytes(blocks, count * BLOCKSIZE);
}

// The archive ended inside a member: reported once. A member being kept
// is then copied as far as it goes, and the archive ends there as the old
// one did, so that the damage still shows.
bool archive_cut;
bool cut_while_keeping;

// True when a block is at the read position; else reports the cut.
bool more_input(bool keeping) {
  if (find_next_block()) return true;
  if (!archive_cut) ERROR((0, 0, "Unexpected EOF in archive"));
  archive_cut = true;
  cut_while_keeping = keeping;
  return false;
}

// Copies BLOCKS blocks from the read position into new_record.
void keep_blocks(int64_t blocks) {
  while (blocks > 0 && more_input(true)) {
    int64_t count = std::min({int64_t(record_end - current_block), blocks,
                              int64_t(blocking_factor - new_blocks)});
    memcpy(bytes(&new_record[size_t(new_blocks)]), bytes(current_block), size_t(count) * BLOCKSIZE);
    new_blocks += int(count);
    set_next_block_after(current_block + count - 1);
    blocks -= count;
    if (new_blocks == blocking_factor) write_record(true);
  }
}

// Passes over BLOCKS blocks from the read position.
void drop_blocks(int64_t blocks) {
  while (blocks > 0 && more_input(false)) {
    int64_t count = std::min(int64_t(record_end - current_block), blocks);
    set_next_block_after(current_block + count - 1);
    blocks -= count;
  }
}

// An old-format sparse header may be followed by extension blocks of its
// map, each telling whether another follows; they come before the data.
bool has_sparse_extensions(const block *header) {
  return header->header.typeflag == KEB_SPARSE && header->oldkeb.isextended;
}

// Passes the extension blocks at the read position to PASS, one at a time.
void pass_sparse_extensions(void (*pass)(int64_t), bool keeping) {
  while (more_input(keeping)) {
    bool more = current_block->sparse.isextended != 0;
    pass(1);
    if (!more) return;
  }
}

// READER's current member, with its long-name, long-link or extended
// header in front of it. STORED is the size of its data in the archive
// (for a sparse member, not the size of the file).
void keep_member(member_reader &reader, int64_t stored) {
  const xheader &x = reader.current_stat_info.xhdr;
  if (!x.buffer.empty()) {
    write_recent_bytes(x.buffer.data(), x.buffer.size());
  } else {
    write_recent_blocks(reader.recent_long_name.data(), reader.recent_long_name_blocks);
    write_recent_blocks(reader.recent_long_link.data(), reader.recent_long_link_blocks);
  }
  block *header = reader.current_header;
  bool extensions = has_sparse_extensions(header);
  new_record[size_t(new_blocks)] = *header;
  set_next_block_after(header);
  if (++new_blocks == blocking_factor) write_record(true);
  if (extensions) pass_sparse_extensions(keep_blocks, true);
  keep_blocks(blocks_of(stored));
}

void drop_member(member_reader &reader, int64_t stored) {
  bool extensions = has_sparse_extensions(reader.current_header);
  set_next_block_after(reader.current_header);
  if (extensions) pass_sparse_extensions(drop_blocks, false);
  drop_blocks(blocks_of(stored));
}

// Counts the match of READER's member; true when it is the one to delete:
// every match, or with --occurrence only the one of that number.
bool member_to_delete(const member_reader &reader) {
  name_entry *name = name_scan(reader.current_stat_info.name.c_str());
  if (!name) return false;
  name->found++;
  return occurrence_option == 0 || name->found == occurrence_option;
}

// A pax global header at the read position is carried over as it stands,
// so that the members behind it keep their defaults. True when one was.
bool keep_global_header() {
  block *b = find_next_block();
  if (!b || b->header.typeflag != XGLTYPE || tar_checksum(b, true) != HR_SUCCESS) return false;
  int64_t size = off_from_header(b->header.size);
  if (size < 0) return false;
  new_record[size_t(new_blocks)] = *b;
  set_next_block_after(b);
  if (++new_blocks == blocking_factor) write_record(true);
  keep_blocks(blocks_of(size));
  return true;
}

// Phase one: reads up to the first header that changes anything. Its
// result is HR_SUCCESS at a member to delete, HR_SUCCESS_EXTENDED at an
// extension header (its member is decided later), HR_END_OF_FILE when
// nothing changes.
class first_change_visitor final : public member_visitor {
 public:
  read_header_mode mode() const override { return RH_FIRST_ONLY; }

  loop_step member(member_reader &reader) override {
    if (member_to_delete(reader)) return found(HR_SUCCESS);
    // Decoded so that a sparse member is passed over as it is stored.
    reader.decode(false);
    skip_member(reader);
    return loop_step::next;
  }

  loop_step extended(member_reader &) override { return found(HR_SUCCESS_EXTENDED); }

  loop_step zero_block(member_reader &reader, header_result, header_result *) override {
    if (!ignore_zeros_option) return loop_step::stop;
    reader.source().set_next_block_after(reader.current_header);
    return loop_step::next;
  }

  header_result result = HR_END_OF_FILE;

 private:
  loop_step found(header_result status) {
    result = status;
    return loop_step::stop;
  }
};

header_result find_first_change() {
  first_change_visitor visitor;
  for_each_member(the_member_reader(), visitor);
  return visitor.result;
}

// Ends the rewritten archive where the old one ended inside a member: no
// end-of-archive marker, and the piece of a block that ended the data
// copied when it belonged to what was kept.
void write_cut_end() {
  size_t used = size_t(new_blocks) * BLOCKSIZE;
  char *tail = new_record[size_t(new_blocks)].buffer;
  memset(tail, 0, record_size - used);
  if (cut_while_keeping) {
    memcpy(tail, partial_tail.data(), partial_tail.size());
    used += partial_tail.size();
  }
  if (acting_as_filter) {
    ssize_t n = rmtwrite(STDOUT_FILENO, new_record.data()->buffer, used);
    if (n != ssize_t(used)) archive_write_error(n);
    return;
  }
  write_record(false);
  if (!local_regular_archive()) return;
  off_t end = rmtlseek(archive, 0, SEEK_CUR) - off_t(record_size - used);
  if (end < 0 || rmtlseek(archive, end, SEEK_SET) != end || sys_truncate(archive) != 0)
    truncate_warn(archive_name());
}

// Phase two: packs every member kept behind the ones before, from the
// header where phase one stopped to the end of the archive.
class rewrite_visitor final : public member_visitor {
 public:
  bool before_read(member_reader &) override {
    while (keep_global_header()) {
    }
    // Where the next header belongs, the end met by that look-ahead.
    if (!find_next_block() && partial_tail_data()) more_input(true);
    return true;
  }

  loop_step member(member_reader &reader) override {
    // The size field as read, unless an extended header gives the stored
    // size; a sparse record may set st_size to the size of the file.
    tar_stat *st = &reader.current_stat_info;
    int64_t stored = st->st.st_size;
    xheader_decode(st);
    if (st->stored_size > 0) stored = st->stored_size;
    if (member_to_delete(reader))
      drop_member(reader, stored);
    else
      keep_member(reader, stored);
    return loop_step::next;
  }

  loop_step zero_block(member_reader &reader, header_result, header_result *) override {
    if (!ignore_zeros_option) return loop_step::stop;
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
    if (!archive_cut && partial_tail_data()) archive_cut = cut_while_keeping = true;
  }
};

void rewrite_rest(member_reader &reader, header_result first) {
  archive_buffer.stop_passing_to_stdout();
  new_blocks = int(reader.current_header - record_start);
  memcpy(new_record.data(), record_start, size_t(new_blocks) * BLOCKSIZE);
  if (first == HR_SUCCESS) drop_member(reader, reader.current_stat_info.st.st_size);

  rewrite_visitor visitor;
  for_each_member(reader, visitor);

  if (archive_cut) {
    write_cut_end();
    return;
  }

  // The end-of-archive marker: zeros to the record's end, and a record of
  // zeros more when that left fewer than two zero blocks.
  int zero_blocks = blocking_factor - new_blocks;
  memset(bytes(&new_record[size_t(new_blocks)]), 0, size_t(zero_blocks) * BLOCKSIZE);
  if (zero_blocks < 2) {
    write_record(true);
    memset(new_record.data(), 0, record_size);
  }
  write_record(false);

  if (!acting_as_filter && local_regular_archive() && sys_truncate(archive) != 0)
    truncate_warn(archive_name());
}

// The filter found nothing to delete: what it has not passed on yet, from
// the current record to the end of the input, goes out unchanged.
void copy_rest_to_stdout() {
  // Each read passes the record before it on to standard output.
  while (find_next_block()) archive_buffer.consume_record_padded();
}

}  // namespace

void move_archive(int64_t count) {
  if (count == 0) return;

  if (count >= -INT_MAX && count <= INT_MAX) {
    mtop op;
    op.mt_op = count > 0 ? MTFSR : MTBSR;
    op.mt_count = int(count > 0 ? count : -count);
    if (rmtioctl(archive, MTIOCTOP, &op) >= 0) return;
    if (errno == EIO && rmtioctl(archive, MTIOCTOP, &op) >= 0) return;
  }

  off_t position0 = rmtlseek(archive, 0, SEEK_CUR);
  off_t increment;
  off_t position;
  bool overflow = __builtin_mul_overflow(off_t(record_size), count, &increment) ||
                  __builtin_add_overflow(position0, increment, &position);
  if (overflow) {
    seek_error_details(archive_name(), position0);
    return;
  }
  off_t target = position < 0 ? 0 : position;
  if (position0 < 0 || rmtlseek(archive, target, SEEK_SET) != target)
    seek_error_details(archive_name(), position);
}

void delete_archive_members() {
  name_gather();
  open_archive(OPEN_UPDATE);
  acting_as_filter = archive_name_array[0] == "-";
  archive_cut = cut_while_keeping = false;

  header_result first = find_first_change();
  // Every record before the one being read stays where it is.
  archive_buffer.set_records_skipped(records_read ? records_read - 1 : 0);
  new_record.assign(size_t(blocking_factor), block{});

  if (first == HR_END_OF_FILE) {
    if (acting_as_filter) copy_rest_to_stdout();
  } else {
    rewrite_rest(the_member_reader(), first);
  }

  std::vector<block>().swap(new_record);
  close_archive();
  names_notfound();
}
