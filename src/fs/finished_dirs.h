// The directories extraction has finished, by identity, for a later
// member that enters one of them again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

// What is known of a directory by its device and inode: nothing, that it
// is pending again, or that its attributes were set, with or without its
// times. One open-addressing table, at most three quarters full, with no
// allocation per directory: 17 bytes a slot, 23 to 45 bytes a directory.
class finished_dirs {
 public:
  enum state : unsigned char { ABSENT, PENDING, ACCESS_ONLY, WITH_TIMES };

  bool empty() const { return used_ == 0; }
  state get(dev_t dev, ino_t ino) const;
  void set(dev_t dev, ino_t ino, state s);
  // A directory known here is pending again; others stay unknown.
  void set_pending(dev_t dev, ino_t ino);
  // Forgets every directory and gives back the memory.
  void clear();

 private:
  struct key {
    dev_t dev;
    ino_t ino;
  };
  size_t slot(dev_t dev, ino_t ino) const;
  void grow();

  std::vector<key> keys_;
  std::vector<unsigned char> states_;  // ABSENT in a free slot
  size_t used_ = 0;
};
