// The descriptor owner: exactly one close per descriptor, whichever way
// ownership moves, and the explicit close reports its status.
#include "support/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenDroppedMovedOrReplaced) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    unique_fd first(a);
    unique_fd second(std::move(first));  // the moved-from owner holds nothing
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), a);
    second.reset(b);  // the old descriptor goes, the new one stays
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    unique_fd third;
    third = std::move(second);
    EXPECT_TRUE(is_open(b));
  }
  EXPECT_FALSE(is_open(b));
}

TEST(UniqueFd, ExplicitCloseReportsAndReleaseKeepsOpen) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  unique_fd fd(a);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
  EXPECT_EQ(fd.close(), 0);  // nothing held: nothing to close

  int c = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(c, 0);
  {
    unique_fd owner(c);
    EXPECT_EQ(owner.release(), c);
  }
  EXPECT_TRUE(is_open(c));
  ::close(c);

  // A descriptor that was never valid: the close fails and says why.
  unique_fd bad(1000000);
  errno = 0;
  EXPECT_EQ(bad.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
