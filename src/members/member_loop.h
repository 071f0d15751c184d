// The one member loop: reads members with a member reader and hands each
// to a visitor, which says what becomes of it and of the blocks between
// members. list, extract, compare, verify, update and delete are visitors.
#pragma once

#include "src/codecs/tar.h"
#include "src/members/header_read.h"

// What the loop does after a visitor's call.
enum class loop_step {
  next,         // reads on
  passed_over,  // reads on as if the block just seen had not been there
  dispatch,     // hands on the status the visitor has just read itself
  stop,         // ends the loop
};

class member_visitor {
 public:
  virtual ~member_visitor() = default;

  // The mode every header is read in.
  virtual read_header_mode mode() const { return RH_AUTO; }
  // Before each read; false ends the loop.
  virtual bool before_read(member_reader &) { return true; }
  // At a member header (HR_SUCCESS), left unconsumed.
  virtual loop_step member(member_reader &reader) = 0;
  // At the first extension header, in RH_FIRST_ONLY mode.
  virtual loop_step extended(member_reader &) { return loop_step::stop; }
  // At a zero block, left unconsumed. PREV is the status read before.
  // With loop_step::dispatch, *STATUS is the status read since.
  virtual loop_step zero_block(member_reader &reader, header_result prev, header_result *status) = 0;
  // At a block that is no header, left unconsumed: passed over and reported.
  virtual loop_step bad_header(member_reader &reader, header_result prev);
  // At the end of the data. PREV is the status read before.
  virtual void end(member_reader &, header_result) {}
};

// Reads the members of READER until VISITOR stops or the data ends.
// Returns the last status read.
header_result for_each_member(member_reader &reader, member_visitor &visitor);

// Reports the bad header block just passed over, PREV being the result read
// before it: a run of bad blocks is reported once. With BLOCK_NUMBERS the
// number of the member's first block goes to the listing first.
void report_bad_header(member_reader &reader, header_result prev, bool block_numbers);
