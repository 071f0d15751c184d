// Feeds arbitrary bytes to the header checksum and the numeric field reader.
#include <cstdint>
#include <cstring>

#include "src/diag/diag.h"
#include "src/codecs/format.h"

// Diagnostics go to standard error; run with -close_fd_mask=2 to hide them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  block b;
  memset(&b, 0, sizeof b);
  memcpy(b.buffer, data, size < sizeof b ? size : sizeof b);
  tar_checksum(&b, size & 1);

  // Each width the header uses, with both signed and unsigned ranges.
  static const size_t widths[] = {1, 2, 8, 12};
  for (size_t w : widths) {
    if (size < w) break;
    from_header(reinterpret_cast<const char *>(data), w, "time_t", uint64_t(INT64_MAX) + 1,
                INT64_MAX, false, false);
    from_header(reinterpret_cast<const char *>(data), w, "uid_t", 2147483648u, 2147483647u,
                false, false);
    from_header(reinterpret_cast<const char *>(data), w, "uintmax_t", 0, UINT64_MAX, false,
                false);
    from_header(reinterpret_cast<const char *>(data), w, nullptr, 0, 2147483647, true, true);
  }
  exit_status = 0;
  return 0;
}
