/*
 * Finds the open parent directory of a member name, one component at a time, creating missing
 * directories when an observer is given. Names are taken relative to numbered roots, or to "/" for
 * absolute ones. The descriptors of the last walk are kept, so the next name reopens only the part
 * of its path that differs. Before each walk the name is checked against the remembered links, and
 * one leading through such a link is refused.
 */
#include "src/fs/path_resolver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/diag/diag.h"
#include "src/members/list.h"
#include "src/members/names.h"
#include "src/options/options.h"

namespace {

// Deep names keep this many steps; the deepest one then covers the rest.
constexpr size_t max_walk_steps = 48;

// Gives different spellings of a path one key by dropping empty and "." components: "./a//b/" and
// "/a/b" both become "a/b". ".." is kept as it stands.
std::string link_key(const char *path, size_t length) {
  std::string key;
  for (size_t pos = 0; pos < length;) {
    size_t end = pos;
    while (end < length && path[end] != '/') end++;
    size_t n = end - pos;
    if (n && !(n == 1 && path[pos] == '.')) {
      if (!key.empty()) key += '/';
      key.append(path + pos, n);
    }
    pos = end + 1;
  }
  return key;
}

// O_PATH needs no read permission on the directory itself, so one that can only be searched can
// still be walked through.
int open_dir(int dirfd, const char *name) {
  return openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int path_resolver::root_fd(int key) {
  if (key != ABSOLUTE_ROOT) return roots_[size_t(key)].fd.get();
  if (!absolute_root_) {
    absolute_root_.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!absolute_root_) open_fatal("/");
  }
  return absolute_root_.get();
}

void path_resolver::update_root() {
  // Without directory changes the first root stays right, which saves a stat for each call.
  if (current_root_ >= 0 && dirs_.chdir_count() == 0) return;
  struct stat st;
  if (stat(".", &st) != 0) stat_fatal(".");
  if (current_root_ >= 0 && roots_[size_t(current_root_)].dev == st.st_dev &&
      roots_[size_t(current_root_)].ino == st.st_ino)
    return;
  // A directory visited before gets its old key back, so records made under that key still match.
  for (size_t i = 0; i < roots_.size(); i++) {
    if (roots_[i].dev == st.st_dev && roots_[i].ino == st.st_ino) {
      current_root_ = int(i);
      return;
    }
  }
  unique_fd fd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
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

// *DIRFD is borrowed from the kept steps or the roots: the caller must not close it, and a later
// walk or flush may. *BASE points into NAME. MADE must be given whenever CREATE is.
int path_resolver::walk(int key, const char *name, int *dirfd, const char **base,
                        interdir_observer *create, bool *made) {
  if (through_planted_link(key, name)) {
    errno = ENOTDIR;
    return -1;
  }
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
    // A step is reused only if it ends at a component boundary. After "a/b", the parent "a/bc"
    // keeps "a" but drops "b", because "c" follows where a slash is needed.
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

int path_resolver::descend(int key, const char *name, const char *rel, size_t plen,
                           interdir_observer *create, bool *made) {
  int fd = steps_.empty() ? root_fd(key) : steps_.back().fd.get();
  size_t pos = steps_.empty() ? 0 : steps_.back().end;
  while (pos < plen) {
    while (rel[pos] == '/') pos++;
    size_t end = pos;
    while (end < plen && rel[end] != '/') end++;
    component_.assign(rel + pos, end - pos);

    int next = open_dir(fd, component_.c_str());
    if (next < 0 && create && errno == ENOENT) {
      // With a umask of 0222, MODE is 0555 and INVERT 0200, so the directory is made with 0755 and
      // the write bit is flipped back later.
      mode_t mode = 0777 & ~newdir_umask_;
      // An ordinary user must be able to write into the directory until
      // its members are in; the bits are taken back at the end.
      mode_t invert = we_are_root_ ? 0 : 0300 & ~mode;
      if (mkdirat(fd, component_.c_str(), mode ^ invert) == 0) {
        next = open_dir(fd, component_.c_str());
        // Measured from NAME, so leading slashes are included: for "/a/b/c" at component b the
        // length is 4, "/a/b".
        size_t length = size_t(rel + end - name);
        create->directory_made(name, length, key, next, invert);
        listing_.print_for_mkdir(name, length, mode);
        *made = true;
      } else if (errno == EEXIST || errno == ENOSYS) {
        // Made meanwhile, or an automounter's answer: see what is there.
        next = open_dir(fd, component_.c_str());
      } else {
        return -1;
      }
    }
    if (next < 0) return -1;
    // At the limit the deepest step is overwritten with a longer prefix. Its old descriptor is
    // closed only now, when NEXT is already open.
    if (steps_.size() < max_walk_steps)
      steps_.push_back({end, unique_fd(next)});
    else
      steps_.back() = {end, unique_fd(next)};
    fd = next;
    pos = end;
  }
  return fd;
}

void path_resolver::remember_link(std::string_view name) {
  planted_links_.insert(link_key(name.data(), name.size()));
}

bool path_resolver::is_planted_link(const char *path) const {
  return !planted_links_.empty() && planted_links_.count(link_key(path, strlen(path)));
}

bool path_resolver::through_planted_link(int key, const char *path) {
  // With absolute names allowed, this check is switched off altogether.
  if (planted_links_.empty() || options_.absolute_names_option) return false;
  const char *last = strrchr(path, '/');
  if (!last) return false;
  // The key of each leading prefix grows by one component, as link_key
  // would make it; the raw prefix is built only for a name that matches.
  std::string &prefix_key = prefix_key_;
  prefix_key.clear();
  // The last component is left out, as only the directories above it are passed through: "./a/b/c"
  // tests "a" and "a/b".
  for (const char *p = path; p < last;) {
    const char *end = p;
    while (end < last && *end != '/') end++;
    size_t n = size_t(end - p);
    if (n && !(n == 1 && *p == '.')) {
      if (!prefix_key.empty()) prefix_key += '/';
      prefix_key.append(p, n);
      struct stat st;
      // A matching key is not enough: the name must still be a symbolic link, since a real
      // directory may have taken its place.
      if (planted_links_.count(prefix_key) &&
          fstatat(root_fd(key), std::string(path, size_t(end - path)).c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return true;
    }
    p = end + 1;
  }
  return false;
}
