// A transparent string hash, so that hash containers keyed by std::string
// are searched with a std::string_view and no copy.
#pragma once

#include <functional>
#include <string_view>

struct string_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
