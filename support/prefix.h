// Reporting the leading prefixes removed from member names and link
// targets: each distinct prefix is reported once per run and per kind.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "support/string_hash.h"

enum removed_prefix_kind {
  PREFIX_MEMBER_NAME = 0,
  PREFIX_HARD_LINK_TARGET = 1,
};

// The prefixes removed so far in a run, per kind.
class removed_prefixes {
 public:
  // Records PREFIX as removed for KIND. Returns true when it had not been
  // recorded before, so the caller prints the message exactly once.
  bool note(removed_prefix_kind kind, std::string_view prefix);
  // True when any prefix of either kind has been removed so far.
  bool any() const { return !removed_[0].empty() || !removed_[1].empty(); }

 private:
  std::unordered_set<std::string, string_hash, std::equal_to<>> removed_[2];
};
