// The option table of tar and the keyword tables of its options, for the
// build-time generators of the manual page and the shell completion.
#pragma once

#include <argp.h>

#include <string>
#include <vector>

// The parser: the option table, the usage and help texts, the help filter.
const argp &tar_option_parser();

// The keywords an option's argument may be (formats, quoting styles, ...),
// for the option of key KEY.
struct option_keywords {
  int key;
  std::vector<std::string> words;
};
std::vector<option_keywords> tar_option_keywords();
