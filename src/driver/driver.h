// The program driver: the member loop and the small services operations call.
#pragma once

#include <cstdint>

#include "src/codecs/tar.h"
#include "src/members/header_read.h"
#include "src/members/member_loop.h"  // transitional: report_bad_header

// ACTION on each selected member of the archive, read with the program's
// reader.
void read_and(void (*action)(member_reader &));
void test_archive_label();
// The format the run's children are told: the one read from the archive,
// else the one its members are written in (registered with the filters).
archive_format child_archive_format();
