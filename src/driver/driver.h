// The program driver: the member loop and the small services operations call.
#pragma once

#include <cstdint>

#include "src/codecs/tar.h"
#include "src/members/header_read.h"
#include "src/members/member_loop.h"  // transitional: report_bad_header

// ACTION on each selected member of the archive, read with the program's
// reader.
void read_and(void (*action)(member_reader &));
// Passes over the data of READER's current member, unless already consumed.
void skip_member(member_reader &reader);
// transitional: the same for the program's reader.
void skip_member();
void skip_file(int64_t size);
void test_archive_label();
bool confirm(const char *action, const char *file_name);
// The format the run's children are told: the one read from the archive,
// else the one its members are written in (registered with the filters).
archive_format child_archive_format();
