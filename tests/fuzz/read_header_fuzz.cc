// Whole archives through the member reader on the input bytes: header
// reading, long names, extended headers and decoding, member by member to
// the end or to the error that ends the reading. Nothing global is set.
#include <cstdint>
#include <span>

#include "src/members/block_source.h"
#include "src/members/header_read.h"

// Diagnostics come by the thousand: run with -close_fd_mask=2.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  span_source source(std::span<const char>(reinterpret_cast<const char *>(data), size));
  tar_options options;
  pax_settings settings;
  id_cache ids;
  name_transform transform;
  member_reader reader(options, source, settings, ids, transform);
  for (;;) {
    switch (reader.next()) {
      case HR_SUCCESS: {
        reader.decode(false);
        source.set_next_block_after(reader.current_header);
        int64_t stored = reader.current_stat_info.stored_size;
        if (stored > 0) source.skip_blocks((uint64_t(stored) + BLOCKSIZE - 1) / BLOCKSIZE);
        break;
      }
      case HR_ZERO_BLOCK:
      case HR_FAILURE:
        source.set_next_block_after(reader.current_header);
        break;
      case HR_END_OF_FILE:
        return 0;
      case HR_UNREAD:
      case HR_SUCCESS_EXTENDED:
        __builtin_trap();  // never in RH_AUTO
    }
  }
}
