// The flat count table against a node-based map: long runs of adding and
// dropping keys, so that probe chains wrap around the array and keys are
// moved back over freed slots.
#include "support/count_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace {

void run_against_reference(uint64_t key_range, uint64_t stride, int rounds) {
  std::mt19937_64 random(key_range * 7919 + stride);
  count_table table;
  std::unordered_map<uint64_t, int> reference;
  for (int round = 0; round < rounds; round++) {
    uint64_t key = (random() % key_range) * stride;
    // Mostly +1/-1 as the callers do, so that counts come back to zero often.
    int delta = (random() % 2) ? 1 : -1;
    if (random() % 16 == 0) delta *= 3;
    table.add(key, delta);
    if ((reference[key] += delta) == 0) reference.erase(key);
    if (round % 64 == 0) {
      ASSERT_EQ(table.size(), reference.size()) << "round " << round;
      for (uint64_t k = 0; k < key_range; k++) {
        auto it = reference.find(k * stride);
        ASSERT_EQ(table.count(k * stride), it == reference.end() ? 0 : it->second)
            << "key " << k * stride << " round " << round;
      }
    }
  }
}

TEST(CountTable, MatchesAMapThroughGrowthAndRemoval) {
  struct {
    uint64_t range, stride;
  } cases[] = {
      {40, 1},             // fewer keys than the first array holds
      {300, 1},            // several growths
      {300, 1ull << 32},   // keys alike in their low half
      {200, 0x10000000000ull},
  };
  for (const auto &c : cases) run_against_reference(c.range, c.stride, 60000);
}

TEST(CountTable, KeyZeroAndAbsentKeys) {
  count_table table;
  EXPECT_EQ(table.count(0), 0);
  EXPECT_TRUE(table.empty());
  table.add(0, 1);
  table.add(0, 1);
  EXPECT_EQ(table.count(0), 2);
  EXPECT_EQ(table.count(1), 0);
  table.add(0, -2);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.count(0), 0);
  table.add(5, 0);  // nothing to count
  EXPECT_TRUE(table.empty());
}

}  // namespace
