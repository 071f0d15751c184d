// Counts kept by 64-bit key in one flat array, with linear probing and
// no tombstones: tables that gain and lose thousands of keys a second
// would otherwise pay an allocation for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class count_table {
 public:
  // Adds DELTA to the count of KEY; a key whose count comes to zero goes.
  void add(uint64_t key, int delta) {
    if (!delta) return;
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = find(key);
    slot &s = slots_[i];
    if (!s.count) {
      s.key = key;
      size_++;
    }
    s.count += delta;
    if (!s.count) erase(i);
  }

  int count(uint64_t key) const {
    if (!size_) return 0;
    return slots_[find(key)].count;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

 private:
  struct slot {
    uint64_t key = 0;
    int count = 0;  // zero: the slot is free
  };

  size_t home(uint64_t key) const {
    // The top bits of the product: they depend on every bit of the key.
    return size_t((key * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  // The slot of KEY, or the free slot where it would go.
  size_t find(uint64_t key) const {
    size_t mask = slots_.size() - 1;
    size_t i = home(key);
    while (slots_[i].count && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }

  // Frees slot I, moving back the keys after it that it would hide.
  void erase(size_t i) {
    size_t mask = slots_.size() - 1;
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask;
      if (!slots_[j].count) break;
      size_t k = home(slots_[j].key);
      // The key at J may move to I unless its home lies cyclically in (I, J].
      bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
      if (!stays) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = slot{};
    size_--;
  }

  void grow() {
    std::vector<slot> old;
    old.swap(slots_);
    slots_.resize(old.empty() ? 64 : old.size() * 2);
    shift_ = 64 - __builtin_ctzll(slots_.size());
    size_ = 0;
    for (const slot &s : old)
      if (s.count) {
        slot &t = slots_[find(s.key)];
        t = s;
        size_++;
      }
  }

  std::vector<slot> slots_;
  size_t size_ = 0;
  int shift_ = 64;
};
