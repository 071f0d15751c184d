// Runs a piece of the archiver in a child that starts from the initial
// diagnostics settings, whatever earlier tests of this process left.
#pragma once

#include <functional>

#include "src/diag/diag.h"
#include "support/quote.h"
#include "tests/unit/child_process.h"

inline outcome run_fresh(const std::function<void()> &body) {
  return run_child([&] {
    diagnostics.warning_option = WARN_ALL;
    diagnostics.exit_status = 0;
    set_quoting_style(QS_ESCAPE);
    body();
  });
}
