// Directories whose attributes wait: a directory's times and mode are set
// only once its members are in, and a directory holding a placeholder only
// once the deferred links are made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "src/fs/attributes.h"
#include "src/fs/path_resolver.h"

class delayed_dirs : public interdir_observer {
 public:
  struct record {
    bool have_id;
    dev_t dev;
    ino_t ino;
    file_attrs attrs;
    mode_t invert_permissions;
    permstate state;
    bool after_links;  // applied only once the delayed links are made
    int root;
    std::string name;
    std::string real;  // where it is, when NAME is a link to it; else empty
    bool check_for_renamed = false;  // taken once the links were made

    // What is resolved to reach the directory.
    const char *where() const { return real.empty() ? name.c_str() : real.c_str(); }

    // The recorded directory, by identity and type.
    bool is(const struct stat &st) const {
      return have_id && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
    }
  };

  // ATTRIBUTES sets the records' attributes when they are applied.
  explicit delayed_dirs(const attribute_restorer &attributes) : attributes_(attributes) {}

  // Records the directory NAME[0, LENGTH) of root KEY; ID, when known, is
  // its identity, checked before anything is set. REAL, when not empty, is
  // where the directory is, NAME being a link to it.
  void add(const char *name, size_t length, int key, const file_attrs &attrs, mode_t invert,
           permstate state, const struct stat *id, std::string real = {});
  // A directory made on the way to a member.
  void directory_made(const char *name, size_t length, int key, int fd, mode_t invert) override;
  // The directory ST, made on the way by a member's own recovery, turned
  // out to be the member itself: it gets ATTRS. False when no record has it.
  bool repair(const struct stat *st, const file_attrs &attrs, mode_t invert);

  // Gives back the owner's write and search permission to the recorded
  // directories above NAME, when a member could not be made for lack of
  // it; the permission is taken away again when their attributes are set.
  // True when anything changed.
  bool regain_access(path_resolver &paths, const char *name);

  // Applies the records of the directories that are not ancestors of
  // NAME, stopping at the first that waits for the links unless
  // AFTER_LINKS.
  void apply_nonancestor(path_resolver &paths, const char *name, bool after_links) {
    apply_taken(paths, take_nonancestor(paths, name, after_links));
  }
  // The same in two steps: the records to apply, in their order, taken off
  // the stack, then their application, which may come later.
  std::vector<record> take_nonancestor(const path_resolver &paths, const char *name,
                                       bool after_links);
  void apply_taken(path_resolver &paths, const std::vector<record> &taken);

  // A placeholder was made as BASE in the directory NAME[0, PARENT_LEN) of
  // root KEY: that directory's attributes, and those recorded after it,
  // wait for the links.
  void wait_for_links(int key, const char *name, size_t parent_len);
  // The deferred links are being made: names may lead anywhere now.
  void set_links_made() { links_made_ = true; }

 private:
  void apply(path_resolver &paths, const record &d, bool check_for_renamed);

  const attribute_restorer &attributes_;
  std::vector<record> stack_;  // most recent last
  bool links_made_ = false;
};
