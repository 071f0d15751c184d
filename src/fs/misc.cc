/*
 * Removes files and trees, renames files aside as backups and puts them back, resolves names to
 * absolute form and asks yes-or-no questions. Removal recurses between remove_any_file_at and
 * remove_entries_at, each deeper level working relative to its open parent directory. A backup
 * chooses a name, renames the file and leaves a record in last_, which undo_last_backup uses up.
 * Failures travel through errno, so it is saved around cleanup calls and messages that could
 * change it.
 */
#include "src/fs/misc.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "src/archive/buffer.h"
#include "src/diag/diag.h"
#include "src/options/options.h"

// ---- Removing ----

namespace {

// "." and "/" in any spelling: a leading slash with only "." and ".."
// components after it, or nothing but "./" components and a final ".".
bool names_dot_or_root(const char *p) {
  // The parent of the root is the root, so "/../." still names it, while "/..a" fails both dot
  // tests and is an ordinary name.
  if (*p == '/') {
    for (;;) {
      while (*p == '/') p++;
      if (!*p) return true;
      if (p[0] == '.' && (p[1] == '/' || !p[1])) {
        p += 1;
      } else if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || !p[2])) {
        p += 2;
      } else {
        return false;
      }
    }
  }
  // Remembers that a "./" was seen, so that ".//" counts as the working directory but an empty
  // name does not.
  bool any = false;
  while (p[0] == '.' && p[1] == '/') {
    p += 2;
    while (*p == '/') p++;
    any = true;
  }
  if (p[0] == '.' && !p[1]) return true;
  return any && !*p;
}

// rmdir that refuses, with errno 0, to remove the working directory or
// the root.
int safer_rmdir_at(int dirfd, const char *name) {
  if (names_dot_or_root(name)) {
    // No system error is 0, so remove_any_file_at can tell this refusal from a failed unlinkat.
    errno = 0;
    return -1;
  }
  return unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Empties the directory NAME (relative to PARENT) without following the
// symbolic links inside it. True when every entry went.
bool remove_entries_at(int parent, const char *name) {
  // With O_NOFOLLOW a symbolic link at NAME makes the open fail, instead of emptying the directory
  // it points to.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // On success the stream owns the descriptor and closedir releases it; only on failure must it be
  // closed here.
  DIR *dir = fdopendir(fd);
  if (!dir) {
    int e = errno;
    close(fd);
    errno = e;
    return false;
  }
  // The names are read before anything is removed, so removals cannot
  // disturb the directory stream.
  std::vector<std::string> entries;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 beforehand.
  errno = 0;
  while (dirent *ent = readdir(dir)) {
    const char *n = ent->d_name;
    if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]))) continue;
    entries.emplace_back(n);
  }
  if (errno) {
    int e = errno;
    closedir(dir);
    errno = e;
    return false;
  }
  for (const std::string &entry : entries) {
    // The stream stays open through the loop because its descriptor anchors each removal, so a
    // tree costs one open descriptor per level. The first entry that cannot go ends the work, with
    // its errno kept for the caller.
    if (remove_any_file_at(::dirfd(dir), entry.c_str(), RECURSIVE_REMOVE_OPTION) != 1) {
      int e = errno;
      closedir(dir);
      errno = e;
      return false;
    }
  }
  closedir(dir);
  return true;
}

}  // namespace

bool cannot_unlink_dir() {
#ifdef __linux__
  // unlink refuses directories here, whatever the privileges.
  return true;
#else
  static const bool answer = geteuid() != 0;
  return answer;
#endif
}

int remove_any_file_at(int dirfd, const char *name, remove_option option, bool *removed_dir) {
  if (removed_dir) *removed_dir = false;
  bool try_unlink_first = cannot_unlink_dir();
  // Where unlink might take a directory away without checking that it is empty, this step is
  // skipped and rmdir goes first.
  if (try_unlink_first) {
    if (unlinkat(dirfd, name, 0) == 0) return 1;
    // Any other failure than "it is a directory" is final.
    if (errno != EPERM && errno != EISDIR) return 0;
  }

  if (safer_rmdir_at(dirfd, name) == 0) {
    if (removed_dir) *removed_dir = true;
    return 1;
  }

  switch (errno) {
    // Reached with unlink untried, this means NAME is not a directory, so unlink is the right
    // call. If unlink already failed, it is not repeated.
    case ENOTDIR:
      return !try_unlink_first && unlinkat(dirfd, name, 0) == 0;

    // A refused "." or "/" is handled like a directory that is not empty. Under
    // RECURSIVE_REMOVE_OPTION its entries are removed, then the second rmdir is refused as well,
    // and the answer is 0 with errno 0.
    case 0:
    case EEXIST:
#if defined ENOTEMPTY && ENOTEMPTY != EEXIST
    case ENOTEMPTY:
#endif
      switch (option) {
        case ORDINARY_REMOVE_OPTION:
          return 0;
        case WANT_DIRECTORY_REMOVE_OPTION:
          return -1;
        case RECURSIVE_REMOVE_OPTION:
          if (!remove_entries_at(dirfd, name)) return 0;
          if (safer_rmdir_at(dirfd, name) != 0) return 0;
          if (removed_dir) *removed_dir = true;
          return 1;
      }
      return 0;

    default:
      return 0;
  }
}

int remove_any_file(const char *name, remove_option option) {
  return remove_any_file_at(AT_FDCWD, name, option);
}

// ---- Backups ----

namespace {

// Compares two digit strings without leading zeros as numbers.
bool digits_less(const std::string &a, const std::string &b) {
  // Without leading zeros the longer number is the larger, so "9" comes before "10"; at equal
  // length text order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// One more than the number in DIGITS, done on the text so that no
// width limits the count.
std::string digits_increment(std::string digits) {
  // The carry runs from the right: "129" becomes "130", and "99" turns to "00" and then gets a
  // leading 1.
  size_t i = digits.size();
  while (i > 0) {
    i--;
    if (digits[i] != '9') {
      digits[i]++;
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

// The largest N among the entries BASE.~N~ of the directory DIRFD, or ""
// when there is none.
std::string highest_backup_number(int dirfd, const std::string &base) {
  std::string best;
  // DIRFD may be an O_PATH descriptor, which cannot be read. Opening "." through it gives a
  // readable one with its own position.
  int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) close(fd);
    return best;
  }
  while (dirent *ent = readdir(d)) {
    const char *n = ent->d_name;
    size_t stem = numbered_backup_stem(n);
    if (!stem || stem != base.size() || memcmp(n, base.data(), stem) != 0) continue;
    // Skips ".~" after the stem and drops the final "~": for "a.~12~" the stem is 1 and the length
    // 6, which leaves the 2 characters "12".
    std::string number(n + stem + 2, strlen(n) - stem - 3);
    if (best.empty() || digits_less(best, number)) best = number;
  }
  closedir(d);
  return best;
}

}  // namespace

size_t numbered_backup_stem(const char *name) {
  size_t len = strlen(name);
  // The shortest numbered backup name, such as "a.~1~", has five characters.
  if (len < 5 || name[len - 1] != '~') return 0;
  size_t i = len - 1;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') i--;
  // The number begins at I, without a leading zero, after ".~".
  if (i == len - 1 || name[i] == '0' || i < 3 || name[i - 1] != '~' || name[i - 2] != '.')
    return 0;
  return i - 2;
}

std::string find_backup_base_name(int dirfd, const char *base, int type,
                                  const char *simple_suffix) {
  std::string suffix;
  if (type == BACKUP_SIMPLE) {
    suffix = simple_suffix;
  } else {
    std::string highest = highest_backup_number(dirfd, base);
    // This type numbers a backup only if the file already has a numbered one; otherwise it uses
    // the simple suffix.
    if (type == BACKUP_NUMBERED_EXISTING && highest.empty())
      suffix = simple_suffix;
    else
      suffix = ".~" + (highest.empty() ? std::string("1") : digits_increment(highest)) + "~";
  }

  std::string backup = base + suffix;
  // Without a usable limit from the directory, also when DIRFD is invalid, NAME_MAX stands in.
  // With a limit of 255 a longer name is cut to 254 bytes and gets a final "~".
  long name_max = fpathconf(dirfd, _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  if (backup.size() > size_t(name_max)) {
    backup.resize(size_t(name_max) - 1);
    backup += '~';
  }
  return backup;
}

std::string find_backup_file_name(const char *name, int type, const char *simple_suffix) {
  const char *slash = strrchr(name, '/');
  // The directory part keeps its slash, so "a/b" splits into "a/" and "b" and the result can
  // simply be joined.
  std::string dir = slash ? std::string(name, size_t(slash - name + 1)) : "";
  unique_fd dirfd(open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return dir + find_backup_base_name(dirfd.get(), slash ? slash + 1 : name, type, simple_suffix);
}

bool file_backup::maybe_backup_file(const char *name, bool this_is_the_archive) {
  last_.reset();

  // A remote archive (host:file) has nothing here to rename.
  if (this_is_the_archive && !options_.force_local_option) {
    // A colon counts only after at least one character and before any slash: "host:x" is remote,
    // while ":x" and "a/b:c" are local.
    const char *colon = strchr(name, ':');
    if (colon && colon != name && !memchr(name, '/', size_t(colon - name))) return true;
  }

  struct stat st;
  if (stat(name, &st) != 0) {
    if (errno == ENOENT) return true;
    int e = errno;
    stat_error(name);
    errno = e;
    return false;
  }
  if (this_is_the_archive && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return true;
  // The empty descriptor makes backup_at treat NAME as relative to the working directory, with the
  // whole name as its base.
  return backup_at(unique_fd(), name, name, st);
}

bool file_backup::backup_at(unique_fd dirfd, const char *base, const char *name,
                            const struct stat &st, std::string after_base) {
  last_.reset();
  // A directory is left in place and counts as success, with no record to undo.
  if (S_ISDIR(st.st_mode)) return true;
  made_backup b;
  b.before_base = base;
  b.before_name = name;
  if (dirfd) {
    b.after_base = after_base.empty() ? backup_base(dirfd.get(), base) : std::move(after_base);
    // BASE must point into NAME here, since their distance is the length of the directory part:
    // "d/f" with base "f" keeps "d/".
    b.after_name = std::string(name, size_t(base - name)) + b.after_base;
    // Copies of the record share this descriptor, so the undo reaches the same directory even
    // after the working directory has changed.
    b.dir = std::make_shared<const unique_fd>(std::move(dirfd));
  } else {
    b.after_base = find_backup_file_name(name, options_.backup_type, options_.simple_backup_suffix);
    b.after_name = b.after_base;
  }
  int at = b.dir ? b.dir->get() : AT_FDCWD;
  if (renameat(at, base, at, b.after_base.c_str()) == 0) {
    if (options_.verbose_option)
      fprintf(options_.stdlis, "Renaming %s to %s\n", quote_n(0, name),
              quote_n(1, b.after_name.c_str()));
    // Recorded only once the rename has succeeded, so an undo never acts on a backup that was not
    // made.
    last_ = std::move(b);
    return true;
  }
  int e = errno;
  ERROR((0, e, "%s: Cannot rename to %s", quotearg_colon(name), quote(b.after_name.c_str())));
  errno = e;
  return false;
}

std::string file_backup::backup_base(int dirfd, const char *base) const {
  return find_backup_base_name(dirfd, base, options_.backup_type, options_.simple_backup_suffix);
}

void file_backup::undo_last_backup() {
  if (!last_) return;
  // The record is dropped whether or not this rename works, so a second call does nothing.
  undo(*last_);
  last_.reset();
}

void file_backup::undo(const made_backup &b) const {
  int at = b.dir ? b.dir->get() : AT_FDCWD;
  // The rename replaces a file that has meanwhile been created under the old name.
  if (renameat(at, b.after_base.c_str(), at, b.before_base.c_str()) != 0) {
    int e = errno;
    ERROR((0, e, "%s: Cannot rename to %s", quotearg_colon(b.after_name.c_str()),
           quote(b.before_name.c_str())));
  }
  if (options_.verbose_option)
    fprintf(options_.stdlis, "Renaming %s back to %s\n", quote_n(0, b.after_name.c_str()),
            quote_n(1, b.before_name.c_str()));
}

// ---- Status and times ----

int deref_stat(bool follow, const char *name, struct stat *st) {
  return follow ? stat(name, st) : lstat(name, st);
}

int set_file_atime(int fd, const char *name, const timespec times[2]) {
  // No call here sets the access time alone without touching the change
  // time, so both times are set with full precision.
  if (fd >= 0) return futimens(fd, times);
  return utimensat(AT_FDCWD, name, times, 0);
}

// ---- Memory and names ----

page_aligned_memory::page_aligned_memory(size_t size) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Keeps the sum below from wrapping around to a small allocation.
  if (size > SIZE_MAX - page) xalloc_die();
  memory_ = std::make_unique_for_overwrite<char[]>(size + page);
  uintptr_t u = reinterpret_cast<uintptr_t>(memory_.get());
  // Rounds up to the next page boundary, moving by at most page - 1 bytes, which the extra page
  // covers. With 4096-byte pages 0x1010 becomes 0x2000. The mask needs a page size that is a power
  // of two.
  data_ = reinterpret_cast<char *>((u + page - 1) & ~uintptr_t(page - 1));
}

namebuf::namebuf(const char *dir) : buffer_(dir) {
  if (buffer_.empty() || buffer_.back() != '/') buffer_ += '/';
  dir_length_ = buffer_.size();
}

const char *namebuf::name(const char *name) {
  // Cuts off the previous entry name but keeps the directory and its slash.
  buffer_.resize(dir_length_);
  buffer_ += name;
  return buffer_.c_str();
}

// ---- Strings ----

std::optional<std::string> quote_copy_string(const char *text) {
  if (!strpbrk(text, "\\\n")) return std::nullopt;
  std::string out;
  for (const char *p = text; *p; p++) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += *p; break;
    }
  }
  return out;
}

void zap_slashes(std::string *name) {
  while (name->size() > 1 && name->back() == '/') name->pop_back();
}

std::string normalize_filename(const char *name) {
  std::string path;
  if (name[0] != '/') {
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) xalloc_die();
    path = cwd;
    free(cwd);
    path += '/';
  }
  path += name;

  std::deque<std::string> todo;
  auto push_components = [&todo](const std::string &text) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('/', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) parts.emplace_back(text, i, j - i);
      i = j + 1;
    }
    // Goes in at the front, so a link's target is resolved before the components that followed the
    // link.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_components(path);

  std::vector<std::string> done;
  bool missing = false;
  int links = 0;
  auto joined = [&done] {
    std::string s;
    for (const std::string &c : done) s += "/" + c;
    return s.empty() ? std::string("/") : s;
  };
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // Links in done have already been replaced by their targets, so dropping the last component
      // gives the real parent. At the root ".." has no effect.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(c);
    // After the first component that lstat cannot reach, the others are taken as text without a
    // lookup, though "." and ".." still apply.
    if (missing) continue;
    std::string here = joined();
    struct stat st;
    if (lstat(here.c_str(), &st) != 0) {
      missing = true;
      continue;
    }
    // A loop of links is left as written once the limit is reached.
    if (S_ISLNK(st.st_mode) && ++links <= 40) {
      // One byte more than the reported size, so a completely filled buffer shows that the target
      // may be cut off; the link is then kept as written. A reported size of 0 falls back to
      // PATH_MAX.
      std::string target(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
      ssize_t n = readlink(here.c_str(), target.data(), target.size());
      if (n < 0 || size_t(n) >= target.size()) continue;
      target.resize(size_t(n));
      // The target takes the place of the link's own name; an absolute one also discards
      // everything before it.
      done.pop_back();
      if (!target.empty() && target[0] == '/') done.clear();
      push_components(target);
    }
  }
  return joined();
}

bool replace_prefix(std::string *name, const char *old_prefix, size_t old_len,
                    const char *new_prefix, size_t new_len) {
  // The slash must follow directly: the prefix "ab" matches "ab/c" but neither "abc/d" nor "ab"
  // alone.
  if (name->size() <= old_len || name->compare(0, old_len, old_prefix, old_len) != 0 ||
      (*name)[old_len] != '/')
    return false;
  name->replace(0, old_len, new_prefix, new_len);
  return true;
}

// ---- The --interactive question ----

bool interactive_confirm::confirm(const char *message_action, const char *file_name) {
  if (!answers_) {
    // Standard input cannot supply answers while the archive or another option is using it.
    if (buffer_.handle() == 0 || options_.stdin_used_by) {
      answers_ = fopen("/dev/tty", "r");
      if (!answers_) open_fatal("/dev/tty");
    } else {
      answers_ = stdin;
    }
  }
  fprintf(options_.stdlis, "%s %s?", message_action, quote(file_name));
  // The question ends without a newline, so it could otherwise sit in the buffer while the program
  // waits.
  fflush(options_.stdlis);

  // Stays false unless rpmatch recognizes a yes; a no and an unclear answer both count as no.
  bool yes = false;
  if (!answers_ended_) {
    char *line = nullptr;
    size_t cap = 0;
    if (getline(&line, &cap, answers_) < 0)
      answers_ended_ = true;
    else
      yes = rpmatch(line) > 0;
    // getline may allocate the buffer even when it fails, so it is freed on both paths.
    free(line);
  }
  // No typed newline ended the question's line, so one is written here.
  if (answers_ended_) {
    fputc('\n', options_.stdlis);
    fflush(options_.stdlis);
  }
  return yes;
}

