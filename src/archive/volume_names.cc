#include "src/archive/volume_names.h"

#include "src/options/options.h"

void volume_names::restart() {
  names = options_.archive_name_array;
  cursor = 0;
}

const char *volume_names::current_archive_name() const {
  // Before the archive is opened, the names are those of -f.
  const std::vector<std::string> &list = names.empty() ? options_.archive_name_array : names;
  if (cursor < list.size()) return list[cursor].c_str();
  return "-";
}
