// Incremental dumps and their extraction: the directory table, the
// snapshot file, the per-directory decisions of a dump, dumpdirs and
// renames, and the purge of directories on extraction.
#include "src/ops/incremen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/ops/exclusion_tags.h"
#include "src/members/member_data.h"
#include "src/members/header_read.h"
#include "src/fs/misc.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "support/unique_fd.h"
#include "support/unquote.h"

namespace {

// procdir flags: SCAN_FORCE_CHILDREN imposes the children value held in
// the low bits; SCAN_FORCE_INIT processes a directory met before again.
constexpr int SCAN_CHILDREN_MASK = 3;
constexpr int SCAN_FORCE_CHILDREN = 0x10;
constexpr int SCAN_FORCE_INIT = 0x20;

// The version of the snapshot format written.
constexpr int SNAPSHOT_VERSION = 2;
constexpr char SNAPSHOT_PREFIX[] = "KEB tar";

constexpr long NFS_MAGIC = 0x6969;

int timespec_cmp(timespec a, timespec b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// The directory part of NAME, which has no trailing slash: "." when it has
// no slash, "/" for a name right below the root.
std::string dir_part(const std::string &name) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  while (slash > 0 && name[slash - 1] == '/') slash--;
  return slash == 0 ? "/" : name.substr(0, slash);
}

std::string strip_trailing_slashes(const char *name) {
  std::string s = name;
  zap_slashes(&s);
  return s;
}

struct dir_closer {
  void operator()(DIR *dir) const { closedir(dir); }
};

// The entry names of the directory DIR, "." and ".." left out, each ended
// by a NUL, then an empty one. False with errno set when it cannot be read.
bool list_directory(DIR *dir, std::string *names) {
  names->clear();
  if (!dir) return false;
  std::unique_ptr<DIR, dir_closer> owner(dir);
  errno = 0;
  while (const dirent *d = readdir(dir)) {
    const char *n = d->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    names->append(n, strlen(n) + 1);
  }
  int e = errno;
  owner.reset();
  names->push_back('\0');
  errno = e;
  return e == 0;
}

// The entries of the directory NAME.
bool savedir(const char *name, std::string *names) { return list_directory(opendir(name), names); }

// The entries of the directory BASE in DIRFD, not followed if a link.
bool savedir_at(int dirfd, const char *base, std::string *names) {
  int fd = openat(dirfd, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (fd >= 0 && !dir) close(fd);
  return list_directory(dir, names);
}

// getline's buffer, freed however the reading ends.
struct line_buffer {
  char *data = nullptr;
  size_t size = 0;
  line_buffer() = default;
  line_buffer(const line_buffer &) = delete;
  line_buffer &operator=(const line_buffer &) = delete;
  ~line_buffer() { free(data); }
  ssize_t read(FILE *fp) { return getline(&data, &size, fp); }
};

// Exclusion tags of the directory NAME: the kind of the newest one
// present, with its name in *TAG, or 0.
int directory_exclusion_tag(const tar_options &options, const char *name, const char **tag) {
  unique_fd fd(open(name, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  return fd ? check_exclusion_tags(options, fd.get(), tag) : 0;
}

// ---- Dumpdirs ----

const char *name_at(const dumpdir_index *index, size_t i) {
  return index->contents.data() + index->names[i];
}

// ---- Directory records ----

// ---- Renames ----

void code_rename(const tar_options &options, std::string *text, const std::string &from,
                 const std::string &to) {
  text->push_back('R');
  if (!from.empty())
    text->append(safer_name_suffix(from.c_str(), false, options.absolute_names_option));
  text->push_back('\0');
  text->push_back('T');
  if (!to.empty())
    text->append(safer_name_suffix(to.c_str(), false, options.absolute_names_option));
  text->push_back('\0');
}

// Whether PATH is PREFIX or lies below it.
bool at_or_below(const std::string &path, const std::string &prefix) {
  return path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool strictly_below(const std::string &path, const std::string &prefix) {
  return path != prefix && at_or_below(path, prefix);
}

// Orders the renames of one dump so that, replayed one after the other on
// the tree of the dump before, each finds its source where the renames
// before it have left it and its destination free. A directory carries
// the ones below it along, so the names are followed as they change, and a
// directory may go into its new parent before that parent reaches its own
// place. A cycle is broken by parking one directory in a temporary one, a
// single one at a time as the dumpdir can only say; a directory that must
// leave the one it is in before that one can move into it, or that moves
// below its own old name, takes a detour by a name of its own.
class rename_planner {
 public:
  rename_planner(const tar_options &options, std::string detour_prefix)
      : options_(&options), detour_prefix_(std::move(detour_prefix)) {}

  void add(const std::string &from, const std::string &to) { moves_.push_back({from, to}); }

  // The 'X', 'R' and 'T' entries. Renames that no order can replay come
  // last as they stand, so that the extraction fails on them and says so.
  const std::string &plan() {
    while (!all_done() &&
           (move_one() || park_one(true) || detour_one() || park_one(false) || step_aside())) {
    }
    if (parked_ != none) emit(parked_, moves_[parked_].dst);
    for (size_t i = 0; i < moves_.size(); i++)
      if (!moves_[i].done) emit(i, moves_[i].dst);
    return text_;
  }

 private:
  struct move_entry {
    std::string cur;  // where the directory is now: PARKED in the temporary one
    std::string dst;
    bool done = false;
    bool aside = false;  // moved out of the way by step_aside
  };
  static constexpr size_t none = SIZE_MAX;
  inline static const std::string PARKED{'\0'};  // no file name holds a NUL

  bool all_done() const {
    return std::all_of(moves_.begin(), moves_.end(), [](const move_entry &m) { return m.done; });
  }

  bool nameable(const std::string &path) const { return !at_or_below(path, PARKED); }

  // Where the directory that is to hold move I's destination is now, on its
  // way there by *HOLDER_MOVE (none: it stays where it is). Empty when that
  // cannot be named yet.
  std::string holder(size_t i, size_t *holder_move) const {
    std::string parent = dir_part(moves_[i].dst);
    // The deepest move still to do that ends at or above the parent.
    size_t k = none;
    for (size_t j = 0; j < moves_.size(); j++)
      if (j != i && !moves_[j].done && at_or_below(parent, moves_[j].dst) &&
          (k == none || moves_[j].dst.size() > moves_[k].dst.size()))
        k = j;
    *holder_move = k;
    if (k == none) return parent;
    if (!nameable(moves_[k].cur)) return "";
    return moves_[k].cur + parent.substr(moves_[k].dst.size());
  }

  // Where move I's directory goes now: into the directory that is to hold
  // its destination, wherever that directory is on its way. Empty when that
  // directory cannot be named yet.
  std::string target(size_t i) const {
    size_t k;
    std::string place = holder(i, &k);
    if (place.empty()) return "";
    // What is there now must not be a directory still to move away.
    for (size_t j = 0; j < moves_.size(); j++) {
      const move_entry &m = moves_[j];
      if (!m.done && j != k && at_or_below(place, m.cur) &&
          (k == none || (m.cur != moves_[k].cur && at_or_below(m.cur, moves_[k].cur))))
        return "";
    }
    const std::string &dst = moves_[i].dst;
    std::string base = dst.substr(dst.rfind('/') + 1);
    if (place == ".") return base;
    return place.back() == '/' ? place + base : place + "/" + base;
  }

  // The move still to do whose directory is at PATH or below it: what the
  // dump before left at a destination goes when a directory takes its
  // place, so nothing still to move may be in it.
  size_t occupant(size_t i, const std::string &path) const {
    for (size_t j = 0; j < moves_.size(); j++)
      if (j != i && !moves_[j].done && at_or_below(moves_[j].cur, path)) return j;
    if (parked_ != none && parked_ != i && at_or_below(parked_place_, path)) return parked_;
    return none;
  }

  void carry(const std::string &from, const std::string &to) {
    for (move_entry &m : moves_)
      if (!m.done && at_or_below(m.cur, from)) m.cur = to + m.cur.substr(from.size());
  }

  void emit(size_t i, const std::string &to) {
    move_entry &m = moves_[i];
    m.done = true;
    if (i == parked_) parked_ = none;
    if (m.cur == to) return;  // carried there by a rename above it
    code_rename(*options_, &text_, m.cur == PARKED ? "" : m.cur, to);
    std::string from = m.cur;
    carry(from, to);
  }

  // Does the first move that can be done; false when none can.
  bool move_one() {
    for (size_t i = 0; i < moves_.size(); i++) {
      const move_entry &m = moves_[i];
      if (m.done || (m.cur != PARKED && !nameable(m.cur))) continue;
      std::string to = target(i);
      if (!to.empty() && occupant(i, to) == none && !at_or_below(to, m.cur) &&
          !strictly_below(m.cur, to)) {
        emit(i, to);
        return true;
      }
    }
    return false;
  }

  // A directory that no rename still to come carries away, to make the
  // temporary directory or a detour in beside FROM: extraction knows them
  // by their names; nor one in what the moving directory is to take the
  // place of.
  std::string steady_place(size_t moving, const std::string &from) const {
    std::string where = dir_part(from);
    std::string to = target(moving);
    auto carried = [&] {
      if (!to.empty() && at_or_below(where, to)) return true;
      for (size_t i = 0; i < moves_.size(); i++)
        if (i != moving && !moves_[i].done && at_or_below(where, moves_[i].cur)) return true;
      return false;
    };
    while (carried()) where = dir_part(where);
    return where;
  }

  void park(size_t j) {
    std::string from = moves_[j].cur;
    parked_place_ = steady_place(j, from);
    text_.push_back('X');
    text_.append(parked_place_);
    text_.push_back('\0');
    code_rename(*options_, &text_, from, "");
    carry(from, PARKED);
    parked_ = j;
  }

  // Whether, once J is parked, the moves it lets go on bring it out again.
  bool unparks(size_t j) const {
    rename_planner trial = *this;
    trial.park(j);
    while (trial.parked_ != none && trial.move_one()) {
    }
    return trial.parked_ == none;
  }

  // The directory in the way of a move whose target is known, and the move.
  template <typename Pick>
  bool find_blocker(Pick pick) const {
    for (size_t i = 0; i < moves_.size(); i++) {
      if (moves_[i].done || !nameable(moves_[i].cur)) continue;
      std::string to = target(i);
      size_t j = to.empty() ? none : occupant(i, to);
      if (j != none && nameable(moves_[j].cur) && pick(i, j)) return true;
    }
    return false;
  }

  // Parks a directory in the way of a move: with COMES_OUT only one that
  // the moves it lets go on bring out again. False when none can be parked.
  bool park_one(bool comes_out) {
    if (parked_ != none) return false;
    size_t pick = none;
    find_blocker([&](size_t, size_t j) {
      if (comes_out && !unparks(j)) return false;
      pick = j;
      return true;
    });
    if (pick == none) return false;
    park(pick);
    return true;
  }

  // Whether the directory that is to hold move I's destination is now
  // inside move I's own directory: below its old name, in a new directory
  // taking that name, or in a child of its own; or whether move I's
  // directory is inside what it is to take the place of.
  bool goes_below_itself(size_t i) const {
    const move_entry &m = moves_[i];
    if (m.done || !nameable(m.cur)) return false;
    size_t k;
    std::string place = holder(i, &k);
    std::string to = place.empty() ? "" : target(i);
    return !place.empty() &&
           (at_or_below(place, m.cur) || (!to.empty() && strictly_below(m.cur, to)));
  }

  // A directory that must leave the one in its way, which is to go inside
  // it, or that goes below its own old name, goes aside under a name of
  // its own first.
  bool detour_one() {
    size_t mover = none;
    find_blocker([&](size_t i, size_t j) {
      if (!at_or_below(moves_[i].cur, moves_[j].cur)) return false;
      mover = i;
      return true;
    });
    for (size_t i = 0; mover == none && i < moves_.size(); i++)
      if (goes_below_itself(i)) mover = i;
    if (mover == none) return false;
    go_aside(mover, steady_place(mover, moves_[mover].cur));
    return true;
  }

  // Renames move I's directory to a name of the dump's own in WHERE.
  void go_aside(size_t i, const std::string &where) {
    std::string from = moves_[i].cur;
    std::string to = where == "." ? "" : where + "/";
    to += detour_prefix_ + std::to_string(++detours_);
    code_rename(*options_, &text_, from, to);
    carry(from, to);
  }

  // Moves one directory that is in the way of another, or inside what it is
  // to take the place of, out of every destination and of every directory
  // still to move, once each: those left then block nothing. False when
  // none is left to move.
  bool step_aside() {
    for (size_t i = 0; i < moves_.size(); i++) {
      move_entry &m = moves_[i];
      if (m.done || m.aside || !nameable(m.cur)) continue;
      bool in_the_way = false;
      for (size_t j = 0; j < moves_.size() && !in_the_way; j++) {
        std::string to = j == i || moves_[j].done ? "" : target(j);
        in_the_way = !to.empty() && at_or_below(m.cur, to);
      }
      std::string self = target(i);
      if (!in_the_way && (self.empty() || !strictly_below(m.cur, self))) continue;
      m.aside = true;
      std::string where = dir_part(m.cur);
      auto unsteady = [&] {
        for (size_t j = 0; j < moves_.size(); j++) {
          if (moves_[j].done) continue;
          std::string to = target(j);
          if ((j != i && at_or_below(where, moves_[j].cur)) ||
              (!to.empty() && at_or_below(where, to)))
            return true;
        }
        return false;
      };
      while (where != "." && unsteady()) where = dir_part(where);
      go_aside(i, where);
      return true;
    }
    return false;
  }

  const tar_options *options_;
  std::string detour_prefix_;
  std::string text_;
  std::vector<move_entry> moves_;
  size_t parked_ = none;
  std::string parked_place_;  // where the temporary directory is
  unsigned detours_ = 0;
};

// ---- The snapshot file ----

// SNAPSHOT below is the name of the snapshot file, for the reports.
[[noreturn]] void snapshot_fatal(const char *snapshot, const char *message) {
  FATAL_ERROR((0, 0, "%s: %s", quotearg_colon(snapshot), message));
}

// A number of the formats read only: decimal digits at *STRP, at most MAX,
// which must be followed by one blank unless LAST. Returns the value and
// moves *STRP past the blank; on failure reports MESSAGE with the line,
// returns -1 and moves past the next blank.
uintmax_t read_old_field(const char *snapshot, char **strp, uintmax_t max, const char *message,
                         long lineno) {
  char *p = *strp;
  uintmax_t value = 0;
  int e = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    digits = true;
    unsigned d = unsigned(*p - '0');
    if (value > (max - d) / 10) e = ERANGE;
    if (!e) value = value * 10 + d;
  }
  if (!e && digits && *p == ' ') {
    *strp = p + 1;
    return value;
  }
  ERROR((0, e, "%s:%ld: %s", quotearg_colon(snapshot), lineno, message));
  char *blank = strchr(p, ' ');
  *strp = blank ? blank + 1 : p + strlen(p);
  return uintmax_t(-1);
}

// The decimal seconds or nanoseconds at the start of TEXT, at most MAX;
// *END is where the digits stop. False with errno set (ERANGE) or not.
bool read_stamp(const char *text, uintmax_t max, uintmax_t *value, const char **end) {
  uintmax_t v = 0;
  const char *p = text;
  errno = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    unsigned d = unsigned(*p - '0');
    if (v > (max - d) / 10) errno = ERANGE;
    if (!errno) v = v * 10 + d;
  }
  *end = p;
  *value = v;
  return p != text && errno == 0;
}

void invalid_time_stamp(const char *snapshot, long lineno) {
  ERROR((0, errno, "%s:%ld: %s", quotearg_colon(snapshot), lineno, "Invalid time stamp"));
}

}  // namespace

// The formats that are read only: version 1 starts with the header line,
// version 0 with the reference time, which is FIRST_LINE.
void incremental_dump::read_incr_db_01(int version, const char *first_line) {
  FILE *fp = listed_incremental_stream_.get();
  const char *snapshot = options_.listed_incremental_option;
  line_buffer line;
  long lineno = 1;
  std::string time_line;
  if (version == 1) {
    if (line.read(fp) <= 0) return;
    lineno++;
    time_line = line.data;
  } else {
    time_line = first_line;
  }

  uintmax_t u;
  const char *end;
  if (!read_stamp(time_line.c_str(), INT32_MAX, &u, &end)) {
    invalid_time_stamp(snapshot, lineno);
    snapshot_date_ = timespec{INT_MIN, -1};
  } else {
    snapshot_date_ = timespec{time_t(u), 0};
    // Any one character separates the nanoseconds, the newline as well.
    if (version == 1 && *end) {
      if (!read_stamp(end + 1, 999999999, &u, &end)) {
        invalid_time_stamp(snapshot, lineno);
        snapshot_date_ = timespec{INT_MIN, -1};
      } else {
        snapshot_date_->tv_nsec = long(u);
      }
    }
  }

  ssize_t n;
  while ((n = line.read(fp)) > 0) {
    char *buf = line.data;
    lineno++;
    bool nfs = buf[0] == '+';
    char *strp = buf + nfs;
    if (buf[n - 1] == '\n') buf[n - 1] = '\0';

    timespec mtime{0, 0};
    if (version == 1) {
      mtime.tv_sec = time_t(read_old_field(snapshot, &strp, INT32_MAX,
                                           "Invalid modification time (seconds)", lineno));
      mtime.tv_nsec = long(read_old_field(snapshot, &strp, 999999999,
                                          "Invalid modification time (nanoseconds)", lineno));
    }
    dev_t dev = dev_t(read_old_field(snapshot, &strp, UINT32_MAX, "Invalid device number", lineno));
    ino_t ino = ino_t(read_old_field(snapshot, &strp, UINTMAX_MAX, "Invalid inode number", lineno));
    unquote_string(strp);
    note_directory(strp, mtime, dev, ino, nfs, false, nullptr);
  }
}

namespace {

// One numeric field of the current format, within [MIN, MAX]. False at
// end of file before its first byte; every other fault is fatal.
bool read_num(FILE *fp, intmax_t min, uintmax_t max, intmax_t *sval, uintmax_t *uval) {
  int c = getc(fp);
  if (c == EOF) {
    if (ferror(fp)) FATAL_ERROR((0, errno, "Read error in snapshot file"));
    return false;
  }
  char buf[24];
  size_t len = 0;
  bool negative = false;
  if (c == '-' && min < 0) {
    negative = true;
    buf[len++] = '-';
    c = getc(fp);
  }
  size_t digits = 0;
  for (; c >= '0' && c <= '9'; c = getc(fp)) {
    if (++digits > (negative ? 19u : 20u))
      FATAL_ERROR((0, 0, "Field too long while reading snapshot file"));
    buf[len++] = char(c);
  }
  if (c == EOF) {
    if (ferror(fp)) FATAL_ERROR((0, errno, "Read error in snapshot file"));
    FATAL_ERROR((0, 0, "Unexpected EOF in snapshot file"));
  }
  buf[len] = '\0';
  if (c != 0 || digits == 0) FATAL_ERROR((0, 0, "Unexpected field value in snapshot file"));
  errno = 0;
  if (negative) {
    intmax_t v = strtoimax(buf, nullptr, 10);
    if (errno || v < min) FATAL_ERROR((0, errno, "Unexpected field value in snapshot file"));
    *sval = v;
    *uval = uintmax_t(v);
  } else {
    uintmax_t v = strtoumax(buf, nullptr, 10);
    if (errno || v > max) FATAL_ERROR((0, errno, "Unexpected field value in snapshot file"));
    *sval = intmax_t(v);
    *uval = v;
  }
  return true;
}

bool read_signed(FILE *fp, intmax_t min, intmax_t max, intmax_t *v) {
  uintmax_t u;
  return read_num(fp, min, uintmax_t(max), v, &u);
}

bool read_unsigned(FILE *fp, uintmax_t max, uintmax_t *v) {
  intmax_t s;
  return read_num(fp, 0, max, &s, v);
}

// A NUL-ended field into *OUT; false at end of file before its NUL.
bool read_field(FILE *fp, std::string *out) {
  out->clear();
  int c;
  while ((c = getc(fp)) != EOF && c != 0) out->push_back(char(c));
  if (c == EOF && ferror(fp)) FATAL_ERROR((0, errno, "Read error in snapshot file"));
  return c != EOF;
}

}  // namespace

void incremental_dump::read_incr_db_2() {
  FILE *fp = listed_incremental_stream_.get();
  const char *snapshot = options_.listed_incremental_option;
  intmax_t sec, nsec;
  if (!read_signed(fp, INT32_MIN, INT32_MAX, &sec) || !read_signed(fp, 0, 999999999, &nsec))
    snapshot_fatal(snapshot, "Unexpected EOF in snapshot file");
  snapshot_date_ = timespec{time_t(sec), long(nsec)};

  std::string name, entry, contents;
  for (;;) {
    uintmax_t nfs, dev, ino;
    intmax_t msec, mnsec;
    if (!read_unsigned(fp, 1, &nfs)) break;
    if (!read_signed(fp, INT32_MIN, INT32_MAX, &msec) || !read_signed(fp, 0, 999999999, &mnsec) ||
        !read_unsigned(fp, UINT32_MAX, &dev) || !read_unsigned(fp, UINTMAX_MAX, &ino) ||
        !read_field(fp, &name))
      snapshot_fatal(snapshot, "Unexpected EOF in snapshot file");
    contents.clear();
    for (;;) {
      if (!read_field(fp, &entry)) snapshot_fatal(snapshot, "Unexpected EOF in snapshot file");
      if (entry.empty()) break;
      contents.append(entry);
      contents.push_back('\0');
    }
    contents.push_back('\0');
    if (getc(fp) != 0) snapshot_fatal(snapshot, "Missing record terminator");
    note_directory(name.c_str(), {time_t(msec), long(mnsec)}, dev_t(dev), ino_t(ino), nfs != 0,
                   false, contents.c_str());
  }
}

namespace {

void write_number(FILE *fp, intmax_t value) { fprintf(fp, "%jd%c", value, 0); }
void write_unumber(FILE *fp, uintmax_t value) { fprintf(fp, "%ju%c", value, 0); }

void write_directory_record(FILE *fp, const directory_record *dir) {
  write_unumber(fp, (dir->flags & DIRFLAG_NFS) ? 1 : 0);
  write_number(fp, intmax_t(dir->mtime.tv_sec));
  // A time read as invalid from an old snapshot must not make this one
  // unreadable.
  write_unumber(fp, dir->mtime.tv_nsec < 0 ? 0 : uintmax_t(dir->mtime.tv_nsec));
  write_unumber(fp, uintmax_t(dir->device_number));
  write_unumber(fp, uintmax_t(dir->inode_number));
  fwrite(dir->name.c_str(), dir->name.size() + 1, 1, fp);
  if (dir->dump) {
    dumpdir_iterator it;
    for (const char *p = dumpdir_first(dir->dump.get(), false, &it); p; p = dumpdir_next(&it))
      fwrite(p, strlen(p) + 1, 1, fp);
  }
  fwrite("\0\0", 2, 1, fp);
}

}  // namespace

// ---- Dumpdirs ----

size_t dumpdir_size(const char *p) {
  size_t total = 0;
  while (*p) {
    size_t size = strlen(p) + 1;
    total += size;
    p += size;
  }
  return total + 1;
}

std::unique_ptr<dumpdir_index> dumpdir_create(const char *text, bool all) {
  auto index = std::make_unique<dumpdir_index>();
  index->contents.assign(text, dumpdir_size(text));
  const char *base = index->contents.data();
  for (const char *p = base; *p; p += strlen(p) + 1) {
    index->total++;
    if (all || *p == 'Y' || *p == 'N' || *p == 'D') index->names.push_back(size_t(p + 1 - base));
  }
  // Text made by a scan is in name order already; stored text may not be.
  std::stable_sort(index->names.begin(), index->names.end(),
                   [base](size_t a, size_t b) { return strcmp(base + a, base + b) < 0; });
  return index;
}

char *dumpdir_locate(dumpdir_index *index, const char *name) {
  if (!index) return nullptr;
  size_t lo = 0, hi = index->names.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = strcmp(name_at(index, mid), name);
    if (c == 0) return index->contents.data() + index->names[mid] - 1;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

char *dumpdir_first(dumpdir_index *index, bool all, dumpdir_iterator *it) {
  *it = {index, all, 0};
  return dumpdir_next(it);
}

char *dumpdir_next(dumpdir_iterator *it) {
  if (!it->index) return nullptr;
  if (it->all) {
    char *p = it->index->contents.data() + it->next;
    if (!*p) return nullptr;
    it->next += strlen(p) + 1;
    return p;
  }
  if (it->next >= it->index->names.size()) return nullptr;
  return it->index->contents.data() + it->index->names[it->next++] - 1;
}

// ---- Directory records ----

directory_record *incremental_dump::note_directory(const char *name, timespec mtime, dev_t dev,
                                                   ino_t ino, bool nfs, bool found,
                                                   const char *dumpdir) {
  auto owned = std::make_unique<directory_record>();
  directory_record *dir = owned.get();
  dir->name = name;
  if (dir->name.size() > 1 && dir->name.back() == '/') dir->name.pop_back();
  dir->caname = normalize_filename(dir->name.c_str());
  dir->mtime = mtime;
  dir->device_number = dev;
  dir->inode_number = ino;
  dir->children = CHILDREN_CHANGED;
  if (nfs) dir->flags |= DIRFLAG_NFS;
  if (found) dir->flags |= DIRFLAG_FOUND;
  if (dumpdir) dir->dump = dumpdir_create(dumpdir);
  records_.push_back(std::move(owned));
  // The first record of a name or identity stays the one found.
  directory_table_.emplace(dir->caname, dir);
  directory_meta_table_.emplace(meta_key{dev, ino}, dir);
  return dir;
}

directory_record *incremental_dump::find_directory(const char *name) const {
  if (directory_table_.empty()) return nullptr;
  auto it = directory_table_.find(normalize_filename(name));
  return it == directory_table_.end() ? nullptr : it->second;
}

directory_record *incremental_dump::find_directory_meta(dev_t dev, ino_t ino) const {
  if (directory_meta_table_.empty()) return nullptr;
  auto it = directory_meta_table_.find({dev, ino});
  return it == directory_meta_table_.end() ? nullptr : it->second;
}

// Whether the directory NAME, whose status is ST, is on NFS. The answer
// is kept per device.
bool incremental_dump::nfs_file_p(const char *name, const struct stat *st) {
  auto it = nfs_devices_.find(st->st_dev);
  if (it != nfs_devices_.end()) return it->second;
  struct statfs fs;
  bool nfs = statfs(name, &fs) == 0 && long(fs.f_type) == NFS_MAGIC;
  nfs_devices_.emplace(st->st_dev, nfs);
  return nfs;
}

// The record of what the parent of NAME, met in this run, was in the dump
// before; null when the parent is new. *MET is false when the parent was
// not met in this run (NAME is a top directory).
const directory_record *incremental_dump::former_parent(const std::string &name,
                                                        bool *met) const {
  const directory_record *parent =
      name.find('/') == std::string::npos ? nullptr : find_directory(dir_part(name).c_str());
  *met = parent && (parent->flags & DIRFLAG_INIT);
  if (!*met || (parent->flags & DIRFLAG_NEW)) return nullptr;
  return parent->orig ? parent->orig : parent;
}

// Whether the directory NAME, known before as FORMER, only moved along
// with its parent: it kept its last component, and its parent was FORMER's.
bool incremental_dump::moved_with_parent(const directory_record *former,
                                         const std::string &name) const {
  size_t slash = name.rfind('/');
  size_t former_slash = former->name.rfind('/');
  if (slash == std::string::npos || former_slash == std::string::npos ||
      name.compare(slash, std::string::npos, former->name, former_slash) != 0)
    return false;
  bool met;
  const directory_record *was = former_parent(name, &met);
  return was && was->name == dir_part(former->name);
}

// The records keep the names of the dump before, so that the renames are
// coded from them; a directory that only moved with its parent needs no
// rename of its own.
void incremental_dump::note_rename(directory_record *dir, directory_record *former,
                                   const char *name) {
  dir->orig = former;
  if (moved_with_parent(former, name)) return;
  WARNOPT(WARN_RENAME_DIRECTORY, (0, 0, "%s: Directory has been renamed from %s",
                                  quotearg_colon(name), quote_n(1, former->name.c_str())));
  dir->flags |= DIRFLAG_RENAMED;
}

// A directory known from the snapshot or met before in this run, now met
// as NAME with status ST: notes a rename and decides what is stored
// below it. False when it is not entered under this name (*ENTRY is then
// 'N' and nothing more is decided).
bool incremental_dump::recheck_known_directory(directory_record *directory, const char *name,
                                               const struct stat *st, bool nfs, int flag,
                                               char *entry) {
  if (directory->flags & DIRFLAG_INIT) {
    if (!(flag & SCAN_FORCE_INIT)) {
      *entry = 'N';  // already being dumped under this name
      return false;
    }
    directory->name = name;
  }
  if (directory->name != name) {
    *entry = 'N';
    return false;
  }
  // An NFS directory mounted in several places shows several devices;
  // the inode alone tells them apart.
  bool same_device = !options_.check_device_option || ((directory->flags & DIRFLAG_NFS) && nfs) ||
                     directory->device_number == st->st_dev;
  if (same_device && directory->inode_number == st->st_ino) {
    directory->children = CHILDREN_CHANGED;
    // The same name in another directory than before: its parent was
    // renamed away, and it must be brought back.
    bool met;
    const directory_record *was = former_parent(name, &met);
    if (met && (!was || was->name != dir_part(directory->name)))
      note_rename(directory, directory, name);
  } else {
    directory_record *d = find_directory_meta(st->st_dev, st->st_ino);
    if (d) {
      if (d->name != name) note_rename(directory, d, name);
      directory->children = CHILDREN_CHANGED;
    } else {
      WARNOPT(WARN_RENAME_DIRECTORY,
              (0, 0, "%s: Directory has been renamed", quotearg_colon(name)));
      directory->children = CHILDREN_ALL;
      // Another directory than the one of the dump before.
      directory->flags |= DIRFLAG_NEW;
    }
    // The snapshot keeps the identity found now: the old one would make
    // every later dump see, and record, the same rename again.
    directory->device_number = st->st_dev;
    directory->inode_number = st->st_ino;
    if (nfs) directory->flags |= DIRFLAG_NFS;
  }
  directory->flags |= DIRFLAG_FOUND;
  return true;
}

// A directory met for the first time, maybe under another name.
directory_record *incremental_dump::note_new_directory(const char *name, const struct stat *st,
                                                       bool nfs) {
  directory_record *d = find_directory_meta(st->st_dev, st->st_ino);
  directory_record *directory =
      note_directory(name, st->st_mtim, st->st_dev, st->st_ino, nfs, true, nullptr);
  if (d) {
    if (d->name != name) note_rename(directory, d, name);
    directory->children = CHILDREN_CHANGED;
    return directory;
  }
  directory->flags |= DIRFLAG_NEW;
  WARNOPT(WARN_NEW_DIRECTORY, (0, 0, "%s: Directory is new", quotearg_colon(name)));
  timespec threshold = threshold_date();
  bool all = options_.listed_incremental_option || timespec_cmp(st->st_mtim, threshold) < 0 ||
             (options_.after_date_option && timespec_cmp(st->st_ctim, threshold) < 0);
  directory->children = all ? CHILDREN_ALL : CHILDREN_CHANGED;
  return directory;
}

// Decides what is dumped below the directory NAME (status ST) and returns
// its record. DEVICE is the root device. *ENTRY, the directory's code in
// its parent's dumpdir, becomes 'N' when the directory is not to be
// entered under this name.
directory_record *incremental_dump::procdir(const char *name, const struct stat *st,
                                            dev_t device, int flag, char *entry) {
  bool nfs = nfs_file_p(name, st);
  directory_record *directory = find_directory(name);
  if (!directory)
    directory = note_new_directory(name, st, nfs);
  else if (!recheck_known_directory(directory, name, st, nfs, flag, entry))
    return directory;

  if (options_.one_file_system_option && device != st->st_dev &&
      !names_.is_individual_file(name)) {
    directory->children = CHILDREN_NONE;
  } else if (flag & SCAN_FORCE_CHILDREN) {
    directory->children = children_type(flag & SCAN_CHILDREN_MASK);
    if (directory->children == CHILDREN_NONE) *entry = 'N';
  }

  directory->flags |= DIRFLAG_INIT;

  if (directory->children == CHILDREN_NONE || options_.exclusion_tag_list.empty())
    return directory;
  const char *tag = nullptr;
  switch (directory_exclusion_tag(options_, name, &tag)) {
    case EXCLUSION_TAG_CONTENTS:
      exclusion_tag_warning(options_, name, tag, "contents not dumped");
      directory->children = CHILDREN_NONE;
      break;
    case EXCLUSION_TAG_UNDER:
      exclusion_tag_warning(options_, name, tag, "contents not dumped");
      directory->tagfile = tag;
      break;
    case EXCLUSION_TAG_ALL:
      exclusion_tag_warning(options_, name, tag, "directory not dumped");
      *entry = 'N';
      directory->children = CHILDREN_NONE;
      break;
    default:
      break;
  }
  return directory;
}

void makedumpdir(directory_record *directory, const char *listing) {
  dumpdir_index *dump = nullptr;
  if (directory->children == CHILDREN_ALL)
    dump = nullptr;
  else if (directory->orig)
    dump = directory->orig->idump ? directory->orig->idump.get() : directory->orig->dump.get();
  else
    dump = directory->dump.get();

  std::vector<const char *> names;
  for (const char *p = listing; *p; p += strlen(p) + 1) names.push_back(p);
  std::sort(names.begin(), names.end(),
            [](const char *a, const char *b) { return strcmp(a, b) < 0; });

  std::string text;
  for (const char *n : names) {
    char code;
    if (!directory->tagfile.empty())
      code = directory->tagfile == n ? ' ' : 'I';
    else
      code = dumpdir_locate(dump, n) ? ' ' : 'Y';
    text.push_back(code);
    text.append(n);
    text.push_back('\0');
  }
  text.push_back('\0');
  directory->idump = std::move(directory->dump);
  directory->dump = dumpdir_create(text.c_str(), true);
}

directory_record *incremental_dump::scan_directory(const char *dir, dev_t device, bool cmdline) {
  std::string listing;
  bool have_listing = savedir(dir, &listing);
  if (!have_listing) savedir_error(dir);

  std::string name = strip_trailing_slashes(dir);
  struct stat st;
  if (deref_stat(options_.dereference_option, name.c_str(), &st) != 0) {
    dir_removed_diag(name.c_str(), cmdline, stat_diag);
    return nullptr;
  }

  char scratch = 0;
  directory_record *directory =
      procdir(name.c_str(), &st, device, cmdline ? SCAN_FORCE_INIT : 0, &scratch);

  if (!have_listing || directory->children == CHILDREN_NONE) {
    // Nothing below is stored: an earlier listing would name files that
    // are not in this archive.
    if (directory->dump) directory->idump = std::move(directory->dump);
    return directory;
  }

  makedumpdir(directory, listing.c_str());
  dumpdir_iterator it;
  for (char *entry = dumpdir_first(directory->dump.get(), true, &it); entry;
       entry = dumpdir_next(&it)) {
    std::string full = new_name(name.c_str(), entry + 1);
    if (*entry == 'I' || excluded_name(full.c_str())) {
      *entry = 'N';
      continue;
    }
    struct stat est;
    if (deref_stat(options_.dereference_option, full.c_str(), &est) != 0) {
      file_removed_diag(full.c_str(), false, stat_diag);
      *entry = 'N';
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      int flag = 0;
      if (!options_.recursion_option)
        flag = SCAN_FORCE_CHILDREN | CHILDREN_NONE;
      else if (directory->children == CHILDREN_ALL)
        flag = SCAN_FORCE_CHILDREN | CHILDREN_ALL;
      *entry = 'D';
      procdir(full.c_str(), &est, device, flag, entry);
    } else if (options_.one_file_system_option && device != est.st_dev) {
      *entry = 'N';
    } else if (*entry == 'Y') {
      // New in this directory: stored whatever its times.
    } else {
      timespec threshold = threshold_date();
      bool changed = timespec_cmp(est.st_mtim, threshold) >= 0 ||
                     (options_.after_date_option && timespec_cmp(est.st_ctim, threshold) >= 0);
      *entry = changed ? 'Y' : 'N';
    }
  }
  return directory;
}

const char *directory_contents(directory_record *dir) {
  if (!dir || !dir->dump) return nullptr;
  return dir->dump->contents.c_str();
}

const char *safe_directory_contents(directory_record *dir) {
  const char *ret = directory_contents(dir);
  return ret ? ret : "";
}

void incremental_dump::append_incremental_renames(directory_record *dir) {
  if (records_.empty() || !dir) return;
  std::string text;
  if (dir->dump) text.assign(dir->dump->contents.data(), dumpdir_size(dir->dump->contents.data()) - 1);
  size_t base = text.size();
  // A detour's name is the program's own and the dump's, as the stand-in
  // names of sparse members are.
  rename_planner planner(options_, "tar.rename." + std::to_string(getpid()) + ".");
  for (const auto &p : records_) {
    if ((p->flags & DIRFLAG_RENAMED) && p->orig) planner.add(p->orig->name, p->name);
    p->flags &= ~DIRFLAG_RENAMED;
  }
  text += planner.plan();
  if (text.size() == base) return;
  text.push_back('\0');
  // Indexed on 'Y', 'N' and 'D' only: the renames travel but are never
  // looked up, nor written to the snapshot.
  dir->dump = dumpdir_create(text.c_str());
}

void rebase_directory(directory_record *dir, const char *old_prefix, size_t old_len,
                      const char *new_prefix, size_t new_len) {
  if (dir) replace_prefix(&dir->name, old_prefix, old_len, new_prefix, new_len);
}

void incremental_dump::update_parent_directory(const char *name) {
  std::string parent = dir_part(strip_trailing_slashes(name));
  directory_record *dir;
  if (last_record_ && parent == last_parent_) {
    dir = last_record_;
  } else {
    dir = find_directory(parent.c_str());
    last_parent_ = parent;
    last_record_ = dir;
  }
  if (!dir) return;
  struct stat st;
  if (deref_stat(options_.dereference_option, parent.c_str(), &st) != 0) {
    if (errno != ENOENT) stat_diag(parent.c_str());
  } else {
    dir->mtime = st.st_mtim;
  }
}

// The snapshot stream stays open: only its write closes it.
void incremental_dump::reset() {
  last_parent_.clear();
  last_record_ = nullptr;
  directory_table_.clear();
  directory_meta_table_.clear();
  records_.clear();
  snapshot_date_.reset();
}

timespec incremental_dump::threshold_date() const {
  return snapshot_date_ ? *snapshot_date_ : options_.newer_mtime_option;
}

// ---- The snapshot file ----

void incremental_dump::read_directory_file() {
  const char *name = options_.listed_incremental_option;
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (options_.incremental_level == 0 ? O_TRUNC : 0);
  int fd = open(name, flags, 0666);
  if (fd < 0) {
    open_error(name);
    return;
  }
  FILE *fp = fdopen(fd, "r+");
  if (!fp) {
    open_error(name);
    close(fd);
    return;
  }
  listed_incremental_stream_.reset(fp);

  // Names in the snapshot are relative to the directory given first.
  if (names_.name_from_list()) names_.blank_name_list();

  line_buffer line;
  if (line.read(fp) > 0) {
    const char *buf = line.data;
    uintmax_t version = 0;
    size_t prefix = sizeof SNAPSHOT_PREFIX - 1;
    if (strncmp(buf, SNAPSHOT_PREFIX, prefix) == 0) {
      const char *second = buf[prefix] == '-' ? strchr(buf + prefix + 1, '-') : nullptr;
      if (!second) {
        error(0, 0, "Bad incremental file format");
        fatal_exit_status(1);
      }
      version = strtoumax(second + 1, nullptr, 10);
    }
    switch (version) {
      case 0:
      case 1:
        read_incr_db_01(int(version), buf);
        break;
      case 2:
        read_incr_db_2();
        break;
      default:
        error(0, 0, "Unsupported incremental format version: %llu",
              static_cast<unsigned long long>(version));
        fatal_exit_status(1);
    }
  }
  if (ferror(fp)) read_error(name);
}

void incremental_dump::write_directory_file() {
  FILE *fp = listed_incremental_stream_.get();
  if (!fp) return;
  const char *name = options_.listed_incremental_option;
  if (fseeko(fp, 0, SEEK_SET) != 0) seek_error(name);
  if (ftruncate(fileno(fp), 0) != 0) truncate_error(name);

  fprintf(fp, "%s-%s-%d\n", SNAPSHOT_PREFIX, PACKAGE_VERSION, SNAPSHOT_VERSION);
  write_number(fp, intmax_t(options_.start_time.tv_sec));
  write_unumber(fp, uintmax_t(options_.start_time.tv_nsec));

  // The list gives a stable order; the table decides which record of a
  // name is the one kept.
  if (!ferror(fp)) {
    for (const auto &p : records_) {
      if (!(p->flags & DIRFLAG_FOUND)) continue;
      auto it = directory_table_.find(p->caname);
      if (it != directory_table_.end() && it->second == p.get()) write_directory_record(fp, p.get());
    }
  }
  if (ferror(fp)) write_error(name);
  if (fclose(listed_incremental_stream_.release()) != 0) close_error(name);
}

// ---- Extraction ----

bool dumpdir_ok(const char *text, size_t size) {
  bool has_tempdir = false;
  char expect = 0;
  const char *end = text + size;
  for (const char *p = text; p < end && *p;) {
    const char *nul = static_cast<const char *>(memchr(p, '\0', size_t(end - p)));
    const char *next = nul ? nul + 1 : end;
    char code = *p;
    bool empty_name = p + 1 >= end || p[1] == '\0';
    if (expect && code != expect) {
      ERROR((0, 0, "Malformed dumpdir: expected '%c' but found %#3o", expect,
             unsigned(static_cast<unsigned char>(code))));
      return false;
    }
    switch (code) {
      case 'X':
        if (has_tempdir) {
          ERROR((0, 0, "Malformed dumpdir: 'X' duplicated"));
          return false;
        }
        has_tempdir = true;
        break;
      case 'R':
        if (empty_name) {
          if (!has_tempdir) {
            ERROR((0, 0, "Malformed dumpdir: empty name in 'R'"));
            return false;
          }
          has_tempdir = false;
        }
        expect = 'T';
        break;
      case 'T':
        if (expect != 'T') {
          ERROR((0, 0, "Malformed dumpdir: 'T' not preceeded by 'R'"));
          return false;
        }
        if (empty_name && !has_tempdir) {
          ERROR((0, 0, "Malformed dumpdir: empty name in 'T'"));
          return false;
        }
        expect = 0;
        break;
      default:
        break;
    }
    p = next;
  }
  if (expect) {
    ERROR((0, 0, "Malformed dumpdir: expected '%c' but found end of data", expect));
    return false;
  }
  if (has_tempdir) WARNOPT(WARN_BAD_DUMPDIR, (0, 0, "Malformed dumpdir: 'X' never used"));
  return true;
}

// Makes a directory of a unique name in DIRFD from the template *BASE,
// whose trailing "XXXXXX" are replaced. 0, or -1 with errno.
int make_temp_dir_at(int dirfd, std::string *base) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  size_t at = base->size() - 6;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t seed = uint64_t(now.tv_nsec) ^ (uint64_t(now.tv_sec) << 20) ^ uint64_t(getpid());
  for (int attempt = 0; attempt < 1000; attempt++) {
    uint64_t v = seed += 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < 6; i++, v /= 62) (*base)[at + i] = letters[v % 62];
    if (mkdirat(dirfd, base->c_str(), 0700) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Replays the 'X', 'R' and 'T' entries of DUMP through RENAME_DIR. What
// the dump before left at a destination is no longer in the tree, and the
// renames come in an order that has taken out of it whatever is still to
// move: it is removed first, or the rename would fail on it. False when a
// rename failed (reported).
bool directory_purger::replay_renames(path_resolver &paths, const std::string &dump,
                                      dev_t root_device, const directory_renamer &rename_dir) {
  // A temporary directory that no rename used is removed, whatever else
  // happens; once a rename has used it, it is the tree's own.
  std::string temp_stub;
  bool temp_pending = false;
  struct temp_cleanup {
    path_resolver &paths;
    const std::string &stub;
    const bool &pending;
    ~temp_cleanup() {
      int dirfd;
      const char *base;
      if (pending && paths.locate(stub.c_str(), &dirfd, &base) == 0)
        unlinkat(dirfd, base, AT_REMOVEDIR);
    }
  } cleanup{paths, temp_stub, temp_pending};
  const bool absolute = options_.absolute_names_option;
  for (const char *arc = dump.c_str(); *arc; arc += strlen(arc) + 1) {
    if (*arc == 'X') {
      // Made inside the tree like the names it stands between.
      std::string tmpl = std::string(safer_name_suffix(arc + 1, false, absolute)) + "/tar.XXXXXX";
      int dirfd;
      const char *base;
      std::string made;
      if (paths.locate(tmpl.c_str(), &dirfd, &base) == 0) made = base;
      if (made.empty() || make_temp_dir_at(dirfd, &made) != 0) {
        int e = errno;
        ERROR((0, e, "Cannot create temporary directory using template %s", quote(tmpl.c_str())));
        return false;
      }
      temp_stub = tmpl.substr(0, size_t(base - tmpl.c_str())) + made;
      temp_pending = true;
    } else if (*arc == 'R') {
      const char *src = arc + 1;
      arc += strlen(arc) + 1;  // the 'T' that dumpdir_ok made sure of
      const char *dst = arc + 1;
      std::string from = *src ? safer_name_suffix(src, false, absolute) : temp_stub;
      std::string to = *dst ? safer_name_suffix(dst, false, absolute) : temp_stub;
      if (*dst && !at_or_below(from, to)) purge_name(paths, to, root_device);
      if (!rename_dir(from.c_str(), to.c_str())) return false;
      if (!*src || !*dst) temp_pending = false;
    }
  }
  return true;
}

// Removes the file or directory P when INDEX, the member's dumpdir, does
// not list ENTRY, its name in the directory, as it is on disk. A null
// INDEX lists nothing, and P may then be missing in any way: the rename
// to it says what is wrong.
void directory_purger::purge_name(path_resolver &paths, const std::string &p, dev_t root_device,
                                  const char *entry, dumpdir_index *index) {
  int dirfd;
  const char *base;
  struct stat st;
  if (paths.locate(p.c_str(), &dirfd, &base) != 0 ||
      fstatat(dirfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (index && errno != ENOENT) {  // gone: renamed away above
      stat_diag(p.c_str());
      error(0, 0, "%s: Not purging directory: unable to stat", quotearg_colon(p.c_str()));
    }
    return;
  }
  const char *arc = index ? dumpdir_locate(index, entry) : nullptr;
  bool remove = !arc || (*arc == 'D' && !S_ISDIR(st.st_mode)) ||
                (*arc == 'Y' && S_ISDIR(st.st_mode));
  if (!remove) return;
  if (options_.one_file_system_option && st.st_dev != root_device) {
    error(0, 0, "%s: directory is on a different device: not purging",
          quotearg_colon(p.c_str()));
    return;
  }
  if (options_.interactive_option && !confirmation_.confirm("delete", p.c_str())) return;
  if (options_.verbose_option) {
    fprintf(options_.stdlis, "%s: Deleting %s\n", program_invocation_name, quote(p.c_str()));
    fflush(options_.stdlis);
  }
  bool removed_dir;
  if (!remove_any_file_at(dirfd, base, RECURSIVE_REMOVE_OPTION, &removed_dir)) {
    int e = errno;
    ERROR((0, e, "%s: Cannot remove", quotearg_colon(p.c_str())));
  }
  if (removed_dir) paths.flush();
}

bool directory_purger::try_purge_directory(path_resolver &paths, const char *name,
                                           dev_t root_device,
                                           const directory_renamer &rename_dir) {
  tar_stat &member = reader_.current_stat_info;
  if (!data_.is_dumpdir(&member)) return false;
  // The directory as the member will take it over: a link to one beneath
  // the root stands for it, one leading out is not purged.
  std::string dir;
  int dirfd;
  const char *base;
  std::string listing;
  if (paths.real_name(paths.key_of(name), name, &dir) != 0 ||
      paths.locate(dir.c_str(), &dirfd, &base) != 0 || !savedir_at(dirfd, base, &listing))
    return false;
  const std::string &stored = member.dumpdir;
  if (!dumpdir_ok(stored.data(), stored.size())) return false;
  // Two more NULs end the text even when the archive's copy is cut short.
  std::string dump = stored;
  dump.append(2, '\0');
  if (!replay_renames(paths, dump, root_device, rename_dir)) return false;

  auto index = dumpdir_create(dump.c_str());
  for (const char *cur = listing.c_str(); *cur; cur += strlen(cur) + 1)
    purge_name(paths, new_name(dir.c_str(), cur), root_device, cur, index.get());
  return true;
}

void directory_purger::purge_directory(path_resolver &paths, const char *name, dev_t root_device,
                                       const directory_renamer &rename_dir) {
  if (!try_purge_directory(paths, name, root_device, rename_dir)) data_.skip_member();
}
