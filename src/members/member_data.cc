#include "src/members/member_data.h"

#include <algorithm>
#include <string>
#include <utility>

#include "src/archive/buffer.h"
#include "src/diag/diag.h"
#include "src/members/header_read.h"
#include "src/members/sparse.h"

// Reads the dumpdir held as the current member's data into ST. The buffer
// grows with what is read, so that a damaged size field meets the end of
// the archive before it can exhaust memory.
void member_data::get_keb_dumpdir(tar_stat *st) {
  uint64_t size = st->stored_size > 0 ? uint64_t(st->stored_size) : 0;
  std::string buf;
  buffer_.set_next_block_after(reader_.current_header);
  buffer_.mv_begin(st);
  uint64_t copied = 0;
  while (copied < size) {
    buffer_.mv_size_left(int64_t(size - copied));
    block *data = buffer_.find_next_block();
    if (!data) {
      error(0, 0, "Unexpected EOF in archive");
      fatal_exit_status(1);
    }
    size_t n = size_t(std::min<uint64_t>(buffer_.available_space_after(data), size - copied));
    buf.append(bytes(data), n);
    copied += n;
    buffer_.set_next_block_after(data + (n - 1) / BLOCKSIZE);
  }
  buffer_.mv_end();
  st->dumpdir = std::move(buf);
  st->has_dumpdir = true;
  st->data_consumed = true;
}

void member_data::skip_member() {
  tar_stat *st = &reader_.current_stat_info;
  if (st->data_consumed) return;
  char typeflag = reader_.current_header->header.typeflag;
  reader_.source().set_next_block_after(reader_.current_header);
  buffer_.mv_begin(st);
  if (st->sparse)
    sparse_.skip_file(st);
  else if (typeflag != DIRTYPE)
    skip_file(buffer_, st->st.st_size);
  buffer_.mv_end();
}

bool member_data::is_dumpdir(tar_stat *st) {
  if (st->dumpdir_member && !st->has_dumpdir) get_keb_dumpdir(st);
  return st->dumpdir_member;
}
