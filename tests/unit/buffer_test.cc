/*
 * Tests two layers of archive input and output: a descriptor owner that must close its descriptor
 * exactly once, and a record buffer that reports to a volume changer. The buffer test writes one
 * block to a temporary archive and reads it back, while a recording changer logs the hooks as
 * strings. Comparing the whole log checks both which hooks ran and their order.
 */
#include "src/archive/buffer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/options/options.h"

namespace {

// F_GETFD changes nothing and fails on a closed descriptor. Numbers are reused, so the answer is
// about the old file only while nothing else has been opened since.
bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, ClosesOnceWhereverItIsMoved) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    unique_fd a(fd);
    unique_fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    unique_fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));

  fd = open("/dev/null", O_RDONLY);
  { unique_fd kept(fd); EXPECT_EQ(kept.release(), fd); }
  // release() gave up ownership, so leaving the scope did not close the descriptor; the next owner
  // takes it over.
  EXPECT_TRUE(is_open(fd));
  unique_fd closing(fd);
  EXPECT_EQ(closing.close(), 0);
  // An emptied owner leaves its destructor nothing to close, which matters once the number is
  // reused.
  EXPECT_FALSE(closing.valid());
  EXPECT_FALSE(is_open(fd));
}

// Records what the buffer asks of the layer above, in order.
struct recording_changer : volume_changer {
  explicit recording_changer(const record_buffer &buffer) : buffer(buffer) {}
  // Must outlive this object; VolumeSeam declares buffer before changer, so there it does.
  const record_buffer &buffer;
  std::vector<std::string> calls;
  void reset() override { calls.push_back("reset"); }
  bool backup_archive(const char *) override { calls.push_back("backup"); return false; }
  void undo_backup() override { calls.push_back("undo"); }
  void archive_opened(int mode) override {
    // Reading: the first record is there for the label check.
    calls.push_back(mode == OPEN_READ ? (buffer.current_block() != buffer.record_end()
                                             ? "opened read, record"
                                             : "opened read, empty")
                                      : "opened write");
  }
  void archive_written() override { calls.push_back("written"); }
  void before_read() override { calls.push_back("before read"); }
  void next_volume_for_reading() override { calls.push_back("next volume"); }
  void record_written(uint64_t) override { calls.push_back("record written"); }
  void volume_full(ssize_t, size_t) override { calls.push_back("volume full"); }
};

struct VolumeSeam : testing::Test {
  std::string path;
  tar_options options;
  record_buffer buffer{options};
  recording_changer changer{buffer};
  void SetUp() override {
    // The process id keeps test processes running at the same time off each other's archive.
    path = testing::TempDir() + "buffer_test." + std::to_string(getpid()) + ".tar";
    options.archive_name_array = {path};
    buffer.set_volume_changer(&changer);
  }
  void TearDown() override { unlink(path.c_str()); }
};

// Without --multi-volume the per-record hooks are never called, and the
// open and close hooks come once each, around the records.
TEST_F(VolumeSeam, SingleVolumeCallsOnlyOpenAndClose) {
  buffer.open_archive(OPEN_WRITE);
  block *b = buffer.find_next_block();
  ASSERT_NE(b, nullptr);
  memset(b->buffer, 'x', BLOCKSIZE);
  buffer.set_next_block_after(b);
  buffer.close_archive();
  EXPECT_EQ(changer.calls,
            (std::vector<std::string>{"reset", "opened write", "written", "reset"}));

  changer.calls.clear();
  buffer.open_archive(OPEN_READ);
  b = buffer.find_next_block();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->buffer[0], 'x');
  buffer.close_archive();
  EXPECT_EQ(changer.calls,
            (std::vector<std::string>{"reset", "opened read, record", "reset"}));
}

}  // namespace
