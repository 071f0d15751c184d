// The archive names of the run and the one in use. Both the record buffer
// and the children it starts (the filters, the commands told TAR_ARCHIVE)
// need them, so they live below both.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct tar_options;

// The archive names of the run (-f, in order) and the one in use: open_archive
// starts from the options' list, the volume switching moves the cursor and
// may replace a name with one the user or the volume script gives.
class volume_names {
 public:
  explicit constexpr volume_names(const tar_options &options) : options_(options) {}

  // Back to the names of -f, from the first.
  void restart();
  // The archive name in use, for messages.
  const char *current_archive_name() const;

  std::vector<std::string> names;
  size_t cursor = 0;

 private:
  const tar_options &options_;
};
