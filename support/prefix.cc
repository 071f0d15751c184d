/*
 * Keeps one set per kind, copying a prefix only when it is new.
 */
#include "support/prefix.h"

bool removed_prefixes::note(removed_prefix_kind kind, std::string_view prefix) {
  auto &set = removed_[kind];
  if (set.find(prefix) != set.end()) return false;
  set.emplace(prefix);
  return true;
}
