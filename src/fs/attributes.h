// Setting the attributes of an extracted file: times, owner, extended
// attributes and mode, in that order, through its descriptor or its name in
// its directory; and reading a file's extended attributes for creation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <vector>

#include "src/codecs/tar.h"

// What is known of the permissions of a file when its attributes are set.
enum permstate {
  PERMSTATE_UNKNOWN,   // it may have existed before; its mode is unknown
  PERMSTATE_ARCHIVED,  // created here with the archive's mode less the inverted bits
  PERMSTATE_OWNED,     // created here with the archive's owner and permission bits
  PERMSTATE_INTERDIR,  // a parent made because a member needed it
};

// The attributes set_stat restores.
struct file_attrs {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  timespec atime;
  timespec mtime;
  std::vector<xattr_entry> xattrs;  // --xattrs
};

inline file_attrs member_attrs(const tar_stat &st) {
  return {st.st.st_mode, st.st.st_uid, st.st.st_gid, st.atime, st.mtime, st.xattr_map};
}

inline bool timespec_equal(timespec a, timespec b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file whose attributes are set: through its open descriptor FD, or as
// BASE in the directory DIRFD. NAME is what messages show.
struct fs_target {
  int fd;
  int dirfd;
  const char *base;
  const char *name;
};

// Whether the archive's owners and permission bits are restored: the
// options, with the superuser's defaults that extraction adds at its start.
struct restore_policy {
  bool same_permissions = false;  // -p, or run as root
  bool same_owner = false;        // --same-owner, or run as root
};

struct tar_options;
class record_buffer;

// Restores the attributes of extracted files per the options and the
// policy the extraction settles at its start.
class attribute_restorer {
 public:
  // BUFFER tells when the volume being read was started, against which
  // time stamps from the future are judged.
  attribute_restorer(const tar_options &options, const record_buffer &buffer)
      : options_(options), buffer_(buffer) {}
  attribute_restorer(const attribute_restorer &) = delete;
  attribute_restorer &operator=(const attribute_restorer &) = delete;

  const restore_policy &policy() const { return policy_; }
  void set_policy(const restore_policy &policy) { policy_ = policy; }

  // Restores the attributes A of the file T: its times (unless -m), its
  // owner (with --same-owner), its extended attributes, then its mode, so
  // that an owner change, which clears set-id bits and file capabilities,
  // comes first. CUR is the file's status when known
  // (null: looked up when needed); INVERT holds the permission bits that
  // were flipped at creation and are flipped back now. Symbolic links
  // (TYPEFLAG SYMTYPE) get their owner only. Failures are reported.
  void set_stat(const fs_target &t, const file_attrs &a, const struct stat *cur, mode_t invert,
                permstate state, char typeflag) const;

 private:
  void check_time(const char *name, timespec t) const;
  void set_mode(const fs_target &t, const file_attrs &a, const struct stat *cur, mode_t invert,
                permstate state, char typeflag) const;
  void set_xattrs(const fs_target &t, const std::vector<xattr_entry> &xattrs) const;

  const tar_options &options_;
  const record_buffer &buffer_;
  restore_policy policy_;
};

// Whether the extended attribute NAME is taken: it matches an
// --xattrs-include pattern of OPTIONS (none given: every name when creating
// or for the superuser, the "user." names otherwise) and no
// --xattrs-exclude pattern.
bool xattr_selected(const tar_options &options, const char *name, bool extracting,
                    bool superuser);

// Appends to OUT the selected extended attributes of the file T, through
// its descriptor when it has one, else by name, then of the file it points
// to when FOLLOW. False after
// reporting a failure; a file system without extended attributes has none.
bool xattrs_read(const tar_options &options, const fs_target &t, bool follow,
                 std::vector<xattr_entry> *out);

// Drops the right to link and unlink directories where the platform has
// process privilege sets; nothing elsewhere.
void priv_drop_linkdir();
void priv_restore_linkdir();
