// Extended-header records straight into the codecs: the record grammar,
// the numeric and time value parsers and the pax sparse map. Whatever is
// parsed must be written so that it parses the same again.
#include <cstdint>
#include <string>
#include <vector>

#include "src/codecs/pax_records.h"
#include "src/codecs/sparse_map.h"

// Diagnostics come by the thousand: run with -close_fd_mask=2.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view rest(reinterpret_cast<const char *>(data), size);
  bool quiet = size & 1;
  std::string again;
  std::vector<pax_record> parsed;
  pax_record r;
  while (pax_record_next(&rest, &r, quiet)) {
    parsed.push_back(r);
    pax_record_append(&again, r.keyword, r.value);

    // The value decoders read the value up to its NUL.
    std::string value(r.value);
    std::string keyword(r.keyword);
    uintmax_t n;
    pax_decode_num(&n, value.c_str(), value.size(), UINT32_MAX, keyword.c_str());
    timespec t;
    if (pax_decode_time(&t, value.c_str(), value.size(), keyword.c_str()) &&
        (t.tv_nsec < 0 || t.tv_nsec >= 1000000000))
      __builtin_trap();
    std::vector<sparse_entry> map;
    sparse_map_decode_pax(keyword.c_str(), value.c_str(), value.size(), 1u << 20, &map);
  }

  std::string_view text(again);
  for (const pax_record &want : parsed) {
    if (!pax_record_next(&text, &r, false) || r.keyword != want.keyword || r.value != want.value)
      __builtin_trap();
  }
  if (!text.empty()) __builtin_trap();
  return 0;
}
