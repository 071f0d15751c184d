/*
 * Checks a table that maps a device and inode pair to a state: ten thousand entries on two devices
 * have to survive its growth, and a pair never set reads back as ABSENT.
 */
#include "src/fs/finished_dirs.h"

#include <gtest/gtest.h>

namespace {

TEST(FinishedDirs, KeepsEveryIdentityAcrossGrowth) {
  finished_dirs dirs;
  EXPECT_TRUE(dirs.empty());
  EXPECT_EQ(dirs.get(1, 2), finished_dirs::ABSENT);
  // Far beyond the first table, on two devices whose inodes are the same.
  for (ino_t ino = 1; ino <= 5000; ino++) {
    dirs.set(1, ino, finished_dirs::WITH_TIMES);
    dirs.set(2, ino, finished_dirs::ACCESS_ONLY);
  }
  for (ino_t ino = 1; ino <= 5000; ino++) {
    SCOPED_TRACE(ino);
    ASSERT_EQ(dirs.get(1, ino), finished_dirs::WITH_TIMES);
    ASSERT_EQ(dirs.get(2, ino), finished_dirs::ACCESS_ONLY);
  }
  EXPECT_EQ(dirs.get(1, 5001), finished_dirs::ABSENT);
  EXPECT_EQ(dirs.get(3, 1), finished_dirs::ABSENT);
}

TEST(FinishedDirs, PendingAgainOnlyWhenKnown) {
  finished_dirs dirs;
  // set_pending only changes a pair that is already known. Here it comes first and leaves the
  // table empty; after set() the same call turns WITH_TIMES into PENDING.
  dirs.set_pending(1, 1);
  EXPECT_TRUE(dirs.empty());
  dirs.set(1, 1, finished_dirs::WITH_TIMES);
  dirs.set_pending(1, 1);
  dirs.set_pending(1, 2);
  EXPECT_EQ(dirs.get(1, 1), finished_dirs::PENDING);
  EXPECT_EQ(dirs.get(1, 2), finished_dirs::ABSENT);
  dirs.set(1, 1, finished_dirs::ACCESS_ONLY);
  EXPECT_EQ(dirs.get(1, 1), finished_dirs::ACCESS_ONLY);
  dirs.clear();
  EXPECT_TRUE(dirs.empty());
  EXPECT_EQ(dirs.get(1, 1), finished_dirs::ABSENT);
}

}  // namespace
