// Deleting members from an archive in place. The archive is read record by
// record; the blocks of the members kept are packed into a record of their
// own and written back behind the read position through the same handle,
// and a regular file is cut after the new end-of-archive marker. On "-"
// the operation is a filter from standard input to standard output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "src/archive/buffer.h"
#include "src/codecs/tar.h"
#include "src/members/header_read.h"
#include "src/members/names.h"
#include "src/options/options.h"

class member_data;

// One run of --delete: the output record being assembled and what is known
// about where the old archive ended. DATA passes over the data of members
// that come before the first change.
class deleter {
 public:
  deleter(const tar_options &options, record_buffer &buffer, member_reader &reader,
          member_data &data, name_list &names);
  deleter(const deleter &) = delete;
  deleter &operator=(const deleter &) = delete;

  // The whole operation (--delete).
  void delete_archive_members();

 private:
  class first_change_visitor;
  class rewrite_visitor;

  bool local_regular_archive() const;
  void align_to_records();
  void move_to_output();
  // Moves the archive position by COUNT records (negative: backward): by
  // tape spacing requests where the device takes them, else by seeking. A
  // failed seek is reported and the run goes on.
  void move_archive(int64_t count);
  void write_record(bool move_back);
  void write_recent_bytes(std::initializer_list<std::string_view> pieces);
  void keep_new_block(const block &b);
  block *more_input(bool keeping);
  int64_t blocks_here(block *b, int64_t blocks) const;
  void keep_blocks(int64_t blocks);
  void drop_blocks(int64_t blocks);
  void pass_sparse_extensions(bool keeping);
  void keep_member(member_reader &reader, int64_t stored);
  void drop_member(member_reader &reader, int64_t stored);
  bool member_to_delete(const member_reader &reader);
  bool keep_global_header();
  header_result find_first_change();
  void write_cut_end();
  void rewrite_rest(header_result first);
  void copy_rest_to_stdout();

  const tar_options &options_;
  record_buffer &buffer_;
  member_reader &reader_;
  member_data &data_;
  name_list &names_;

  // The output record being assembled, and how many of its blocks are used.
  std::vector<block> new_record_;
  int new_blocks_ = 0;

  // The archive is "-": read standard input, write standard output, never
  // seek.
  bool acting_as_filter_ = false;

  // The archive ended inside a member: reported once. A member being kept
  // is then copied as far as it goes, and the archive ends there as the old
  // one did, so that the damage still shows.
  bool archive_cut_ = false;
  bool cut_while_keeping_ = false;
};

