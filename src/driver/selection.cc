#include "src/driver/selection.h"

#include "src/members/names.h"

// The options record the name list's own matching flags.
static_assert(option_match::WILDCARDS == MATCH_WILDCARDS);
static_assert(option_match::ANCHORED == MATCH_ANCHORED);

void start_member_selection(const tar_options &options) {
  warn_regex_usage = options.warn_regex_usage;
  free_exclude(excluded);
  excluded = new_exclude();
  for (const exclude_option &e : options.exclude_option_list) {
    switch (e.kind) {
      case exclude_option::PATTERN: add_exclude(excluded, e.pattern.c_str(), e.flags); break;
      case exclude_option::VCS: add_exclude_vcs(); break;
      case exclude_option::BACKUPS: add_exclude_backups(); break;
    }
  }
  for (const name_option &n : options.name_option_list) {
    switch (n.kind) {
      case name_option::NAME: name_add_name(n.text, n.flags); break;
      case name_option::DIRECTORY: name_add_dir(n.text); break;
      case name_option::STARTING_FILE: name_add_starting_file(n.text); break;
    }
  }
}
