// Comparing an archive with the file system (--diff) and verifying an
// archive just written (--verify). diff_init and diff_archive are declared
// with the other top-level actions in src/operations.h.
//
// Differences go to the listing stream as "NAME: WHAT" and raise the exit
// status to 1; trouble met while looking at the files raises it to 2.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string_view>

#include "src/archive/buffer.h"
#include "src/codecs/tar.h"
#include "src/members/header_read.h"
#include "src/fs/misc.h"
#include "src/members/sparse.h"
#include "src/options/options.h"

class incremental_dump;
class listing_state;
class member_data;

// The state of one comparison: the buffer the file side is read into, the
// file being read, and whether the pass is a verification. DATA passes over
// the members' data and reads their dumpdirs, SPARSE compares sparse
// members, LISTING prints the verbose lines. DUMP holds the snapshot that
// --listed-incremental reads and scans the directories whose dumpdirs are
// compared.
class comparer {
 public:
  comparer(const tar_options &options, record_buffer &buffer, member_reader &reader,
           member_data &data, sparse_members &sparse, listing_state &listing,
           incremental_dump &dump);
  comparer(const comparer &) = delete;
  comparer &operator=(const comparer &) = delete;

  // Sizes the file-side buffer and, with --listed-incremental, reads the
  // snapshot file.
  void diff_init();
  // Compares the member READER has just read with its file.
  void diff_archive(member_reader &reader);

  // Reads back the archive just written, from its start, and compares every
  // member with the file it was made from. The record buffer calls it when
  // an archive written with --verify is closed; the buffer is left writing.
  void verify_volume();
  // While verify_volume reads the archive back: verbose lines then begin
  // with "Verify ", and a volume change does not start a second pass.
  bool now_verifying() const { return now_verifying_; }

 private:
  class verify_visitor;

  void reserve_diff_buffer(size_t size);
  bool get_stat_data(tar_stat &member, const char *name, struct stat *st);
  bool compare_rawdata(tar_stat &member, size_t size, const char *data);
  void read_and_process(tar_stat *st);
  bool stat_regular_file(member_reader &reader, const char *name, struct stat *sd);
  void diff_dir(member_reader &reader);
  void diff_file(member_reader &reader);
  void diff_link(member_reader &reader);
  void diff_symlink(member_reader &reader);
  void diff_special(member_reader &reader);
  void diff_dumpdir(member_reader &reader);
  void diff_multivol(member_reader &reader);

  const tar_options &options_;
  record_buffer &buffer_;
  member_reader &reader_;
  member_data &data_;
  sparse_members &sparse_;
  listing_state &listing_;
  incremental_dump &dump_;

  page_aligned_memory diff_memory_;
  char *diff_buffer_ = nullptr;      // page-aligned within it
  size_t diff_buffer_size_ = 0;
  int diff_handle_ = -1;             // the file being compared
  bool now_verifying_ = false;
};

// Compares the dumpdir A of an archive member with the dumpdir B built from
// the disk: 0 when they name the same entries in the same order (whether a
// file was dumped or not does not matter), 1 when they differ.
int dumpdir_cmp(std::string_view a, std::string_view b);
