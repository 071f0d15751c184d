// The data of the member just read: passing over it, reading a dumpdir
// held in it, and reporting how it differs from the file on disk.
#pragma once

#include <cstdint>

#include "src/codecs/tar.h"

class member_reader;

// Passes over the data of READER's current member, through its block
// source; nothing when its data was consumed already.
void skip_member(member_reader &reader);
// transitional: the same for the program's reader.
void skip_member();
// Passes over SIZE bytes of member data, seeking where the archive allows.
// The archive ending first ends the run.
void skip_file(int64_t size);

// Whether ST has a dumpdir; one still in the member's data is read first.
// An archive that ends inside it ends the run with status 1.
bool is_dumpdir(tar_stat *st);

// Reports one difference of member ST: "NAME: " and MESSAGE formatted with
// the arguments on the listing stream. A null MESSAGE prints nothing (the
// trouble was reported already). Either way the exit status becomes at
// least 1.
void report_difference(tar_stat *st, const char *message, ...)
    __attribute__((format(printf, 2, 3)));
