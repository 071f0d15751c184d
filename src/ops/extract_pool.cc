#include "src/ops/extract_pool.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "src/ops/workers.h"

void worker_output::begin(int dirfd, const char *base) {
  state idle = IDLE;
  if (!state_.compare_exchange_strong(idle, OPENING)) park();
  dirfd_ = dirfd;
  base_ = base;
}

void worker_output::opened(bool made) { state_.store(made ? WRITING : IDLE); }

void worker_output::end() {
  state writing = WRITING;
  // Closed: the handler is removing the file, through a directory that
  // must stay open until the process ends.
  if (!state_.compare_exchange_strong(writing, IDLE)) park();
}

void worker_output::close_at_interrupt() {
  for (;;) {
    state s = state_.load();
    switch (s) {
      case OPENING:
        // The creation ends soon, and the file must be seen.
        sched_yield();
        continue;
      case IDLE:
      case WRITING:
        if (!state_.compare_exchange_strong(s, CLOSED)) continue;
        if (s == WRITING) {
          int e = errno;
          unlinkat(dirfd_, base_, 0);
          errno = e;
        }
        return;
      case CLOSED:
        return;
    }
  }
}

void worker_output::park() {
  // Every signal is blocked here: this waits for the end of the process.
  for (;;) pause();
}

extract_pool::extract_pool(unsigned workers, work_fn work, void *context)
    : work_fn_(work), context_(context) {
  outputs_ = std::make_unique<worker_output[]>(workers);
  workers_ = start_workers(workers, [this](unsigned i) { this->work(outputs_[i]); });
}

extract_pool::~extract_pool() { stop(); }

void extract_pool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ready_count_.store(1);  // ends the spinning
  }
  work_ready_.notify_all();
  for (std::thread &t : workers_) t.join();
  workers_.clear();
}

void file_job::reserve(size_t n) {
  size = n;
  if (n > capacity || !data) {
    capacity = n ? n : 1;
    data.reset(new char[capacity]);
  }
}

void file_job::recycle() {
  // Kept as long as the spare jobs' buffers stay a few MiB in all.
  constexpr size_t kept_buffer = 16 << 10;
  if (capacity > kept_buffer) {
    data.reset();
    capacity = 0;
  }
  dir.reset();
  pieces.clear();
  eof = false;
  backup.reset();
  backup_target = 0;
  stem_target = 0;
  due.clear();
  due_released = 0;
  messages.text.clear();
  messages.exit_status = 0;
  redo = false;
  failed = false;
}

std::unique_ptr<file_job> extract_pool::new_job() {
  if (spare_jobs_.empty()) return std::make_unique<file_job>();
  std::unique_ptr<file_job> job = std::move(spare_jobs_.back());
  spare_jobs_.pop_back();
  return job;
}

std::unique_ptr<window_entry> extract_pool::new_entry() {
  if (spare_entries_.empty()) return std::make_unique<window_entry>();
  std::unique_ptr<window_entry> entry = std::move(spare_entries_.back());
  spare_entries_.pop_back();
  return entry;
}

void extract_pool::submit(std::unique_ptr<file_job> job, uint64_t dir_id) {
  bytes_ += job->size;
  auto entry = new_entry();
  entry->job = std::move(job);
  window_entry *e = entry.get();
  window_.push_back(std::move(entry));
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_ || current_->dir_id != dir_id) {
      run *previous = current_;
      runs_.emplace_back();
      current_ = &runs_.back();
      current_->self = std::prev(runs_.end());
      current_->dir_id = dir_id;
      if (previous) drop_if_finished(previous);
    }
    current_->jobs.push_back(e);
    if (!current_->busy) {
      current_->busy = true;
      ready_.push_back(current_);
      ready_count_.store(ready_.size(), std::memory_order_release);
      // A spinning worker takes it, unless more runs wait than spin.
      wake = sleeping_ && ready_.size() > spinning_;
    }
  }
  if (wake) work_ready_.notify_one();
}

void extract_pool::add_dirs(std::vector<delayed_dirs::record> dirs) {
  auto entry = new_entry();
  entry->dirs = std::move(dirs);
  entry->done.store(true, std::memory_order_relaxed);
  window_.push_back(std::move(entry));
}

window_entry *extract_pool::oldest(bool wait) {
  if (window_.empty()) return nullptr;
  window_entry *e = window_.front().get();
  if (e->done.load(std::memory_order_acquire)) return e;
  if (!wait) return nullptr;
  if (spin_until([e] { return e->done.load(std::memory_order_acquire); })) return e;
  std::unique_lock<std::mutex> lock(mutex_);
  loop_waiting_.store(true);
  job_done_.wait(lock, [e] { return e->done.load(std::memory_order_acquire); });
  loop_waiting_.store(false);
  return e;
}

void extract_pool::pop() {
  constexpr size_t kept = 256;
  std::unique_ptr<window_entry> entry = std::move(window_.front());
  window_.pop_front();
  if (entry->job) {
    bytes_ -= entry->job->size;
    if (spare_jobs_.size() < kept) {
      entry->job->recycle();
      spare_jobs_.push_back(std::move(entry->job));
    }
    entry->job.reset();
  }
  entry->dirs.clear();
  entry->done.store(false, std::memory_order_relaxed);
  if (spare_entries_.size() < kept) spare_entries_.push_back(std::move(entry));
}

held_messages &extract_pool::after_newest() {
  std::unique_ptr<held_messages> &after = window_.back()->after;
  if (!after) after = std::make_unique<held_messages>();
  return *after;
}

void file_job::release_due(size_t piece) {
  for (; due_released < due.size() && due[due_released].piece <= piece; due_released++)
    release_messages(due[due_released].output);
  // All of it: nothing is left to come for this member.
  if (piece == SIZE_MAX) {
    due.clear();
    due_released = 0;
  }
}

void extract_pool::drop_if_finished(run *r) {
  if (r != current_ && !r->busy && r->jobs.empty()) runs_.erase(r->self);
}

void extract_pool::work(worker_output &output) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (ready_.empty() && !stopping_) {
      spinning_++;
      lock.unlock();
      spin_until([this] { return ready_count_.load(std::memory_order_acquire) != 0; });
      lock.lock();
      spinning_--;
      sleeping_++;
      work_ready_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      sleeping_--;
    }
    if (ready_.empty()) return;
    run *r = ready_.front();
    ready_.pop_front();
    ready_count_.store(ready_.size(), std::memory_order_release);
    // More runs wait than workers look for them: this one wakes the next,
    // so that the loop need not.
    if (!ready_.empty() && sleeping_ && ready_.size() > spinning_) work_ready_.notify_one();
    // The whole run, and what the loop adds to it meanwhile, a batch at a
    // time without the lock.
    while (!r->jobs.empty()) {
      std::deque<window_entry *> batch;
      batch.swap(r->jobs);
      lock.unlock();
      for (window_entry *e : batch) {
        work_fn_(context_, *e->job, output);
        e->done.store(true, std::memory_order_seq_cst);
        // The loop checks again under the lock before it sleeps.
        if (loop_waiting_.load()) {
          std::lock_guard<std::mutex> wake(mutex_);
          job_done_.notify_one();
        }
      }
      lock.lock();
    }
    r->busy = false;
    drop_if_finished(r);
  }
}
