#include "src/fs/delayed_dirs.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "src/diag/diag.h"

namespace {

// Is DIR a directory above NAME (of NAME_LEN bytes)?
bool is_ancestor(const std::string &dir, const char *name, size_t name_len) {
  size_t len = dir.size();
  return len > 0 && len < name_len && (name[len] == '/' || dir[len - 1] == '/') &&
         memcmp(name, dir.data(), len) == 0;
}

// Where the part of a name below the directory DIR, an ancestor, begins.
size_t below(const std::string &dir) { return dir.size() + (dir.back() == '/' ? 0 : 1); }

}  // namespace

void delayed_dirs::add(const char *name, size_t length, int key, const file_attrs &attrs,
                       mode_t invert, permstate state, const struct stat *id, std::string real) {
  // A directory made or taken over again is pending, not finished.
  if (id && !finished_.empty()) finished_.set_pending(id->st_dev, id->st_ino);
  stack_.push_back({id != nullptr, id ? id->st_dev : 0, id ? id->st_ino : 0, attrs, invert, state,
                    false, key, std::string(name, length), std::move(real)});
}

// Nothing of a member is set on an intermediate directory, only its
// flipped bits are flipped back, unless a repair makes it a member's.
void delayed_dirs::directory_made(const char *name, size_t length, int key, int fd,
                                  mode_t invert) {
  struct stat st;
  bool known = fd >= 0 && fstat(fd, &st) == 0;
  add(name, length, key, file_attrs{}, invert, PERMSTATE_INTERDIR, known ? &st : nullptr);
}

bool delayed_dirs::repair(const struct stat *st, const file_attrs &attrs, mode_t invert) {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (it->is(*st)) {
      it->attrs = attrs;
      it->invert_permissions = invert;
      it->state = PERMSTATE_ARCHIVED;
      return true;
    }
  }
  return false;
}

// An existing directory taken over by a directory member keeps its mode
// until its record is applied; one whose attributes are set already is
// opened up only when a later member is made in it again (move_to).
bool delayed_dirs::regain_access(path_resolver &paths, const char *name,
                                 const std::vector<record *> &queued) {
  int key = paths.key_of(name);
  size_t name_len = strlen(name);
  std::vector<record *> found;
  auto consider = [&](record &d) {
    if (d.root == key && d.have_id && is_ancestor(d.name, name, name_len)) found.push_back(&d);
  };
  for (record &d : stack_) consider(d);
  for (record *d : queued) consider(*d);
  // Outer directories first: the inner ones are reached through them.
  std::sort(found.begin(), found.end(),
            [](const record *a, const record *b) { return a->name.size() < b->name.size(); });

  bool changed = false;
  for (record *d : found) {
    int dirfd;
    const char *base;
    struct stat st;
    if (paths.walk(key, d->where(), &dirfd, &base) != 0 ||
        fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !d->is(st))
      continue;
    mode_t added = S_IRWXU & ~S_IRUSR & ~st.st_mode;
    if (!added || fchmodat(dirfd, base, (st.st_mode | added) & 07777, 0) != 0) continue;
    d->invert_permissions |= added;
    changed = true;
  }
  return changed;
}

// The directory must still be the one that was recorded, so that the
// attributes never land on whatever replaced it.
bool delayed_dirs::apply(path_resolver &paths, const record &d, bool check_for_renamed) {
  // Once the links are made, a directory whose identity was never learnt
  // could be reached through one of them: it is left alone.
  if (!d.have_id && links_made_) return false;
  int dirfd;
  const char *base;
  struct stat st;
  if (paths.walk(d.root, d.where(), &dirfd, &base) != 0 ||
      fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (check_for_renamed) stat_error(d.name.c_str());
    return false;
  }
  // A directory entered again is known by the name of the member that came
  // back into it, which may be a user's link to it; the link leads to it
  // only when it stays beneath the root.
  std::string real;
  if (S_ISLNK(st.st_mode) && d.reentered && d.real.empty() &&
      paths.real_name(d.root, d.name.c_str(), &real) == 0 &&
      (paths.walk(d.root, real.c_str(), &dirfd, &base) != 0 ||
       fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0))
    return false;
  // An inode freed with the directory may be given to what replaced it.
  if (!S_ISDIR(st.st_mode) || (d.have_id && !d.is(st))) {
    if (check_for_renamed)
      ERROR((0, 0, "%s: Directory renamed before its status could be extracted",
             quotearg_colon(d.name.c_str())));
    return false;
  }
  fs_target t{-1, dirfd, base, d.name.c_str()};
  if (d.reentered)
    restore_reentered(t, d, st);
  else
    attributes_.set_stat(t, d.attrs, &st, d.invert_permissions, d.state, DIRTYPE);
  return true;
}

// The owner and mode are as they were set; the times are not, after the
// entries made in it, and the bits given back go again.
void delayed_dirs::restore_reentered(const fs_target &t, const record &d,
                                     const struct stat &st) const {
  if (d.restore_times) {
    timespec ts[2] = {d.attrs.atime, d.attrs.mtime};
    if (utimensat(t.dirfd, t.base, ts, 0) != 0) utime_error(t.name);
  }
  if (d.invert_permissions)
    attributes_.set_stat(t, d.attrs, &st, d.invert_permissions, PERMSTATE_INTERDIR, DIRTYPE);
}

void delayed_dirs::remember_finished(const record &d) {
  if (!remembering_ || !d.have_id) return;
  bool times = d.reentered ? d.restore_times
                           : d.state != PERMSTATE_INTERDIR && attributes_.restores_times();
  finished_.set(d.dev, d.ino, times ? finished_dirs::WITH_TIMES : finished_dirs::ACCESS_ONLY);
  // The directories above the next member may now include a finished one.
  checked_root_ = INT_MIN;
}

bool delayed_dirs::reenter(path_resolver &paths, const char *name, size_t name_len) {
  const char *slash = static_cast<const char *>(memrchr(name, '/', name_len));
  if (!slash) return false;
  size_t parent_len = size_t(slash - name);
  while (parent_len > 0 && name[parent_len - 1] == '/') parent_len--;
  // "/" is never taken back.
  if (parent_len == 0) return false;
  int key = paths.key_of(name);
  // Many others are made where the member before was.
  if (key == checked_root_ && checked_parent_.size() == parent_len &&
      memcmp(checked_parent_.data(), name, parent_len) == 0)
    return false;
  checked_root_ = key;
  checked_parent_.assign(name, parent_len);

  // Only the directory an entry is made in changes: the member's parent,
  // or the deepest of its ancestors there is when the rest is to be made.
  int dirfd;
  const char *base;
  struct stat st;
  if (paths.walk(key, name, &dirfd, &base) == 0)
    return fstat(dirfd, &st) == 0 && take_back(checked_parent_, key, st);
  if (errno != ENOENT) return false;
  std::string dir;
  for (size_t end = parent_len - 1; end > 0; end--) {
    if (name[end] != '/' || name[end - 1] == '/') continue;
    dir.assign(name, end);
    if (paths.walk(key, dir.c_str(), &dirfd, &base) == 0 && fstatat(dirfd, base, &st, 0) == 0)
      return take_back(dir, key, st);
  }
  return false;
}

// The directory DIR of root KEY, whose status is ST, goes back on the
// stack if its attributes were set already. True when it went back
// without its owner's write or search permission.
bool delayed_dirs::take_back(const std::string &dir, int key, const struct stat &st) {
  finished_dirs::state known = finished_.get(st.st_dev, st.st_ino);
  if (known != finished_dirs::ACCESS_ONLY && known != finished_dirs::WITH_TIMES) return false;
  finished_.set(st.st_dev, st.st_ino, finished_dirs::PENDING);
  file_attrs now{st.st_mode, st.st_uid, st.st_gid, st.st_atim, st.st_mtim, {}};
  stack_.push_back({true, st.st_dev, st.st_ino, now, 0, PERMSTATE_INTERDIR, false, key, dir, {},
                    true, known == finished_dirs::WITH_TIMES});
  return (st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR);
}

void delayed_dirs::end_of_members() {
  remembering_ = false;
  finished_.clear();
}

size_t delayed_dirs::pop_nonancestors(path_resolver &paths, const char *name, size_t name_len,
                                      bool after_links, std::vector<record> *taken) {
  int key = paths.key_of(name);
  bool check_for_renamed = false;
  while (!stack_.empty()) {
    record &d = stack_.back();
    if (d.root == key && is_ancestor(d.name, name, name_len)) return below(d.name);
    if (d.after_links) {
      if (!after_links) return 0;
      check_for_renamed = true;
    }
    // An intermediate directory of the super-user has nothing to set.
    if (check_for_renamed || d.state != PERMSTATE_INTERDIR || d.invert_permissions ||
        d.reentered) {
      d.check_for_renamed = check_for_renamed;
      if (taken)
        taken->push_back(std::move(d));
      else if (apply(paths, d, check_for_renamed))
        remember_finished(d);
    }
    stack_.pop_back();
  }
  return 0;
}

void delayed_dirs::apply_taken(path_resolver &paths, const std::vector<record> &taken) {
  for (const record &d : taken)
    if (apply(paths, d, d.check_for_renamed)) remember_finished(d);
}

// The directory's record is on top unless --delay-directory-restore keeps
// others above it.
void delayed_dirs::wait_for_links(int key, const char *name, size_t parent_len) {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
    if (it->root == key && it->name.size() == parent_len &&
        memcmp(it->name.data(), name, parent_len) == 0) {
      if (!it->after_links)
        for (record &d : stack_) d.after_links = true;
      break;
    }
  }
}
