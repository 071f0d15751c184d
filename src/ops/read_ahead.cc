#include "src/ops/read_ahead.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/codecs/tar.h"
#include "src/fs/attributes.h"
#include "src/ops/workers.h"
#include "src/options/options.h"
#include "support/full_io.h"

namespace {

// How far the workers run ahead of the writer in one directory, how many
// descriptors they may hold, and how much data: enough to keep them all
// busy, little enough that the run stays small. A file larger than the
// share it may take is read ahead only in part; the writer reads the rest.
constexpr size_t max_ahead = 128;
constexpr size_t max_held_fds = 128;
constexpr size_t window_bytes = 64 << 20;
constexpr size_t max_file_share = 8 << 20;

// Takes COUNT of what LIMIT allows from COUNTER; false when it would not fit.
bool reserve(std::atomic<size_t> &counter, size_t count, size_t limit) {
  size_t had = counter.fetch_add(count, std::memory_order_relaxed);
  if (had + count <= limit) return true;
  counter.fetch_sub(count, std::memory_order_relaxed);
  return false;
}

// The descriptors the workers may hold without ever leaving the writer
// short of one: the walk keeps up to 256 directories open, and the
// archive, its filter and the file being stored need a few more.
size_t descriptors_to_spare() {
  constexpr rlim_t writer_needs = 256 + 64;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return max_held_fds;
  if (limit.rlim_cur <= writer_needs) return 0;
  return std::min<size_t>(max_held_fds, size_t(limit.rlim_cur - writer_needs));
}

}  // namespace

bool sparse_file_p(const struct stat *st) {
  return st->st_size > 0 && st->st_blocks < (st->st_size + BLOCKSIZE - 1) / BLOCKSIZE;
}

unique_fd open_for_dump(const tar_options &options, int dirfd, const char *name, bool is_dir) {
  int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
  if (is_dir) flags |= O_DIRECTORY | O_NONBLOCK;
  if (!options.dereference_option) flags |= O_NOFOLLOW;
  if (options.atime_preserve_option == ATIME_PRESERVE_SYSTEM) flags |= O_NOATIME;
  unique_fd fd(openat(dirfd, name, flags));
  // Only the owner may ask for the access time to be left alone.
  if (!fd && errno == EPERM && (flags & O_NOATIME)) fd.reset(openat(dirfd, name, flags & ~O_NOATIME));
  return fd;
}

bool file_dumpable_p(const tar_options &options, bool dev_null, const struct stat *st) {
  if (dev_null) return options.totals_option && options.sparse_option && sparse_file_p(st);
  return !(st->st_size == 0 && (st->st_mode & 0444) == 0444);
}

read_ahead::read_ahead(const tar_options &options, read_ahead_policy policy, unsigned workers)
    : options_(options), policy_(policy), max_open_fds_(descriptors_to_spare()) {
  workers_ = start_workers(workers, [this](unsigned) { work(); });
}

read_ahead::~read_ahead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread &t : workers_) t.join();
}

void read_ahead::begin_batch(int dirfd, const std::string &prefix, const std::string &text,
                             const std::vector<size_t> &names) {
  {
    std::lock_guard lock(mutex_);
    if (depth_ == batches_.size()) batches_.push_back(std::make_unique<batch>());
    batch &b = *batches_[depth_];
    b.dirfd = dirfd;
    b.prefix = prefix;
    b.names = text;
    b.jobs = std::make_unique<job[]>(names.size());
    b.size = names.size();
    for (size_t i = 0; i < names.size(); i++) b.jobs[i].name = names[i];
    b.next.store(0, std::memory_order_relaxed);
    b.cursor.store(0, std::memory_order_relaxed);
    depth_++;
  }
  // One worker: it wakes the next while there is a stretch of work, and
  // waking them all for each directory would cost the writer more than
  // the directory. While the files come from memory, one every so many
  // directories, to look.
  bool wake = idle_.load(std::memory_order_relaxed) > 0;
  if (wake && cache_warm()) {
    constexpr unsigned probe_interval = 32;
    std::lock_guard lock(mutex_);
    wake = ++batches_since_probe_ >= probe_interval;
    if (wake) {
      batches_since_probe_ = 0;
      probes_++;
    }
  }
  if (wake) work_ready_.notify_one();
}

fetched_file *read_ahead::take(size_t i) {
  batch &b = *batches_[depth_ - 1];
  if (i > 0) release(b.jobs[i - 1].result);
  b.cursor.store(i + 1, std::memory_order_relaxed);
  job &j = b.jobs[i];
  int state = j.state.load(std::memory_order_acquire);
  if (state == JOB_WAITING) {
    std::lock_guard lock(mutex_);
    state = j.state.load(std::memory_order_acquire);
    if (state == JOB_WAITING) {
      // The writer does this one itself; the workers go on after it.
      b.next.store(i + 1, std::memory_order_relaxed);
      j.state.store(JOB_DONE, std::memory_order_relaxed);
      return nullptr;
    }
  }
  if (idle_.load(std::memory_order_relaxed) > 0 && stretch_ahead(b) && !cache_warm()) {
    std::lock_guard lock(mutex_);
    work_ready_.notify_one();
  }
  spin_until([&j] { return j.state.load(std::memory_order_acquire) == JOB_DONE; });
  while ((state = j.state.load(std::memory_order_acquire)) != JOB_DONE) j.state.wait(state);
  fetched_file *found = &j.result;
  if (found->fd) open_fds_.fetch_sub(1, std::memory_order_relaxed);
  return found;
}

void read_ahead::end_batch() {
  std::lock_guard lock(mutex_);
  batch &b = *batches_[depth_ - 1];
  // A worker that finished the last job may still be telling the writer.
  while (b.active.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  for (size_t i = 0; i < b.size; i++) release(b.jobs[i].result);
  b.jobs.reset();
  b.size = 0;
  depth_--;
}

// Gives back what the writer did not take of F: its data and descriptor.
void read_ahead::release(fetched_file &f) {
  if (f.data) {
    buffered_.fetch_sub(f.length, std::memory_order_relaxed);
    f.data.reset();
  }
  f.fd.reset();
}

// Idle workers are woken only when a stretch of jobs waits for them:
// waking one for each file would cost more than the file.
bool read_ahead::stretch_ahead(const batch &b) {
  constexpr size_t wake_stretch = 16;
  size_t next = b.next.load(std::memory_order_relaxed);
  return std::min(b.size, b.cursor.load(std::memory_order_relaxed) + max_ahead) >=
         next + wake_stretch;
}

// The next job to begin, in the newest batch that has one within reach.
// Called with the lock held.
read_ahead::job *read_ahead::next_job(batch **owner) {
  for (size_t d = depth_; d-- > 0;) {
    batch &b = *batches_[d];
    size_t next = b.next.load(std::memory_order_relaxed);
    size_t reach = b.cursor.load(std::memory_order_relaxed) + max_ahead;
    if (next < b.size && next < reach) {
      b.next.store(next + 1, std::memory_order_relaxed);
      *owner = &b;
      return &b.jobs[next];
    }
  }
  return nullptr;
}

void read_ahead::work() {
  std::string path;
  for (;;) {
    batch *b = nullptr;
    job *j = nullptr;
    {
      std::unique_lock lock(mutex_);
      // While the files come from memory, only a worker sent to look
      // begins one.
      while (!stopping_ && ((cache_warm() && !probes_) || !(j = next_job(&b)))) {
        idle_.fetch_add(1, std::memory_order_relaxed);
        work_ready_.wait(lock);
        idle_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (stopping_) return;
      if (probes_) probes_--;
      j->state.store(JOB_WORKING, std::memory_order_relaxed);
      b->active.fetch_add(1, std::memory_order_relaxed);
      // Each worker woken wakes the next while the stretch lasts.
      if (idle_.load(std::memory_order_relaxed) > 0 && stretch_ahead(*b) && !cache_warm())
        work_ready_.notify_one();
    }
    fetch(*b, *j, &path);
    j->state.store(JOB_DONE, std::memory_order_release);
    j->state.notify_one();
    b->active.fetch_sub(1, std::memory_order_release);
  }
}

// full_read, noting whether the data was in memory already: the first
// try asks for it only from there.
ssize_t read_ahead::read_noting_cache(int fd, char *buffer, size_t size) {
  size_t got = 0;
#ifdef RWF_NOWAIT
  iovec piece{buffer, size};
  ssize_t n = preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
  if (n >= 0) got = size_t(n);
  if (n > 0 || (n < 0 && errno == EAGAIN)) note_fetch(got == size);
#endif
  if (got == size) return ssize_t(got);
  ssize_t rest = full_read(fd, buffer + got, size - got);
  return rest < 0 ? rest : ssize_t(got) + rest;
}

// A moving average of how many of the files lately read ahead were in
// memory, out of 1024; races between workers lose a sample at worst.
void read_ahead::note_fetch(bool in_memory) {
  unsigned was = in_memory_.load(std::memory_order_relaxed);
  in_memory_.store(was - was / 8 + (in_memory ? 1024 / 8 : 0), std::memory_order_relaxed);
}

// Whether the files come from memory: the writer then reads them faster
// itself than it could hand them over and wait, and the workers are sent
// only now and then, to see whether they still do.
bool read_ahead::cache_warm() const {
  constexpr unsigned warm = 1024 * 7 / 8;
  return in_memory_.load(std::memory_order_relaxed) >= warm;
}

// Does for job J what the writer would do first: the status, the open, the
// first part of the data. Nothing here reports; errors are kept for the
// writer.
void read_ahead::fetch(const batch &b, job &j, std::string *path) {
  fetched_file &f = j.result;
  const char *name = b.names.c_str() + j.name;
  if (b.dirfd == AT_FDCWD) {
    path->assign(b.prefix);
    path->append(name);
    name = path->c_str();
  }
  int flags = options_.dereference_option ? 0 : AT_SYMLINK_NOFOLLOW;
  f.stat_errno = fstatat(b.dirfd, name, &f.st, flags) == 0 ? 0 : errno;
  if (f.stat_errno) return;

  bool is_dir = S_ISDIR(f.st.st_mode);
  bool wanted = is_dir || (S_ISREG(f.st.st_mode) && policy_.open_files &&
                           file_dumpable_p(options_, policy_.dev_null, &f.st));
  // Most files have no attributes: the writer need not ask again. Those
  // that have some it reads itself, to report what goes wrong in order.
  if (policy_.xattrs && !wanted)
    f.no_xattrs = xattrs_absent({-1, b.dirfd, name, name}, options_.dereference_option);
  if (!wanted || !reserve(open_fds_, 1, max_open_fds_)) return;
  f.fd = open_for_dump(options_, b.dirfd, name, is_dir);
  if (!f.fd) {
    // Out of descriptors is the workers' own shortage: the writer tries again.
    f.open_errno = errno == EMFILE || errno == ENFILE ? -1 : errno;
    open_fds_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  f.open_errno = 0;
  if (policy_.xattrs) f.no_xattrs = xattrs_absent({f.fd.get(), -1, name, name}, false);

  // The sparse writer looks for the holes itself, from the start.
  if (is_dir || f.st.st_size <= 0 || (options_.sparse_option && sparse_file_p(&f.st))) return;
  size_t want = size_t(std::min<off_t>(f.st.st_size, max_file_share));
  if (!reserve(buffered_, want, window_bytes)) return;
  f.data.reset(new char[want]);
  ssize_t n = read_noting_cache(f.fd.get(), f.data.get(), want);
  if (n < 0) {
    // The writer reads again from the start and meets the error itself.
    f.data.reset();
    buffered_.fetch_sub(want, std::memory_order_relaxed);
    if (lseek(f.fd.get(), 0, SEEK_SET) != 0) {
      f.fd.reset();
      f.open_errno = -1;
      open_fds_.fetch_sub(1, std::memory_order_relaxed);
    }
    return;
  }
  // A file that shrank holds less; the writer's own read then meets the end.
  f.length = size_t(n);
  buffered_.fetch_sub(want - f.length, std::memory_order_relaxed);
}
