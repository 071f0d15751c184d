/*
 * Turns each stored form of a sparse member's map into a vector of sparse_entry, and writes the
 * text form back. Header entries may arrive over several calls linked by their result, the
 * comma-separated record is decoded in one call, and sparse_map_text keeps its state between calls
 * so that a line may be split across two blocks. The decoders check numbers one at a time;
 * sparse_map_sound judges order, overlap and totals, so it needs the finished vector.
 */
#include "src/codecs/sparse_map.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "src/codecs/format.h"
#include "src/codecs/pax_records.h"
#include "src/diag/diag.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A 64-bit number has at most 20 decimal digits, so the buffer holds it with its NUL.
std::string decimal(uintmax_t n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIuMAX, n);
  return buf;
}

// The first byte of the length is tested before either field is parsed, so an unused slot ends the
// map without a report about a bad number.
sparse_entry_result add_field(const sparse_entry_field &field, int64_t real_size,
                              int64_t stored_size, std::vector<sparse_entry> *map) {
  if (field.numbytes[0] == '\0') return sparse_entry_result::end_of_map;
  off_t offset = off_from_header(field.offset);
  size_t numbytes = size_from_header(field.numbytes);
  uint64_t end;
  // The readers signal a bad field with -1 in their own type: a negative offset, but SIZE_MAX for
  // the length. The sum is checked for overflow because a wrapped end could pass the comparison
  // with real_size.
  if (offset < 0 || numbytes == SIZE_MAX || real_size < 0 || stored_size < 0 ||
      __builtin_add_overflow(uint64_t(offset), uint64_t(numbytes), &end) ||
      end > uint64_t(real_size))
    return sparse_entry_result::invalid;
  map->push_back({offset, numbytes});
  return sparse_entry_result::added;
}

}  // namespace

bool sparse_map_sound(const std::vector<sparse_entry> &map, int64_t real_size,
                      int64_t data_size) {
  if (real_size < 0 || data_size < 0) return false;
  uint64_t end = 0;
  uint64_t total = 0;
  // Each region starts on a block of its own, so the regions' blocks, not
  // only their bytes, must be the stored data's: else extraction would read
  // later headers as region data while a listing skips the stored size.
  uint64_t blocks = 0;
  for (const sparse_entry &e : map) {
    // END still holds the end of the region before, so an offset equal to it is accepted and a
    // smaller one is an overlap: after {0, 512}, an offset of 512 passes and 500 fails.
    if (e.offset < 0 || uint64_t(e.offset) < end ||
        __builtin_add_overflow(uint64_t(e.offset), uint64_t(e.numbytes), &end) ||
        end > uint64_t(real_size) || __builtin_add_overflow(total, uint64_t(e.numbytes), &total))
      return false;
    blocks += uint64_t(e.numbytes) / BLOCKSIZE + (uint64_t(e.numbytes) % BLOCKSIZE != 0);
  }
  // Regions of 100 and 412 bytes total 512 but occupy two blocks, while 512 stored bytes occupy
  // one, so such a map is refused.
  return total == uint64_t(data_size) &&
         blocks == uint64_t(data_size) / BLOCKSIZE + (uint64_t(data_size) % BLOCKSIZE != 0);
}

sparse_entry_result sparse_map_add_fields(std::span<const sparse_entry_field> fields,
                                          int64_t real_size, int64_t stored_size,
                                          std::vector<sparse_entry> *map,
                                          sparse_entry_result result) {
  // A result other than added stops the loop before its first pass, so calls for later extension
  // blocks add nothing once the map has ended or failed.
  for (size_t i = 0; i < fields.size() && result == sparse_entry_result::added; i++)
    result = add_field(fields[i], real_size, stored_size, map);
  return result;
}

void sparse_map_decode_pax(const char *kw, const char *arg, size_t size, uint64_t capacity,
                           std::vector<sparse_entry> *map) {
  map->clear();
  const char *p = arg;
  const char *end = arg + size;
  bool offset_next = true;
  sparse_entry e{};
  for (;;) {
    // The NUL after the value fails this test too, so an empty value or one ending in a comma is
    // reported as invalid.
    if (!is_digit(*p)) {
      pax_report_invalid(kw, arg);
      return;
    }
    uintmax_t u;
    bool fits = pax_scan_decimal(&p, &u);
    if (offset_next) {
      if (!fits || u > INT64_MAX) {
        pax_report_out_of_range(kw, arg, "0", INT64_MAX);
        return;
      }
      // Checked at the offset, so a pair beyond the capacity is refused before its length is read.
      if (map->size() >= capacity) {
        pax_report_excess(kw, arg);
        return;
      }
      e.offset = int64_t(u);
    } else {
      if (!fits || u > UINT32_MAX) {
        pax_report_out_of_range(kw, arg, "0", UINT32_MAX);
        return;
      }
      e.numbytes = u;
      map->push_back(e);
    }
    offset_next = !offset_next;
    if (p == end) {
      // The flag is already flipped, so false means that an offset came last: "1,2,3" keeps {1, 2}
      // and reports the odd count.
      if (!offset_next)
        ERROR((0, 0, "Malformed extended header: invalid %s: odd number of values", kw));
      return;
    }
    if (*p != ',') {
      ERROR((0, 0, "Malformed extended header: invalid %s: unexpected delimiter %c", kw, *p));
      return;
    }
    p++;
  }
}

sparse_map_text::status sparse_map_text::feed(std::string_view text, size_t *used) {
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\n') {
      // Nineteen bytes fill the line; a twentieth that is not a newline is refused before it could
      // be stored past the array.
      if (len_ == max_digits) {
        *used = i + 1;
        return overflow;
      }
      line_[len_++] = c;
      continue;
    }
    status s = end_line();
    if (s != more) {
      *used = i + 1;
      return s;
    }
  }
  *used = text.size();
  return more;
}

// The count and the lengths are 32-bit, the offsets 63-bit.
sparse_map_text::status sparse_map_text::end_line() {
  uint64_t max = have_count_ && offset_next_ ? uint64_t(INT64_MAX) : uint64_t(UINT32_MAX);
  uint64_t v = 0;
  bool ok = len_ > 0;
  for (size_t i = 0; ok && i < len_; i++) {
    ok = is_digit(line_[i]);
    v = v * 10 + uint64_t(line_[i] - '0');  // 19 digits cannot overflow 64 bits
  }
  len_ = 0;
  if (!ok || v > max) return malformed;
  if (!have_count_) {
    // The count only bounds the lines to come; the map grows with them, so
    // a false count cannot claim memory the archive does not back.
    have_count_ = true;
    count_ = v;
    return count_ == 0 ? done : more;
  }
  if (offset_next_) {
    entry_.offset = int64_t(v);
  } else {
    entry_.numbytes = v;
    map_.push_back(entry_);
    // Compared only after a length has completed its pair, so the map is never done on a lone
    // offset.
    if (map_.size() == count_) return done;
  }
  offset_next_ = !offset_next_;
  return more;
}

std::string sparse_map_text_of(const std::vector<sparse_entry> &map) {
  std::string text = decimal(map.size()) + '\n';
  for (const sparse_entry &e : map) {
    text += decimal(uintmax_t(e.offset)) + '\n';
    text += decimal(e.numbytes) + '\n';
  }
  return text;
}
