// The remote tape server on in-memory request streams, with device calls
// that misbehave on purpose, and the cost in allocations of streaming.

#include "velin/velin.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Every operator new of the process is counted, so a test can tell whether
// serving requests allocates.
static std::atomic<size_t> allocations{0};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Replacing this form makes it serve the whole test program, other threads included. malloc(0) may
// return null, which operator new must not, so a zero size asks for one byte.
void *operator new(size_t size) {
  allocations++;
  if (void *p = malloc(size ? size : 1))
    return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void *operator new[](size_t size) { return operator new(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
  allocations++;
  return malloc(size ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

// Gives a descriptor on a new in-memory file, set back to offset 0 so that the next read starts at
// the contents. The caller closes it.
int memory_file(std::string_view contents = {}) {
  int fd = memfd_create("velin-test", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, contents.data(), contents.size()),
            static_cast<ssize_t>(contents.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// Rewinds first, because the writer left the offset at the end. Every dup of the descriptor shares
// that offset, and it is at the end again on return.
std::string file_contents(int fd) {
  std::string out;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, n);
  return out;
}

std::string error_reply(int errnum, const char *text = nullptr) {
  return "E" + std::to_string(errnum) + "\n" +
         (text ? text : strerror(errnum)) + "\n";
}

// Every open lands on one scratch file, whatever the name.
int device_file = -1;
int open_calls = 0;
// The server can close a dup while device_file stays open for the test to inspect. Both share one
// file offset, so where a test leaves it is where the server begins.
int open_scratch(const char *, int, mode_t) {
  open_calls++;
  return dup(device_file);
}

// Serves `input` to its end on a server made for this one connection;
// returns the replies and sets `status`.
std::string serve_connection(velin_server &server, std::string_view input,
                             int *status) {
  server.request_fd = memory_file(input);
  server.reply_fd = memory_file();
  *status = velin_serve(&server);
  std::string replies = file_contents(server.reply_fd);
  close(server.request_fd);
  close(server.reply_fd);
  return replies;
}

// Gives each test a fresh server whose opens land on a new, empty scratch file. When serve is
// called again, the server keeps its settings and gets new request and reply files.
class VelinServer : public ::testing::Test {
protected:
  void SetUp() override {
    device_file = memory_file();
    open_calls = 0;
    server.ops.open = open_scratch;
  }
  void TearDown() override { close(device_file); }

  std::string serve(std::string_view input) {
    return serve_connection(server, input, &status);
  }

  velin_server server;
  int status = -1;
};

ssize_t write_nothing(int, const void *, size_t) { return 0; }

// Takes at most three bytes a call, so ten bytes need four calls: 3, 3, 3 and 1.
ssize_t write_three(int fd, const void *buf, size_t size) {
  return write(fd, buf, size < 3 ? size : 3);
}

int write_calls = 0;
ssize_t write_fails(int, const void *, size_t) {
  write_calls++;
  errno = EIO;
  return -1;
}

// The data of a W request has no newline after it, so C follows hello directly. Its A0 shows that
// the five bytes were consumed though the device took none.
TEST_F(VelinServer, WriteWithoutProgressIsNoSpace) {
  server.ops.write = write_nothing;
  EXPECT_EQ(serve("Odev\nO_WRONLY\nW5\nhelloC\n"),
            "A0\n" + error_reply(ENOSPC) + "A0\n");
  EXPECT_EQ(status, 0);
}

TEST_F(VelinServer, ShortWritesAreCompleted) {
  server.ops.write = write_three;
  EXPECT_EQ(serve("Odev\nO_WRONLY\nW10\n0123456789C\n"), "A0\nA10\nA0\n");
  EXPECT_EQ(file_contents(device_file), "0123456789");
}

// Once the device fails, the rest of a streamed write is still consumed, so
// the next request is read from the right place.
TEST_F(VelinServer, FailedStreamedWriteStaysInStep) {
  // Forty bytes do not fit a record_max of 16, so they come in pieces, and the first already
  // fails. The single write call shows that later pieces are not offered to the device, and the
  // ENOTTY answer that S was read as a request.
  server.record_max = 16;
  server.ops.write = write_fails;
  write_calls = 0;
  EXPECT_EQ(serve("Odev\nO_WRONLY\nW40\n" + std::string(40, 'x') + "S\nC\n"),
            "A0\n" + error_reply(EIO) + error_reply(ENOTTY) + "A0\n");
  EXPECT_EQ(write_calls, 1);
  EXPECT_EQ(status, 0);
}

// A device that fills after taking some bytes (of this request, or of an
// earlier piece of a streamed one) answers with their count: the client
// must know where the data stops. One that takes nothing answers the error.
ssize_t write_until_full(int fd, const void *buf, size_t size) {
  // The shared offset stands for the fill level of a 24-byte device. From 16, a write of 16 takes
  // 24 - 16 = 8; at 24 the next call fails.
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (at >= 24) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, buf, std::min<size_t>(size, size_t(24 - at)));
}

TEST_F(VelinServer, WriteToADeviceThatFillsAnswersTheCountTaken) {
  server.ops.write = write_until_full;
  // First row: three requests of 16 take 16, 8 and nothing. Second row: one request of 30 in
  // pieces of 10 takes 10, 10 and 4, answered as one A24.
  struct row {
    size_t record_max;
    std::string requests, replies;
  } rows[] = {
      {64, "W16\n" + std::string(16, 'a') + "W16\n" + std::string(16, 'b') + "W16\n" +
               std::string(16, 'c'),
       "A16\nA8\n" + error_reply(ENOSPC)},
      {10, "W30\n" + std::string(30, 'a') + "S\n", "A24\n" + error_reply(ENOTTY)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.requests);
    // Without the truncation and the rewind, the second row would start on a device already full
    // at offset 24.
    ftruncate(device_file, 0);
    lseek(device_file, 0, SEEK_SET);
    server.record_max = r.record_max;
    EXPECT_EQ(serve("Odev\nO_WRONLY\n" + r.requests + "C\n"), "A0\n" + r.replies + "A0\n");
    EXPECT_EQ(file_contents(device_file).size(), 24u);
    EXPECT_EQ(status, 0);
  }
}

// The replies as the server wrote them: a datagram socket keeps each
// write apart. Empty once nothing came within a few seconds.
std::string next_write(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1)
    return "";
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST_F(VelinServer, RepliesGoOutTogetherOnlyWhileRequestsWait) {
  int replies[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, replies), 0);
  server.reply_fd = replies[0];

  // Requests read in one piece: their replies leave in one write.
  server.request_fd = memory_file("Odev\nO_RDWR\nW3\nabcL0\n1\nR5\nC\n");
  // L0 with 1 seeks to offset 1 from the start, so R5 finds two of the three bytes written, bc,
  // and answers A2.
  EXPECT_EQ(velin_serve(&server), 0);
  EXPECT_EQ(next_write(replies[1]), "A0\nA3\nA1\nA2\nbc" "A0\n");
  close(server.request_fd);

  // One request at a time: each reply leaves before the next is sent.
  int requests[2];
  ASSERT_EQ(pipe(requests), 0);
  velin_server lockstep;
  lockstep.ops.open = open_scratch;
  lockstep.request_fd = requests[0];
  lockstep.reply_fd = replies[0];
  std::thread serving([&] { velin_serve(&lockstep); });
  for (auto [request, reply] : {std::pair<std::string, std::string>{"Odev\nO_RDWR\n", "A0\n"},
                                {"W2\nxy", "A2\n"}, {"C\n", "A0\n"}}) {
    ASSERT_EQ(write(requests[1], request.data(), request.size()), ssize_t(request.size()));
    EXPECT_EQ(next_write(replies[1]), reply) << request;
  }
  // Gives the server its end of input; without it the join could wait for ever.
  close(requests[1]);
  serving.join();
  close(requests[0]);
  close(replies[0]);
  close(replies[1]);
}

TEST_F(VelinServer, ReadOfHugeCountAsksForOneBuffer) {
  std::string data(1000, 'r');
  ASSERT_EQ(write(device_file, data.data(), data.size()), 1000);
  // The dup made at open shares this offset; left at 1000, the reads would find the end of the
  // file.
  lseek(device_file, 0, SEEK_SET);
  // Both counts, the second being the largest 64-bit value, are cut to 64. The closing A0 answers
  // no request: the input ends with the device still open.
  server.record_max = 64;
  EXPECT_EQ(serve("Odev\nRDONLY\nR20000000000\nR18446744073709551615\n"),
            "A0\nA64\n" + data.substr(0, 64) + "A64\n" + data.substr(64, 64) +
                "A0\n");
}

TEST_F(VelinServer, WriteOfLargeCountStreams) {
  server.record_max = 64;
  std::string data;
  for (int i = 0; i < 1000; i++)
    data += static_cast<char>('a' + i % 26);
  EXPECT_EQ(serve("Odev\nWRONLY\nW1000\n" + data), "A0\nA1000\nA0\n");
  EXPECT_EQ(file_contents(device_file), data);
}

// No device is open here, yet the answer is about the missing data and not EBADF.
TEST_F(VelinServer, PrematureEofInsideStreamedWrite) {
  server.record_max = 64;
  EXPECT_EQ(serve("W20000000000\n" + std::string(100, 'w')),
            error_reply(EIO, "Premature eof"));
  EXPECT_EQ(status, 0);
}

TEST_F(VelinServer, OverlongLinesAreDroppedAndAnswered) {
  server.line_max = 32;
  // Zeros keep the numbers small in value, so they are refused for their length and not their
  // range. The S that follows gets EBADF, as no device is open, which shows that the long line was
  // skipped to its newline.
  std::string many(10000, '0');
  struct row {
    std::string input, replies;
  } rows[] = {
      {"O" + std::string(10000, 'a') + "\nRDONLY\nS\n",
       error_reply(ENAMETOOLONG) + error_reply(EBADF)},
      {"Odev\nO_RDONLY|" + many + "\nS\n",
       error_reply(EINVAL, "invalid open mode") + error_reply(EBADF)},
      {"R" + many + "1\nS\n",
       error_reply(EINVAL, "Invalid byte count") + error_reply(EBADF)},
      {"L" + many + "\n0\nS\n",
       error_reply(EINVAL, "Invalid seek direction") + error_reply(EBADF)},
      {"L0\n" + many + "\nS\n",
       error_reply(EINVAL, "Invalid seek offset") + error_reply(EBADF)},
      {"I" + many + "\n0\nS\n",
       error_reply(EINVAL, "Invalid operation code") + error_reply(EBADF)},
      {"I1\n" + many + "\nS\n",
       error_reply(EINVAL, "Invalid byte count") + error_reply(EBADF)},
      {"S" + many + "\nS\n",
       error_reply(EINVAL, "Unexpected arguments") + error_reply(EBADF)},
      // A line with no newline at all, up to the end of input.
      {"R" + many, error_reply(EINVAL, "Invalid byte count")},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.input.substr(0, 20));
    velin_server fresh;
    fresh.line_max = 32;
    fresh.ops.open = open_scratch;
    EXPECT_EQ(serve_connection(fresh, r.input, &status), r.replies);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(open_calls, 0);
  }
}

TEST_F(VelinServer, DeviceNameWithNulIsRefused) {
  // The length 18 is given because the string would otherwise end at the NUL. As a C string the
  // name would read as dev.
  EXPECT_EQ(serve(std::string("Odev\0ice\nRDONLY\nS\n", 18)),
            error_reply(EINVAL, "Invalid device name") + error_reply(EBADF));
  EXPECT_EQ(open_calls, 0);
}

int tape_calls = 0, tape_op_seen = -1, tape_count_seen = -1;
int tape_op_record(int, int op, int count) {
  tape_calls++;
  tape_op_seen = op;
  tape_count_seen = count;
  return 0;
}

TEST_F(VelinServer, TapeOperationOutOfRangeIsNeverIssued) {
  // 65537 cut to 16 bits and 4294967297 cut to 32 bits both give 1, so a check made after
  // narrowing would let them through.
  server.ops.tape_op = tape_op_record;
  tape_calls = 0;
  EXPECT_EQ(serve("I65537\n1\nI1\n4294967297\nI1\n3\n"),
            error_reply(EINVAL, "Operation code out of range") +
                error_reply(EINVAL, "Byte count out of range") + "A0\n");
  EXPECT_EQ(tape_calls, 1);
  EXPECT_EQ(tape_op_seen, 1);
  EXPECT_EQ(tape_count_seen, 3);
}

constexpr size_t record = 10240;
constexpr size_t gib = size_t{1} << 30;
// 1073741824 / 10240 is 104857 with a remainder; the added record brings the total past one
// gibibyte.
constexpr size_t records_per_gib = gib / record + 1;

// Serves the first request, then the rest, counting the allocations made
// after the first.
size_t allocations_after_first(velin_server *server) {
  EXPECT_EQ(velin_serve_one(server), VELIN_NEXT); // the open
  EXPECT_EQ(velin_serve_one(server), VELIN_NEXT); // the first transfer
  // Taken after the first transfer, which may still allocate. served starts at 1 for that
  // transfer, and the final VELIN_END is not counted.
  size_t before = allocations.load();
  velin_step step;
  size_t served = 1;
  while ((step = velin_serve_one(server)) == VELIN_NEXT)
    served++;
  size_t after = allocations.load();
  EXPECT_EQ(step, VELIN_END);
  EXPECT_EQ(served, records_per_gib);
  return after - before;
}

TEST(VelinStreaming, GibibyteOfWritesAllocatesOnlyOnce) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20); // fewer wake-ups; may fail
  // Both requests are built before counting starts: the counter covers the client thread too, so
  // send takes its bytes by reference.
  std::string request =
      "W" + std::to_string(record) + "\n" + std::string(record, 'd');
  std::string open_request = "O/dev/null\nO_WRONLY\n";
  std::thread client([&] {
    auto send = [&](const std::string &bytes) {
      for (size_t done = 0; done < bytes.size();) {
        ssize_t n =
            write(pipe_fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0)
          return;
        done += n;
      }
    };
    send(open_request);
    for (size_t i = 0; i < records_per_gib; i++)
      send(request);
    close(pipe_fds[1]);
  });
  velin_server server;
  server.request_fd = pipe_fds[0];
  server.reply_fd = open("/dev/null", O_WRONLY);
  EXPECT_EQ(allocations_after_first(&server), 0u);
  client.join();
  close(pipe_fds[0]);
  close(server.reply_fd);
}

TEST(VelinStreaming, GibibyteOfReadsAllocatesOnlyOnce) {
  std::string requests = "O/dev/zero\nO_RDONLY\n";
  // At 7 bytes each the requests stay under a megabyte in all, so a memory file holds them and no
  // client thread is needed.
  for (size_t i = 0; i < records_per_gib; i++)
    requests += "R" + std::to_string(record) + "\n";
  velin_server server;
  server.request_fd = memory_file(requests);
  server.reply_fd = open("/dev/null", O_WRONLY);
  EXPECT_EQ(allocations_after_first(&server), 0u);
  close(server.request_fd);
  close(server.reply_fd);
}

} // namespace
