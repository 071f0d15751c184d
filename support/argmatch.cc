/*
 * Picks a row in one pass over the table, and words failures for standard error. The message and
 * the keyword list are printed by separate functions, so a caller can give either alone.
 */
#include "support/argmatch.h"

#include <error.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/quote.h"

namespace argmatch_detail {

ptrdiff_t match(std::string_view arg, const table_view &table) {
  ptrdiff_t found = ARGMATCH_INVALID;
  bool ambiguous = false;
  for (size_t i = 0; i < table.size; i++) {
    std::string_view keyword = table.keyword(table.rows, i);
    // An empty ARG passes this test for every keyword; a keyword shorter than ARG never does.
    if (keyword.substr(0, arg.size()) != arg) continue;
    if (keyword.size() == arg.size()) return static_cast<ptrdiff_t>(i);
    // Later prefix matches are compared with the first one only. With never=0, no=0, numbered=1,
    // "n" keeps index 0, passes over "no" and turns ambiguous at "numbered".
    if (found == ARGMATCH_INVALID)
      found = static_cast<ptrdiff_t>(i);
    else if (!table.same_value(table.rows, static_cast<size_t>(found), i))
      ambiguous = true;  // an exact match further on still wins
  }
  return ambiguous ? ARGMATCH_AMBIGUOUS : found;
}

void print_valid(const table_view &table) {
  std::string list = "Valid arguments are:";
  for (size_t i = 0; i < table.size; i++) {
    bool seen = false;
    // A value is listed at its first row, which also gathers its later synonyms.
    for (size_t j = 0; j < i && !seen; j++) seen = table.same_value(table.rows, i, j);
    if (seen) continue;
    list += "\n  - ";
    quote_locale(list, table.keyword(table.rows, i));
    for (size_t k = i + 1; k < table.size; k++) {
      if (!table.same_value(table.rows, i, k)) continue;
      list += ", ";
      quote_locale(list, table.keyword(table.rows, k));
    }
  }
  list += '\n';
  fputs(list.c_str(), stderr);
}

void die() { exit(2); }

}  // namespace argmatch_detail

void argmatch_invalid(std::string_view context, std::string_view arg, ptrdiff_t problem) {
  std::string quoted_arg, quoted_context;
  quote_locale(quoted_arg, arg);
  quote_locale(quoted_context, context);
  error(0, 0, problem == ARGMATCH_AMBIGUOUS ? "ambiguous argument %s for %s" : "invalid argument %s for %s",
        quoted_arg.c_str(), quoted_context.c_str());
}
