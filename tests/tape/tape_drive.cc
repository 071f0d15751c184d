// An emulated tape drive for the tests, preloaded (LD_PRELOAD) into tar,
// velin or tape_ops. It stands for a SCSI tape drive in variable-block mode
// behind the system's tape driver, as that driver is documented:
//
//   TAPE_EMU_DEVICE   the non-rewinding device name (for example /dev/nst0)
//   TAPE_EMU_REWIND   the rewinding one (for example /dev/st0), optional
//   TAPE_EMU_DIR      the tape in the drive: a directory holding "index"
//                     (the drive's position and one line per tape file with
//                     its records' sizes) and file0, file1, ... (the records
//                     of each tape file, back to back). A symbolic link
//                     turned to another directory is a change of tapes; a
//                     missing directory is an empty drive.
//   TAPE_EMU_CAPACITY bytes of records the tape takes, optional
//   TAPE_EMU_LOG      a file that gets one line per operation, optional
//
// The drive's state lives in the directory and is read and written around
// every operation, so that processes sharing the descriptor after a fork,
// and later runs on the non-rewinding device, see one tape.
//
// Behaviour:
// - a write is one record; it cuts off everything after the position;
// - a read returns the next record whole, or fails with ENOMEM when the
//   buffer is smaller (the record is passed); at a file mark it returns 0
//   and moves past the mark; at the end of the data it returns 0 once, then
//   fails with EIO;
// - closing after a write writes a file mark; the rewinding name then
//   rewinds; a rewind, going off line or a backward spacing over file marks
//   after a write writes the file mark first too;
// - MTIOCTOP: MTREW, MTOFFL, MTFSF, MTBSF, MTFSR, MTBSR, MTWEOF, MTEOM,
//   MTNOP. Spacing stops with EIO at the beginning of the tape and at the
//   end of the data; record spacing that meets a file mark stops with EIO
//   past it (forward) or before it (backward). Other operations: EINVAL;
// - MTIOCGET: the file and block number (-1 when not known after a
//   backward spacing over a mark) and the BOT, EOF, EOD, EOT and ONLINE
//   bits; other requests: ENOTTY;
// - lseek and the positioned transfers fail with ESPIPE, fstat and stat
//   say character device (major 9), ftruncate fails with EINVAL;
// - a write that would pass the capacity fails with ENOSPC and writes
//   nothing; the status then has EOT set. There is no early warning before.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct tape_file {
  std::vector<uint64_t> sizes;
  bool mark = false;  // a file mark follows; only the last file may lack one
};

struct tape_state {
  std::vector<tape_file> files;
  long file = 0;             // position: before record RECORD of FILE
  long record = 0;
  bool block_known = true;   // false after a backward spacing over a mark
  bool eod_read = false;     // a read already returned 0 at the end of data
  bool wrote = false;        // the last operation was a write
  bool eot = false;          // a write met the end of the medium
  bool offline = false;

  // The bytes of the records before the position: a write there keeps
  // those and gives up the rest.
  uint64_t used_before() const {
    uint64_t n = 0;
    for (size_t k = 0; k < files.size() && long(k) <= file; k++)
      for (size_t i = 0; i < files[k].sizes.size() && (long(k) < file || long(i) < record); i++)
        n += files[k].sizes[i];
    return n;
  }
  bool at_eod() const {
    if (file >= long(files.size())) return true;
    const tape_file &f = files[size_t(file)];
    return record >= long(f.sizes.size()) && !f.mark;
  }
};

// One descriptor this library answers for; the descriptor itself is a real
// one of a directory, so that anything that slips past fails loudly.
struct open_tape {
  int fd = -1;
  bool rewinding = false;
  int accmode = O_RDONLY;
  pid_t opener = 0;  // a child that inherited the descriptor does not close it at exit
};

// The process's open tapes: a preloaded library has no owner to hold them.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<open_tape> open_tapes;

const char *env(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

void log_line(const char *fmt, ...) {
  const char *path = env("TAPE_EMU_LOG");
  if (!path) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) > sizeof line - 2) n = sizeof line - 2;
  line[n++] = '\n';
  int fd = real<int (*)(const char *, int, ...)>("open")(path, O_WRONLY | O_APPEND | O_CREAT |
                                                          O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = real<ssize_t (*)(int, const void *, size_t)>("write")(fd, line, size_t(n));
  (void)w;
  real<int (*)(int)>("close")(fd);
}

std::string dir() { return env("TAPE_EMU_DIR") ? env("TAPE_EMU_DIR") : ""; }
std::string data_path(long file) { return dir() + "/file" + std::to_string(file); }

bool load(tape_state &t) {
  t = tape_state{};
  FILE *f = fopen((dir() + "/index").c_str(), "r");
  if (!f) return errno == ENOENT;
  int known, eod, wrote, eot, off;
  if (fscanf(f, "position %ld %ld %d %d %d %d %d\n", &t.file, &t.record, &known, &eod, &wrote,
             &eot, &off) != 7) {
    fclose(f);
    return false;
  }
  t.block_known = known, t.eod_read = eod, t.wrote = wrote, t.eot = eot, t.offline = off;
  char word[32];
  while (fscanf(f, "%31s", word) == 1) {
    if (strcmp(word, "file") == 0) {
      int mark;
      if (fscanf(f, "%d", &mark) != 1) break;
      t.files.push_back(tape_file{{}, mark != 0});
    } else if (!t.files.empty()) {
      t.files.back().sizes.push_back(strtoull(word, nullptr, 10));
    }
  }
  fclose(f);
  return true;
}

void save(const tape_state &t) {
  std::string text = "position " + std::to_string(t.file) + " " + std::to_string(t.record) + " " +
                     std::to_string(t.block_known) + " " + std::to_string(t.eod_read) + " " +
                     std::to_string(t.wrote) + " " + std::to_string(t.eot) + " " +
                     std::to_string(t.offline) + "\n";
  for (auto &f : t.files) {
    text += "file " + std::to_string(f.mark);
    for (auto s : f.sizes) text += " " + std::to_string(s);
    text += "\n";
  }
  std::string tmp = dir() + "/index.new";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  rename(tmp.c_str(), (dir() + "/index").c_str());
}

open_tape *find(int fd) {
  for (auto &o : open_tapes)
    if (o.fd == fd) return &o;
  return nullptr;
}

bool is_tape_name(const char *name, bool *rewinding) {
  if (!name) return false;
  const char *n = env("TAPE_EMU_DEVICE"), *r = env("TAPE_EMU_REWIND");
  if (n && strcmp(name, n) == 0) return *rewinding = false, true;
  if (r && strcmp(name, r) == 0) return *rewinding = true, true;
  return false;
}

// Cuts the tape at the position: a write there loses what followed.
void cut_here(tape_state &t) {
  t.files.resize(size_t(t.file) + 1);
  tape_file &f = t.files[size_t(t.file)];
  f.sizes.resize(size_t(t.record));
  f.mark = false;
  uint64_t keep = 0;
  for (auto s : f.sizes) keep += s;
  if (truncate(data_path(t.file).c_str(), off_t(keep)) != 0 && errno == ENOENT) {
    int fd = real<int (*)(const char *, int, ...)>("open")(data_path(t.file).c_str(),
                                                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) real<int (*)(int)>("close")(fd);
  }
  // Files beyond the new end are gone.
  for (long k = t.file + 1;; k++)
    if (unlink(data_path(k).c_str()) != 0) break;
}

void write_marks(tape_state &t, long count) {
  cut_here(t);
  for (long i = 0; i < count; i++) {
    t.files[size_t(t.file)].mark = true;
    t.file++;
    t.record = 0;
    if (i + 1 < count) t.files.push_back(tape_file{});
  }
  t.block_known = true;
  t.wrote = false;
  t.eod_read = false;
}

void flush_mark_after_write(tape_state &t) {
  if (t.wrote) write_marks(t, 1);
}

uint64_t record_offset(const tape_state &t) {
  uint64_t at = 0;
  const tape_file &f = t.files[size_t(t.file)];
  for (long i = 0; i < t.record; i++) at += f.sizes[size_t(i)];
  return at;
}

ssize_t tape_read(tape_state &t, void *buf, size_t size) {
  t.wrote = false;
  if (t.at_eod()) {
    if (t.eod_read) {
      errno = EIO;
      return -1;
    }
    t.eod_read = true;
    return 0;
  }
  tape_file &f = t.files[size_t(t.file)];
  if (t.record >= long(f.sizes.size())) {  // the file mark
    t.file++;
    t.record = 0;
    t.block_known = true;
    return 0;
  }
  uint64_t rsize = f.sizes[size_t(t.record)];
  uint64_t at = record_offset(t);
  t.record++;
  if (size < rsize) {
    errno = ENOMEM;
    return -1;
  }
  int fd = real<int (*)(const char *, int, ...)>("open")(data_path(t.file).c_str(),
                                                          O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = EIO;
    return -1;
  }
  ssize_t n = real<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buf, rsize, off_t(at));
  real<int (*)(int)>("close")(fd);
  if (n != ssize_t(rsize)) {
    errno = EIO;
    return -1;
  }
  return n;
}

ssize_t tape_write(tape_state &t, const void *buf, size_t size) {
  const char *cap = env("TAPE_EMU_CAPACITY");
  if (cap && t.used_before() + size > strtoull(cap, nullptr, 10)) {
    t.eot = true;
    errno = ENOSPC;
    return -1;
  }
  cut_here(t);
  uint64_t at = record_offset(t);
  int fd = real<int (*)(const char *, int, ...)>("open")(data_path(t.file).c_str(),
                                                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    errno = EIO;
    return -1;
  }
  ssize_t n = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite")(fd, buf, size,
                                                                            off_t(at));
  real<int (*)(int)>("close")(fd);
  if (n != ssize_t(size)) {
    errno = EIO;
    return -1;
  }
  t.files[size_t(t.file)].sizes.push_back(size);
  t.record++;
  t.wrote = true;
  t.eod_read = false;
  t.block_known = true;
  return n;
}

// Forward over one file mark; false at the end of the data.
bool forward_mark(tape_state &t) {
  if (t.at_eod()) return false;
  t.file++;
  t.record = 0;
  t.block_known = true;
  return true;
}

// Backward over one file mark, stopping before it; false at the start.
bool backward_mark(tape_state &t) {
  if (t.file == 0 || t.file > long(t.files.size())) {
    if (t.file == 0) {
      t.record = 0;
      t.block_known = true;
      return false;
    }
    t.file = long(t.files.size());
  }
  t.file--;
  t.record = long(t.files[size_t(t.file)].sizes.size());
  t.block_known = false;
  return true;
}

const char *op_name(int op) {
  switch (op) {
    case MTREW: return "MTREW";
    case MTOFFL: return "MTOFFL";
    case MTFSF: return "MTFSF";
    case MTBSF: return "MTBSF";
    case MTFSR: return "MTFSR";
    case MTBSR: return "MTBSR";
    case MTWEOF: return "MTWEOF";
    case MTEOM: return "MTEOM";
    case MTNOP: return "MTNOP";
    default: return "other";
  }
}

int tape_op(tape_state &t, const mtop &op) {
  long count = op.mt_count;
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (t.offline) {
    errno = EIO;
    return -1;
  }
  t.eod_read = false;
  switch (op.mt_op) {
    case MTREW:
    case MTOFFL:
      flush_mark_after_write(t);
      t.file = t.record = 0;
      t.block_known = true;
      t.eot = false;
      t.offline = op.mt_op == MTOFFL;
      return 0;
    case MTNOP:
      return 0;
    case MTWEOF:
      write_marks(t, count);
      return 0;
    case MTEOM:
      t.wrote = false;
      while (forward_mark(t)) {
      }
      if (t.file < long(t.files.size())) t.record = long(t.files[size_t(t.file)].sizes.size());
      return 0;
    case MTFSF:
      t.wrote = false;
      for (long i = 0; i < count; i++)
        if (!forward_mark(t)) return errno = EIO, -1;
      return 0;
    case MTBSF:
      flush_mark_after_write(t);
      for (long i = 0; i < count; i++)
        if (!backward_mark(t)) return errno = EIO, -1;
      return 0;
    case MTFSR:
      t.wrote = false;
      for (long i = 0; i < count; i++) {
        if (t.at_eod()) return errno = EIO, -1;
        if (t.record >= long(t.files[size_t(t.file)].sizes.size())) {
          forward_mark(t);
          return errno = EIO, -1;
        }
        t.record++;
      }
      return 0;
    case MTBSR:
      t.wrote = false;
      if (t.file >= long(t.files.size()) && t.file > 0) {
        // After the last mark: the record before is beyond that mark.
        if (count > 0) {
          backward_mark(t);
          return errno = EIO, -1;
        }
        return 0;
      }
      for (long i = 0; i < count; i++) {
        if (t.record == 0) {
          if (!backward_mark(t)) return errno = EIO, -1;
          return errno = EIO, -1;
        }
        t.record--;
      }
      return 0;
    default:
      errno = EINVAL;
      return -1;
  }
}

void tape_status(const tape_state &t, mtget *st) {
  memset(st, 0, sizeof *st);
  st->mt_type = MT_ISSCSI2;
  st->mt_fileno = t.file;
  st->mt_blkno = t.block_known ? t.record : -1;
  long g = 0;
  if (t.offline) {
    g |= GMT_DR_OPEN(-1L);
  } else {
    g |= GMT_ONLINE(-1L);
    if (t.file == 0 && t.record == 0) g |= GMT_BOT(-1L);
    if (t.file > 0 && t.record == 0 && t.block_known) g |= GMT_EOF(-1L);
    if (t.at_eod()) g |= GMT_EOD(-1L);
    if (t.eot) g |= GMT_EOT(-1L);
  }
  st->mt_gstat = g;
}

void fill_stat(struct stat *st, bool rewinding) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0666;
  st->st_rdev = makedev(9, rewinding ? 0 : 128);
  st->st_dev = makedev(0, 5);
  st->st_ino = rewinding ? 90001 : 90002;
  st->st_nlink = 1;
  st->st_blksize = 512;
}

int open_by_name(const char *name, int flags) {
  bool rewinding;
  if (!is_tape_name(name, &rewinding)) return -2;
  pthread_mutex_lock(&lock);
  int fd = -1;
  struct stat d;
  tape_state t;
  if (stat(dir().c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) {
    errno = ENOMEDIUM;  // no tape in the drive
  } else if (!load(t)) {
    errno = EIO;
  } else {
    t.offline = false;
    t.wrote = false;
    save(t);
    fd = real<int (*)(const char *, int, ...)>("open")("/", O_RDONLY | O_DIRECTORY |
                                                           (flags & O_CLOEXEC));
    if (fd >= 0) open_tapes.push_back(open_tape{fd, rewinding, flags & O_ACCMODE, getpid()});
  }
  int e = errno;
  log_line("open %s %s -> %d", name,
           (flags & O_ACCMODE) == O_RDONLY ? "O_RDONLY" :
           (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY" : "O_RDWR", fd < 0 ? -e : 0);
  pthread_mutex_unlock(&lock);
  errno = e;
  return fd;
}

// Runs BODY on the tape state of descriptor FD, loaded before and saved
// after; -2 when FD is not a tape.
template <typename Body>
long with_tape(int fd, Body body) {
  pthread_mutex_lock(&lock);
  open_tape *o = find(fd);
  if (!o) {
    pthread_mutex_unlock(&lock);
    return -2;
  }
  tape_state t;
  long r;
  if (!load(t)) {
    errno = EIO;
    r = -1;
  } else {
    r = body(*o, t);
    int e = errno;
    save(t);
    errno = e;
  }
  int e = errno;
  pthread_mutex_unlock(&lock);
  errno = e;
  return r;
}

const char *err_text(long r) { return r < 0 ? strerrorname_np(errno) : "ok"; }

}  // namespace

extern "C" {

// The open calls with a mode argument; openat takes the device by its
// absolute name only.
#define TAPE_OPEN(name)                                                      \
  int name(const char *path, int flags, ...) {                               \
    int fd = open_by_name(path, flags);                                      \
    if (fd != -2) return fd;                                                 \
    va_list ap;                                                              \
    va_start(ap, flags);                                                     \
    mode_t mode = va_arg(ap, mode_t);                                        \
    va_end(ap);                                                              \
    return real<int (*)(const char *, int, ...)>(#name)(path, flags, mode);  \
  }
#define TAPE_OPENAT(name)                                                              \
  int name(int dirfd, const char *path, int flags, ...) {                              \
    int fd = path[0] == '/' ? open_by_name(path, flags) : -2;                          \
    if (fd != -2) return fd;                                                           \
    va_list ap;                                                                        \
    va_start(ap, flags);                                                               \
    mode_t mode = va_arg(ap, mode_t);                                                  \
    va_end(ap);                                                                        \
    return real<int (*)(int, const char *, int, ...)>(#name)(dirfd, path, flags, mode); \
  }
#define TAPE_OPEN_2(name)                                                             \
  int name(const char *path, int flags) {                                             \
    int fd = open_by_name(path, flags);                                               \
    return fd != -2 ? fd : real<int (*)(const char *, int)>(#name)(path, flags);       \
  }
TAPE_OPEN(open)
TAPE_OPEN(open64)
TAPE_OPENAT(openat)
TAPE_OPENAT(openat64)
TAPE_OPEN_2(__open_2)
TAPE_OPEN_2(__open64_2)

ssize_t read(int fd, void *buf, size_t size) {
  long r = with_tape(fd, [&](open_tape &o, tape_state &t) -> long {
    long n;
    if (t.offline) n = (errno = EIO, -1);
    else if (o.accmode == O_WRONLY) n = (errno = EBADF, -1);
    else n = long(tape_read(t, buf, size));
    log_line("read %zu -> %s", size, n >= 0 ? std::to_string(n).c_str() : err_text(n));
    return n;
  });
  return r != -2 ? ssize_t(r) : real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, size);
}

ssize_t write(int fd, const void *buf, size_t size) {
  long r = with_tape(fd, [&](open_tape &o, tape_state &t) -> long {
    long n;
    if (t.offline) n = (errno = EIO, -1);
    else if (o.accmode == O_RDONLY) n = (errno = EBADF, -1);
    else n = long(tape_write(t, buf, size));
    log_line("write %zu -> %s", size, n >= 0 ? std::to_string(n).c_str() : err_text(n));
    return n;
  });
  return r != -2 ? ssize_t(r)
                 : real<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, size);
}

// Vectored transfers are one record each, as the driver makes them.
ssize_t readv(int fd, const struct iovec *iov, int n) {
  if (!find(fd)) return real<ssize_t (*)(int, const iovec *, int)>("readv")(fd, iov, n);
  size_t total = 0;
  for (int i = 0; i < n; i++) total += iov[i].iov_len;
  std::string buf(total, '\0');
  ssize_t got = read(fd, buf.data(), total);
  for (size_t done = 0, i = 0; got > 0 && done < size_t(got); i++) {
    size_t k = std::min(iov[i].iov_len, size_t(got) - done);
    memcpy(iov[i].iov_base, buf.data() + done, k);
    done += k;
  }
  return got;
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
  if (!find(fd)) return real<ssize_t (*)(int, const iovec *, int)>("writev")(fd, iov, n);
  std::string buf;
  for (int i = 0; i < n; i++) buf.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
  return write(fd, buf.data(), buf.size());
}

#define TAPE_NO_POSITIONED(name, ...)                                                   \
  ssize_t name(int fd, __VA_ARGS__ a, size_t size, off_t off) {                         \
    if (find(fd)) {                                                                     \
      log_line(#name " -> ESPIPE");                                                     \
      errno = ESPIPE;                                                                   \
      return -1;                                                                        \
    }                                                                                   \
    return real<ssize_t (*)(int, __VA_ARGS__, size_t, off_t)>(#name)(fd, a, size, off); \
  }
TAPE_NO_POSITIONED(pread, void *)
TAPE_NO_POSITIONED(pread64, void *)
TAPE_NO_POSITIONED(pwrite, const void *)
TAPE_NO_POSITIONED(pwrite64, const void *)

off_t lseek(int fd, off_t offset, int whence) {
  if (find(fd)) {
    log_line("lseek %lld %d -> ESPIPE", (long long)offset, whence);
    errno = ESPIPE;
    return -1;
  }
  return real<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
}

off_t lseek64(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int ftruncate(int fd, off_t length) {
  if (find(fd)) return errno = EINVAL, -1;
  return real<int (*)(int, off_t)>("ftruncate")(fd, length);
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fsync(int fd) { return find(fd) ? 0 : real<int (*)(int)>("fsync")(fd); }

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  long r = with_tape(fd, [&](open_tape &, tape_state &t) -> long {
    if (request == MTIOCTOP) {
      const mtop *op = static_cast<const mtop *>(arg);
      long n = tape_op(t, *op);
      log_line("ioctl %s %d -> %s", op_name(op->mt_op), op->mt_count, err_text(n));
      return n;
    }
    if (request == MTIOCGET) {
      tape_status(t, static_cast<mtget *>(arg));
      log_line("ioctl MTIOCGET -> file %ld block %ld", t.file, t.block_known ? t.record : -1L);
      return 0;
    }
    log_line("ioctl %#lx -> ENOTTY", request);
    errno = ENOTTY;
    return -1;
  });
  return r != -2 ? int(r) : real<int (*)(int, unsigned long, void *)>("ioctl")(fd, request, arg);
}

int close(int fd) {
  long r = with_tape(fd, [&](open_tape &o, tape_state &t) -> long {
    bool mark = t.wrote;
    flush_mark_after_write(t);
    if (o.rewinding) t.file = t.record = 0, t.block_known = true;
    log_line("close%s%s", mark ? " (file mark)" : "", o.rewinding ? " (rewind)" : "");
    return 0;
  });
  if (r != -2) {
    pthread_mutex_lock(&lock);
    for (auto it = open_tapes.begin(); it != open_tapes.end(); ++it)
      if (it->fd == fd) {
        open_tapes.erase(it);
        break;
      }
    pthread_mutex_unlock(&lock);
  }
  return real<int (*)(int)>("close")(fd);
}

// A copy of a tape descriptor is the same open tape.
static int note_copy(int from, int to) {
  if (to < 0) return to;
  pthread_mutex_lock(&lock);
  open_tape *o = find(from);
  if (o) {
    open_tape copy = *o;
    copy.fd = to;
    open_tapes.push_back(copy);
  }
  pthread_mutex_unlock(&lock);
  return to;
}

int dup(int fd) { return note_copy(fd, real<int (*)(int)>("dup")(fd)); }
int dup2(int fd, int to) {
  if (fd != to && find(to)) close(to);
  return note_copy(fd, real<int (*)(int, int)>("dup2")(fd, to));
}
int dup3(int fd, int to, int flags) {
  if (fd != to && find(to)) close(to);
  return note_copy(fd, real<int (*)(int, int, int)>("dup3")(fd, to, flags));
}

#define TAPE_FCNTL(name)                                              \
  int name(int fd, int cmd, ...) {                                    \
    va_list ap;                                                       \
    va_start(ap, cmd);                                                \
    long arg = va_arg(ap, long);                                      \
    va_end(ap);                                                       \
    int r = real<int (*)(int, int, long)>(#name)(fd, cmd, arg);       \
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) note_copy(fd, r);   \
    return r;                                                         \
  }
TAPE_FCNTL(fcntl)
TAPE_FCNTL(fcntl64)

static bool fstat_tape(int fd, void *st) {
  open_tape *o = find(fd);
  if (o) fill_stat(static_cast<struct stat *>(st), o->rewinding);
  return o;
}

int fstat(int fd, struct stat *st) {
  return fstat_tape(fd, st) ? 0 : real<int (*)(int, struct stat *)>("fstat")(fd, st);
}
int fstat64(int fd, struct stat64 *st) {
  return fstat_tape(fd, st) ? 0 : real<int (*)(int, struct stat64 *)>("fstat64")(fd, st);
}
int __fxstat64(int ver, int fd, struct stat64 *st) {
  return fstat_tape(fd, st) ? 0
                            : real<int (*)(int, int, struct stat64 *)>("__fxstat64")(ver, fd, st);
}

// By name the device nodes exist, wherever the directory stands.
static bool stat_name(const char *name, struct stat *st) {
  bool rewinding;
  if (!is_tape_name(name, &rewinding)) return false;
  fill_stat(st, rewinding);
  return true;
}

int stat(const char *name, struct stat *st) {
  return stat_name(name, st) ? 0 : real<int (*)(const char *, struct stat *)>("stat")(name, st);
}
int stat64(const char *name, struct stat64 *st) {
  return stat_name(name, reinterpret_cast<struct stat *>(st))
             ? 0 : real<int (*)(const char *, struct stat64 *)>("stat64")(name, st);
}
int lstat(const char *name, struct stat *st) {
  return stat_name(name, st) ? 0 : real<int (*)(const char *, struct stat *)>("lstat")(name, st);
}
int lstat64(const char *name, struct stat64 *st) {
  return stat_name(name, reinterpret_cast<struct stat *>(st))
             ? 0 : real<int (*)(const char *, struct stat64 *)>("lstat64")(name, st);
}

static bool fstatat_tape(int dirfd, const char *name, struct stat *st, int flags) {
  if ((flags & AT_EMPTY_PATH) && name && !*name) {
    if (open_tape *o = find(dirfd)) {
      fill_stat(st, o->rewinding);
      return true;
    }
  }
  return name && name[0] == '/' && stat_name(name, st);
}

int fstatat(int dirfd, const char *name, struct stat *st, int flags) {
  return fstatat_tape(dirfd, name, st, flags)
             ? 0 : real<int (*)(int, const char *, struct stat *, int)>("fstatat")(dirfd, name,
                                                                                 st, flags);
}
int fstatat64(int dirfd, const char *name, struct stat64 *st, int flags) {
  return fstatat_tape(dirfd, name, reinterpret_cast<struct stat *>(st), flags)
             ? 0 : real<int (*)(int, const char *, struct stat64 *, int)>("fstatat64")(
                       dirfd, name, st, flags);
}

int statx(int dirfd, const char *name, int flags, unsigned mask, struct statx *sx) {
  struct stat st;
  if (!fstatat_tape(dirfd, name, &st, flags))
    return real<int (*)(int, const char *, int, unsigned, struct statx *)>("statx")(
        dirfd, name, flags, mask, sx);
  memset(sx, 0, sizeof *sx);
  sx->stx_mask = STATX_BASIC_STATS;
  sx->stx_mode = uint16_t(st.st_mode);
  sx->stx_nlink = 1;
  sx->stx_ino = st.st_ino;
  sx->stx_rdev_major = major(st.st_rdev);
  sx->stx_rdev_minor = minor(st.st_rdev);
  sx->stx_dev_major = major(st.st_dev);
  sx->stx_dev_minor = minor(st.st_dev);
  return 0;
}

}  // extern "C"

// The system closes what a process leaves open when it exits, and the
// driver then writes its file mark and rewinds as at any close.
static void close_at_exit() {
  std::vector<int> mine;
  for (auto &o : open_tapes)
    if (o.opener == getpid()) mine.push_back(o.fd);
  for (int fd : mine) close(fd);
}

__attribute__((destructor)) static void close_at_normal_exit() { close_at_exit(); }

// A child forked while another thread holds the lock, as a worker closing
// one of its files does, would find it held for ever: no thread holds it
// across a fork.
__attribute__((constructor)) static void lock_across_fork() {
  pthread_atfork([] { pthread_mutex_lock(&lock); }, [] { pthread_mutex_unlock(&lock); },
                 [] { pthread_mutex_unlock(&lock); });
}

extern "C" {

void _exit(int status) {
  close_at_exit();
  real<void (*)(int)>("_exit")(status);
  abort();
}

void _Exit(int status) {
  close_at_exit();
  real<void (*)(int)>("_Exit")(status);
  abort();
}

}  // extern "C"
