#include "support/prefix.h"

bool removed_prefixes::note(removed_prefix_kind kind, std::string_view prefix) {
  auto &set = removed_[kind];
  if (set.find(prefix) != set.end()) return false;
  set.emplace(prefix);
  return true;
}

// ---- transitional: the run's one record ----

// transitional: the run's one record, until the member reader owns it.
removed_prefixes &global_removed_prefixes() {
  static removed_prefixes instance;
  return instance;
}

bool note_removed_prefix(removed_prefix_kind kind, std::string_view prefix) {
  return global_removed_prefixes().note(kind, prefix);
}

bool any_prefix_removed() { return global_removed_prefixes().any(); }
