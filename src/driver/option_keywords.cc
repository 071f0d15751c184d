#include "src/driver/option_keywords.h"

#include <iterator>

#include "src/archive/checkpoint.h"
#include "src/diag/diag.h"
#include "src/options/option_table.h"
#include "support/quote.h"

// The generators of the manual page and the completion read the table and
// the keyword tables here, so that neither can disagree with --help.
std::vector<option_keywords> tar_option_keywords() {
  auto words = [](const auto &table) {
    std::vector<std::string> list;
    for (const auto &[word, value] : table) list.push_back(word);
    return list;
  };
  return {
      {'H', words(fmttab)},
      {QUOTING_STYLE_OPTION, {std::begin(quoting_style_names), std::end(quoting_style_names)}},
      {CHECKPOINT_ACTION_OPTION, checkpoint_action_keywords()},
      {WARNING_OPTION, warning_keyword_forms()},
      {ATIME_PRESERVE_OPTION, words(atime_preserve_args)},
      {BACKUP_OPTION, words(backup_args)},
      {SORT_OPTION, words(sort_args)},
      {TOTALS_OPTION, words(signal_names)},
  };
}
