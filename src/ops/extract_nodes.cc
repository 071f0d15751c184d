// Extraction of the members that are not regular files: directories,
// hard and symbolic links, devices and FIFOs, and the types that make
// nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/diag/diag.h"
#include "src/members/header_read.h"
#include "src/members/member_data.h"
#include "src/members/names.h"
#include "src/ops/extract.h"
#include "src/ops/extractor.h"
#include "src/ops/incremen.h"
#include "src/options/options.h"

template <class Make>
extractor::attempt extractor::make_member(const char *name, bool *interdir_made, int *dirfd,
                                          const char **base, Make make) {
  for (;;) {
    if (paths_.locate(name, dirfd, base) == 0 && make(*dirfd, *base) == 0) return MADE;
    switch (maybe_recoverable(name, interdir_made)) {
      case RECOVERY_RETRY:
        continue;
      case RECOVERY_SKIP:
        return KEPT;
      case RECOVERY_NONE:
        return FAILED;
    }
  }
}

// Makes the directory NAME with *MODE, or takes over the one there per the
// overwrite policy (*MODE then becomes its mode; a link to a directory
// beneath the root stands for that directory, whose name goes to *REAL).
// 0 when there is a directory of the member's own now (*ID, when
// *HAVE_ID, is it), 1 after reporting, -1 when an existing one is kept as
// it is; 2 when the member turned out to be a directory made on the way,
// which now has its attributes.
int extractor::make_dir(const char *name, mode_t *mode, struct stat *id, bool *have_id,
                        std::string *real) {
  bool interdir_made = false;
  int dirfd = -1;
  const char *base = nullptr;
  for (;;) {
    if (paths_.locate(name, &dirfd, &base) == 0 && mkdirat(dirfd, base, *mode) == 0) {
      *have_id = fstatat(dirfd, base, id, AT_SYMLINK_NOFOLLOW) == 0;
      return 0;
    }
    if (errno == EEXIST && (interdir_made || options_.old_files_option == OLD_FILES_DEFAULT ||
                            options_.old_files_option == OLD_FILES_OVERWRITE)) {
      struct stat st;
      if (fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode) && !interdir_made && !existing_link_dir(name, real, &st)) {
          mkdir_error(name);
          return 1;
        }
        if (interdir_made) {
          if (!dirs_.repair(&st, member_attrs(member()),
                            (member().st.st_mode ^ st.st_mode) & 0777 & ~current_umask_))
            ERROR((0, 0, "%s: Unexpected inconsistency when making directory",
                   quotearg_colon(name)));
          return 2;
        }
        if (S_ISDIR(st.st_mode)) {
          *mode = st.st_mode;
          *id = st;
          *have_id = true;
          return 0;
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
    return -1;
  }
}

// NAME, from the member's root, is a link: true when it leads to an
// object beneath the root, whose name goes to *REAL and status to *ST;
// false with errno when it leads out. A dangling link is what is there.
bool extractor::existing_link_dir(const char *name, std::string *real, struct stat *st) {
  int key = paths_.key_of(name);
  if (paths_.real_name(key, name, real) != 0) {
    real->clear();
    return errno != ENOTDIR && errno != ELOOP;
  }
  int dirfd;
  const char *base;
  const char *target = real->c_str();
  struct stat found;
  if (paths_.walk(paths_.key_of(target), target, &dirfd, &base) == 0 &&
      fstatat(dirfd, base, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(found.st_mode))
    *st = found;
  else
    real->clear();
  return true;
}

int extractor::extract_dir(const char *name, char typeflag) {
  if (options_.one_file_system_option && root_device == 0) {
    struct stat st;
    if (stat(".", &st) != 0)
      stat_diag(".");
    else
      root_device = st.st_dev;
  }

  if (options_.incremental_option) {
    purger_.purge_directory(paths_, name, root_device,
                            [this](const char *source, const char *destination) {
                              return rename_directory(source, destination);
                            });
    // The purge may have removed or renamed directories held open.
    paths_.flush();
  } else if (typeflag != DIRTYPE) {
    skip_member();
  }

  mode_t member_mode = member().st.st_mode;
  mode_t mode = dir_creation_mode();

  struct stat id;
  bool have_id = false;
  std::string real;
  int status = make_dir(name, &mode, &id, &have_id, &real);
  if (status == 2) return 0;
  if (status == 1) return 1;

  // --keep-old-files and --no-overwrite-dir leave an existing directory's
  // attributes alone.
  if (status != 0 && options_.old_files_option != OLD_FILES_DEFAULT &&
      options_.old_files_option != OLD_FILES_OVERWRITE)
    return status;

  file_attrs attrs = member_attrs(member());
  int key = paths_.key_of(name);
  if (status == 0) {
    // Everything is set on the directory itself, not on a link to it.
    dirs_.add(name, strlen(name), key, attrs, (mode ^ member_mode) & 0777 & ~current_umask_,
              PERMSTATE_ARCHIVED, have_id ? &id : nullptr, std::move(real));
  } else {
    int dirfd;
    const char *base;
    struct stat st;
    bool known = paths_.locate(name, &dirfd, &base) == 0 &&
                 fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    dirs_.add(name, strlen(name), key, attrs, 0, PERMSTATE_UNKNOWN, known ? &st : nullptr);
  }
  return status;
}

int extractor::extract_link(const char *name, char) {
  const char *target = member().link_target.c_str();
  bool interdir_made = false;
  // A relative target is taken from the working directory, whatever the
  // name, and only through what the root confines.
  int key = paths_.key_of(target);
  unique_fd target_dir;
  const char *target_base;
  if (paths_.walk_owned(key, target, &target_dir, &target_base) != 0) {
    link_error(target, name);
    return 1;
  }
  int tdir = target_dir.get();

  if (!options_.absolute_names_option) {
    if (contains_dot_dot(target)) return create_placeholder_file(name, false, &interdir_made, false);
    // A second name for a symbolic link is a link too, and waits like one.
    struct stat ts;
    if (fstatat(tdir, target_base, &ts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(ts.st_mode))
      return create_placeholder_file(name, false, &interdir_made, true);
  }

  for (;;) {
    int dirfd = -1;
    const char *base = nullptr;
    if (paths_.locate(name, &dirfd, &base) == 0 && linkat(tdir, target_base, dirfd, base, 0) == 0) {
      // A new name for a placeholder is made into the same link later.
      struct stat st;
      if (!links_.empty() && fstatat(tdir, target_base, &st, AT_SYMLINK_NOFOLLOW) == 0)
        links_.add_name_if_placeholder(st, name, paths_.key_of(name), dirfd);
      return 0;
    }

    int e = errno;
    if (e == EEXIST && strcmp(target, name) == 0) return 0;
    struct stat st1, st2;
    if (e == EEXIST && fstatat(tdir, target_base, &st1, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstatat(dirfd, base, &st2, AT_SYMLINK_NOFOLLOW) == 0 && st1.st_dev == st2.st_dev &&
        st1.st_ino == st2.st_ino)
      return 0;

    errno = e;
    switch (maybe_recoverable(name, &interdir_made)) {
      case RECOVERY_RETRY:
        continue;
      case RECOVERY_SKIP:
        return 0;
      case RECOVERY_NONE:
        if (options_.incremental_option && errno == EEXIST) return 0;
        link_error(target, name);
        return 1;
    }
  }
}

int extractor::extract_symlink(const char *name, char) {
  const char *target = member().link_target.c_str();
  bool interdir_made = false;

  // Every symbolic link waits for the end of the run, so that no later
  // member can be written through it; one whose target leads out of the
  // tree would be reported as a placeholder, the others as links.
  if (!options_.absolute_names_option) {
    bool leads_out = target[0] == '/' || contains_dot_dot(target);
    return create_placeholder_file(name, true, &interdir_made, !leads_out);
  }

  int dirfd;
  const char *base;
  switch (make_member(name, &interdir_made, &dirfd, &base, [target](int dirfd, const char *base) {
    return symlinkat(target, dirfd, base);
  })) {
    case MADE:
      attributes_.set_stat({-1, dirfd, base, name}, member_attrs(member()), nullptr, 0,
               PERMSTATE_UNKNOWN, SYMTYPE);
      return 0;
    case KEPT:
      return 0;
    case FAILED:
      symlink_error(target, name);
      return 1;
  }
  return 1;
}

// Devices and FIFOs share everything but the call that makes them.
int extractor::extract_special(const char *name, char typeflag, bool fifo) {
  mode_t mode = member().st.st_mode & ~current_umask_;
  mode_t invert = attributes_.policy().same_owner ? mode & 077 : 0;
  bool interdir_made = false;
  int dirfd;
  const char *base;
  dev_t rdev = member().st.st_rdev;
  auto make = [=](int dirfd, const char *base) {
    return fifo ? mkfifoat(dirfd, base, mode ^ invert) : mknodat(dirfd, base, mode ^ invert, rdev);
  };
  switch (make_member(name, &interdir_made, &dirfd, &base, make)) {
    case MADE:
      attributes_.set_stat({-1, dirfd, base, name}, member_attrs(member()), nullptr, invert,
               PERMSTATE_ARCHIVED, typeflag);
      return 0;
    case KEPT:
      return 0;
    case FAILED:
      if (fifo)
        mkfifo_error(name);
      else
        mknod_error(name);
      return 1;
  }
  return 1;
}

int extractor::extract_node(const char *name, char typeflag) {
  return extract_special(name, typeflag, false);
}
int extractor::extract_fifo(const char *name, char typeflag) {
  return extract_special(name, typeflag, true);
}

int extractor::extract_volhdr(const char *, char) {
  skip_member();
  return 0;
}

int extractor::extract_failure(const char *, char) { return 1; }

// The piece of a member continued from another volume cannot be made into
// a file; its data is passed over like that of any member that failed.
int extractor::extract_continued(const char *, char) {
  skip_member();
  return 1;
}

// Makes an empty file with no permissions at NAME to hold the place of a
// link made at the end of the run. A failure is reported as the link's
// own when REPORT_AS_LINK.
int extractor::create_placeholder_file(const char *name, bool is_symlink, bool *interdir_made,
                                       bool report_as_link) {
  const char *target = member().link_target.c_str();
  int fd = -1;
  int dirfd;
  const char *base;
  switch (make_member(name, interdir_made, &dirfd, &base, [&fd](int dirfd, const char *base) {
    fd = openat(dirfd, base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    return fd >= 0 ? 0 : -1;
  })) {
    case MADE:
      break;
    case KEPT:
      return 0;
    case FAILED:
      if (!report_as_link)
        open_error(name);
      else if (is_symlink)
        symlink_error(target, name);
      else
        link_error(target, name);
      return 1;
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
  int root = paths_.current_root();
  unique_fd target_dir;
  const char *target_base;
  bool have_target_id = !is_symlink &&
                        paths_.walk_owned(root, target, &target_dir, &target_base) == 0 &&
                        fstatat(target_dir.get(), target_base, &ts, AT_SYMLINK_NOFOLLOW) == 0;
  deferred_links::link_spec wanted{is_symlink, is_symlink ? member().st.st_uid : 0,
                                 is_symlink ? member().st.st_gid : 0, member().atime,
                                 member().mtime, target, root,
                                 have_target_id ? &ts : nullptr,
                                 is_symlink ? &member().xattr_map : nullptr};
  int key = paths_.key_of(name);
  if (!links_.add(st, wanted, name, key, dirfd)) {
    stat_error(name);
    return 1;
  }

  // Making the link will change the directory holding the placeholder:
  // its attributes, and those of the records below, wait until then.
  size_t parent_len = base > name ? size_t(base - name - 1) : 0;
  dirs_.wait_for_links(key, name, parent_len);
  return 0;
}
