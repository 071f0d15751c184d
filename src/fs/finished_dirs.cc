/*
 * Maps a directory's device and inode to a state, in two parallel arrays probed linearly from a
 * hashed slot. Lookups and updates share slot, and set grows the table before probing, so a free
 * slot remains to end each search.
 */
#include "src/fs/finished_dirs.h"

#include <cstdint>

size_t finished_dirs::slot(dev_t dev, ino_t ino) const {
  // The size starts at 64 and doubles, so it stays a power of two and the mask can wrap the index.
  // The table must not be empty here.
  size_t mask = keys_.size() - 1;
  uint64_t h = (uint64_t(ino) * 0x9e3779b97f4a7c15u) ^ uint64_t(dev);
  size_t i = size_t(h ^ (h >> 29)) & mask;
  while (states_[i] != ABSENT && (keys_[i].dev != dev || keys_[i].ino != ino)) i = (i + 1) & mask;
  return i;
}

finished_dirs::state finished_dirs::get(dev_t dev, ino_t ino) const {
  return used_ ? state(states_[slot(dev, ino)]) : ABSENT;
}

void finished_dirs::set(dev_t dev, ino_t ino, state s) {
  // With 64 slots the 48th entry fits (192 > 192 is false) and the 49th doubles the table.
  if ((used_ + 1) * 4 > keys_.size() * 3) grow();
  size_t i = slot(dev, ino);
  if (states_[i] == ABSENT) {
    keys_[i] = {dev, ino};
    used_++;
  }
  states_[i] = s;
}

void finished_dirs::set_pending(dev_t dev, ino_t ino) {
  if (!used_) return;
  size_t i = slot(dev, ino);
  if (states_[i] != ABSENT) states_[i] = PENDING;
}

void finished_dirs::grow() {
  std::vector<key> keys = std::move(keys_);
  std::vector<unsigned char> states = std::move(states_);
  size_t size = keys.empty() ? 64 : keys.size() * 2;
  keys_.assign(size, key{});
  states_.assign(size, ABSENT);
  used_ = 0;
  for (size_t i = 0; i < keys.size(); i++)
    if (states[i] != ABSENT) set(keys[i].dev, keys[i].ino, state(states[i]));
}

void finished_dirs::clear() {
  std::vector<key>().swap(keys_);
  std::vector<unsigned char>().swap(states_);
  used_ = 0;
}
