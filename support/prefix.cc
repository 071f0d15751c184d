#include "support/prefix.h"

#include <string>
#include <unordered_set>

namespace {

struct string_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using prefix_set = std::unordered_set<std::string, string_hash, std::equal_to<>>;

prefix_set removed[2];

}  // namespace

bool note_removed_prefix(removed_prefix_kind kind, std::string_view prefix) {
  prefix_set &set = removed[kind];
  if (set.find(prefix) != set.end()) return false;
  set.emplace(prefix);
  return true;
}

bool any_prefix_removed() { return !removed[0].empty() || !removed[1].empty(); }
