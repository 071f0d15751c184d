#include "src/fs/path_resolver.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/diag/diag.h"
#include "src/members/list.h"
#include "src/members/names.h"
#include "src/options/options.h"

namespace {

// Deep names keep this many steps; the deepest one then covers the rest.
constexpr size_t max_walk_steps = 48;
// Links followed in one name, as the kernel bounds them.
constexpr int max_links = 40;

constexpr int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The kernel's lookup confined beneath START; -1 with ENOSYS where there is none.
int openat2_beneath(int start, const char *path, bool want_dir) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = want_dir ? dir_flags : O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; tries++) {
    long fd = syscall(SYS_openat2, start, path, &how, sizeof how);
    if (fd >= 0) return int(fd);
    // A rename elsewhere in the tree during the lookup: look again.
    if (errno != EAGAIN || tries == 8) return -1;
  }
#else
  (void)start, (void)path, (void)want_dir;
  errno = ENOSYS;
  return -1;
#endif
}

bool walk_forced_by_environment() {
  const char *v = getenv("TAR_RESOLVE");
  return v && strcmp(v, "walk") == 0;
}

// Opens PATH from START one component at a time, following a link only
// while it stays beneath START (at most max_links of them), the last
// component too when FOLLOW_LAST. An O_PATH descriptor, a directory when
// WANT_DIR, or -1 with errno: EXDEV when the path leads out of START. When
// REAL is given it receives the components of the path followed.
int open_beneath_by_walk(int start, const char *path, bool want_dir, bool follow_last,
                         std::string *real) {
  std::string rest = path;
  size_t pos = 0;
  std::vector<unique_fd> entered;  // the directories entered below START
  std::vector<size_t> real_len;    // *REAL's length before each
  std::string component;
  int links = 0;
  for (;;) {
    while (pos < rest.size() && rest[pos] == '/') pos++;
    if (pos == rest.size()) break;
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    component.assign(rest, pos, end - pos);
    pos = end;
    bool last = rest.find_first_not_of('/', pos) == std::string::npos;
    if (component == ".") continue;
    if (component == "..") {
      if (entered.empty()) {
        errno = EXDEV;
        return -1;
      }
      entered.pop_back();
      if (real) {
        real->resize(real_len.back());
        real_len.pop_back();
      }
      continue;
    }
    int cur = entered.empty() ? start : entered.back().get();
    bool dir = !last || want_dir;
    unique_fd fd(openat(cur, component.c_str(),
                        O_PATH | O_NOFOLLOW | O_CLOEXEC | (dir ? O_DIRECTORY : 0)));
    bool is_link;
    if (fd) {
      struct stat st;
      is_link = !dir && fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode);
    } else {
      // A link opened as a directory without being followed answers ENOTDIR.
      if (errno != ENOTDIR) return -1;
      is_link = true;
    }
    if (is_link && (!last || follow_last)) {
      char target[PATH_MAX];
      ssize_t n = readlinkat(cur, component.c_str(), target, sizeof target);
      if (n < 0) {
        errno = fd ? errno : ENOTDIR;
        return -1;
      }
      if (++links > max_links) {
        errno = ELOOP;
        return -1;
      }
      if (n == 0) {
        errno = ENOENT;
        return -1;
      }
      if (target[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      rest = std::string(target, size_t(n)) + "/" + rest.substr(pos);
      pos = 0;
      continue;
    }
    if (!fd) {
      errno = ENOTDIR;
      return -1;
    }
    entered.push_back(std::move(fd));
    if (real) {
      real_len.push_back(real->size());
      if (!real->empty()) *real += '/';
      *real += component;
    }
  }
  if (entered.empty()) return fcntl(start, F_DUPFD_CLOEXEC, 0);
  return entered.back().release();
}

}  // namespace

path_resolver::path_resolver(const tar_options &options, const working_dirs &dirs,
                             listing_state &listing)
    : options_(options), dirs_(dirs), listing_(listing),
      walk_forced_(walk_forced_by_environment()) {}

int path_resolver::root_fd(int key) {
  if (key != ABSOLUTE_ROOT) return roots_[size_t(key)].fd.get();
  if (!absolute_root_) {
    absolute_root_.reset(open("/", dir_flags));
    if (!absolute_root_) open_fatal("/");
  }
  return absolute_root_.get();
}

void path_resolver::update_root() {
  // Only -C changes the working directory: between its changes the root
  // stays what it was.
  if (current_root_ >= 0 && dirs_.changes() == root_changes_) return;
  root_changes_ = dirs_.changes();
  struct stat st;
  if (stat(".", &st) != 0) stat_fatal(".");
  if (current_root_ >= 0 && roots_[size_t(current_root_)].dev == st.st_dev &&
      roots_[size_t(current_root_)].ino == st.st_ino)
    return;
  for (size_t i = 0; i < roots_.size(); i++) {
    if (roots_[i].dev == st.st_dev && roots_[i].ino == st.st_ino) {
      current_root_ = int(i);
      return;
    }
  }
  unique_fd fd(open(".", dir_flags));
  if (!fd) open_fatal(".");
  roots_.push_back({std::move(fd), st.st_dev, st.st_ino});
  current_root_ = int(roots_.size() - 1);
}

// A kept descriptor stays with the directory it was opened on, even if the name now leads
// elsewhere. INT_MIN then matches no key, so the next walk starts from its root.
void path_resolver::flush() {
  steps_.clear();
  walk_path_.clear();
  walk_key_ = INT_MIN;
}

bool path_resolver::make_directories(const char *name, interdir_observer *observer) {
  int dirfd;
  const char *base;
  bool made = false;
  // The result of the walk is dropped: the answer is true even if a later component failed after
  // one was made.
  walk(key_of(name), name, &dirfd, &base, observer, &made);
  return made;
}

int path_resolver::walk_owned(int key, const char *name, unique_fd *dirfd, const char **base) {
  int fd;
  if (walk(key, name, &fd, base) != 0) return -1;
  dirfd->reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return *dirfd ? 0 : -1;
}

int path_resolver::stat_followed(int key, const char *name, struct stat *st, bool *link) {
  int dirfd;
  const char *base;
  if (link) *link = false;
  if (walk(key, name, &dirfd, &base) != 0 ||
      fstatat(dirfd, base, st, AT_SYMLINK_NOFOLLOW) != 0)
    return -1;
  if (!S_ISLNK(st->st_mode)) return 0;
  if (link) *link = true;
  if (options_.absolute_names_option || key == ABSOLUTE_ROOT) return fstatat(dirfd, base, st, 0);
  unique_fd fd(beneath(root_fd(key), name, false));
  if (!fd) return errno == EXDEV ? 0 : -1;
  return fstat(fd.get(), st);
}

int path_resolver::real_name(int key, const char *name, std::string *real) {
  real->clear();
  if (options_.absolute_names_option || key == ABSOLUTE_ROOT) {
    std::string path = key == ABSOLUTE_ROOT ? std::string(name)
                                            : "/proc/self/fd/" + std::to_string(root_fd(key)) +
                                                  "/" + name;
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return -1;
    *real = resolved;
    free(resolved);
    return 0;
  }
  unique_fd fd(open_beneath_by_walk(root_fd(key), name, false, true, real));
  if (fd) {
    if (real->empty()) *real = ".";
    return 0;
  }
  if (errno == EXDEV) errno = ENOTDIR;
  return -1;
}

int path_resolver::walk(int key, const char *name, int *dirfd, const char **base,
                        interdir_observer *create, bool *made) {
  const char *rel = name;
  if (*name == '/') {
    key = ABSOLUTE_ROOT;
    while (*rel == '/') rel++;
  }
  const char *last = strrchr(rel, '/');
  if (!last) {
    // "/" itself has no parent to open.
    *dirfd = *rel ? root_fd(key) : AT_FDCWD;
    *base = *rel ? rel : name;
    return 0;
  }
  *base = last + 1;
  size_t plen = size_t(last - rel);
  while (plen > 0 && rel[plen - 1] == '/') plen--;

  if (walk_key_ != key) {
    flush();
    walk_key_ = key;
  }
  size_t keep = 0;
  while (keep < steps_.size()) {
    size_t e = steps_[keep].end;
    if (e > plen || memcmp(walk_path_.data(), rel, e) != 0 || (e < plen && rel[e] != '/')) break;
    keep++;
  }
  steps_.resize(keep);
  walk_path_.assign(rel, plen);
  int fd = descend(key, name, rel, plen, create, made);
  if (fd < 0) return -1;
  *dirfd = fd;
  return 0;
}

int path_resolver::beneath(int start, const char *path, bool want_dir) {
  if (!walk_forced_) {
    int fd = openat2_beneath(start, path, want_dir);
    // A system call filter may answer EPERM for one it does not know; a
    // lookup for O_PATH has no other cause for it.
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    walk_forced_ = true;
  }
  return open_beneath_by_walk(start, path, want_dir, true, nullptr);
}

int path_resolver::open_below(int key, int start, const char *rel, size_t from, size_t to) {
  while (from < to && rel[from] == '/') from++;
  component_.assign(rel + from, to - from);
  if (key == ABSOLUTE_ROOT || options_.absolute_names_option)
    return openat(start, component_.c_str(), dir_flags);
  int fd = beneath(start, component_.c_str(), true);
  if (fd < 0 && errno == EXDEV && from > 0) {
    // A link may climb out of START and still stay beneath the root.
    component_.assign(rel, to);
    fd = beneath(root_fd(key), component_.c_str(), true);
  }
  if (fd < 0 && errno == EXDEV) errno = ENOTDIR;
  return fd;
}

int path_resolver::descend(int key, const char *name, const char *rel, size_t plen,
                           interdir_observer *create, bool *made) {
  int fd = steps_.empty() ? root_fd(key) : steps_.back().fd.get();
  size_t pos = steps_.empty() ? 0 : steps_.back().end;
  while (pos < plen) {
    while (rel[pos] == '/') pos++;
    // Without directories to make, the rest is one lookup.
    size_t end = plen;
    if (create)
      if (const void *slash = memchr(rel + pos, '/', plen - pos))
        end = size_t(static_cast<const char *>(slash) - rel);

    int next = open_below(key, fd, rel, pos, end);
    if (next < 0 && create && errno == ENOENT) {
      mode_t mode = 0777 & ~newdir_umask_;
      // An ordinary user must be able to write into the directory until
      // its members are in; the bits are taken back at the end.
      mode_t invert = we_are_root_ ? 0 : 0300 & ~mode;
      component_.assign(rel + pos, end - pos);
      if (mkdirat(fd, component_.c_str(), mode ^ invert) == 0) {
        next = openat(fd, component_.c_str(), dir_flags | O_NOFOLLOW);
        size_t length = size_t(rel + end - name);
        create->directory_made(name, length, key, next, invert);
        listing_.print_for_mkdir(name, length, mode);
        *made = true;
      } else if (errno == EEXIST || errno == ENOSYS) {
        // Made meanwhile, or an automounter's answer: see what is there.
        next = open_below(key, fd, rel, pos, end);
      } else {
        return -1;
      }
    }
    if (next < 0) return -1;
    if (steps_.size() < max_walk_steps)
      steps_.push_back({end, unique_fd(next)});
    else
      steps_.back() = {end, unique_fd(next)};
    fd = next;
    pos = end;
  }
  return fd;
}
