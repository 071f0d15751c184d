// The start-up step after the options are decoded: the name list and the
// exclusions are built from what the options recorded.
#pragma once

#include "src/options/options.h"

// Gives the name list the names, -C directories and -K starting member of
// OPTIONS in their order, and builds the exclusion set from its patterns.
void start_member_selection(const tar_options &options);
