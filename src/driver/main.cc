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
#include "src/archive/buffer.h"
#include "src/archive/checkpoint.h"
#include "src/archive/compress.h"
#include "src/driver/driver.h"
#include "src/driver/selection.h"
#include "src/members/list.h"
#include "src/members/names.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "src/members/transform.h"
#include "src/members/xheader.h"
#include "src/ops/multivol.h"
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
    _exit(exit_failure);
  }
}

void run_subcommand() {
  switch (subcommand_option) {
    case SUBCMD_NONE:
      USAGE_ERROR((0, 0, "You must specify one of the `-Acdtrux' or `--test-label'  options"));
    case SUBCMD_APPEND:
    case SUBCMD_CONCATENATE:
    case SUBCMD_UPDATE:
      update_archive();
      break;
    case SUBCMD_CREATE:
      create_archive();
      break;
    case SUBCMD_DELETE:
      delete_archive_members();
      break;
    case SUBCMD_DIFF:
      diff_init();
      read_and(diff_archive);
      break;
    case SUBCMD_EXTRACT:
      extr_init();
      read_and(extract_archive);
      extract_finish();
      break;
    case SUBCMD_LIST:
      read_and(list_archive);
      break;
    case SUBCMD_TEST_LABEL:
      test_archive_label();
      break;
  }
}

}  // namespace

int main(int argc, char **argv) {
  set_start_time();
  setlocale(LC_ALL, "");
  exit_failure = 2;
  exit_status = 0;
  set_quoting_style(QS_ESCAPE);
  stdopen();
  std::set_new_handler([] { xalloc_die(); });

  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  priv_drop_linkdir();

  decode_options(argc, argv, decoded_options);
  archive_buffer.set_volume_changer(&multi_volume_handler());
  set_child_format_source(child_archive_format);
  start_member_selection(decoded_options);
  checkpoint_init();
  transform_init();
  xheader_init();
  name_init();
  if (volno_file_option) init_volume_number();

  run_subcommand();

  if (totals_option) print_total_stats();
  if (check_links_option) check_links();
  if (volno_file_option) closeout_volume_number();
  name_term();

  if (exit_status == 2) error(0, 0, "Exiting with failure status due to previous errors");

  if (stdlis == stdout)
    close_stdout();
  else if (ferror(stderr) || fclose(stderr) != 0)
    set_exit_status(2);
  return exit_status;
}
