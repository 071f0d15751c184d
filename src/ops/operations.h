// What the driver needs of the operations besides their objects.
#pragma once

#include <cstdint>
#include <string>

#include "src/fs/attributes.h"  // priv_drop_linkdir
#include "src/members/sparse.h"
#include "src/codecs/tar.h"

// LABEL with its volume suffix " Volume N" removed into *BASE; false when
// it has none.
bool drop_volume_label_suffix(const std::string &label, std::string *base);
