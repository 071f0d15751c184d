// The program driver: start-up, one subcommand, the closing sequence.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "src/diag/diag.h"
#include "src/driver/driver.h"
#include "src/options/options.h"
#include "support/quote.h"

namespace {

// Standard output is closed with error checking, so that a full disk or a
// closed pipe is not reported as success.
void close_stdout() {
  bool failed = ferror(stdout) != 0;
  int e = errno;
  if (fclose(stdout) != 0) {
    failed = true;
    e = errno;
  }
  if (failed) {
    error(0, e == EBADF ? 0 : e, "write error");
    _exit(diagnostics.exit_failure);
  }
}

}  // namespace

int main(int argc, char **argv) {
  setlocale(LC_ALL, "");
  diagnostics.exit_failure = 2;
  diagnostics.exit_status = 0;
  set_quoting_style(QS_ESCAPE);
  stdopen();
  std::set_new_handler([] { xalloc_die(); });

  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  priv_drop_linkdir();

  tar_options options;
  decode_options(argc, argv, options);
  {
    tar_run run(options);
    run.run();
  }

  if (diagnostics.exit_status == 2) error(0, 0, "Exiting with failure status due to previous errors");

  if (options.stdlis == stdout)
    close_stdout();
  else if (ferror(stderr) || fclose(stderr) != 0)
    set_exit_status(2);
  return diagnostics.exit_status;
}
