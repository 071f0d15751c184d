/*
 * Turns what option decoding recorded into the exclusion set and the name list, walking each
 * record from front to back so that the command line's order is kept.
 */
#include "src/driver/selection.h"

#include "src/members/names.h"

// The options record the name list's own matching flags.
static_assert(option_match::WILDCARDS == MATCH_WILDCARDS);
// The flags are passed on unconverted below, so differing values must stop the build.
static_assert(option_match::ANCHORED == MATCH_ANCHORED);

exclude exclusions_from(const tar_options &options) {
  exclude set;
  for (const exclude_option &e : options.exclude_option_list) {
    switch (e.kind) {
      case exclude_option::PATTERN: set.add(e.pattern, e.flags); break;
      case exclude_option::VCS: set.add_all(exclude_vcs_patterns); break;
      case exclude_option::BACKUPS: set.add_all(exclude_backup_patterns); break;
    }
  }
  return set;
}

void fill_name_list(const tar_options &options, name_list &names) {
  for (const name_option &n : options.name_option_list) {
    switch (n.kind) {
      case name_option::NAME: names.name_add_name(n.text, n.flags); break;
      // A directory keeps its place among the names, since -C applies to those after it.
      case name_option::DIRECTORY: names.name_add_dir(n.text); break;
      case name_option::STARTING_FILE: names.name_add_starting_file(n.text); break;
    }
  }
}
