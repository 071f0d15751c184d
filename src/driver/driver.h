// The program driver: the member loop and the small services operations call.
#pragma once

#include <cstdint>

#include "src/codecs/tar.h"
#include "src/members/header_read.h"
#include "src/members/member_loop.h"  // transitional: report_bad_header

class name_list;
class record_buffer;
struct tar_options;

// ACTION on each member of BUFFER's archive, read by READER, that NAMES
// and the exclusions select.
void read_and(const tar_options &options, record_buffer &buffer, member_reader &reader,
              name_list &names, void (*action)(member_reader &));
// --test-label: the volume label of BUFFER's archive against NAMES.
void test_archive_label(const tar_options &options, record_buffer &buffer,
                        member_reader &reader, name_list &names);
// The format the run's children are told: the one read from the archive,
// else the one its members are written in (registered with the filters).
archive_format child_archive_format();
