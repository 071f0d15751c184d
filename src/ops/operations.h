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
void extr_init();
void extract_archive(member_reader &reader);
void extract_finish();
void check_links();

// transitional: these forward to the run's one updater, deleter, comparer
// and volume changer (src/ops/update.h, delete.h, compare.h, multivol.h).
void update_archive();
void delete_archive_members();
void diff_init();
void diff_archive(member_reader &reader);
void init_volume_number();
void closeout_volume_number();

// LABEL with its volume suffix " Volume N" removed into *BASE; false when
// it has none.
bool drop_volume_label_suffix(const std::string &label, std::string *base);
