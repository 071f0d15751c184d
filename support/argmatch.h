// Keyword arguments of options, with abbreviations.
//
// A table is any array (or std::array, std::vector, std::span) of rows of
// two members: the keyword, then the value it stands for. Several rows may
// share a value; they are synonyms. ARG selects a row when it equals its
// keyword, when it is a prefix of that keyword only, or when it is a prefix
// of several keywords that all mean the same value (the first such row is
// taken).
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>
#include <type_traits>

template <typename T>
struct argmatch_entry {
  const char *keyword;
  T value;
};

inline constexpr ptrdiff_t ARGMATCH_INVALID = -1;    // no keyword matches
inline constexpr ptrdiff_t ARGMATCH_AMBIGUOUS = -2;  // prefix of keywords of different values

namespace argmatch_detail {

// A table seen through two callbacks, so that matching and reporting are
// written once for every row type.
struct table_view {
  const void *rows;
  size_t size;
  const char *(*keyword)(const void *rows, size_t i);
  bool (*same_value)(const void *rows, size_t i, size_t j);
};

ptrdiff_t match(std::string_view arg, const table_view &table);
void print_valid(const table_view &table);
[[noreturn]] void die();

template <typename Row>
const char *row_keyword(const Row &row) {
  const auto &[keyword, value] = row;
  return keyword;
}

template <typename Row>
const auto &row_value(const Row &row) {
  const auto &[keyword, value] = row;
  return value;
}

template <typename Table>
table_view view(const Table &table) {
  using Row = std::remove_cvref_t<decltype(*std::data(table))>;
  return {
      std::data(table),
      std::size(table),
      [](const void *rows, size_t i) { return row_keyword(static_cast<const Row *>(rows)[i]); },
      [](const void *rows, size_t i, size_t j) {
        const Row *r = static_cast<const Row *>(rows);
        return row_value(r[i]) == row_value(r[j]);
      },
  };
}

}  // namespace argmatch_detail

// The index of the row ARG selects, or ARGMATCH_INVALID or
// ARGMATCH_AMBIGUOUS. Prints nothing.
template <typename Table>
ptrdiff_t argmatch(std::string_view arg, const Table &table) {
  return argmatch_detail::match(arg, argmatch_detail::view(table));
}

// "invalid argument `ARG' for `CONTEXT'" or "ambiguous argument ...", as
// PROBLEM says, through error().
void argmatch_invalid(std::string_view context, std::string_view arg, ptrdiff_t problem);

// "Valid arguments are:" and one line "  - `KEYWORD', `SYNONYM'..." per
// value, on standard error.
template <typename Table>
void argmatch_valid(const Table &table) {
  argmatch_detail::print_valid(argmatch_detail::view(table));
}

// As argmatch, but a failure is reported (message and list of keywords)
// before the negative result is returned, for callers that go on.
template <typename Table>
ptrdiff_t argmatch_report(std::string_view context, std::string_view arg, const Table &table) {
  ptrdiff_t i = argmatch(arg, table);
  if (i < 0) {
    argmatch_invalid(context, arg, i);
    argmatch_valid(table);
  }
  return i;
}

// The value ARG selects; a failure is reported and ends the process with
// status 2. CONTEXT names the option (or variable) for the report.
template <typename Table>
auto xargmatch(std::string_view context, std::string_view arg, const Table &table) {
  ptrdiff_t i = argmatch_report(context, arg, table);
  if (i < 0) argmatch_detail::die();
  return argmatch_detail::row_value(std::data(table)[i]);
}
