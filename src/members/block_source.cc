#include "src/members/block_source.h"

#include <algorithm>
#include <cstring>

#include "src/archive/buffer.h"
#include "src/diag/diag.h"
#include "src/options/options.h"

block *record_buffer_source::find_next_block() { return ::find_next_block(); }

void record_buffer_source::set_next_block_after(block *b) { ::set_next_block_after(b); }

size_t record_buffer_source::available_space_after(block *b) {
  return ::available_space_after(b);
}

uint64_t record_buffer_source::current_block_ordinal() { return ::current_block_ordinal(); }

bool record_buffer_source::hit_eof() { return ::hit_eof; }

bool record_buffer_source::partial_tail_data() { return ::partial_tail_data(); }

span_source::span_source(std::span<const char> bytes) : blocks_(bytes.size() / BLOCKSIZE) {
  size_t whole = blocks_.size() * BLOCKSIZE;
  if (whole) memcpy(blocks_.data(), bytes.data(), whole);
  tail_.assign(bytes.data() + whole, bytes.size() - whole);
}

block *span_source::find_next_block() {
  if (next_ < blocks_.size()) return &blocks_[next_];
  hit_eof_ = true;
  return nullptr;
}

void span_source::set_next_block_after(block *b) {
  next_ = std::max(next_, size_t(b - blocks_.data()) + 1);
}

size_t span_source::available_space_after(block *b) {
  return size_t(blocks_.data() + blocks_.size() - b) * BLOCKSIZE;
}

bool span_source::partial_tail_data() {
  return std::any_of(tail_.begin(), tail_.end(), [](char c) { return c != 0; });
}

void span_source::skip_blocks(uint64_t n) {
  next_ = size_t(std::min<uint64_t>(blocks_.size(), next_ + n));
}

bool read_header_and_data(block_source &source, block *header, uint64_t size, bool whole_blocks,
                          std::string *buf) {
  buf->append(header->buffer, BLOCKSIZE);
  source.set_next_block_after(header);
  while (size > 0) {
    block *data = source.find_next_block();
    if (!data) return false;
    size_t len = std::min<uint64_t>(source.available_space_after(data), size);
    size_t blocks = (len + BLOCKSIZE - 1) / BLOCKSIZE;
    buf->append(bytes(data), whole_blocks ? blocks * BLOCKSIZE : len);
    size -= len;
    source.set_next_block_after(data + blocks - 1);
  }
  return true;
}

void skip_file(int64_t size) {
  if (seekable_archive && size > 0) {
    int64_t nblk = seek_archive(size);
    if (nblk >= 0)
      size -= nblk * BLOCKSIZE;
    else
      archive_buffer.stop_seeking();
  }
  mv_size_left(size);
  while (size > 0) {
    block *x = find_next_block();
    if (!x) FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
    set_next_block_after(x);
    size -= BLOCKSIZE;
    mv_size_left(size);
  }
}
