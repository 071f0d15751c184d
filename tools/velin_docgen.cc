// Writes the manual page or the bash completion of velin from its option
// table; run by the build, never installed.
#include "tools/docgen.h"
#include "velin/velin.h"

// Leaves the keyword list empty, so the page gets no section of keyword arguments and the
// completion goes by argument names alone, for example offering files where the name contains
// FILE.
int main(int argc, char **argv) {
  program_doc doc;
  doc.section = 8;
  doc.summary = "remote tape server";
  doc.title = "System Administration";
  doc.version = PACKAGE_VERSION;
  doc.parser = &velin_option_parser();
  // TAR_INSTALL_NAME is joined to its neighbours by literal concatenation, so it must expand to a
  // string literal; a variable would not compile.
  doc.description =
      "velin is started on the host of a remote archive by " TAR_INSTALL_NAME "(1), through a remote shell. It "
      "reads the requests of the remote tape protocol on its standard input (open, close, "
      "read, write, seek, tape operations, status), runs them on one device or file, and "
      "writes the replies and the data on its standard output. It is not meant to be run by "
      "hand.\n"
      "\n"
      "A FILE operand, like --debug-file, writes a trace of the requests there.";
  doc.environment = {
      {"POSIXLY_CORRECT", "stops option parsing at the first operand"},
      {"ARGP_HELP_FMT", "the layout of --help"},
  };
  doc.exit_status = {
      {"0", "the request stream ended"},
      {"1", "an unknown request, or a bad command line"},
  };
  doc.examples = {
      {TAR_INSTALL_NAME " -cf host:/dev/nst0 --rsh-command=/usr/bin/ssh "
       "--velin-command=" TAR_VELIN_COMMAND " dir",
       "Where tar runs, write an archive to the tape drive of host through this server:"},
  };
  // The section is appended to the installed name because write_man_page looks for the parenthesis
  // to separate the two.
  doc.see_also = {TAR_INSTALL_NAME "(1)", "ssh(1)"};
  return docgen_main(argc, argv, doc);
}
