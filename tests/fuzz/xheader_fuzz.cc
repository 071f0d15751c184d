// Extended-header records straight into the decoders: the record syntax,
// every keyword's value parser and the sparse map, as a member's own
// records, as a global header's, and through the early name pass. The
// first byte picks options.
#include <cstdint>
#include <string>

#include "src/diag/diag.h"
#include "src/members/header_write.h"
#include "src/options/options.h"
#include "src/codecs/tar.h"
#include "src/members/xheader.h"

namespace {

// A fatal error ends the run; here it only ends this input.
struct fatal_error {};
[[noreturn]] void throw_fatal() { throw fatal_error{}; }

}  // namespace

// Diagnostics come by the thousand: run with -close_fd_mask=2.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fatal_exit_hook = throw_fatal;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  xheader_clear_options();
  if (flags & 1) xheader_set_option("delete=mtime,uname:=nobody");
  if (flags & 2) xheader_set_option("gname=staff,comment=x");
  warning_option = flags & 4 ? WARN_ALL : 0;
  exit_status = 0;

  try {
    tar_stat st;
    st.xhdr.buffer = std::string(BLOCKSIZE, '\0') + text;
    st.xhdr.present = true;
    xheader_decode_names(&st);
    xheader_decode(&st);

    // What was decoded must be written so that it decodes the same again.
    tar_stat copy;
    copy.name = st.name;
    copy.mtime = st.mtime;
    copy.st.st_uid = st.st.st_uid;
    xheader_clear_options();
    for (const char *kw : {"path", "mtime", "uid"}) xheader_store(kw, &copy, nullptr);
    xheader_finish(&copy.xhdr);
    tar_stat again;
    again.xhdr.buffer = std::string(BLOCKSIZE, '\0') + copy.xhdr.buffer;
    xheader_decode(&again);
    if (again.name != st.name || again.mtime.tv_sec != st.mtime.tv_sec ||
        again.mtime.tv_nsec != st.mtime.tv_nsec || again.st.st_uid != st.st.st_uid)
      __builtin_trap();

    if (flags & 8) {
      // The same records as a 'g' member, applied to a member without any.
      xheader_decode_global(&st.xhdr);
      tar_stat plain;
      xheader_decode(&plain);
      xheader empty;
      xheader_decode_global(&empty);
    }
    xheader_destroy(&st.xhdr);
  } catch (const fatal_error &) {
  }
  return 0;
}
