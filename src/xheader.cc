#include "src/xheader.h"

#include <algorithm>

#include "lib/diag.h"
#include "src/buffer.h"

namespace {

// Above this, a buffer is given back rather than kept for the next member.
constexpr size_t kept_capacity = 64 * 1024;

}  // namespace

void xheader_read(xheader *xhdr, block *header, uint64_t size) {
  xhdr->buffer.clear();
  xhdr->buffer.append(header->buffer, BLOCKSIZE);
  xhdr->present = true;
  set_next_block_after(header);

  while (size > 0) {
    block *data = find_next_block();
    if (!data) FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
    size_t len = std::min<uint64_t>(available_space_after(data), size);
    xhdr->buffer.append(data->buffer, len);
    size -= len;
    set_next_block_after(data + (len - 1) / BLOCKSIZE);
  }
}

// The records are decoded by the keyword table of the pax component; until
// then a member's extended data only marks it as a pax member.
void xheader_decode(tar_stat *) {}

void xheader_decode_global(xheader *) {}

void xheader_destroy(xheader *xhdr) {
  if (xhdr->buffer.capacity() > kept_capacity)
    std::string().swap(xhdr->buffer);
  else
    xhdr->buffer.clear();
  xhdr->present = false;
}
