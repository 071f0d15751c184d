// The workers behind extraction's member loop. The loop hands each
// regular file over as a self-contained job (its directory open, its data
// copied out of the record buffer) and keeps a window of the members in
// flight, in archive order; the oldest leaves the window only once done,
// so that what each member prints, and what waits for the members before
// it (the attributes of the directories they are in), comes out in the
// order of a run on one thread.
//
// Consecutive jobs in one directory form a run that one worker takes as a
// whole: the kernel serialises the creations in a directory, so workers
// sharing one would mostly wait for each other.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/codecs/tar.h"
#include "src/diag/diag.h"
#include "src/fs/delayed_dirs.h"
#include "src/fs/misc.h"
#include "support/unique_fd.h"

// A regular file to make, with all that making it needs.
struct file_job {
  std::shared_ptr<const unique_fd> dir;  // the directory it goes in
  int key = 0;                           // the root its name is resolved from
  std::string name;                      // as the messages show it
  size_t base = 0;                       // where its last component begins in NAME
  uint64_t target = 0;                   // its directory's identity and its last component
  tar_stat member;                       // the parts of the member that are set on it
  char typeflag = REGTYPE;
  mode_t mode = 0;                       // created with mode ^ invert
  mode_t invert = 0;                     // bits flipped until its owner is set
  bool born_owned = false;               // created with the archive's owner already
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t capacity = 0;                   // of DATA
  std::vector<size_t> pieces;            // the lengths the data was read in, written as such
  bool eof = false;                      // the archive ended inside the data
  // --backup: what was renamed out of its way, put back should it fail,
  // and the names kept busy until it retires: the backup's, and, when
  // its own name is that of a numbered backup, the name whose backups
  // count it.
  std::optional<made_backup> backup;
  uint64_t backup_target = 0;
  uint64_t stem_target = 0;

  // Output that came due as the data was read (a checkpoint's), each due
  // before the piece it came with, as on one thread.
  struct due_output {
    size_t piece;
    held_messages output;
  };
  std::vector<due_output> due;
  size_t due_released = 0;  // those printed, or passed on to the worker's messages

  // Filled in by the worker.
  held_messages messages;
  bool redo = false;  // not made, nothing changed: the loop makes it again in its turn
  bool failed = false;  // made, but its data or its closing failed (reported)

  // Room for SIZE bytes of data, in the buffer of an earlier member when
  // it is large enough.
  void reserve(size_t size);
  // Forgets the member; a small buffer is kept for the next.
  void recycle();
  // Releases the output due before piece PIECE (all of it with SIZE_MAX,
  // and forgets it).
  void release_due(size_t piece);
};

// The file a worker is writing, for an interrupting signal to remove as
// it removes the loop's own. The handler runs on the loop's thread, the
// only one that takes signals, and closes every slot: a worker that finds
// its slot closed stops where it is, as the process is ending.
class worker_output {
 public:
  // Before DIRFD/BASE is created.
  void begin(int dirfd, const char *base);
  // Once its creation failed or succeeded (MADE).
  void opened(bool made);
  // Once its data is in, or it was removed again.
  void end();
  // From the signal handler: removes the file being written, if any, and
  // lets no other begin.
  void close_at_interrupt();

 private:
  enum state { IDLE, OPENING, WRITING, CLOSED };
  [[noreturn]] static void park();

  std::atomic<state> state_{IDLE};
  // Set only by the worker between IDLE and OPENING.
  int dirfd_ = -1;
  const char *base_ = nullptr;
};

// One place in the window: a job, or directory attributes due once every
// member before them is in.
struct window_entry {
  std::unique_ptr<file_job> job;
  std::vector<delayed_dirs::record> dirs;
  // Output that came due after it (a checkpoint's), released once it is
  // done; the loop's own.
  std::unique_ptr<held_messages> after;
  std::atomic<bool> done{false};
};

class extract_pool {
 public:
  // WORKERS threads call WORK(CONTEXT, job, the worker's output) on the jobs.
  using work_fn = void (*)(void *context, file_job &job, worker_output &output);
  extract_pool(unsigned workers, work_fn work, void *context);
  ~extract_pool();
  extract_pool(const extract_pool &) = delete;
  extract_pool &operator=(const extract_pool &) = delete;

  // Ends the workers once they have made what they were given.
  void stop();

  // A job to fill and submit: one done before, when there is one, so that
  // its buffers are not allocated again for each member.
  std::unique_ptr<file_job> new_job();
  // Appends JOB, which goes in the directory identified by DIR_ID.
  void submit(std::unique_ptr<file_job> job, uint64_t dir_id);
  // Appends directory attributes to set once everything before them is.
  void add_dirs(std::vector<delayed_dirs::record> dirs);

  bool empty() const { return window_.empty(); }
  // What the window holds: members and their data.
  size_t entries() const { return window_.size(); }
  size_t bytes() const { return bytes_; }
  // How many workers could be started.
  size_t workers() const { return workers_.size(); }
  // Their outputs, one each.
  worker_output *outputs() { return outputs_.get(); }
  // Whether the window holds as much as it may: the loop retires first.
  bool full() const { return window_.size() >= max_entries || bytes_ >= max_bytes; }
  // Once full, the loop waits until the window is down to this, not
  // just below full, so that it waits once for many members.
  bool crowded() const {
    return window_.size() >= max_entries * 3 / 4 || bytes_ >= max_bytes * 3 / 4;
  }
  // The oldest entry when it is done, waiting for it with WAIT; null when
  // there is none or it is not done.
  window_entry *oldest(bool wait);
  // Drops the oldest entry.
  void pop();
  // Calls VISIT on each directory record in the window, oldest first.
  template <class Visit>
  void each_waiting_dir(Visit visit) {
    for (std::unique_ptr<window_entry> &e : window_)
      for (delayed_dirs::record &d : e->dirs) visit(d);
  }
  // What comes due after the newest entry; there must be one.
  held_messages &after_newest();

  // A member larger than this is written by the loop itself, as it reads
  // it: it reserves its blocks ahead, and an interruption removes it.
  static constexpr size_t max_job_size = 1 << 20;

 private:
  static constexpr size_t max_entries = 4096;
  static constexpr size_t max_bytes = 64 << 20;

  struct run {
    uint64_t dir_id;
    std::deque<window_entry *> jobs;
    bool busy = false;  // a worker has it, or it waits in ready_
    std::list<run>::iterator self;
  };

  void work(worker_output &output);
  // Forgets R once it is empty, idle and no longer the one the loop adds to.
  void drop_if_finished(run *r);

  work_fn work_fn_;
  void *context_;

  // The loop's own.
  std::unique_ptr<window_entry> new_entry();
  std::deque<std::unique_ptr<window_entry>> window_;
  size_t bytes_ = 0;
  std::vector<std::unique_ptr<window_entry>> spare_entries_;
  std::vector<std::unique_ptr<file_job>> spare_jobs_;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a run is ready, or stop
  std::condition_variable job_done_;    // a job is done
  std::list<run> runs_;
  run *current_ = nullptr;  // the run the loop adds to
  std::deque<run *> ready_;
  std::atomic<size_t> ready_count_{0};  // its size, for the workers that spin
  size_t spinning_ = 0;                 // workers looking for a run without sleeping
  size_t sleeping_ = 0;                 // workers asleep until one is ready
  bool stopping_ = false;
  std::atomic<bool> loop_waiting_{false};

  std::unique_ptr<worker_output[]> outputs_;
  std::vector<std::thread> workers_;
};
