/*
 * Holds file removals back until the archive they depend on has closed without trouble. Names are
 * queued in absolute form, and close_archive_and_unlink compares the diagnostics before and after
 * closing to choose between removing the queued files and dropping the queue. Either way the queue
 * ends empty.
 */
#include "src/fs/unlink.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"

namespace {

// NAME made absolute against the working directory, with "." components,
// repeated and trailing slashes removed. ".." is kept: resolving it
// without looking at the file system could name another file.
std::string absolute_name(const char *name) {
  std::string path;
  if (name[0] != '/') {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) path = buf;
  }
  std::string out;
  out.reserve(path.size() + strlen(name) + 1);
  auto append_components = [&out](const char *p) {
    while (*p) {
      while (*p == '/') p++;
      const char *end = p;
      while (*end && *end != '/') end++;
      size_t len = size_t(end - p);
      if (len && !(len == 1 && p[0] == '.')) {
        out += '/';
        out.append(p, len);
      }
      p = end;
    }
  };
  // With /w as the working directory, "./a//b/" becomes "/w/a/b". An absolute name leaves path
  // empty, so this call adds nothing.
  append_components(path.c_str());
  append_components(name);
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

void deferred_unlinks::queue_deferred_unlink(const char *name, bool is_dir) {
  queue_.push_back({absolute_name(name), is_dir});
}

void deferred_unlinks::finish_deferred_unlinks() {
  for (const entry &p : queue_) {
    const char *name = p.file_name.c_str();
    if (p.is_dir) {
      // A name that is already gone counts as removed, so one queued twice gives no error.
      if (rmdir(name) != 0 && errno != ENOENT) rmdir_error(name);
    } else {
      if (unlink(name) != 0 && errno != ENOENT) unlink_error(name);
    }
  }
  discard_deferred_unlinks();
}

// The swap gives the queue's memory back, which clear() would keep.
void deferred_unlinks::discard_deferred_unlinks() { std::vector<entry>().swap(queue_); }

void deferred_unlinks::close_archive_and_unlink() {
  // An exit status raised earlier in the run may not change again, so the message count is
  // compared too.
  int status_before = diagnostics.exit_status;
  unsigned messages_before = error_message_count;
  buffer_.close_archive();
  if (deferred_unlink_count() == 0) return;
  if (diagnostics.exit_status == status_before && error_message_count == messages_before) {
    finish_deferred_unlinks();
  } else {
    error(0, 0, "Archive was not written successfully; no files removed");
    discard_deferred_unlinks();
  }
}
