// The data of the member just read: passing over it and reading a dumpdir
// held in it.
#pragma once

#include <cstdint>

#include "src/codecs/tar.h"
#include "src/members/block_source.h"  // skip_file, once declared here
#include "src/members/difference.h"    // once declared here

class member_reader;

// Passes over the data of READER's current member, through its block
// source; nothing when its data was consumed already.
void skip_member(member_reader &reader);
// transitional: the same for the program's reader.
void skip_member();
// Whether ST has a dumpdir; one still in the member's data is read first.
// An archive that ends inside it ends the run with status 1.
bool is_dumpdir(tar_stat *st);
