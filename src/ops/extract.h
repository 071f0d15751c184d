// Extraction: recreating members in the file system, applying the overwrite
// policy, restoring times, owners and modes, and the links that wait for
// the end of the run (the extractor of src/ops/extractor.h). extr_init,
// extract_archive and extract_finish are declared with the other top-level
// actions in src/ops/operations.h.
//
// Member names are opened relative to descriptors of their parent
// directories, and links extracted by this run exist only as empty
// placeholder files until the end, so that no member can reach outside
// the target directory through a link an earlier member planted.
#pragma once

#include <sys/types.h>

#include "src/members/sparse.h"
#include "src/codecs/tar.h"

