// Where member names are resolved during extraction, and what they may
// pass through.
//
// A member name is taken relative to the working directory at the time
// the member is extracted; -C may change it between members. Each such
// directory is kept open as a root, and names waiting for the end of the
// run remember which root they belong to (a "key"). Every name is
// resolved from its root by descriptor, and a symbolic link on the way is
// followed only while it stays beneath that root, whoever made it: the
// archive, an earlier run or the user. A link leading out (an absolute
// target, or ".." climbing above the root) is not followed, and what lies
// behind it answers ENOTDIR, as a link that is not a directory would.
// With -P everything is followed.
//
// The kernel's confined lookup is used where it exists; elsewhere, or
// when TAR_RESOLVE=walk is in the environment at start, a walk of one
// component at a time does the same.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "support/unique_fd.h"

class listing_state;

// Told of each missing directory a walk makes on the way to a name.
class interdir_observer {
 public:
  // NAME's first LENGTH bytes name the directory, made from root KEY with
  // the permission bits INVERT flipped (so that its owner can fill it); FD
  // is a descriptor of it, or negative.
  virtual void directory_made(const char *name, size_t length, int key, int fd, mode_t invert) = 0;

 protected:
  ~interdir_observer() = default;
};

struct tar_options;
class working_dirs;

class path_resolver {
 public:
  // The key of names beginning with "/" (only with -P): resolved from "/".
  static constexpr int ABSOLUTE_ROOT = -2;

  // DIRS are the -C directories, which may change the working directory
  // between members; LISTING shows the directories made on the way.
  path_resolver(const tar_options &options, const working_dirs &dirs, listing_state &listing);
  path_resolver(const path_resolver &) = delete;
  path_resolver &operator=(const path_resolver &) = delete;

  // Directories made on the way get 0777 less NEWDIR_UMASK; an ordinary
  // user (not WE_ARE_ROOT) keeps write and search permission until the end.
  void configure(bool we_are_root, mode_t newdir_umask) {
    we_are_root_ = we_are_root;
    newdir_umask_ = newdir_umask;
  }

  // Takes the working directory as the root of the names that follow. It
  // changes only through -C, so it is looked at again only after a change.
  void update_root();
  int current_root() const { return current_root_; }
  // Resolves the names that follow from root KEY again, for a member
  // made again after others that came from another root.
  void use_root(int key) { current_root_ = key; }
  int key_of(const char *name) const { return name[0] == '/' ? ABSOLUTE_ROOT : current_root_; }
  // The descriptor of root KEY.
  int root_fd(int key);

  // Finds the directory holding the last component of NAME, relative to
  // root KEY (absolute names use "/"). On success *DIRFD (valid until the
  // next walk) and *BASE (inside NAME) designate the component, which is
  // not itself followed. Returns 0, or -1 with errno.
  int walk(int key, const char *name, int *dirfd, const char **base) {
    return walk(key, name, dirfd, base, nullptr, nullptr);
  }
  // The same with a descriptor the caller keeps, for a second name
  // resolved while the first is in use.
  int walk_owned(int key, const char *name, unique_fd *dirfd, const char **base);
  // The parent directory of the current member's NAME.
  int locate(const char *name, int *dirfd, const char **base) {
    return walk(key_of(name), name, dirfd, base);
  }
  // The status of NAME from root KEY, a link at its end followed while it
  // stays beneath the root; a link leading out is itself what is there.
  // 0, or -1 with errno; *LINK, when given, tells whether a link was there.
  int stat_followed(int key, const char *name, struct stat *st, bool *link = nullptr);
  // The name, from the same root, of what NAME designates once the links
  // in it and at its end are followed, so that everything set on it
  // reaches one object. With -P it is absolute. 0, or -1 with errno
  // (ENOTDIR for a link leading out).
  int real_name(int key, const char *name, std::string *real);
  // Makes the missing parent directories of NAME, reporting each (-v) and
  // telling OBSERVER; true when any was made.
  bool make_directories(const char *name, interdir_observer *observer);
  // Forgets the directories held open, after anything that may have
  // removed or renamed them.
  void flush();

 private:
  struct root_dir {
    unique_fd fd;
    dev_t dev;
    ino_t ino;
  };
  struct walk_step {
    size_t end;  // the step covers path[0, end)
    unique_fd fd;
  };

  int walk(int key, const char *name, int *dirfd, const char **base, interdir_observer *create,
           bool *made);
  // Opens (or with CREATE makes) the directories of REL[0, PLEN) past
  // those kept; returns the descriptor of the last, or -1 with errno.
  int descend(int key, const char *name, const char *rel, size_t plen, interdir_observer *create,
              bool *made);
  // Opens the directory REL[FROM, TO) from START, which REL[0, FROM)
  // reached from root KEY.
  int open_below(int key, int start, const char *rel, size_t from, size_t to);
  // Opens PATH from START without leaving it: -1 with EXDEV when it leads out.
  int beneath(int start, const char *path, bool want_dir);

  const tar_options &options_;
  const working_dirs &dirs_;
  listing_state &listing_;
  bool we_are_root_ = false;
  mode_t newdir_umask_ = 0;
  bool walk_forced_ = false;  // no confined lookup in the kernel, or TAR_RESOLVE=walk

  std::vector<root_dir> roots_;
  int current_root_ = -1;
  unsigned root_changes_ = 0;  // dirs_.changes() when current_root_ was found
  unique_fd absolute_root_;

  // The directories of the last name resolved, one descriptor per step
  // from the root, so that consecutive members of one directory open
  // nothing and another directory costs one lookup from the nearest step.
  int walk_key_ = INT_MIN;
  std::string walk_path_;  // the parent directory last resolved, root slashes dropped
  std::vector<walk_step> steps_;
  std::string component_;
};
