/*
 * Searches the configured exclusion tags from last to first and gives the kind and name of the
 * first one present in an open directory. A cache-directory tag must also match by content, and
 * the verbose message is a separate call left to the caller.
 */
#include "src/ops/exclusion_tags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/diag/diag.h"
#include "src/options/options.h"
#include "support/unique_fd.h"

int check_exclusion_tags(const tar_options &options, int fd, const char **tag) {
  const auto &tags = options.exclusion_tag_list;
  for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
    if (faccessat(fd, it->name, F_OK, 0) != 0) continue;
    // The name alone does not make a cache tag; without the signature the search goes on.
    if (it->cachedir && !cachedir_file_p(fd, it->name)) continue;
    *tag = it->name;
    return it->kind;
  }
  return 0;
}

void exclusion_tag_warning(const tar_options &options, const char *dir, const char *tag,
                           const char *message) {
  if (options.verbose_option)
    WARNOPT(WARN_CACHEDIR, (0, 0, "%s: contains a cache directory tag %s; %s",
                            quotearg_colon(dir), quote(tag), message));
}

bool cachedir_file_p(int dirfd, const char *path) {
  static constexpr char signature[] = "Signature: 8a477f597d28d172789f06886806bc55";
  constexpr size_t len = sizeof signature - 1;
  unique_fd fd(openat(dirfd, path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  char buf[len];
  size_t got = 0;
  // Short reads add up until all 43 bytes are in. A shorter file fails the length test, so a
  // partly filled buf is never compared.
  while (got < len) {
    ssize_t n = read(fd.get(), buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got == len && memcmp(buf, signature, len) == 0;
}
