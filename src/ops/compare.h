// Comparing an archive with the file system (--diff) and verifying an
// archive just written (--verify). diff_init and diff_archive are declared
// with the other top-level actions in src/operations.h.
//
// Differences go to the listing stream as "NAME: WHAT" and raise the exit
// status to 1; trouble met while looking at the files raises it to 2.
#pragma once

#include <string_view>

#include "src/members/sparse.h"
#include "src/codecs/tar.h"

// Set while verify_volume reads the archive back; verbose lines then begin
// with "Verify ", and a volume change does not start a second pass.
extern bool now_verifying;

// Reads back the archive just written, from its start, and compares every
// member with the file it was made from. The record buffer calls it when an
// archive written with --verify is closed; the buffer is left writing.
void verify_volume();


// Compares the dumpdir A of an archive member with the dumpdir B built from
// the disk: 0 when they name the same entries in the same order (whether a
// file was dumped or not does not matter), 1 when they differ.
int dumpdir_cmp(std::string_view a, std::string_view b);
