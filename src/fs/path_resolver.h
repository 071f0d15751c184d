// Where member names are resolved during extraction, and the links they
// must not pass through.
//
// A member name is taken relative to the working directory at the time
// the member is extracted; -C may change it between members. Each such
// directory is kept open as a root, and names waiting for the end of the
// run remember which root they belong to (a "key"). Names are opened
// relative to descriptors of their parent directories, so that no member
// can reach outside the target directory through a link an earlier
// member planted.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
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
  path_resolver(const tar_options &options, const working_dirs &dirs, listing_state &listing)
      : options_(options), dirs_(dirs), listing_(listing) {}
  path_resolver(const path_resolver &) = delete;
  path_resolver &operator=(const path_resolver &) = delete;

  // Directories made on the way get 0777 less NEWDIR_UMASK; an ordinary
  // user (not WE_ARE_ROOT) keeps write and search permission until the end.
  void configure(bool we_are_root, mode_t newdir_umask) {
    we_are_root_ = we_are_root;
    newdir_umask_ = newdir_umask;
  }

  // Takes the working directory as the root of the names that follow. It
  // changes only through -C, so without -C entries it is looked at once.
  void update_root();
  int current_root() const { return current_root_; }
  int key_of(const char *name) const { return name[0] == '/' ? ABSOLUTE_ROOT : current_root_; }
  // The descriptor of root KEY.
  int root_fd(int key);

  // Finds the directory holding the last component of NAME, relative to
  // root KEY (absolute names use "/"). On success *DIRFD (valid until the
  // next walk) and *BASE (inside NAME) designate the component. Returns 0,
  // or -1 with errno.
  int walk(int key, const char *name, int *dirfd, const char **base) {
    return walk(key, name, dirfd, base, nullptr, nullptr);
  }
  // The parent directory of the current member's NAME.
  int locate(const char *name, int *dirfd, const char **base) {
    return walk(key_of(name), name, dirfd, base);
  }
  // Makes the missing parent directories of NAME, reporting each (-v) and
  // telling OBSERVER; true when any was made.
  bool make_directories(const char *name, interdir_observer *observer);
  // Forgets the directories held open, after anything that may have
  // removed or renamed them.
  void flush();

  // Records NAME as a name the archive defines as a link.
  void remember_link(std::string_view name);
  bool is_planted_link(const char *path) const;
  // Does PATH, taken from root KEY, pass through a link at a name the
  // archive defines as a link? Its last component is not passed through.
  bool through_planted_link(int key, const char *path);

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

  const tar_options &options_;
  const working_dirs &dirs_;
  listing_state &listing_;
  bool we_are_root_ = false;
  mode_t newdir_umask_ = 0;

  std::vector<root_dir> roots_;
  int current_root_ = -1;
  unique_fd absolute_root_;

  // The directories of the last name resolved, one descriptor per step
  // from the root, so that consecutive members of one directory open
  // nothing and a sibling directory costs one openat. Intermediate links
  // are followed: those extracted by the run are placeholders until the
  // end, and a link found at a name the archive defines as a link is
  // refused before the walk, so only the user's own links are gone through.
  int walk_key_ = INT_MIN;
  std::string walk_path_;  // the parent directory last resolved, root slashes dropped
  std::vector<walk_step> steps_;
  std::string component_;

  // A link an earlier member planted exists only as a placeholder during
  // the run, but one found at its name (kept by -k, --skip-old-files or
  // --keep-newer-files, or left by an earlier run) is a real link: no
  // member is taken through it. Only the user's own links, at names the
  // archive does not define as links, are followed. The names are kept
  // with "." components and repeated slashes dropped, whatever directory
  // -C chose.
  std::unordered_set<std::string> planted_links_;
  std::string prefix_key_;  // scratch of through_planted_link, kept for its capacity
};
