/*
 * Serves archive blocks through one interface, either by passing each call on to the record buffer
 * or from a private copy of bytes in memory. A reader asks for the next block, uses what lies
 * contiguous after it, then marks the last block used; until that mark, the in-memory source
 * returns the same block again. Reading a member works on either source, while skipping one needs
 * the record buffer, since it may seek.
 */
#include "src/members/block_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "src/archive/buffer.h"
#include "src/diag/diag.h"

block *record_buffer_source::find_next_block() { return buffer_.find_next_block(); }

void record_buffer_source::set_next_block_after(block *b) { buffer_.set_next_block_after(b); }

size_t record_buffer_source::available_space_after(block *b) {
  return buffer_.available_space_after(b);
}

uint64_t record_buffer_source::current_block_ordinal() { return buffer_.current_block_ordinal(); }

bool record_buffer_source::hit_eof() { return buffer_.hit_eof(); }

bool record_buffer_source::partial_tail_data() { return buffer_.partial_tail_data(); }

// Only a plain archive file tells how much of it is left.
uint64_t record_buffer_source::bytes_left_bound() {
  const struct stat &st = buffer_.archive_stat();
  if (!buffer_.seekable_archive() || !S_ISREG(st.st_mode)) return UINT64_MAX;
  uint64_t at = buffer_.current_block_ordinal() * BLOCKSIZE;
  uint64_t size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  // A position past the recorded size gives 0, where the unsigned subtraction would wrap to a huge
  // bound.
  return size > at ? size - at : 0;
}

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
  // The position never moves back: marking block 2 when next_ is already 5 leaves it at 5.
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

// Beyond this, room is not taken on a claim that no size of the source
// bounds; the buffer then grows as the data comes.
constexpr uint64_t max_unbounded_room = uint64_t(4) << 30;

bool read_header_and_data(block_source &source, block *header, uint64_t size, bool whole_blocks,
                          std::string *buf) {
  // This limits only the room reserved; the loop below still asks for all SIZE bytes.
  uint64_t room = std::min({size, source.bytes_left_bound(), max_unbounded_room});
  if (whole_blocks) room = room / BLOCKSIZE * BLOCKSIZE + (room % BLOCKSIZE ? BLOCKSIZE : 0);
  buf->reserve(buf->size() + BLOCKSIZE + size_t(room));
  buf->append(header->buffer, BLOCKSIZE);
  source.set_next_block_after(header);
  while (size > 0) {
    block *data = source.find_next_block();
    // *BUF keeps the header and the data that did arrive, from which read_long_text counts its
    // blocks.
    if (!data) return false;
    size_t len = std::min<uint64_t>(source.available_space_after(data), size);
    // A partly used last block is consumed whole: with 512-byte blocks, a len of 700 takes 2.
    size_t blocks = (len + BLOCKSIZE - 1) / BLOCKSIZE;
    buf->append(bytes(data), whole_blocks ? blocks * BLOCKSIZE : len);
    size -= len;
    source.set_next_block_after(data + blocks - 1);
  }
  return true;
}

void skip_file(record_buffer &buffer, int64_t size) {
  if (buffer.seekable_archive() && size > 0) {
    int64_t nblk = buffer.seek_archive(size);
    if (nblk >= 0)
      size -= nblk * BLOCKSIZE;
    else
      buffer.stop_seeking();
  }
  buffer.mv_size_left(size);
  // SIZE is signed so that a partial last block ends the loop by taking it below zero.
  while (size > 0) {
    block *x = buffer.find_next_block();
    if (!x) FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
    buffer.set_next_block_after(x);
    size -= BLOCKSIZE;
    buffer.mv_size_left(size);
  }
}
