// The overwrite policy of extraction: what happens when a member's name
// exists already (-k, --skip-old-files, -U, --overwrite,
// --keep-newer-files, the default), and the recovery of a member that
// could not be made at the first attempt.
#include <cerrno>

#include "src/diag/diag.h"
#include "src/fs/misc.h"
#include "src/members/header_read.h"
#include "src/ops/extractor.h"
#include "src/options/options.h"

// Is the existing file NAME at least as new as the current member? Only
// pax stores the nanoseconds compared. Nothing is at a name below a
// non-directory or a link that is not followed: the member reports that.
bool extractor::file_newer_p(const char *name) {
  struct stat fs;
  if (paths_.stat_followed(paths_.key_of(name), name, &fs) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      stat_warn(name);
      return true;
    }
    return false;
  }
  return !S_ISDIR(fs.st_mode) &&
         tar_timespec_cmp(reader_.current_format, member().mtime, fs.st_mtim) <= 0;
}

// Removes what is at NAME: 1 removed, 0 not (errno says why), -1 a
// directory kept. Directories held open are forgotten if one went away.
int extractor::remove_existing(const char *name, bool recursive) {
  int dirfd;
  const char *base;
  if (paths_.locate(name, &dirfd, &base) != 0) return 0;
  bool removed_dir;
  int removed = remove_any_file_at(
      dirfd, base, recursive ? RECURSIVE_REMOVE_OPTION : ORDINARY_REMOVE_OPTION, &removed_dir);
  if (removed_dir) paths_.flush();
  return removed;
}

// What is done before a member is made. False when it is not to be.
bool extractor::apply_overwrite_policy(const char *name) {
  switch (options_.old_files_option) {
    case OLD_FILES_UNLINK_FIRST: {
      if (options_.to_stdout_option || options_.to_command_option) break;
      errno = 0;
      if (remove_existing(name, options_.recursive_unlink_option) == 0 && errno &&
          errno != ENOENT) {
        unlink_error(name);
        return false;
      }
      break;
    }
    case OLD_FILES_KEEP_NEWER:
      if (file_newer_p(name)) {
        WARNOPT(WARN_IGNORE_NEWER, (0, 0, "Current %s is newer or same age", quote(name)));
        return false;
      }
      break;
    case OLD_FILES_DEFAULT:
    case OLD_FILES_NO_OVERWRITE_DIR:
    case OLD_FILES_OVERWRITE:
    case OLD_FILES_KEEP:
    case OLD_FILES_SKIP:
      break;
  }
  return true;
}

// Once per member, so that a member that cannot be made does not open up
// its directories again and again.
bool extractor::regain_access(const char *name) {
  if (member_regained_access_) return false;
  member_regained_access_ = true;
  // On several threads, the directories a member made again was in may
  // have been left since: their records wait in the window, to be set
  // after it, and give the permission back as those on the stack do.
  std::vector<delayed_dirs::record *> queued;
  if (pool_) pool_->each_waiting_dir([&](delayed_dirs::record &d) { queued.push_back(&d); });
  return dirs_.regain_access(paths_, name, queued);
}

// The name exists (errno E is EEXIST): what the policy makes of it.
extractor::recovery_result extractor::recover_existing(const char *name, int e) {
  switch (options_.old_files_option) {
    case OLD_FILES_KEEP:
    case OLD_FILES_SKIP:
      return RECOVERY_SKIP;
    case OLD_FILES_KEEP_NEWER:
      if (file_newer_p(name)) {
        errno = e;
        return RECOVERY_NONE;
      }
      [[fallthrough]];
    case OLD_FILES_DEFAULT:
    case OLD_FILES_NO_OVERWRITE_DIR:
    case OLD_FILES_OVERWRITE: {
      int removed = remove_existing(name, false);
      errno = EEXIST;
      return removed > 0 ? RECOVERY_RETRY : RECOVERY_NONE;
    }
    case OLD_FILES_UNLINK_FIRST:
      // Not called: see maybe_recoverable.
      break;
  }
  errno = e;
  return RECOVERY_NONE;
}

// Called with errno telling why NAME could not be made.
extractor::recovery_result extractor::maybe_recoverable(const char *name, bool *interdir_made) {
  int e = errno;
  if (e == EACCES) {
    if (regain_access(name)) return RECOVERY_RETRY;
    errno = e;
    return RECOVERY_NONE;
  }
  // Parents are made at most once per member.
  if (*interdir_made) return RECOVERY_NONE;

  // Under -U the name was removed before already; one that came back is
  // not removed again.
  if (e == EEXIST && options_.old_files_option != OLD_FILES_UNLINK_FIRST)
    return recover_existing(name, e);
  if (e != EEXIST && e != ENOENT) {
    errno = e;
    return RECOVERY_NONE;
  }

  if (paths_.make_directories(name, &dirs_)) {
    *interdir_made = true;
    return RECOVERY_RETRY;
  }
  if (errno == EACCES && regain_access(name)) return RECOVERY_RETRY;
  errno = e;
  return RECOVERY_NONE;
}
