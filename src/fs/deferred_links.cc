/*
 * Queues links during extraction and makes them at the end, by swapping each placeholder file for
 * its link. A queued link holds the placeholder's device, inode and modification time plus a list
 * of names, to which later hard links to the same placeholder are added. When the queue is
 * applied, each name is resolved again and skipped unless both its directory and its file still
 * match what was recorded.
 */
#include "src/fs/deferred_links.h"

#include <fcntl.h>
#include <unistd.h>

#include "src/diag/diag.h"
#include "src/fs/attributes.h"

bool deferred_links::add_source(std::vector<source> *sources, const char *name, int key,
                                int dirfd) {
  struct stat dst;
  if (fstat(dirfd, &dst) != 0) return false;
  sources->push_back({name, key, dst.st_dev, dst.st_ino});
  return true;
}

bool deferred_links::add(const struct stat &placeholder, const link_spec &wanted, const char *name,
                         int key, int dirfd) {
  const struct stat *id = wanted.target_id;
  // The values follow the field order of link. The zero target ids mean nothing unless
  // have_target_id is set.
  link l{placeholder.st_dev, placeholder.st_ino, placeholder.st_mtim, wanted.is_symlink,
         wanted.uid, wanted.gid, wanted.atime, wanted.mtime, {}, wanted.target, wanted.target_root,
         id != nullptr, id ? id->st_dev : 0, id ? id->st_ino : 0,
         wanted.xattrs ? *wanted.xattrs : std::vector<xattr_entry>()};
  // The link is queued only once it has a name, so every queued link has at least one source.
  if (!add_source(&l.sources, name, key, dirfd)) return false;
  links_.push_back(std::move(l));
  return true;
}

void deferred_links::add_name_if_placeholder(const struct stat &target, const char *name, int key,
                                             int dirfd) {
  // The time is compared too, because a freed inode number can be given to a new file.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (it->dev == target.st_dev && it->ino == target.st_ino &&
        timespec_equal(it->mtime, target.st_mtim)) {
      add_source(&it->sources, name, key, dirfd);
      return;
    }
  }
}

void deferred_links::make_link(path_resolver &paths, const link &l, const source &s,
                               unique_fd *first_dir, std::string *first_base) {
  const char *name = s.name.c_str();
  unique_fd dir;
  const char *base;
  struct stat st;
  // Kept while the target of a hard link is resolved.
  if (paths.walk_owned(s.root, name, &dir, &base) != 0) return;
  int dirfd = dir.get();
  // A later member replaced the placeholder, or the directory it was made
  // in: leave what is there.
  if (fstat(dirfd, &st) != 0 || st.st_dev != s.dir_dev || st.st_ino != s.dir_ino) return;
  if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != l.dev ||
      st.st_ino != l.ino || !timespec_equal(st.st_mtim, l.mtime))
    return;
  if (unlinkat(dirfd, base, 0) != 0) {
    unlink_error(name);
    return;
  }
  // Only symbolic links set first_dir. If linking to the first name fails, a separate symbolic
  // link is made below.
  if (*first_dir && linkat(first_dir->get(), first_base->c_str(), dirfd, base, 0) == 0) return;
  if (!l.is_symlink) {
    int tdir;
    const char *tbase;
    if (!l.have_target_id || paths.walk(l.target_root, l.target.c_str(), &tdir, &tbase) != 0 ||
        fstatat(tdir, tbase, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != l.target_dev ||
        st.st_ino != l.target_ino)
      ERROR((0, 0, "%s: Hard link target %s changed before the link could be made",
             quotearg_colon(name), quote(l.target.c_str())));
    else if (linkat(tdir, tbase, dirfd, base, 0) != 0)
      link_error(l.target.c_str(), name);
  } else if (symlinkat(l.target.c_str(), dirfd, base) != 0) {
    symlink_error(l.target.c_str(), name);
  } else {
    // The mode of 0 is never applied, since set_stat skips the mode for SYMTYPE.
    file_attrs a{0, l.uid, l.gid, l.link_atime, l.link_mtime, l.xattrs};
    attributes_.set_stat({-1, dirfd, base, name}, a, nullptr, 0, PERMSTATE_UNKNOWN, SYMTYPE);
    if (!*first_dir) {
      // A duplicate is needed because dir closes its own descriptor on return.
      first_dir->reset(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
      *first_base = base;
    }
  }
}

void deferred_links::apply(path_resolver &paths) {
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    unique_fd first_dir;
    std::string first_base;
    // With names a, b, c, c becomes the symbolic link and b, a its hard links; if c was replaced
    // meanwhile, b takes that role.
    for (auto s = it->sources.rbegin(); s != it->sources.rend(); ++s)
      make_link(paths, *it, *s, &first_dir, &first_base);
  }
  links_.clear();
}
