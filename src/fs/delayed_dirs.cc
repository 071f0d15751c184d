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

}  // namespace

void delayed_dirs::add(const char *name, size_t length, int key, const file_attrs &attrs,
                       mode_t invert, permstate state, const struct stat *id, std::string real) {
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
// final: nothing is opened up again.
bool delayed_dirs::regain_access(path_resolver &paths, const char *name) {
  int key = paths.key_of(name);
  size_t name_len = strlen(name);
  std::vector<record *> found;
  for (record &d : stack_)
    if (d.root == key && d.have_id && is_ancestor(d.name, name, name_len)) found.push_back(&d);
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
void delayed_dirs::apply(path_resolver &paths, const record &d, bool check_for_renamed) {
  // Once the links are made, a directory whose identity was never learnt
  // could be reached through one of them: it is left alone.
  if (!d.have_id && links_made_) return;
  int dirfd;
  const char *base;
  struct stat st;
  if (paths.walk(d.root, d.where(), &dirfd, &base) != 0 ||
      fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (check_for_renamed) stat_error(d.name.c_str());
    return;
  }
  // An inode freed with the directory may be given to what replaced it.
  if (!S_ISDIR(st.st_mode) || (d.have_id && !d.is(st))) {
    if (check_for_renamed)
      ERROR((0, 0, "%s: Directory renamed before its status could be extracted",
             quotearg_colon(d.name.c_str())));
    return;
  }
  attributes_.set_stat({-1, dirfd, base, d.name.c_str()}, d.attrs, &st, d.invert_permissions,
                       d.state, DIRTYPE);
}

std::vector<delayed_dirs::record> delayed_dirs::take_nonancestor(const path_resolver &paths,
                                                                 const char *name,
                                                                 bool after_links) {
  size_t name_len = strlen(name);
  int key = paths.key_of(name);
  bool check_for_renamed = false;
  std::vector<record> taken;
  while (!stack_.empty()) {
    record &d = stack_.back();
    if (d.after_links) {
      if (!after_links) break;
      check_for_renamed = true;
    }
    if (d.root == key && is_ancestor(d.name, name, name_len)) break;
    // An intermediate directory of the super-user has nothing to set.
    if (check_for_renamed || d.state != PERMSTATE_INTERDIR || d.invert_permissions) {
      d.check_for_renamed = check_for_renamed;
      taken.push_back(std::move(d));
    }
    stack_.pop_back();
  }
  return taken;
}

void delayed_dirs::apply_taken(path_resolver &paths, const std::vector<record> &taken) {
  for (const record &d : taken) apply(paths, d, d.check_for_renamed);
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
