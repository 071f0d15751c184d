// Reporting how a member differs from the file on disk.
#pragma once

#include "src/codecs/tar.h"

struct tar_options;

// Reports one difference of member ST: "NAME: " and MESSAGE formatted with
// the arguments on the listing stream of OPTIONS. A null MESSAGE prints
// nothing (the trouble was reported already). Either way the exit status
// becomes at least 1.
void report_difference(const tar_options &options, tar_stat *st, const char *message, ...)
    __attribute__((format(printf, 3, 4)));

