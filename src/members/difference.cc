#include "src/members/difference.h"

#include <cstdarg>
#include <cstdio>

#include "src/diag/diag.h"
#include "src/options/options.h"

void report_difference(tar_stat *st, const char *message, ...) {
  if (message) {
    va_list args;
    fprintf(stdlis, "%s: ", quotearg_colon(st->name.c_str()));
    va_start(args, message);
    vfprintf(stdlis, message, args);
    va_end(args);
    fputc('\n', stdlis);
  }
  set_exit_status(1);
}
