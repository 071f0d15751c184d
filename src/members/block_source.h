// Where the member reader takes its blocks from: the record buffer in the
// program, a span of bytes in a unit test or a fuzz target. The calls mean
// what the record buffer's calls of the same names mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/codecs/tar.h"

class block_source {
 public:
  virtual ~block_source() = default;
  // The next unread block, or null at the end of the data.
  virtual block *find_next_block() = 0;
  // Marks every block up to B as read.
  virtual void set_next_block_after(block *b) = 0;
  // Bytes contiguous in memory from B on.
  virtual size_t available_space_after(block *b) = 0;
  // Ordinal of the next unread block.
  virtual uint64_t current_block_ordinal() = 0;
  // The end of the data has been met already.
  virtual bool hit_eof() = 0;
  // The data ended inside a block holding something else than zeros.
  virtual bool partial_tail_data() = 0;
  // At least the bytes still to be read, UINT64_MAX when that is not known.
  virtual uint64_t bytes_left_bound() = 0;
};

class record_buffer;

// The archive being read through a record buffer.
class record_buffer_source final : public block_source {
 public:
  explicit record_buffer_source(record_buffer &buffer) : buffer_(buffer) {}
  block *find_next_block() override;
  void set_next_block_after(block *b) override;
  size_t available_space_after(block *b) override;
  uint64_t current_block_ordinal() override;
  bool hit_eof() override;
  bool partial_tail_data() override;
  uint64_t bytes_left_bound() override;

 private:
  record_buffer &buffer_;
};

// Bytes held in memory: whole blocks, and the piece of a block after them.
class span_source final : public block_source {
 public:
  explicit span_source(std::span<const char> bytes);
  block *find_next_block() override;
  void set_next_block_after(block *b) override;
  size_t available_space_after(block *b) override;
  uint64_t current_block_ordinal() override { return next_; }
  bool hit_eof() override { return hit_eof_; }
  bool partial_tail_data() override;
  uint64_t bytes_left_bound() override {
    return (blocks_.size() - next_) * uint64_t(BLOCKSIZE) + tail_.size();
  }
  // Passes over N blocks, or to the end.
  void skip_blocks(uint64_t n);

 private:
  std::vector<block> blocks_;
  std::string tail_;
  size_t next_ = 0;
  bool hit_eof_ = false;
};

// Appends HEADER (not yet consumed) and the SIZE bytes of data after it to
// *BUF, consuming them: the data in whole blocks when WHOLE_BLOCKS. *BUF
// takes room for SIZE at once, so that it is never held twice while it
// grows, but only as far as SOURCE can hold it: a false SIZE meets the end
// of the data first. False when the data ended first.
bool read_header_and_data(block_source &source, block *header, uint64_t size, bool whole_blocks,
                          std::string *buf);

// Passes over SIZE bytes of member data in BUFFER, seeking where the
// archive allows. The archive ending first ends the run.
void skip_file(record_buffer &buffer, int64_t size);
