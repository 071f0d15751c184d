// The --remove-files queue: files whose members have been written wait here
// and are removed only once the archive holding them is known to be good.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class record_buffer;

class deferred_unlinks {
 public:
  // The archive whose closing decides whether the files go.
  explicit deferred_unlinks(record_buffer &buffer) : buffer_(buffer) {}
  deferred_unlinks(const deferred_unlinks &) = delete;
  deferred_unlinks &operator=(const deferred_unlinks &) = delete;

  // Queues NAME (relative to the current working directory, or absolute)
  // for removal; IS_DIR selects rmdir. Names are kept absolute, so later -C
  // changes of directory do not matter.
  void queue_deferred_unlink(const char *name, bool is_dir);

  // Removes every queued file, in the order queued (the contents of a
  // directory come before it), reporting failures one by one. Call it only
  // after the archive was closed (and verified) without any error: until
  // then the members may not be readable, and the files are the only copy.
  void finish_deferred_unlinks();

  // Closes the archive, then removes the queued files only when closing
  // (the last records, a compression program, a verification) gave no
  // diagnostic and left the exit status alone; otherwise says so and keeps
  // them.
  void close_archive_and_unlink();

  // Forgets the queue without removing anything.
  void discard_deferred_unlinks();

  // The number of files waiting.
  size_t deferred_unlink_count() const { return queue_.size(); }

 private:
  struct entry {
    std::string file_name;  // absolute, normalised
    bool is_dir;
  };

  record_buffer &buffer_;
  std::vector<entry> queue_;
};

