// The start-up step after the options are decoded: the name list and the
// exclusions are built from what the options recorded.
#pragma once

#include "src/members/names.h"
#include "src/options/options.h"

// The exclusion set of OPTIONS' patterns, in their order.
exclude exclusions_from(const tar_options &options);

// Gives NAMES the names, -C directories and -K starting member of OPTIONS
// in their order.
void fill_name_list(const tar_options &options, name_list &names);

