// The keyword lists of the options' arguments, for the build-time
// generators of the manual page and the shell completion. They live with
// the driver, which reaches every component that owns a list.
#pragma once

#include <string>
#include <vector>

// The keywords an option's argument may be (formats, quoting styles, ...),
// for the option of key KEY (see src/options/option_table.h).
struct option_keywords {
  int key;
  std::vector<std::string> words;
};
std::vector<option_keywords> tar_option_keywords();
