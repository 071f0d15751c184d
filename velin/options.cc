// The command line of velin.

#include "velin/velin.h"

#include <argp.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <error.h>

// Turns the command line into a debug level and a debug stream, with argp calling parse_opt for
// options, operands and parsing events. The calls share one parse_state on the stack of
// velin_parse_options. Level and file may come in either order, so their defaults are settled only
// at the end event.
const char *argp_program_version = "velin " PACKAGE_VERSION;

namespace {

// Above the character range, so argp gives this option no short form.
enum { DEBUG_FILE_OPTION = 256 };

const argp_option option_table[] = {
    {"debug", 'd', "NUMBER", 0, "set debug level", 0},
    {"debug-file", DEBUG_FILE_OPTION, "FILE", 0, "set debug file name", 0},
    {nullptr, 0, nullptr, 0, nullptr, 0},
};

struct parse_state {
  velin_options *options;
  bool level_given = false;
  int operands = 0;
};

void open_debug_file(velin_options *options, const char *name) {
  FILE *stream = fopen(name, "w");
  if (!stream)
    error(1, errno, "cannot open %s", name);
  // Reached when a file is named twice: with "--debug-file=a b" both are created or emptied, and b
  // stays open.
  if (options->debug_stream)
    fclose(options->debug_stream);
  options->debug_stream = stream;
}

error_t parse_opt(int key, char *arg, argp_state *state) {
  parse_state *p = static_cast<parse_state *>(state->input);
  switch (key) {
  case 'd': {
    // Automatic base: "0x" hexadecimal, "0" octal, else decimal.
    char *end;
    // strtol reports overflow only through errno, so a stale value would reject a good number.
    errno = 0;
    long level = strtol(arg, &end, 0);
    if (end == arg || *end || errno || level < INT_MIN || level > INT_MAX)
      argp_error(state, "invalid debug level: %s", arg);
    p->options->debug_level = static_cast<int>(level);
    p->level_given = true;
    break;
  }
  case DEBUG_FILE_OPTION:
    open_debug_file(p->options, arg);
    break;
  case ARGP_KEY_ARG:
    if (++p->operands > 1)
      argp_error(state, "too many arguments");
    open_debug_file(p->options, arg);
    break;
  case ARGP_KEY_END:
    // FILE alone gives level 1, "-d 0 FILE" keeps 0, and "-d 5" alone selects stderr.
    if (p->options->debug_stream && !p->level_given)
      p->options->debug_level = 1;
    else if (p->options->debug_level && !p->options->debug_stream)
      p->options->debug_stream = stderr;
    break;
  default:
    return ARGP_ERR_UNKNOWN;
  }
  return 0;
}

const argp velin_argp = {
    .options = option_table,
    .parser = parse_opt,
    .args_doc = "[FILE]",
    .doc = "Manipulate a tape drive, accepting commands from a remote process",
    .children = nullptr,
    .help_filter = nullptr,
    .argp_domain = nullptr,
};

} // namespace

const argp &velin_option_parser() { return velin_argp; }

void velin_parse_options(int argc, char **argv, velin_options *options) {
  // Set before parsing, since argp's default status for usage errors is 64.
  argp_err_exit_status = 1;
  parse_state state{options};
  argp_parse(&velin_argp, argc, argv, 0, nullptr, &state);
}
