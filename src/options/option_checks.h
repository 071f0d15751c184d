// The checks across options once the command line is read.
#pragma once

#include "src/options/options.h"

// Refuses inconsistent combinations (usage errors exit with 2) and derives
// the settings that depend on several options: the default format and
// archive, the listing stream, the backup type.
void finish_options(option_args *args);
