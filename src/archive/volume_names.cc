#include "src/archive/volume_names.h"

#include "src/options/options.h"

volume_names archive_volumes;  // transitional: until the record buffer owns it

const char *current_archive_name() {
  // Before the archive is opened, the names are those of -f.
  const std::vector<std::string> &names =
      archive_volumes.names.empty() ? archive_name_array : archive_volumes.names;
  if (archive_volumes.cursor < names.size()) return names[archive_volumes.cursor].c_str();
  return "-";
}
