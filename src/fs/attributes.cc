#include "src/fs/attributes.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/archive/buffer.h"
#include "src/diag/diag.h"
#include "src/fs/misc.h"
#include "src/options/options.h"
#include "support/time_text.h"
#include "support/timestamp.h"

namespace {

int target_stat(const fs_target &t, struct stat *st) {
  return t.fd >= 0 ? fstat(t.fd, st) : fstatat(t.dirfd, t.base, st, AT_SYMLINK_NOFOLLOW);
}

int target_chmod(const fs_target &t, mode_t mode) {
  return t.fd >= 0 ? fchmod(t.fd, mode) : fchmodat(t.dirfd, t.base, mode, 0);
}

}  // namespace

// Only warns; the time stamp has already been set. Zero, the epoch itself, counts as implausibly
// old.
void attribute_restorer::check_time(const char *name, timespec t) const {
  const timespec &volume_start = buffer_.volume_start_time();
  if (t.tv_sec <= 0) {
    WARNOPT(WARN_TIMESTAMP, (0, 0, "%s: implausibly old time stamp %s", name,
                             format_timestamp(t, true, options_.utc_option).c_str()));
    return;
  }
  // A stamp no later than the start of the volume is not in the future, which spares asking the
  // clock for ordinary members.
  if (t.tv_sec < volume_start.tv_sec ||
      (t.tv_sec == volume_start.tv_sec && t.tv_nsec <= volume_start.tv_nsec))
    return;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (t.tv_sec < now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_nsec <= now.tv_nsec)) return;
  timespec diff = {t.tv_sec - now.tv_sec, t.tv_nsec - now.tv_nsec};
  // Borrows a second when the nanoseconds come out negative: 105.2 less 103.7 gives 2 s and
  // -500000000 ns, which becomes 1 s and 500000000 ns.
  if (diff.tv_nsec < 0) {
    diff.tv_nsec += 1000000000;
    diff.tv_sec--;
  }
  char buf[TIMESPEC_STRSIZE_BOUND];
  WARNOPT(WARN_TIMESTAMP, (0, 0, "%s: time stamp %s is %s s in the future", name,
                           format_timestamp(t, true, options_.utc_option).c_str(),
                           code_timespec(diff, buf)));
}

void attribute_restorer::set_mode(const fs_target &t, const file_attrs &a, const struct stat *cur,
                                  mode_t invert, permstate state, char typeflag) const {
  mode_t mode;
  if (policy_.same_permissions && state != PERMSTATE_INTERDIR) {
    mode = a.mode & 07777;
    // A file created here already has its mode unless bits had to wait
    // for the owner to be set.
    mode_t kept = state == PERMSTATE_OWNED || !policy_.same_owner ? 0777 : 0700;
    // A directory made with only some of its bits gets the rest now,
    // unless it was born with them all.
    if ((state == PERMSTATE_ARCHIVED || state == PERMSTATE_OWNED) && !(mode & ~kept) &&
        (state == PERMSTATE_OWNED || (typeflag != DIRTYPE && typeflag != KEB_DUMPDIR)))
      return;
  } else {
    if (!invert) return;
    struct stat st;
    if (!cur) {
      if (target_stat(t, &st) != 0) {
        stat_error(t.name);
        return;
      }
      cur = &st;
    }
    mode = (cur->st_mode ^ invert) & 07777;
  }
  if (target_chmod(t, mode) == 0) return;
  if (errno == EPERM) {
    priv_restore_linkdir();
    int r = target_chmod(t, mode);
    int e = errno;
    priv_drop_linkdir();
    if (r == 0) return;
    errno = e;
  }
  chmod_error_details(t.name, mode);
}

namespace {

// The path through which a target without a descriptor is reached without
// following a symbolic link on the way: the calls that set extended
// attributes have no form relative to a directory descriptor.
std::string target_path(const fs_target &t) {
  // BASE in the working directory is already a usable path. Otherwise descriptor 5 and base "f"
  // give "/proc/self/fd/5/f", which needs /proc to be mounted.
  if (t.dirfd == AT_FDCWD) return t.base;
  return "/proc/self/fd/" + std::to_string(t.dirfd) + "/" + t.base;
}

}  // namespace

void attribute_restorer::set_xattrs(const fs_target &t,
                                    const std::vector<xattr_entry> &xattrs) const {
  bool superuser = geteuid() == 0;
  std::string path = t.fd >= 0 ? std::string() : target_path(t);
  for (const xattr_entry &x : xattrs) {
    if (!xattr_selected(options_, x.name.c_str(), true, superuser)) continue;
    const char *name = x.name.c_str();
    // The size is passed explicitly, so a value may contain NUL bytes. Flags of 0 create the
    // attribute or replace an existing one.
    int r = t.fd >= 0 ? fsetxattr(t.fd, name, x.value.data(), x.value.size(), 0)
                      : lsetxattr(path.c_str(), name, x.value.data(), x.value.size(), 0);
    if (r != 0) setxattr_error(t.name, name);
  }
}

namespace {

// The list of a file's attribute names, or the value of one attribute,
// into *OUT, through CALL(buffer, size). Most fit the stack buffer, so one
// call does; a larger one is asked for its size first, which may change
// between the two calls. False with errno set on failure.
bool read_sized(std::string *out, const auto &call) {
  char small[4096];
  ssize_t got = call(small, sizeof small);
  if (got >= 0) {
    out->assign(small, size_t(got));
    return true;
  }
  if (errno != ERANGE) return false;
  for (;;) {
    ssize_t n = call(nullptr, 0);
    if (n < 0) return false;
    out->resize(size_t(n));
    n = call(out->data(), out->size());
    if (n >= 0) {
      out->resize(size_t(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

}  // namespace

bool xattr_selected(const tar_options &options, const char *name, bool extracting,
                    bool superuser) {
  bool taken;
  // An include list replaces the default altogether: with only "trusted.*" given, "user." names
  // are no longer taken.
  if (!options.xattrs_include_list.empty()) {
    taken = false;
    for (const char *pattern : options.xattrs_include_list) taken |= fnmatch(pattern, name, 0) == 0;
  } else {
    taken = !extracting || superuser || strncmp(name, "user.", 5) == 0;
  }
  // Exclusions come last and win over an include pattern that matches the same name.
  for (const char *pattern : options.xattrs_exclude_list)
    if (fnmatch(pattern, name, 0) == 0) taken = false;
  return taken;
}

bool xattrs_read(const tar_options &options, const fs_target &t, bool follow,
                 std::vector<xattr_entry> *out) {
  const std::string path = t.fd >= 0 ? std::string() : target_path(t);
  const char *file = path.c_str();
  const char *name = t.name;
  std::string names;
  if (!read_sized(&names, [&](char *buf, size_t size) {
        if (t.fd >= 0) return flistxattr(t.fd, buf, size);
        return follow ? listxattr(file, buf, size) : llistxattr(file, buf, size);
      })) {
    if (errno == ENOTSUP) return true;
    listxattr_error(name);
    return false;
  }
  for (const char *a = names.c_str(); a < names.c_str() + names.size(); a += strlen(a) + 1) {
    if (!xattr_selected(options, a, false, false)) continue;
    // The keyword of a record ends at its first equal sign.
    if (strchr(a, '=')) {
      error(0, 0, "%s: Extended attribute %s cannot be stored", quotearg_colon(name), quote(a));
      continue;
    }
    std::string value;
    if (!read_sized(&value, [&](char *buf, size_t size) {
          if (t.fd >= 0) return fgetxattr(t.fd, a, buf, size);
          return follow ? getxattr(file, a, buf, size) : lgetxattr(file, a, buf, size);
        })) {
      if (errno == ENODATA) continue;  // removed since it was listed
      getxattr_error(name);
      return false;
    }
    out->push_back({a, std::move(value)});
  }
  return true;
}

bool attribute_restorer::restores_times() const { return !options_.touch_option; }

bool xattrs_absent(const fs_target &t, bool follow) {
  ssize_t n;
  if (t.fd >= 0) {
    n = flistxattr(t.fd, nullptr, 0);
  } else {
    const std::string path = target_path(t);
    n = follow ? listxattr(path.c_str(), nullptr, 0) : llistxattr(path.c_str(), nullptr, 0);
  }
  return n == 0 || (n < 0 && errno == ENOTSUP);
}

void attribute_restorer::set_stat(const fs_target &t, const file_attrs &a, const struct stat *cur,
                                  mode_t invert, permstate state, char typeflag) const {
  if (!options_.touch_option && state != PERMSTATE_INTERDIR) {
    timespec ts[2] = {options_.incremental_option ? a.atime : options_.start_time, a.mtime};
    // A symbolic link gets its own times, never its target's.
    int r = t.fd >= 0 ? futimens(t.fd, ts) : utimensat(t.dirfd, t.base, ts, AT_SYMLINK_NOFOLLOW);
    if (r == 0) {
      check_time(t.name, ts[0]);
      check_time(t.name, ts[1]);
    } else {
      utime_error(t.name);
    }
  }

  if (policy_.same_owner && state != PERMSTATE_INTERDIR && state != PERMSTATE_OWNED) {
    int r = t.fd >= 0 ? fchown(t.fd, a.uid, a.gid)
                      : fchownat(t.dirfd, t.base, a.uid, a.gid, AT_SYMLINK_NOFOLLOW);
    if (r == 0) {
      // The change may have cleared the set-id bits of an executable.
      if (cur && (cur->st_mode & 0111) && (cur->st_mode & (S_ISUID | S_ISGID))) cur = nullptr;
    } else {
      chown_error_details(t.name, a.uid, a.gid);
    }
  }

  if (!a.xattrs.empty() && state != PERMSTATE_INTERDIR) set_xattrs(t, a.xattrs);

  if (typeflag != SYMTYPE) set_mode(t, a, cur, invert, state, typeflag);
}

// This platform has no process privilege sets: nothing to drop or restore.
void priv_drop_linkdir() {}
void priv_restore_linkdir() {}
