// The top-level actions of the subcommands, and the hooks of the start-up
// and closing sequence. Each lives with the component that owns it.
#pragma once

#include <cstdint>
#include <string>

#include "src/fs/attributes.h"  // priv_drop_linkdir
#include "src/members/sparse.h"
#include "src/codecs/tar.h"

class member_reader;

void create_archive();
void update_archive();
void delete_archive_members();
void diff_init();
void diff_archive(member_reader &reader);
void extr_init();
void extract_archive(member_reader &reader);
void extract_finish();
void check_links();
void init_volume_number();
void closeout_volume_number();

// Multi-volume bookkeeping of the member whose data is being moved.
// WRITTEN: bytes of the member's data already in the archive when writing
// (the map blocks of a sparse member).
void mv_begin(tar_stat *st, int64_t written = 0);
void mv_end();
void mv_total_size(int64_t size);
void mv_size_left(int64_t size);

// The volume label read from the archive (a 'V' header or an extended
// header), and the label with its volume suffix " Volume N" removed.
extern std::string volume_label;
extern bool has_volume_label;
bool drop_volume_label_suffix(const std::string &label, std::string *base);
