// The objects of the member layer, from the options up to the listing, made
// in the order the program makes them, for tests that read, write or list
// members through the record buffer.
#pragma once

#include "src/archive/buffer.h"
#include "src/members/block_source.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/list.h"
#include "src/members/member_data.h"
#include "src/members/sparse.h"
#include "src/members/transform.h"
#include "src/members/xheader.h"
#include "src/options/options.h"
#include "support/idcache.h"

struct member_layer {
  tar_options options;
  record_buffer buffer{options};
  pax_settings pax;
  id_cache ids;
  name_transform transform;
  record_buffer_source source{buffer};
  member_reader reader{options, source, pax, ids, transform};
  member_writer writer{options, buffer, ids, reader, pax, listing};
  sparse_members sparse{options, buffer, reader, writer};
  member_data contents{buffer, reader, sparse};
  listing_state listing{options, buffer, reader, contents};
};
