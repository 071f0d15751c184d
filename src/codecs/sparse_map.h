// The maps of sparse members in their stored forms, decoded and checked:
// the entries of the 'S' header layouts and their extension blocks, the
// pax 0.1 record "OFFSET,LENGTH,...", and the lines of the 1.0 map at the
// start of the member's data. Reporting the member as invalid is the
// caller's, which knows its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/codecs/tar.h"

// Whatever the form, the map must describe one file: regions in order,
// none overlapping the one before or passing REAL_SIZE, and their lengths
// and their blocks making up DATA_SIZE, the stored data after the map.
bool sparse_map_sound(const std::vector<sparse_entry> &map, int64_t real_size, int64_t data_size);

// Header entries.

enum class sparse_entry_result { added, end_of_map, invalid };

// Appends the entries of FIELDS to *MAP, in a member of REAL_SIZE bytes
// with STORED_SIZE bytes of data, while RESULT is `added': an empty length
// ends the map; an entry that cannot be read or passes the real size, or a
// negative size, makes it invalid. Returns the new RESULT, so that the
// entries of extension blocks can follow.
sparse_entry_result sparse_map_add_fields(std::span<const sparse_entry_field> fields,
                                          int64_t real_size, int64_t stored_size,
                                          std::vector<sparse_entry> *map,
                                          sparse_entry_result result);

// The pax 0.1 record: KEYWORD's value ARG (SIZE bytes and a NUL) into
// *MAP, of at most CAPACITY entries. The pairs before an error stay; errors
// are reported as malformed extended headers.
void sparse_map_decode_pax(const char *keyword, const char *arg, size_t size, uint64_t capacity,
                           std::vector<sparse_entry> *map);

// The 1.0 map: the entry count, then the offset and length of each entry,
// one decimal number per line, fed a block at a time.
class sparse_map_text {
 public:
  enum status { more, done, overflow, malformed };

  // Consumes bytes of TEXT from its start up to the end of the map: DONE
  // with the map complete, MORE when TEXT ended first (feed the next
  // block), OVERFLOW for a line too long for a number, MALFORMED for one
  // that is not a number in range. *USED is the bytes consumed.
  status feed(std::string_view text, size_t *used);

  const std::vector<sparse_entry> &map() const { return map_; }
  // Whether the count line has been read (the map is being filled).
  bool counted() const { return have_count_; }

 private:
  static constexpr size_t max_digits = 19;
  status end_line();

  char line_[max_digits];
  size_t len_ = 0;
  bool have_count_ = false;
  bool offset_next_ = true;
  uint64_t count_ = 0;
  sparse_entry entry_ {};
  std::vector<sparse_entry> map_;
};

// The map text of MAP, as a writer stores it.
std::string sparse_map_text_of(const std::vector<sparse_entry> &map);
