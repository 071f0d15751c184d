// The data of the member just read: passing over it and reading a dumpdir
// held in it.
#pragma once

#include <cstdint>

#include "src/codecs/tar.h"
#include "src/members/block_source.h"  // skip_file, once declared here
#include "src/members/difference.h"    // once declared here

class member_reader;
class record_buffer;
class sparse_members;

// The data of READER's current member, in BUFFER; SPARSE passes over a
// sparse member's.
class member_data {
 public:
  member_data(record_buffer &buffer, member_reader &reader, sparse_members &sparse)
      : buffer_(buffer), reader_(reader), sparse_(sparse) {}
  member_data(const member_data &) = delete;
  member_data &operator=(const member_data &) = delete;

  // Passes over the data of the current member; nothing when its data was
  // consumed already.
  void skip_member();
  // Whether ST has a dumpdir; one still in the member's data is read first.
  // An archive that ends inside it ends the run with status 1.
  bool is_dumpdir(tar_stat *st);

 private:
  void get_keb_dumpdir(tar_stat *st);

  record_buffer &buffer_;
  member_reader &reader_;
  sparse_members &sparse_;
};

