// Directories whose attributes wait: a directory's times and mode are set
// only once its members are in, and a directory holding a placeholder only
// once the deferred links are made.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "src/fs/attributes.h"
#include "src/fs/finished_dirs.h"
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

    // What is resolved to reach the directory.
    const char *where() const { return real.empty() ? name.c_str() : real.c_str(); }

    // The recorded directory, by identity and type.
    bool is(const struct stat &st) const {
      return have_id && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
    }

    // Entered again after its attributes were set: only its times (when
    // RESTORE_TIMES) and the bits given back are set when it is left.
    bool reentered = false;
    bool restore_times = false;
    bool check_for_renamed = false;  // taken once the links were made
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
  // QUEUED are records taken already (take_nonancestor) whose attributes
  // are still to be set.
  bool regain_access(path_resolver &paths, const char *name,
                     const std::vector<record *> &queued = {});

  // Extraction comes to the member NAME: applies the records of the
  // directories it has left, as apply_nonancestor, and takes back the one
  // NAME is made in when its attributes were set already (archives may
  // come back to a directory after leaving it): its record goes back on
  // the stack, holding the times it has now, which are set again when
  // extraction leaves it once more.
  void move_to(path_resolver &paths, const char *name) {
    size_t name_len = strlen(name);
    take_back_parent(paths, name, pop_nonancestors(paths, name, name_len, false, nullptr));
  }
  // The same in two steps, for extraction on several threads: the records
  // of the directories left go to *TAKEN, in their order, to be applied
  // later (apply_taken); the directory NAME is made in is taken back by
  // take_back_parent once the records before it are applied. Returns what
  // take_back_parent needs.
  size_t take_nonancestor(path_resolver &paths, const char *name,
                          std::vector<record> *taken) {
    return pop_nonancestors(paths, name, strlen(name), false, taken);
  }
  void apply_taken(path_resolver &paths, const std::vector<record> &taken);
  // BELOW is what take_nonancestor returned for NAME.
  // True when a directory went back on the stack without its owner's
  // write or search permission.
  bool take_back_parent(path_resolver &paths, const char *name, size_t below) {
    // Most members are made right in the directory on top.
    if (finished_.empty() || (below && !strchr(name + below, '/'))) return false;
    return reenter(paths, name, strlen(name));
  }
  // The attributes of D were set elsewhere, through a descriptor of it.
  void applied(const record &d) { remember_finished(d); }
  // No member comes any more: the directories finished are forgotten.
  void end_of_members();

  // Applies the records of the directories that are not ancestors of
  // NAME, stopping at the first that waits for the links unless
  // AFTER_LINKS.
  void apply_nonancestor(path_resolver &paths, const char *name, bool after_links) {
    pop_nonancestors(paths, name, strlen(name), after_links, nullptr);
  }

  // A placeholder was made as BASE in the directory NAME[0, PARENT_LEN) of
  // root KEY: that directory's attributes, and those recorded after it,
  // wait for the links.
  void wait_for_links(int key, const char *name, size_t parent_len);
  // The deferred links are being made: names may lead anywhere now.
  void set_links_made() { links_made_ = true; }

 private:

  // apply_nonancestor for NAME of NAME_LEN bytes, or with TAKEN the
  // records to apply moved there. Returns where the part of NAME below the
  // record left on top begins, when that is an ancestor; else 0.
  size_t pop_nonancestors(path_resolver &paths, const char *name, size_t name_len,
                          bool after_links, std::vector<record> *taken);
  // move_to, for a member NAME (NAME_LEN bytes) not made right in the
  // directory on top.
  // True as take_back_parent.
  bool reenter(path_resolver &paths, const char *name, size_t name_len);
  bool take_back(const std::string &dir, int key, const struct stat &st);
  // True when D was still the recorded directory and its attributes were set.
  bool apply(path_resolver &paths, const record &d, bool check_for_renamed);
  void restore_reentered(const fs_target &t, const record &d, const struct stat &st) const;
  void remember_finished(const record &d);

  const attribute_restorer &attributes_;
  std::vector<record> stack_;  // most recent last
  bool links_made_ = false;
  // The directories whose attributes were set while members still come.
  finished_dirs finished_;
  bool remembering_ = true;
  // The parent directory of the last member move_to looked at from root
  // CHECKED_ROOT_; forgotten once a directory is finished.
  int checked_root_ = INT_MIN;
  std::string checked_parent_;
};
