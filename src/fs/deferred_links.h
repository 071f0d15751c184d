// Links made at the end of the run. Until then each exists as an empty
// placeholder file with no permissions, so that no later member can be
// written through it; at the end each placeholder still in place becomes
// its link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "src/codecs/tar.h"
#include "src/fs/attributes.h"
#include "src/fs/path_resolver.h"

class deferred_links {
 public:
  // ATTRIBUTES gives the symbolic links their times, owner and attributes.
  explicit deferred_links(const attribute_restorer &attributes) : attributes_(attributes) {}

  // What the link to be made is.
  struct link_spec {
    bool is_symlink;
    uid_t uid;  // a symbolic link's owner
    gid_t gid;
    timespec atime;  // a symbolic link's times
    timespec mtime;
    std::string target;
    int target_root;  // where a relative hard-link target is taken from
    // What a hard-link target was when the member came (null: it was not
    // there): by the end, planted links may lie on its path, and the link
    // must not land elsewhere.
    const struct stat *target_id;
    const std::vector<xattr_entry> *xattrs;  // a symbolic link's (null: none)
  };

  bool empty() const { return links_.empty(); }
  // Records the placeholder PLACEHOLDER made as NAME (of root KEY) in the
  // directory DIRFD. False, with errno, when the directory cannot be
  // statted.
  bool add(const struct stat &placeholder, const link_spec &wanted, const char *name, int key,
           int dirfd);
  // A hard link NAME was made (in DIRFD, root KEY) to the file TARGET: if
  // that is a placeholder, NAME is made into the same link at the end.
  void add_name_if_placeholder(const struct stat &target, const char *name, int key, int dirfd);

  // Turns the placeholders still in place into their links. The most
  // recent name of a symbolic link gets the link; the others become hard
  // links to it. Failures are reported one by one.
  void apply(path_resolver &paths);

 private:
  struct source {
    std::string name;
    int root;
    dev_t dir_dev;  // the directory the placeholder was made in
    ino_t dir_ino;
  };
  struct link {
    dev_t dev;  // the placeholder
    ino_t ino;
    timespec mtime;
    bool is_symlink;
    uid_t uid;
    gid_t gid;
    timespec link_atime;
    timespec link_mtime;
    std::vector<source> sources;  // most recent last
    std::string target;
    int target_root;
    bool have_target_id;
    dev_t target_dev;
    ino_t target_ino;
    std::vector<xattr_entry> xattrs;
  };

  static bool add_source(std::vector<source> *sources, const char *name, int key, int dirfd);
  // Makes the link L at the name S, whose placeholder is still there.
  // *FIRST_DIR and *FIRST_BASE designate the name that got the symbolic
  // link first, for the others to be hard links to it.
  void make_link(path_resolver &paths, const link &l, const source &s, unique_fd *first_dir,
                 std::string *first_base);

  const attribute_restorer &attributes_;
  std::vector<link> links_;  // most recent last
};
