// Whole archives through the member loop with the listing action: header
// reading, decoding and the long listing. The first byte picks options.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/driver/driver.h"
#include "src/members/list.h"
#include "src/options/options.h"
#include "support/quote.h"

namespace {

// A fatal error ends the run; here it only ends this input.
struct fatal_error {};
[[noreturn]] void throw_fatal() { throw fatal_error{}; }

// The input is the archive on standard input: no compression program is
// started for it, whatever its first bytes look like.
int archive_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  archive_fd = memfd_create("archive", 0);
  stdlis = fopen("/dev/null", "w");
  fatal_exit_hook = throw_fatal;
  decoded_options.utc_option = true;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint8_t flags = data[0];
  uint8_t more = data[1];
  data += 2;
  size -= 2;

  if (ftruncate(archive_fd, 0) != 0) return 0;
  if (pwrite(archive_fd, data, size, 0) != ssize_t(size)) return 0;
  if (lseek(archive_fd, 0, SEEK_SET) != 0 || dup2(archive_fd, 0) != 0) return 0;

  decoded_options.verbose_option = 1 + (flags & 3);
  decoded_options.block_number_option = flags & 4;
  decoded_options.numeric_owner_option = flags & 8;
  decoded_options.show_transformed_names_option = flags & 16;
  decoded_options.absolute_names_option = flags & 32;
  decoded_options.ignore_zeros_option = flags & 64;
  decoded_options.incremental_option = flags & 128;
  set_quoting_style(quoting_style(more % quoting_style_count));
  decoded_options.strip_name_components = (more >> 4) & 3;
  decoded_options.archive_name_array = {"-"};
  exit_status = 0;

  try {
    read_and(list_archive);
  } catch (const fatal_error &) {
    try {
      close_archive();
    } catch (const fatal_error &) {
    }
  }
  return 0;
}
