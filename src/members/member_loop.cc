/*
 * Drives a member reader from header to header and lets a visitor decide what happens next.
 * for_each_member reads a status, dispatch turns it into a visitor call, and the loop_step that
 * comes back tells the loop to read again, to act on a status the visitor read itself, or to stop.
 * The previous status travels along so that report_bad_header can stay silent inside a run of bad
 * blocks. It starts as HR_UNREAD, which marks an input whose very first block is no header.
 */
#include "src/members/member_loop.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "src/diag/diag.h"
#include "src/options/options.h"

loop_step member_visitor::bad_header(member_reader &reader, header_result prev) {
  // Without this step the next read would meet the same bad block again.
  reader.source().set_next_block_after(reader.current_header);
  report_bad_header(reader, prev, false);
  return loop_step::next;
}

namespace {

loop_step dispatch(member_reader &reader, member_visitor &visitor, header_result prev,
                   header_result *status) {
  switch (*status) {
    case HR_UNREAD:
      abort();
    case HR_SUCCESS:
      return visitor.member(reader);
    case HR_SUCCESS_EXTENDED:
      if (visitor.mode() == RH_AUTO) abort();
      return visitor.extended(reader);
    case HR_ZERO_BLOCK:
      return visitor.zero_block(reader, prev, status);
    case HR_END_OF_FILE:
      visitor.end(reader, prev);
      return loop_step::stop;
    case HR_FAILURE:
      return visitor.bad_header(reader, prev);
  }
  abort();
}

}  // namespace

header_result for_each_member(member_reader &reader, member_visitor &visitor) {
  header_result prev = HR_UNREAD;
  header_result status = HR_UNREAD;
  bool read = true;
  for (;;) {
    if (read) {
      if (!visitor.before_read(reader)) return status;
      status = reader.next(visitor.mode());
      exit_on_read_error(reader);
    }
    // zero_block may overwrite status through the pointer, so the value acted on is kept here; it
    // becomes prev, not the newer one.
    header_result seen = status;
    loop_step step = dispatch(reader, visitor, prev, &status);
    read = step != loop_step::dispatch;
    switch (step) {
      case loop_step::stop:
        return status;
      case loop_step::next:
        prev = seen;
        break;
      case loop_step::passed_over:
        break;
      case loop_step::dispatch:
        prev = seen;  // what to report a bad header after
        break;
    }
  }
}

void report_bad_header(member_reader &reader, header_result prev, bool block_numbers) {
  switch (prev) {
    case HR_UNREAD:
      ERROR((0, 0, "This does not look like a tar archive"));
      [[fallthrough]];
    case HR_ZERO_BLOCK:
    case HR_SUCCESS:
    case HR_SUCCESS_EXTENDED:
      if (block_numbers) {
        uint64_t block_ordinal = reader.source().current_block_ordinal();
        block_ordinal -= reader.recent_long_name_blocks;
        block_ordinal -= reader.recent_long_link_blocks;
        fprintf(reader.options().stdlis, "block %" PRIu64 ": ", block_ordinal);
      }
      ERROR((0, 0, "Skipping to next header"));
      break;
    case HR_END_OF_FILE:
    case HR_FAILURE:
      break;
  }
}
