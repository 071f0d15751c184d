/*
 * Checks the text made from byte counts and transfer rates against tables of exact strings with
 * binary prefixes.
 */
#include "support/human.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024, PiB = GiB * 1024 * 1024,
                   EiB = PiB * 1024;

// Scaled values show one decimal below 10 and none from 10 up, always rounded up: 1025 / 1024 is
// about 1.001 and gives 1.1KiB, while 10 KiB and one byte give 11KiB.
TEST(HumanSize, ScalesAndRoundsUp) {
  struct {
    uint64_t n;
    const char *want;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {1023, "1023B"},
      {1024, "1.0KiB"},
      {1025, "1.1KiB"},  // rounded up, never shown smaller than it is
      {1536, "1.5KiB"},
      {9 * KiB + 1, "9.1KiB"},
      {10 * KiB - 1, "10KiB"},  // 9.99 rounds up to a whole 10
      {10 * KiB, "10KiB"},
      {10 * KiB + 1, "11KiB"},
      {1023 * KiB, "1023KiB"},
      {1023 * KiB + 1, "1.0MiB"},  // 1023.001 rounds to 1024: next prefix
      {MiB, "1.0MiB"},
      {5 * GiB, "5.0GiB"},
      {1023 * PiB + 1, "1.0EiB"},
      {EiB, "1.0EiB"},
      {15 * EiB, "15EiB"},
      {UINT64_MAX, "16EiB"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    char buf[HUMAN_BUFSIZE];
    // The buffer form and the form returning its own value must agree.
    EXPECT_STREQ(human_size(c.n, buf), c.want);
    EXPECT_EQ(human_size(c.n), c.want);
  }
}

// The rate is bytes over seconds, 3072 / 2 = 1536 or 1.5KiB. A zero, negative or NaN time gives
// "?", as does a quotient of 2^64 or more.
TEST(HumanRate, QuotientOrQuestionMark) {
  struct {
    uint64_t bytes;
    double seconds;
    const char *want;
  } cases[] = {
      {10240, 1.0, "10KiB"},
      {3072, 2.0, "1.5KiB"},
      {1000, 4.0, "250B"},
      {10240, 0.0, "?"},
      {10240, -1.0, "?"},
      {10240, NAN, "?"},
      {UINT64_MAX, 0.5, "?"},  // not below 2^64
      {UINT64_MAX, 1.0, "?"},  // the double rounds up to exactly 2^64
      {UINT64_MAX, 2.0, "8.0EiB"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " / " + std::to_string(c.seconds));
    char buf[HUMAN_BUFSIZE];
    EXPECT_STREQ(human_rate(c.bytes, c.seconds, buf), c.want);
  }
}

}  // namespace
