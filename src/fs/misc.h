// File-system helpers shared by the member operations: removing files and
// trees, backups before an overwrite, statting with or without following
// links, restoring times, and small string and time helpers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/unique_fd.h"

// How remove_any_file treats a directory that is not empty.
enum remove_option {
  ORDINARY_REMOVE_OPTION = 0,        // fail
  RECURSIVE_REMOVE_OPTION = 1,       // empty it first
  WANT_DIRECTORY_REMOVE_OPTION = 2,  // leave it and answer -1
};

// Removes NAME, whatever it is: 1 removed, 0 failed (errno says why), -1 a
// non-empty directory left alone under WANT_DIRECTORY_REMOVE_OPTION. "." and
// "/" in any spelling are refused with errno 0. Reports nothing.
int remove_any_file(const char *name, remove_option option);
// The same for NAME relative to the directory DIRFD; symbolic links met
// while emptying a tree are removed, never followed. *REMOVED_DIR (when
// given) tells whether a directory went away.
int remove_any_file_at(int dirfd, const char *name, remove_option option,
                       bool *removed_dir = nullptr);

// True when unlink can never remove a directory for this process, so that
// a failed unlink need not be mistaken for a removed tree. Computed once.
bool cannot_unlink_dir();

struct tar_options;
class record_buffer;

// What putting a backup back needs: the directory it is in (none: the
// working directory) and its names before and after, as BASE and as the
// messages show them.
struct made_backup {
  std::shared_ptr<const unique_fd> dir;
  std::string before_base;
  std::string after_base;
  std::string before_name;
  std::string after_name;
};

// --backup: renames a file out of the way before it is overwritten, and
// puts it back when the overwrite failed. Each user keeps its own, so that
// one never undoes another's backup.
class file_backup {
 public:
  explicit file_backup(const tar_options &options) : options_(options) {}
  file_backup(const file_backup &) = delete;
  file_backup &operator=(const file_backup &) = delete;

  // Renames NAME out of the way before it is overwritten. True when no
  // backup was needed or it was made; false after reporting.
  // THIS_IS_THE_ARCHIVE spares remote archives and devices.
  bool maybe_backup_file(const char *name, bool this_is_the_archive);
  // The same for BASE in the directory DIRFD, whose status is ST; NAME is
  // what messages show, ending in BASE. AFTER_BASE, when given, is the
  // name the backup takes, as backup_base found it.
  bool backup_at(unique_fd dirfd, const char *base, const char *name, const struct stat &st,
                 std::string after_base = {});
  // The name a backup of BASE in the directory DIRFD would take now.
  std::string backup_base(int dirfd, const char *base) const;
  // Puts the last backup back in place, if there is one.
  void undo_last_backup();
  // Forgets the last backup, for a member that needed none: a failure of
  // that member must not put an older member's backup back over it.
  void forget_backup() { last_.reset(); }
  // The last backup, if there is one, for whoever will put it back.
  const made_backup *last() const { return last_ ? &*last_ : nullptr; }
  std::optional<made_backup> take_last() { return std::exchange(last_, std::nullopt); }
  // Puts BACKUP back in place.
  void undo(const made_backup &backup) const;

 private:
  const tar_options &options_;
  std::optional<made_backup> last_;
};

// The name a backup of NAME gets under BACKUP_TYPE (BACKUP_SIMPLE,
// BACKUP_NUMBERED_EXISTING or BACKUP_NUMBERED of src/options.h), with
// SIMPLE_SUFFIX for simple backups.
std::string find_backup_file_name(const char *name, int backup_type, const char *simple_suffix);
// The same for BASE in the directory DIRFD: the backup's own last component.
std::string find_backup_base_name(int dirfd, const char *base, int backup_type,
                                  const char *simple_suffix);
// The length of STEM when NAME is STEM.~N~, the name of a numbered backup
// of STEM; 0 when it is none.
size_t numbered_backup_stem(const char *name);

// stat of NAME when FOLLOW, else lstat: 0, or -1 with errno.
int deref_stat(bool follow, const char *name, struct stat *st);

// Restores the access time TIMES[0] and modification time TIMES[1] of the
// file open on FD, or of NAME when FD is negative: 0, or -1 with errno.
int set_file_atime(int fd, const char *name, const timespec times[2]);


// SIZE bytes starting on a page boundary, freed with the object.
class page_aligned_memory {
 public:
  page_aligned_memory() = default;
  explicit page_aligned_memory(size_t size);
  char *data() const { return data_; }

 private:
  std::unique_ptr<char[]> memory_;
  char *data_ = nullptr;
};

// A directory name with room behind it for entry names.
class namebuf {
 public:
  explicit namebuf(const char *dir);
  // DIR "/" NAME; the text is valid until the next call.
  const char *name(const char *name);

 private:
  std::string buffer_;
  size_t dir_length_;
};

// TEXT with each backslash doubled and each newline written as "\n"; no
// value when TEXT holds neither.
std::optional<std::string> quote_copy_string(const char *text);

// Removes trailing slashes from NAME, never its first character.
void zap_slashes(std::string *name);

// The absolute form of NAME with ".", ".." and symbolic links resolved and
// no trailing slash; components that do not exist are kept as written.
std::string normalize_filename(const char *name);

// When *NAME starts with the OLD_LEN bytes of OLD_PREFIX followed by "/",
// replaces them by the NEW_LEN bytes of NEW_PREFIX. True when it did.
bool replace_prefix(std::string *name, const char *old_prefix, size_t old_len,
                    const char *new_prefix, size_t new_len);

// --interactive: the questions of one run. Every operation asking shares
// the one reader of the answers, so that no answer read ahead is lost.
class interactive_confirm {
 public:
  interactive_confirm(const tar_options &options, const record_buffer &buffer)
      : options_(options), buffer_(buffer) {}
  interactive_confirm(const interactive_confirm &) = delete;
  interactive_confirm &operator=(const interactive_confirm &) = delete;

  // Asks "ACTION FILE_NAME?" on the listing stream and reads the answer
  // from the terminal, or from standard input when the archive is not on
  // it; false once the answers have run out.
  bool confirm(const char *action, const char *file_name);

 private:
  const tar_options &options_;
  const record_buffer &buffer_;
  FILE *answers_ = nullptr;     // opened at the first question, kept for the run
  bool answers_ended_ = false;  // the answers ran out: every later one is no
};

