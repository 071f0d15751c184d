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
    _exit(diagnostics.exit_failure);
  }
}

// The operation OPTIONS ask for, with the run's buffer, reader and names.
void dispatch_subcommand(const tar_options &options, record_buffer &buffer,
                         member_reader &reader, name_list &names) {
  switch (options.subcommand_option) {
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
      read_and(options, buffer, reader, names, diff_archive);
      break;
    case SUBCMD_EXTRACT:
      extr_init();
      read_and(options, buffer, reader, names, extract_archive);
      extract_finish();
      break;
    case SUBCMD_LIST:
      read_and(options, buffer, reader, names, list_archive);
      break;
    case SUBCMD_TEST_LABEL:
      test_archive_label(options, buffer, reader, names);
      break;
  }
}

// The run once the options are decoded: the run's components set up from
// OPTIONS, the subcommand, and the reports that close it.
void run_subcommand(const tar_options &options) {
  // transitional: the run's objects, until they are constructed here.
  record_buffer &buffer = archive_buffer;
  buffer.set_volume_changer(&multi_volume_handler());
  set_child_format_source(child_archive_format);
  start_member_selection(options);
  checkpoint_init();
  transform_init();
  xheader_init();
  name_init();
  name_list &names = global_names();
  if (options.volno_file_option) init_volume_number();

  dispatch_subcommand(options, buffer, the_member_reader(), names);

  if (options.totals_option) buffer.print_total_stats();
  if (options.check_links_option) check_links();
  if (options.volno_file_option) closeout_volume_number();
  name_term();
}

}  // namespace

int main(int argc, char **argv) {
  set_start_time();
  setlocale(LC_ALL, "");
  diagnostics.exit_failure = 2;
  diagnostics.exit_status = 0;
  set_quoting_style(QS_ESCAPE);
  stdopen();
  std::set_new_handler([] { xalloc_die(); });

  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  priv_drop_linkdir();

  // transitional: the one instance the rest of the program reads through
  // the option aliases.
  tar_options &options = decoded_options;
  decode_options(argc, argv, options);
  run_subcommand(options);

  if (diagnostics.exit_status == 2) error(0, 0, "Exiting with failure status due to previous errors");

  if (options.stdlis == stdout)
    close_stdout();
  else if (ferror(stderr) || fclose(stderr) != 0)
    set_exit_status(2);
  return diagnostics.exit_status;
}
