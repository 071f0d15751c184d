/*
 * Prints a member's difference as one line on the listing stream and raises the exit status.
 */
#include "src/members/difference.h"

#include <cstdarg>
#include <cstdio>

#include "src/diag/diag.h"
#include "src/options/options.h"

namespace {

void vreport_difference(FILE *listing, tar_stat *st, const char *message, va_list args) {
  if (message) {
    // The name is an argument, not part of a format, so a "%" in it is printed as is.
    fprintf(listing, "%s: ", quotearg_colon(st->name.c_str()));
    vfprintf(listing, message, args);
    fputc('\n', listing);
  }
  set_exit_status(1);
}

}  // namespace

void report_difference(const tar_options &options, tar_stat *st, const char *message, ...) {
  va_list args;
  va_start(args, message);
  vreport_difference(options.stdlis, st, message, args);
  va_end(args);
}

