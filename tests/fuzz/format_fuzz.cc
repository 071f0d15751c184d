// Feeds arbitrary bytes to the header checksum, the numeric field reader,
// the sparse map forms of the headers and of the data, and the field
// writers, whose output must read back as written.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "src/codecs/format.h"
#include "src/codecs/sparse_map.h"

// Diagnostics go to standard error; run with -close_fd_mask=2 to hide them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  block b;
  memset(&b, 0, sizeof b);
  memcpy(b.buffer, data, size < sizeof b ? size : sizeof b);
  tar_checksum(&b, size & 1);

  // Each width the header uses, with both signed and unsigned ranges.
  static const size_t widths[] = {1, 2, 8, 12};
  const char *text = reinterpret_cast<const char *>(data);
  for (size_t w : widths) {
    if (size < w) break;
    from_header(text, w, "time_t", uint64_t(INT64_MAX) + 1, INT64_MAX, false, false);
    from_header(text, w, "uid_t", 2147483648u, 2147483647u, false, false);
    from_header(text, w, "uintmax_t", 0, UINT64_MAX, false, false);
    from_header(text, w, nullptr, 0, 2147483647, true, true);
  }

  // The block as an extension block of a sparse header, and as map text.
  std::vector<sparse_entry> map;
  sparse_map_add_fields(b.sparse.sp, INT64_MAX, INT64_MAX, &map, sparse_entry_result::added);
  sparse_map_sound(map, INT64_MAX, 0);
  sparse_map_text in;
  size_t used;
  if (in.feed(std::string_view(text, size), &used) != sparse_map_text::more && used == 0)
    __builtin_trap();

  if (size >= 8) {
    int64_t value;
    memcpy(&value, data, sizeof value);
    char field[12];
    if (typed_to_chars(value, field, "off_t", true) &&
        from_header(field, "off_t", uint64_t(1) << 63, INT64_MAX, false, true) != uint64_t(value))
      __builtin_trap();
  }
  return 0;
}
