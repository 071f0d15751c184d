#include "src/ops/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/archive/compress.h"
#include "src/driver/driver.h"
#include "src/members/header_read.h"
#include "src/members/list.h"
#include "src/fs/misc.h"
#include "src/members/names.h"
#include "src/ops/operations.h"
#include "src/options/options.h"

bool we_are_root;
mode_t newdir_umask;
mode_t current_umask;
dev_t root_device;

namespace {

// Extraction's reading of three options: extr_init adds the superuser's
// defaults to the ownership and permission preferences, and a dumpdir member
// turns the delayed directory restore on.
struct extraction_settings {
  int same_permissions = 0;
  int same_owner = 0;
  bool delay_directory_restore = false;
};
extraction_settings extraction;  // transitional: until extraction's state is passed down

// What is known of the permissions of a file when its attributes are set.
enum permstate {
  PERMSTATE_UNKNOWN,   // it may have existed before; its mode is unknown
  PERMSTATE_ARCHIVED,  // created here with the archive's mode less the inverted bits
  PERMSTATE_INTERDIR,  // a parent made because a member needed it
};

enum recovery_result {
  RECOVERY_NONE,   // errno tells what failed
  RECOVERY_RETRY,  // something was repaired: try again
  RECOVERY_SKIP,   // keep the existing file and skip the member
};

// The attributes set_stat restores.
struct file_attrs {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  timespec atime;
  timespec mtime;
};

file_attrs member_attrs(const tar_stat &st) {
  return {st.st.st_mode, st.st.st_uid, st.st.st_gid, st.atime, st.mtime};
}

bool timespec_equal(timespec a, timespec b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// ---- Where names are resolved ----
//
// A member name is taken relative to the working directory at the time
// the member is extracted; -C may change it between members. Each such
// directory is kept open, and names waiting for the end of the run
// remember which one they belong to.

struct root_dir {
  int fd;
  dev_t dev;
  ino_t ino;
};

std::vector<root_dir> roots;
int current_root = -1;
// Names beginning with "/" (only with -P) are resolved from here.
constexpr int ABSOLUTE_ROOT = -2;
int absolute_root_fd = -1;

int root_fd(int key) {
  if (key != ABSOLUTE_ROOT) return roots[size_t(key)].fd;
  if (absolute_root_fd < 0) {
    absolute_root_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (absolute_root_fd < 0) open_fatal("/");
  }
  return absolute_root_fd;
}

int key_of(const char *name) { return name[0] == '/' ? ABSOLUTE_ROOT : current_root; }

// The directories of the last name resolved, one descriptor per step from
// the root, so that consecutive members of one directory open nothing and
// a sibling directory costs one openat. Intermediate links are followed:
// those extracted by the run are placeholders until the end, and a link
// found at a name the archive defines as a link is refused before the
// walk, so only the user's own links are gone through.
struct walk_step {
  size_t end;  // the step covers path[0, end)
  int fd;
};

struct {
  int key = INT_MIN;
  std::string path;  // the parent directory last resolved, root slashes dropped
  std::vector<walk_step> steps;
} walker;

// Deep names keep this many steps; the deepest one then covers the rest.
constexpr size_t max_walk_steps = 48;

void walker_flush() {
  for (const walk_step &s : walker.steps) close(s.fd);
  walker.steps.clear();
  walker.path.clear();
  walker.key = INT_MIN;
}

void delay_interdir(const char *name, size_t length, int key, int fd, mode_t invert);

// ---- Names the archive defines as links ----
//
// A link an earlier member planted exists only as a placeholder during
// the run, but one found at its name (kept by -k, --skip-old-files or
// --keep-newer-files, or left by an earlier run) is a real link: no member
// is taken through it. Only the user's own links, at names the archive
// does not define as links, are followed. The names are kept with "."
// components and repeated slashes dropped, whatever directory -C chose.

std::unordered_set<std::string> planted_links;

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

bool is_planted_link(const char *path) {
  return !planted_links.empty() && planted_links.count(link_key(path, strlen(path)));
}

// Does PATH, taken from root KEY, pass through a link at a name the
// archive defines as a link? Its last component is not passed through.
bool through_planted_link(int key, const char *path) {
  if (planted_links.empty() || absolute_names_option) return false;
  const char *last = strrchr(path, '/');
  if (!last) return false;
  std::string prefix;
  for (const char *p = path; p < last;) {
    const char *end = p;
    while (end < last && *end != '/') end++;
    prefix.assign(path, size_t(end - path));
    struct stat st;
    if (end > p && planted_links.count(link_key(prefix.data(), prefix.size())) &&
        fstatat(root_fd(key), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return true;
    p = end + 1;
  }
  return false;
}

// Finds the directory holding the last component of NAME, relative to root
// KEY (absolute names use "/"). On success *DIRFD (valid until the next
// walk) and *BASE (inside NAME) designate the component. With CREATE,
// missing directories on the way are made, reported and recorded, and
// *MADE tells whether any was. Returns 0, or -1 with errno.
int walk(int key, const char *name, int *dirfd, const char **base, bool create, bool *made) {
  if (through_planted_link(key, name)) {
    errno = ENOTDIR;
    return -1;
  }
  const char *rel = name;
  if (*name == '/') {
    key = ABSOLUTE_ROOT;
    while (*rel == '/') rel++;
  }
  int top = root_fd(key);
  const char *last = strrchr(rel, '/');
  if (!last) {
    // "/" itself has no parent to open.
    *dirfd = *rel ? top : AT_FDCWD;
    *base = *rel ? rel : name;
    return 0;
  }
  *base = last + 1;
  size_t plen = size_t(last - rel);
  while (plen > 0 && rel[plen - 1] == '/') plen--;

  if (walker.key != key) {
    walker_flush();
    walker.key = key;
  }
  size_t keep = 0;
  while (keep < walker.steps.size()) {
    size_t e = walker.steps[keep].end;
    if (e > plen || memcmp(walker.path.data(), rel, e) != 0 || (e < plen && rel[e] != '/')) break;
    keep++;
  }
  for (size_t i = keep; i < walker.steps.size(); i++) close(walker.steps[i].fd);
  walker.steps.resize(keep);
  walker.path.assign(rel, plen);

  int fd = keep ? walker.steps[keep - 1].fd : top;
  size_t pos = keep ? walker.steps[keep - 1].end : 0;
  static std::string component;
  while (pos < plen) {
    while (rel[pos] == '/') pos++;
    size_t end = pos;
    while (end < plen && rel[end] != '/') end++;
    component.assign(rel + pos, end - pos);

    int next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && create && errno == ENOENT) {
      mode_t mode = 0777 & ~newdir_umask;
      // An ordinary user must be able to write into the directory until
      // its members are in; the bits are taken back at the end.
      mode_t invert = we_are_root ? 0 : 0300 & ~mode;
      if (mkdirat(fd, component.c_str(), mode ^ invert) == 0) {
        next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        size_t length = size_t(rel + end - name);
        delay_interdir(name, length, key, next, invert);
        print_for_mkdir(name, length, mode);
        *made = true;
      } else if (errno == EEXIST || errno == ENOSYS) {
        // Made meanwhile, or an automounter's answer: see what is there.
        next = openat(fd, component.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      } else {
        return -1;
      }
    }
    if (next < 0) return -1;
    if (walker.steps.size() < max_walk_steps) {
      walker.steps.push_back({end, next});
    } else {
      close(walker.steps.back().fd);
      walker.steps.back() = {end, next};
    }
    fd = next;
    pos = end;
  }
  *dirfd = fd;
  return 0;
}

// The parent directory of the current member's NAME.
int locate(const char *name, int *dirfd, const char **base) {
  return walk(key_of(name), name, dirfd, base, false, nullptr);
}

// Makes the missing parent directories of NAME; true when any was made.
bool make_directories(const char *name) {
  int dirfd;
  const char *base;
  bool made = false;
  walk(key_of(name), name, &dirfd, &base, true, &made);
  return made;
}

// Takes the working directory as the root of the names that follow. It
// changes only through -C, so without -C entries it is looked at once.
void update_root() {
  if (current_root >= 0 && chdir_count() == 0) return;
  struct stat st;
  if (stat(".", &st) != 0) stat_fatal(".");
  if (current_root >= 0 && roots[size_t(current_root)].dev == st.st_dev &&
      roots[size_t(current_root)].ino == st.st_ino)
    return;
  for (size_t i = 0; i < roots.size(); i++) {
    if (roots[i].dev == st.st_dev && roots[i].ino == st.st_ino) {
      current_root = int(i);
      return;
    }
  }
  int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) open_fatal(".");
  roots.push_back({fd, st.st_dev, st.st_ino});
  current_root = int(roots.size() - 1);
}

// ---- Setting attributes ----

// A file whose attributes are set: through its open descriptor FD, or as
// BASE in the directory DIRFD. NAME is what messages show.
struct fs_target {
  int fd;
  int dirfd;
  const char *base;
  const char *name;
};

int target_stat(const fs_target &t, struct stat *st) {
  return t.fd >= 0 ? fstat(t.fd, st) : fstatat(t.dirfd, t.base, st, 0);
}

int target_chmod(const fs_target &t, mode_t mode) {
  return t.fd >= 0 ? fchmod(t.fd, mode) : fchmodat(t.dirfd, t.base, mode, 0);
}

void check_time(const char *name, timespec t) {
  if (t.tv_sec <= 0) {
    WARNOPT(WARN_TIMESTAMP, (0, 0, "%s: implausibly old time stamp %s", name, tartime(t, true)));
    return;
  }
  if (t.tv_sec < volume_start_time.tv_sec ||
      (t.tv_sec == volume_start_time.tv_sec && t.tv_nsec <= volume_start_time.tv_nsec))
    return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (t.tv_sec < now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_nsec <= now.tv_nsec)) return;
  timespec diff = {t.tv_sec - now.tv_sec, t.tv_nsec - now.tv_nsec};
  if (diff.tv_nsec < 0) {
    diff.tv_nsec += 1000000000;
    diff.tv_sec--;
  }
  char buf[TIMESPEC_STRSIZE_BOUND];
  WARNOPT(WARN_TIMESTAMP, (0, 0, "%s: time stamp %s is %s s in the future", name, tartime(t, true),
                           code_timespec(diff, buf)));
}

void set_mode(const fs_target &t, const file_attrs &a, const struct stat *cur, mode_t invert,
              permstate state, char typeflag) {
  mode_t mode;
  if (extraction.same_permissions > 0 && state != PERMSTATE_INTERDIR) {
    mode = a.mode & 07777;
    // A file created here already has its mode unless bits had to wait
    // for the owner to be set.
    if (state == PERMSTATE_ARCHIVED && !(mode & ~(extraction.same_owner > 0 ? 0700 : 0777)) &&
        typeflag != DIRTYPE && typeflag != KEB_DUMPDIR)
      return;
  } else {
    if (!invert) return;
    struct stat st;
    if (!cur) {
      if (target_stat(t, &st) != 0) {
        stat_error(t.name);
        return;
      }
      cur = &st;
    }
    mode = (cur->st_mode ^ invert) & 07777;
  }
  if (target_chmod(t, mode) == 0) return;
  if (errno == EPERM) {
    priv_restore_linkdir();
    int r = target_chmod(t, mode);
    int e = errno;
    priv_drop_linkdir();
    if (r == 0) return;
    errno = e;
  }
  chmod_error_details(t.name, mode);
}

// Times, then owner, then mode: an owner change may clear set-id bits,
// and the times would be changed by nothing after them.
void set_stat(const fs_target &t, const file_attrs &a, const struct stat *cur, mode_t invert,
              permstate state, char typeflag) {
  if (typeflag != SYMTYPE && !touch_option && state != PERMSTATE_INTERDIR) {
    timespec ts[2] = {incremental_option ? a.atime : start_time, a.mtime};
    int r = t.fd >= 0 ? futimens(t.fd, ts) : utimensat(t.dirfd, t.base, ts, 0);
    if (r == 0) {
      check_time(t.name, ts[0]);
      check_time(t.name, ts[1]);
    } else {
      utime_error(t.name);
    }
  }

  if (extraction.same_owner > 0 && state != PERMSTATE_INTERDIR) {
    int r = t.fd >= 0 ? fchown(t.fd, a.uid, a.gid)
                      : fchownat(t.dirfd, t.base, a.uid, a.gid,
                                 typeflag == SYMTYPE ? AT_SYMLINK_NOFOLLOW : 0);
    if (r == 0) {
      // The change may have cleared the set-id bits of an executable.
      if (cur && (cur->st_mode & 0111) && (cur->st_mode & (S_ISUID | S_ISGID))) cur = nullptr;
    } else {
      chown_error_details(t.name, a.uid, a.gid);
    }
  }

  if (typeflag != SYMTYPE) set_mode(t, a, cur, invert, state, typeflag);
}

// ---- Directories waiting for their attributes ----

struct delayed_set_stat {
  bool have_id;
  dev_t dev;
  ino_t ino;
  file_attrs attrs;
  mode_t invert_permissions;
  permstate state;
  bool after_links;  // applied only once the delayed links are made
  int root;
  std::string name;
};

// Most recent last.
std::vector<delayed_set_stat> delayed_set_stat_stack;

void delay_set_stat(const char *name, size_t length, int key, const file_attrs &attrs,
                    mode_t invert, permstate state, const struct stat *id) {
  delayed_set_stat_stack.push_back({id != nullptr, id ? id->st_dev : 0, id ? id->st_ino : 0, attrs,
                                    invert, state, false, key, std::string(name, length)});
}

void delay_interdir(const char *name, size_t length, int key, int fd, mode_t invert) {
  struct stat st;
  bool known = fd >= 0 && fstat(fd, &st) == 0;
  delay_set_stat(name, length, key, member_attrs(current_stat_info), invert, PERMSTATE_INTERDIR,
                 known ? &st : nullptr);
}

bool links_made;  // the planted links exist: names may lead anywhere

// Is DIR a directory above NAME (of NAME_LEN bytes)?
bool is_ancestor(const std::string &dir, const char *name, size_t name_len) {
  size_t len = dir.size();
  return len > 0 && len < name_len && (name[len] == '/' || dir[len - 1] == '/') &&
         memcmp(name, dir.data(), len) == 0;
}

// Gives back the owner's write and search permission to the directories
// above NAME whose attributes are still to be set (an existing directory
// taken over by a directory member keeps its mode until then), when a
// member could not be made for lack of it; the permission is taken away
// again when their attributes are set. A directory whose attributes are
// set already is final: nothing is opened up again. Once per member.
// True when anything changed.
bool member_regained_access;

bool regain_access(const char *name) {
  if (member_regained_access) return false;
  member_regained_access = true;
  int key = key_of(name);
  size_t name_len = strlen(name);
  std::vector<delayed_set_stat *> found;
  for (delayed_set_stat &d : delayed_set_stat_stack)
    if (d.root == key && d.have_id && is_ancestor(d.name, name, name_len)) found.push_back(&d);
  // Outer directories first: the inner ones are reached through them.
  std::sort(found.begin(), found.end(), [](const delayed_set_stat *a, const delayed_set_stat *b) {
    return a->name.size() < b->name.size();
  });

  bool changed = false;
  for (delayed_set_stat *d : found) {
    int dirfd;
    const char *base;
    struct stat st;
    if (walk(key, d->name.c_str(), &dirfd, &base, false, nullptr) != 0 ||
        fstatat(dirfd, base, &st, 0) != 0 || st.st_dev != d->dev || st.st_ino != d->ino)
      continue;
    mode_t added = S_IRWXU & ~S_IRUSR & ~st.st_mode;
    if (!added || fchmodat(dirfd, base, (st.st_mode | added) & 07777, 0) != 0) continue;
    d->invert_permissions |= added;
    changed = true;
  }
  return changed;
}

// A directory this member's own recovery made turned out to be the
// member itself: it gets the member's attributes.
void repair_delayed_set_stat(const char *name, const struct stat *st) {
  for (auto it = delayed_set_stat_stack.rbegin(); it != delayed_set_stat_stack.rend(); ++it) {
    if (it->have_id && it->dev == st->st_dev && it->ino == st->st_ino) {
      it->attrs = member_attrs(current_stat_info);
      it->invert_permissions = (current_stat_info.st.st_mode ^ st->st_mode) & 0777 & ~current_umask;
      it->state = PERMSTATE_ARCHIVED;
      return;
    }
  }
  ERROR((0, 0, "%s: Unexpected inconsistency when making directory", quotearg_colon(name)));
}

// Sets the attributes of a directory. The directory must still be the one
// that was recorded, so that they never land on whatever replaced it.
void apply_delayed_set_stat(const delayed_set_stat &d, bool check_for_renamed) {
  // Once the links are made, a directory whose identity was never learnt
  // could be reached through one of them: it is left alone.
  if (!d.have_id && links_made) return;
  int dirfd;
  const char *base;
  struct stat st;
  if (walk(d.root, d.name.c_str(), &dirfd, &base, false, nullptr) != 0 ||
      fstatat(dirfd, base, &st, 0) != 0) {
    if (check_for_renamed) stat_error(d.name.c_str());
    return;
  }
  if (d.have_id && (st.st_dev != d.dev || st.st_ino != d.ino)) {
    if (check_for_renamed)
      ERROR((0, 0, "%s: Directory renamed before its status could be extracted",
             quotearg_colon(d.name.c_str())));
    return;
  }
  set_stat({-1, dirfd, base, d.name.c_str()}, d.attrs, &st, d.invert_permissions, d.state, DIRTYPE);
}

// Applies the records of the directories that are not ancestors of NAME,
// stopping at the first that waits for the links unless AFTER_LINKS.
void apply_nonancestor_delayed_set_stat(const char *name, bool after_links) {
  size_t name_len = strlen(name);
  int key = key_of(name);
  bool check_for_renamed = false;
  while (!delayed_set_stat_stack.empty()) {
    delayed_set_stat &d = delayed_set_stat_stack.back();
    if (d.after_links) {
      if (!after_links) break;
      check_for_renamed = true;
    }
    if (d.root == key && is_ancestor(d.name, name, name_len)) break;
    // An intermediate directory of the super-user has nothing to set.
    if (check_for_renamed || d.state != PERMSTATE_INTERDIR || d.invert_permissions)
      apply_delayed_set_stat(d, check_for_renamed);
    delayed_set_stat_stack.pop_back();
  }
}

// ---- Links made at the end ----

struct link_source {
  std::string name;
  int root;
  dev_t dir_dev;  // the directory the placeholder was made in
  ino_t dir_ino;
};

struct delayed_link {
  dev_t dev;  // the placeholder
  ino_t ino;
  timespec mtime;
  bool is_symlink;
  uid_t uid;
  gid_t gid;
  std::vector<link_source> sources;  // most recent last
  std::string target;
  int target_root;  // where a relative hard-link target is taken from
  // What a hard-link target was when the member came: by the end, planted
  // links may lie on its path, and the link must not land elsewhere.
  bool have_target_id;
  dev_t target_dev;
  ino_t target_ino;
};

// Most recent last.
std::vector<delayed_link> delayed_links;

bool add_link_source(std::vector<link_source> *sources, const char *name, int dirfd) {
  struct stat dst;
  if (fstat(dirfd, &dst) != 0) return false;
  sources->push_back({name, key_of(name), dst.st_dev, dst.st_ino});
  return true;
}

recovery_result maybe_recoverable(const char *name, bool *interdir_made);

// Makes an empty file with no permissions at NAME to hold the place of a
// link made at the end of the run. A failure is reported as the link's
// own when REPORT_AS_LINK.
int create_placeholder_file(const char *name, bool is_symlink, bool *interdir_made,
                            bool report_as_link) {
  const char *target = current_stat_info.link_target.c_str();
  int fd;
  int dirfd;
  const char *base;
  for (;;) {
    fd = -1;
    if (locate(name, &dirfd, &base) == 0)
      fd = openat(dirfd, base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd >= 0) break;
    switch (maybe_recoverable(name, interdir_made)) {
      case RECOVERY_RETRY:
        continue;
      case RECOVERY_SKIP:
        return 0;
      case RECOVERY_NONE:
        if (!report_as_link)
          open_error(name);
        else if (is_symlink)
          symlink_error(target, name);
        else
          link_error(target, name);
        return 1;
    }
  }

  struct stat st;
  if (fstat(fd, &st) != 0) {
    stat_error(name);
    close(fd);
    return 1;
  }
  if (close(fd) != 0) {
    close_error(name);
    return 1;
  }

  struct stat ts;
  bool have_target_id =
      !is_symlink && fstatat(root_fd(current_root), target, &ts, AT_SYMLINK_NOFOLLOW) == 0;
  delayed_link link{st.st_dev, st.st_ino, st.st_mtim, is_symlink,
                    is_symlink ? current_stat_info.st.st_uid : 0,
                    is_symlink ? current_stat_info.st.st_gid : 0, {}, target, current_root,
                    have_target_id, have_target_id ? ts.st_dev : 0, have_target_id ? ts.st_ino : 0};
  if (!add_link_source(&link.sources, name, dirfd)) {
    stat_error(name);
    return 1;
  }
  delayed_links.push_back(std::move(link));

  // Making the link will change the directory holding the placeholder:
  // its attributes, and those of the records below, wait until then. The
  // directory's record is on top unless --delay-directory-restore keeps
  // others above it.
  size_t parent_len = base > name ? size_t(base - name - 1) : 0;
  int key = key_of(name);
  for (auto it = delayed_set_stat_stack.rbegin(); it != delayed_set_stat_stack.rend(); ++it) {
    if (it->root == key && it->name.size() == parent_len &&
        memcmp(it->name.data(), name, parent_len) == 0) {
      if (!it->after_links)
        for (delayed_set_stat &d : delayed_set_stat_stack) d.after_links = true;
      break;
    }
  }
  return 0;
}

// Turns the placeholders still in place into their links. The most
// recent name of a symbolic link gets the link; the others become hard
// links to it.
void apply_delayed_links() {
  links_made = true;
  for (auto it = delayed_links.rbegin(); it != delayed_links.rend(); ++it) {
    const delayed_link &ds = *it;
    int first_dirfd = -1;
    std::string first_base;
    for (auto s = ds.sources.rbegin(); s != ds.sources.rend(); ++s) {
      const char *name = s->name.c_str();
      int dirfd;
      const char *base;
      struct stat st;
      if (walk(s->root, name, &dirfd, &base, false, nullptr) != 0) continue;
      // A later member replaced the placeholder, or the directory it was
      // made in: leave what is there.
      if (fstat(dirfd, &st) != 0 || st.st_dev != s->dir_dev || st.st_ino != s->dir_ino) continue;
      if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != ds.dev ||
          st.st_ino != ds.ino || !timespec_equal(st.st_mtim, ds.mtime))
        continue;
      if (unlinkat(dirfd, base, 0) != 0) {
        unlink_error(name);
        continue;
      }
      if (first_dirfd >= 0 && linkat(first_dirfd, first_base.c_str(), dirfd, base, 0) == 0)
        continue;
      if (!ds.is_symlink) {
        int top = root_fd(ds.target_root);
        if (!ds.have_target_id || fstatat(top, ds.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            st.st_dev != ds.target_dev || st.st_ino != ds.target_ino)
          ERROR((0, 0, "%s: Hard link target %s changed before the link could be made",
                 quotearg_colon(name), quote(ds.target.c_str())));
        else if (linkat(top, ds.target.c_str(), dirfd, base, 0) != 0)
          link_error(ds.target.c_str(), name);
      } else if (symlinkat(ds.target.c_str(), dirfd, base) != 0) {
        symlink_error(ds.target.c_str(), name);
      } else {
        file_attrs a{0, ds.uid, ds.gid, {}, {}};
        set_stat({-1, dirfd, base, name}, a, nullptr, 0, PERMSTATE_UNKNOWN, SYMTYPE);
        if (first_dirfd < 0) {
          first_dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
          first_base = base;
        }
      }
    }
    if (first_dirfd >= 0) close(first_dirfd);
  }
  delayed_links.clear();
}

// ---- The file being written ----
//
// A file whose data is cut short must not stay behind looking complete:
// the end of the archive, a failed write, a fatal error or an
// interrupting signal removes it.

volatile sig_atomic_t output_active;
int output_dirfd;
const char *output_base;

void discard_output() {
  if (!output_active) return;
  output_active = 0;
  unlinkat(output_dirfd, output_base, 0);
}

void interrupted(int sig) {
  if (output_active) unlinkat(output_dirfd, output_base, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

void catch_interruptions() {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction old;
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(sig, interrupted);
  }
}

size_t full_write(int fd, const char *buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += size_t(n);
  }
  return done;
}

// ---- Overwrite policy and recovery ----

// Is the existing file NAME at least as new as the member ST?
bool file_newer_p(const char *name, const tar_stat *st) {
  struct stat fs;
  if (stat(name, &fs) != 0) {
    if (errno != ENOENT) {
      stat_warn(name);
      return true;
    }
    return false;
  }
  return !S_ISDIR(fs.st_mode) && tar_timespec_cmp(st->mtime, fs.st_mtim) <= 0;
}

recovery_result maybe_recoverable(const char *name, bool *interdir_made) {
  int e = errno;
  if (e == EACCES) {
    if (regain_access(name)) return RECOVERY_RETRY;
    errno = e;
    return RECOVERY_NONE;
  }
  // Parents are made at most once per member.
  if (*interdir_made) return RECOVERY_NONE;

  if (e == EEXIST) {
    switch (old_files_option) {
      case OLD_FILES_KEEP:
      case OLD_FILES_SKIP:
        return RECOVERY_SKIP;
      case OLD_FILES_KEEP_NEWER:
        if (file_newer_p(name, &current_stat_info)) {
          errno = e;
          return RECOVERY_NONE;
        }
        [[fallthrough]];
      case OLD_FILES_DEFAULT:
      case OLD_FILES_NO_OVERWRITE_DIR:
      case OLD_FILES_OVERWRITE: {
        int removed = 0;
        int dirfd;
        const char *base;
        if (locate(name, &dirfd, &base) == 0) {
          bool removed_dir;
          removed = remove_any_file_at(dirfd, base, ORDINARY_REMOVE_OPTION, &removed_dir);
          if (removed_dir) walker_flush();
        }
        errno = EEXIST;
        return removed > 0 ? RECOVERY_RETRY : RECOVERY_NONE;
      }
      case OLD_FILES_UNLINK_FIRST:
        // Removed before already; a name that came back is not removed again.
        break;
    }
  } else if (e != ENOENT) {
    errno = e;
    return RECOVERY_NONE;
  }

  if (make_directories(name)) {
    *interdir_made = true;
    return RECOVERY_RETRY;
  }
  if (errno == EACCES && regain_access(name)) return RECOVERY_RETRY;
  errno = e;
  return RECOVERY_NONE;
}

// ---- Extractors ----

using extractor = int (*)(const char *name, char typeflag);

bool conttype_diagnosed;

int open_output_file(const char *name, char typeflag, mode_t mode, int *dirfd, const char **base) {
  if (locate(name, dirfd, base) != 0) return -1;
  if (typeflag == CONTTYPE && !conttype_diagnosed) {
    conttype_diagnosed = true;
    WARNOPT(WARN_CONTIGUOUS_CAST, (0, 0, "Extracting contiguous files as regular files"));
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (old_files_option == OLD_FILES_OVERWRITE) {
    // Rewritten in place, keeping its other links; but the name must end
    // up as a regular file, so a link, device or FIFO found there is
    // replaced rather than written through.
    struct stat st;
    if (fstatat(*dirfd, *base, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode) && unlinkat(*dirfd, *base, 0) != 0)
      return -1;
    flags |= O_TRUNC;
  } else {
    flags |= O_EXCL;
  }
  return openat(*dirfd, *base, flags, mode);
}

// Reserving a large file's blocks ahead spares the file system an
// allocation per write. A header's size is only a claim: no more is
// reserved than the archive can still supply.
constexpr off_t preallocate_threshold = 1 << 20;
// How far ahead of the data a pipe, device or remote archive may reserve.
constexpr off_t preallocate_step = 16 << 20;

// The bytes a regular-file archive still holds from the next block on,
// on this volume; -1 when the archive is a stream whose end is unknown.
off_t archive_supply() {
  if (compress_program() || archive >= REMOTE_HANDLE_BASE) return -1;
  struct stat st;
  if (fstat(archive, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t pos = lseek(archive, 0, SEEK_CUR);
  if (pos < 0) return -1;
  return std::max<off_t>(0, st.st_size - pos) + off_t(record_end - current_block) * BLOCKSIZE;
}

// Before N more bytes go out at OFFSET of a file of SIZE bytes, extends
// the reservation *RESERVED to cover them and what the archive can supply
// after them.
void reserve_ahead(int fd, off_t offset, size_t n, off_t size, off_t *reserved) {
  if (offset + off_t(n) <= *reserved || *reserved >= size) return;
  off_t supply = archive_supply();
  off_t ahead = supply >= 0 ? supply : std::max<off_t>(off_t(n), preallocate_step);
  off_t end = std::min(size, offset + std::max<off_t>(ahead, off_t(n)));
  if (end > *reserved) fallocate(fd, FALLOC_FL_KEEP_SIZE, *reserved, end - *reserved);
  *reserved = std::max(end, offset + off_t(n));
}

int extract_file(const char *name, char typeflag) {
  mode_t mode = current_stat_info.st.st_mode & 0777 & ~current_umask;
  // A file whose owner will change gets its group and other bits back
  // only after the change.
  mode_t invert = extraction.same_owner > 0 ? mode & 077 : 0;
  int fd;
  int dirfd = -1;
  const char *base = nullptr;

  if (to_stdout_option) {
    fd = STDOUT_FILENO;
  } else if (to_command_option) {
    fd = sys_exec_command(name, 'f', &current_stat_info);
    if (fd < 0) {
      skip_member();
      return 0;
    }
  } else {
    bool interdir_made = false;
    recovery_result r = RECOVERY_NONE;
    for (;;) {
      fd = open_output_file(name, typeflag, mode ^ invert, &dirfd, &base);
      if (fd >= 0) break;
      r = maybe_recoverable(name, &interdir_made);
      if (r != RECOVERY_RETRY) break;
    }
    if (fd < 0) {
      int e = errno;
      skip_member();
      if (r == RECOVERY_SKIP) return 0;
      errno = e;
      open_error(name);
      return 1;
    }
    output_dirfd = dirfd;
    output_base = base;
    output_active = 1;
  }

  bool complete = true;
  mv_begin(&current_stat_info);
  off_t size = current_stat_info.st.st_size;
  if (current_stat_info.sparse) {
    if (sparse_extract_file(fd, &current_stat_info, &size) != DUMP_STATUS_OK) complete = false;
  } else {
    const off_t total = size;
    // A small file, or output that is not a new file, reserves nothing.
    off_t reserved = output_active && size >= preallocate_threshold ? 0 : total;
    while (size > 0) {
      mv_size_left(size);
      block *data = find_next_block();
      if (!data) {
        ERROR((0, 0, "Unexpected EOF in archive"));
        complete = false;
        size = 0;
        break;
      }
      // The whole stretch of the record buffer that holds this member's
      // data goes out in one call, straight from the buffer.
      size_t n = std::min<uint64_t>(available_space_after(data), uint64_t(size));
      reserve_ahead(fd, total - size, n, total, &reserved);
      errno = 0;
      size_t written = full_write(fd, bytes(data), n);
      size -= off_t(n);
      set_next_block_after(data + (n - 1) / BLOCKSIZE);
      if (written != n) {
        if (!to_command_option) write_error_details(name, written, n);
        complete = false;
        break;
      }
    }
  }
  skip_file(size);
  mv_end();

  if (to_stdout_option) return 0;

  int status = complete ? 0 : 1;
  if (!to_command_option) {
    if (complete) {
      output_active = 0;
      set_stat({fd, dirfd, base, name}, member_attrs(current_stat_info), nullptr, invert,
               old_files_option == OLD_FILES_OVERWRITE ? PERMSTATE_UNKNOWN : PERMSTATE_ARCHIVED,
               typeflag);
    } else {
      discard_output();
    }
  }
  if (close(fd) != 0) {
    close_error(name);
    status = 1;
  }
  if (to_command_option) sys_wait_command();
  return status;
}

int extract_dir(const char *name, char typeflag) {
  if (one_file_system_option && root_device == 0) {
    struct stat st;
    if (stat(".", &st) != 0)
      stat_diag(".");
    else
      root_device = st.st_dev;
  }

  if (incremental_option) {
    purge_directory(name);
    // The purge may have removed or renamed directories held open.
    walker_flush();
  } else if (typeflag != DIRTYPE) {
    skip_member();
  }

  mode_t member_mode = current_stat_info.st.st_mode;
  mode_t mode = member_mode | (we_are_root ? 0 : 0300);
  // Set-id and sticky bits, and the bits of a directory whose owner will
  // change, wait until the end.
  if (extraction.same_owner > 0 || (member_mode & ~0777)) mode &= 0700;

  bool interdir_made = false;
  int status = -1;
  int dirfd = -1;
  const char *base = nullptr;
  struct stat id;
  bool have_id = false;
  for (;;) {
    if (locate(name, &dirfd, &base) == 0 && mkdirat(dirfd, base, mode) == 0) {
      status = 0;
      have_id = fstatat(dirfd, base, &id, AT_SYMLINK_NOFOLLOW) == 0;
      break;
    }
    if (errno == EEXIST && (interdir_made || old_files_option == OLD_FILES_DEFAULT ||
                            old_files_option == OLD_FILES_OVERWRITE)) {
      struct stat st;
      if (fstatat(dirfd, base, &st, 0) == 0) {
        if (interdir_made) {
          repair_delayed_set_stat(name, &st);
          return 0;
        }
        if (S_ISDIR(st.st_mode)) {
          status = 0;
          mode = st.st_mode;
          id = st;
          have_id = true;
          break;
        }
      }
      errno = EEXIST;
    }
    recovery_result r = maybe_recoverable(name, &interdir_made);
    if (r == RECOVERY_RETRY) continue;
    if (r == RECOVERY_NONE && errno != EEXIST) {
      mkdir_error(name);
      return 1;
    }
    break;
  }

  // --keep-old-files and --no-overwrite-dir leave an existing directory's
  // attributes alone.
  if (status != 0 && old_files_option != OLD_FILES_DEFAULT &&
      old_files_option != OLD_FILES_OVERWRITE)
    return status;

  file_attrs attrs = member_attrs(current_stat_info);
  int key = key_of(name);
  if (status == 0) {
    delay_set_stat(name, strlen(name), key, attrs, (mode ^ member_mode) & 0777 & ~current_umask,
                   PERMSTATE_ARCHIVED, have_id ? &id : nullptr);
  } else {
    struct stat st;
    bool known = locate(name, &dirfd, &base) == 0 && fstatat(dirfd, base, &st, 0) == 0;
    delay_set_stat(name, strlen(name), key, attrs, 0, PERMSTATE_UNKNOWN, known ? &st : nullptr);
  }
  return status;
}

int extract_link(const char *name, char) {
  const char *target = current_stat_info.link_target.c_str();
  bool interdir_made = false;
  // A relative target is taken from the working directory, whatever the name.
  int top = root_fd(current_root);

  if (!absolute_names_option) {
    if (through_planted_link(current_root, target)) {
      errno = ENOTDIR;
      link_error(target, name);
      return 1;
    }
    if (contains_dot_dot(target)) return create_placeholder_file(name, false, &interdir_made, false);
    // A second name for a symbolic link is a link too, and waits like one.
    struct stat ts;
    if (fstatat(top, target, &ts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ts.st_mode)) {
      planted_links.insert(link_key(name, strlen(name)));
      return create_placeholder_file(name, false, &interdir_made, true);
    }
  }

  for (;;) {
    int dirfd;
    const char *base;
    if (locate(name, &dirfd, &base) == 0 && linkat(top, target, dirfd, base, 0) == 0) {
      // A new name for a placeholder is made into the same link later.
      struct stat st;
      if (!delayed_links.empty() && fstatat(top, target, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        for (auto it = delayed_links.rbegin(); it != delayed_links.rend(); ++it) {
          if (it->dev == st.st_dev && it->ino == st.st_ino && timespec_equal(it->mtime, st.st_mtim)) {
            add_link_source(&it->sources, name, dirfd);
            break;
          }
        }
      }
      return 0;
    }

    int e = errno;
    if (e == EEXIST && strcmp(target, name) == 0) return 0;
    struct stat st1, st2;
    if (fstatat(top, target, &st1, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(top, name, &st2, AT_SYMLINK_NOFOLLOW) == 0 && st1.st_dev == st2.st_dev &&
        st1.st_ino == st2.st_ino)
      return 0;

    errno = e;
    switch (maybe_recoverable(name, &interdir_made)) {
      case RECOVERY_RETRY:
        continue;
      case RECOVERY_SKIP:
        return 0;
      case RECOVERY_NONE:
        if (incremental_option && errno == EEXIST) return 0;
        link_error(target, name);
        return 1;
    }
  }
}

int extract_symlink(const char *name, char) {
  const char *target = current_stat_info.link_target.c_str();
  bool interdir_made = false;

  // Every symbolic link waits for the end of the run, so that no later
  // member can be written through it; one whose target leads out of the
  // tree would be reported as a placeholder, the others as links.
  if (!absolute_names_option) {
    bool leads_out = target[0] == '/' || contains_dot_dot(target);
    return create_placeholder_file(name, true, &interdir_made, !leads_out);
  }

  for (;;) {
    int dirfd;
    const char *base;
    if (locate(name, &dirfd, &base) == 0 && symlinkat(target, dirfd, base) == 0) {
      set_stat({-1, dirfd, base, name}, member_attrs(current_stat_info), nullptr, 0,
               PERMSTATE_UNKNOWN, SYMTYPE);
      return 0;
    }
    switch (maybe_recoverable(name, &interdir_made)) {
      case RECOVERY_RETRY:
        continue;
      case RECOVERY_SKIP:
        return 0;
      case RECOVERY_NONE:
        symlink_error(target, name);
        return 1;
    }
  }
}

// Devices and FIFOs share everything but the call that makes them.
int extract_special(const char *name, char typeflag, bool fifo) {
  mode_t mode = current_stat_info.st.st_mode & ~current_umask;
  mode_t invert = extraction.same_owner > 0 ? mode & 077 : 0;
  bool interdir_made = false;
  for (;;) {
    int dirfd;
    const char *base;
    if (locate(name, &dirfd, &base) == 0 &&
        (fifo ? mkfifoat(dirfd, base, mode ^ invert)
              : mknodat(dirfd, base, mode ^ invert, current_stat_info.st.st_rdev)) == 0) {
      set_stat({-1, dirfd, base, name}, member_attrs(current_stat_info), nullptr, invert,
               PERMSTATE_ARCHIVED, typeflag);
      return 0;
    }
    switch (maybe_recoverable(name, &interdir_made)) {
      case RECOVERY_RETRY:
        continue;
      case RECOVERY_SKIP:
        return 0;
      case RECOVERY_NONE:
        if (fifo)
          mkfifo_error(name);
        else
          mknod_error(name);
        return 1;
    }
  }
}

int extract_node(const char *name, char typeflag) { return extract_special(name, typeflag, false); }
int extract_fifo(const char *name, char typeflag) { return extract_special(name, typeflag, true); }

int extract_volhdr(const char *, char) {
  skip_member();
  return 0;
}

int extract_failure(const char *, char) { return 1; }

// The piece of a member continued from another volume cannot be made into
// a file; its data is passed over like that of any member that failed.
int extract_continued(const char *, char) {
  skip_member();
  return 1;
}

// Chooses the extractor for TYPEFLAG and applies the overwrite policy.
// False when the member is not to be extracted.
bool prepare_to_extract(const char *name, char typeflag, extractor *fun) {
  bool to_file_system = !(to_stdout_option || to_command_option);
  bool proceed = to_file_system;

  switch (typeflag) {
    case AREGTYPE:
    case REGTYPE:
    case CONTTYPE:
      if (current_stat_info.trailing_slash) {
        *fun = extract_dir;
      } else {
        *fun = extract_file;
        proceed = true;
      }
      break;
    case LNKTYPE:
      *fun = extract_link;
      break;
    case SYMTYPE:
      *fun = extract_symlink;
      break;
    case CHRTYPE:
      current_stat_info.st.st_mode |= S_IFCHR;
      *fun = extract_node;
      break;
    case BLKTYPE:
      current_stat_info.st.st_mode |= S_IFBLK;
      *fun = extract_node;
      break;
    case DIRTYPE:
    case KEB_DUMPDIR:
      *fun = extract_dir;
      if (current_stat_info.dumpdir_member) extraction.delay_directory_restore = true;
      break;
    case FIFOTYPE:
      *fun = extract_fifo;
      break;
    case KEB_LONGNAME:
    case KEB_LONGLINK:
      ERROR((0, 0, "Unexpected long name header"));
      *fun = extract_failure;
      break;
    case KEB_MULTIVOL:
      ERROR((0, 0, "%s: Cannot extract -- file is continued from another volume",
             quotearg_colon(name)));
      *fun = extract_continued;
      break;
    case KEB_SPARSE:
      *fun = extract_file;
      proceed = true;
      break;
    case KEB_VOLHDR:
      *fun = extract_volhdr;
      break;
    default:
      WARNOPT(WARN_UNKNOWN_CAST, (0, 0, "%s: Unknown file type `%c', extracted as normal file",
                                  quotearg_colon(name), typeflag));
      *fun = extract_file;
      break;
  }
  if (!proceed) return false;

  switch (old_files_option) {
    case OLD_FILES_UNLINK_FIRST: {
      if (!to_file_system) break;
      int dirfd;
      const char *base;
      int removed = 0;
      errno = 0;
      if (locate(name, &dirfd, &base) == 0) {
        bool removed_dir;
        removed = remove_any_file_at(
            dirfd, base, recursive_unlink_option ? RECURSIVE_REMOVE_OPTION : ORDINARY_REMOVE_OPTION,
            &removed_dir);
        if (removed_dir) walker_flush();
      }
      if (removed == 0 && errno && errno != ENOENT) {
        unlink_error(name);
        return false;
      }
      break;
    }
    case OLD_FILES_KEEP_NEWER:
      if (file_newer_p(name, &current_stat_info)) {
        WARNOPT(WARN_IGNORE_NEWER, (0, 0, "Current %s is newer or same age", quote(name)));
        return false;
      }
      break;
    case OLD_FILES_DEFAULT:
    case OLD_FILES_NO_OVERWRITE_DIR:
    case OLD_FILES_OVERWRITE:
    case OLD_FILES_KEEP:
    case OLD_FILES_SKIP:
      break;
  }
  return true;
}

}  // namespace

void extr_init() {
  we_are_root = geteuid() == 0;
  extraction.same_permissions = same_permissions_option + we_are_root;
  extraction.same_owner = same_owner_option + we_are_root;
  extraction.delay_directory_restore = delay_directory_restore_option;
  newdir_umask = umask(0);
  if (extraction.same_permissions > 0) {
    current_umask = 0;
  } else {
    umask(newdir_umask);
    current_umask = newdir_umask;
  }
  catch_interruptions();
}

void extract_archive() {
  fatal_exit_hook = extract_finish;
  priv_drop_linkdir();

  set_next_block_after(current_header);
  decode_header(current_header, &current_stat_info, &current_format, true);
  const char *name = current_stat_info.name.c_str();
  remember_archive_links();
  if (!*name || (interactive_option && !confirm("extract", name))) {
    skip_member();
    return;
  }
  if (verbose_option) print_header(&current_stat_info, current_header, -1);

  update_root();
  // Names are made safe when they are decoded; this guards the rule
  // itself, as nothing below may climb out of the working directory.
  if (!absolute_names_option && (name[0] == '/' || contains_dot_dot(name))) {
    ERROR((0, 0, "%s: Member name contains %s", quotearg_colon(name), quote("..")));
    skip_member();
    return;
  }

  if (!extraction.delay_directory_restore) apply_nonancestor_delayed_set_stat(name, false);

  // A file below a link is not this tree's to back up; the member itself
  // is refused below.
  if (backup_option && !through_planted_link(current_root, name) &&
      !maybe_backup_file(name, false)) {
    int e = errno;
    ERROR((0, e, "%s: Was unable to backup this file", quotearg_colon(name)));
    skip_member();
    return;
  }

  char typeflag = current_stat_info.sparse ? KEB_SPARSE : current_header->header.typeflag;
  extractor fun = nullptr;
  if (prepare_to_extract(name, typeflag, &fun)) {
    member_regained_access = false;
    if (fun && fun(name, typeflag) != 0 && backup_option) undo_last_backup();
  } else {
    skip_member();
  }
}

void remember_archive_links() {
  if (absolute_names_option) return;
  const std::string &name = current_stat_info.name;
  char typeflag = current_header->header.typeflag;
  if (!name.empty() && (typeflag == SYMTYPE || (typeflag == LNKTYPE &&
                                                is_planted_link(current_stat_info.link_target.c_str()))))
    planted_links.insert(link_key(name.data(), name.size()));
}

void extract_finish() {
  // Also the fatal-exit hook: it must run once, and never again from a
  // fatal error of its own.
  fatal_exit_hook = nullptr;
  discard_output();
  apply_nonancestor_delayed_set_stat("", false);
  apply_delayed_links();
  apply_nonancestor_delayed_set_stat("", true);
  walker_flush();
}

bool rename_directory(const char *source, const char *destination) {
  walker_flush();
  bool ok = rename(source, destination) == 0;
  int e = errno;
  if (!ok && e == ENOENT && make_directories(destination)) {
    ok = rename(source, destination) == 0;
    e = errno;
  }
  walker_flush();
  if (ok) return true;
  ERROR((0, e, "Cannot rename %s to %s", quote_n(0, source), quote_n(1, destination)));
  return false;
}

// This platform has no process privilege sets: nothing to drop or restore.
void priv_drop_linkdir() {}
void priv_restore_linkdir() {}
