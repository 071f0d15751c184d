// Creation's read-ahead: a pool of workers that stat, open and read the
// next entries of the directories being walked while the writer stores the
// ones before, so that the writer rarely waits on a disk. The walk and the
// writer stay one thread and keep their order; the workers only fill in
// what the writer would have asked the system itself, and the writer
// reports every failure at the point where it would have met it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/unique_fd.h"

struct tar_options;

// Fewer 512-byte blocks allocated than the size needs.
bool sparse_file_p(const struct stat *st);
// Opens the directory or regular file at DIRFD/NAME for reading its
// entries or data; empty when it cannot be opened (errno set).
unique_fd open_for_dump(const tar_options &options, int dirfd, const char *name, bool is_dir);
// Whether the data of the regular file ST must be read at all, when the
// archive is (DEV_NULL) or is not the null device.
bool file_dumpable_p(const tar_options &options, bool dev_null, const struct stat *st);

// What a worker learnt of one entry. Each step is recorded with its error
// number so that the writer can report it as its own.
struct fetched_file {
  int stat_errno = -1;       // -1: not stat'ed; 0: st is valid
  struct stat st;
  int open_errno = -1;       // -1: not opened; 0: fd is open
  unique_fd fd;
  std::unique_ptr<char[]> data;  // the first LENGTH bytes, read from fd
  size_t length = 0;         // fd's offset is just past them
  size_t used = 0;           // how many of them the writer has taken
  bool no_xattrs = false;    // the file has no extended attributes
};

// What the workers are allowed to do ahead of the writer.
struct read_ahead_policy {
  bool dev_null = false;     // the archive is the null device
  bool open_files = true;    // regular files may be opened and read
  bool xattrs = false;       // extended attributes are stored
};

class read_ahead {
 public:
  // Up to WORKERS threads (as many as can be started) run until the
  // object is destroyed.
  read_ahead(const tar_options &options, read_ahead_policy policy, unsigned workers);
  ~read_ahead();
  read_ahead(const read_ahead &) = delete;
  read_ahead &operator=(const read_ahead &) = delete;

  // Announces the entries the writer will take next, in its order: NAMES
  // (NUL-terminated, each at its offset in TEXT) in the directory DIRFD,
  // or, when DIRFD is AT_FDCWD, below the path PREFIX. They are served
  // before those of any batch begun earlier, as the walk is depth first.
  void begin_batch(int dirfd, const std::string &prefix, const std::string &text,
                   const std::vector<size_t> &names);
  // What was learnt of entry I of the newest batch, taken in order,
  // waiting for a worker that has it in hand; null when none had begun
  // it, and then none will. The entry before it in the batch is released.
  fetched_file *take(size_t i);
  // Ends the newest batch once every entry has been taken.
  void end_batch();

 private:
  enum job_state : int { JOB_WAITING, JOB_WORKING, JOB_DONE };
  struct job {
    size_t name = 0;  // offset into the batch's names
    // Set under the lock to WORKING (by a worker) or DONE (by the writer,
    // which then does the job itself); set to DONE by the worker when the
    // result is ready, which the writer may wait for without the lock.
    std::atomic<int> state{JOB_WAITING};
    fetched_file result;
  };
  struct batch {
    int dirfd = AT_FDCWD;
    std::string prefix;
    std::string names;
    std::unique_ptr<job[]> jobs;
    size_t size = 0;
    std::atomic<size_t> next{0};    // the first job no one has begun
    std::atomic<size_t> cursor{0};  // the first job the writer has not taken
    std::atomic<size_t> active{0};  // workers that may still touch a job
  };

  void work();
  job *next_job(batch **owner);
  static bool stretch_ahead(const batch &b);
  void fetch(const batch &b, job &j, std::string *path);
  void release(fetched_file &f);
  ssize_t read_noting_cache(int fd, char *buffer, size_t size);
  void note_fetch(bool in_memory);
  bool cache_warm() const;

  const tar_options &options_;
  const read_ahead_policy policy_;
  const size_t max_open_fds_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a job may be begun, or stop
  std::vector<std::unique_ptr<batch>> batches_;  // a stack, by depth; the writer's
  size_t depth_ = 0;
  bool stopping_ = false;
  std::atomic<unsigned> idle_{0};  // workers waiting for a job
  // Of the files read ahead lately, how many were in memory, out of 1024;
  // at first, as if none.
  std::atomic<unsigned> in_memory_{0};
  // While they are: the directories begun since a worker was last sent to
  // look, and the workers sent and not yet begun.
  unsigned batches_since_probe_ = 0;
  unsigned probes_ = 0;

  // What the workers hold that the writer has not taken yet.
  std::atomic<size_t> open_fds_{0};
  std::atomic<size_t> buffered_{0};

  std::vector<std::thread> workers_;
};
