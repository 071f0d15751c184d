// The program driver: the member loop and the small services operations call.
#pragma once

#include <cstdint>

#include "src/codecs/tar.h"
#include "src/members/header_read.h"  // transitional: current_header and the rest

void read_and(void (*action)());
// Reports the bad header block just passed over, PREV being the result read
// before it: a run of bad blocks is reported once. With BLOCK_NUMBERS the
// number of the member's first block goes to the listing first.
void report_bad_header(header_result prev, bool block_numbers);
void skip_member();
void skip_file(int64_t size);
void test_archive_label();
void request_stdin(const char *option);
bool confirm(const char *action, const char *file_name);
const char *subcommand_string(int value);
