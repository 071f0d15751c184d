// The remote archive client: name rules, request encoding, and the reply
// handling of every operation against canned server replies.

#include "src/archive/remote_io.h"
#include "src/archive/remote_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mtio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "src/codecs/tar.h"
#include "src/options/options.h"

using namespace std::literals;

namespace {

// The connections of the tests, with options of their own; the handles
// dispatch to them.
remote_connections &client() {
  // The options are built first because the connections take them, and static destruction runs in
  // reverse, so they also outlive the table. The tests share this one table: a connection left
  // open by one test takes a place from the next.
  static tar_options options;
  static remote_connections connections(options);
  return connections;
}
int64_t close_request(int conn, std::string *) { return client().velin_close__(conn); }

// A name counts as remote when something precedes its first colon and no slash does.
// "backup:dir/x:y" passes on its first colon; in "dir/backup:x" the slash comes first, and in ":x"
// the host part is empty.
TEST(RemoteArchive, RemoteName) {
  struct row {
    const char *name;
    bool remote;
  } rows[] = {
      {"backup:/dev/tape0", true},
      {"operator@backup:/dev/tape0", true},
      {"backup:dir/x:y", true},
      {"backup:", true},
      {"./backup:x", false},
      {"dir/backup:x", false},
      {"/abs/backup:x", false},
      {":x", false},
      {"plain.tar", false},
      {"-", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    tar_options options;
    EXPECT_EQ(remote_name_p(options, r.name), r.remote);
    // The same name is tried again: with this option even "backup:/dev/tape0" must count as a
    // local file.
    options.force_local_option = true;
    EXPECT_FALSE(remote_name_p(options, r.name));
  }
}

// The split returns an error number, 0 for success. It cuts at the first colon, then cuts the part
// before that at its first "@", so "a@b@backup:/t" gives user "a" and host "b@backup".
TEST(RemoteArchive, SplitName) {
  struct row {
    const char *name;
    int error;
    const char *user, *host, *file;
  } rows[] = {
      {"backup:/dev/tape0", 0, "", "backup", "/dev/tape0"},
      {"operator@backup:/dev/tape0", 0, "operator", "backup", "/dev/tape0"},
      {"@backup:/dev/tape0", 0, "", "backup", "/dev/tape0"},
      {"backup:", 0, "", "backup", ""},
      {"backup:relative/x:y", 0, "", "backup", "relative/x:y"},
      // An "@" behind the colon is part of the file name.
      {"backup:/a@b", 0, "", "backup", "/a@b"},
      {"a@b@backup:/t", 0, "a", "b@backup", "/t"},
      {"u-@h-:/t", 0, "u-", "h-", "/t"},
      // Requests are lines.
      {"backup:/a\nb", ENOENT, "", "", ""},
      {"back\nup:/a", ENOENT, "", "", ""},
      // The remote shell would read these as its options.
      {"-oProxyCommand=x:/t", EINVAL, "", "", ""},
      {"-l@backup:/t", EINVAL, "", "", ""},
      {"operator@-backup:/t", EINVAL, "", "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    velin_remote_name parts;
    ASSERT_EQ(velin_split_name(r.name, &parts), r.error);
    if (r.error) continue;
    EXPECT_EQ(parts.user, r.user);
    EXPECT_EQ(parts.host, r.host);
    EXPECT_EQ(parts.file, r.file);
  }
}

// The access mode comes first and is named even for O_RDONLY, which is 0 on Linux and so cannot be
// found by testing for a set bit.
TEST(RemoteArchive, EncodeOpenFlags) {
  struct row {
    int flags;
    const char *want;
  } rows[] = {
      {O_RDONLY, "O_RDONLY"},
      {O_WRONLY | O_CREAT, "O_WRONLY|O_CREAT"},
      {O_RDWR | O_CREAT, "O_RDWR|O_CREAT"},
      // The order is fixed, whatever the bits.
      {O_TRUNC | O_EXCL | O_CREAT | O_APPEND | O_WRONLY, "O_WRONLY|O_APPEND|O_CREAT|O_EXCL|O_TRUNC"},
      {O_RDONLY | O_NONBLOCK | O_NOCTTY, "O_RDONLY|O_NOCTTY|O_NONBLOCK"},
      // Flags the server has no name for are not sent.
      {O_RDONLY | O_CLOEXEC | O_DIRECTORY, "O_RDONLY"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(velin_encode_oflag(r.flags), r.want);
  }
}

// A connection whose server is two pipes: the replies are written in
// advance, and the requests the client sent are read back afterwards.
struct fake_server {
  int conn = -1;
  int request_reader = -1;

  // The replies go into the pipe before anything reads from it, so they have to fit in the pipe's
  // buffer or the write would block for good.
  explicit fake_server(std::string_view replies) {
    int reply[2], request[2];
    if (pipe(reply) != 0 || pipe(request) != 0) abort();
    if (write(reply[1], replies.data(), replies.size()) != ssize_t(replies.size())) abort();
    // With no writer left, the client meets end of file after the last canned byte, so the rows
    // with a missing or cut reply end in EIO instead of a hang.
    close(reply[1]);
    // The client holds the writing end open between requests, so a blocking read in requests()
    // would wait forever once the pipe was empty.
    fcntl(request[0], F_SETFL, O_NONBLOCK);
    request_reader = request[0];
    conn = client().velin_attach__(reply[0], request[1]);
    // After a refused attach both ends still belong to this object; after a successful one they
    // are the connection's and are not closed here.
    if (conn < 0) {
      close(reply[0]);
      close(request[1]);
    }
  }
  ~fake_server() {
    // The reply stream has ended, so this releases the connection.
    if (conn >= 0) client().velin_close__(conn);
    // The reader goes last because closing the connection can still send "C\n", and a write to a
    // pipe without a reader raises SIGPIPE or fails with EPIPE.
    close(request_reader);
  }

  // Drains what was sent since the previous call, so successive calls tell successive requests
  // apart. EAGAIN ends the loop while the connection is open.
  std::string requests() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(request_reader, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

std::string mtop_request(int op, int count) {
  return "I" + std::to_string(op) + "\n" + std::to_string(count) + "\n";
}

// The helpers below wrap reads, writes, seeks and tape requests in closures of one signature, so a
// single loop can run each row and then test whether the connection survived.
TEST(RemoteArchive, Replies) {
  using operation = std::function<int64_t(int conn, std::string *data)>;
  auto read_of = [](size_t size) {
    return [size](int conn, std::string *data) -> int64_t {
      std::string buf(size, '\0');
      ssize_t n = client().velin_read__(conn, buf.data(), size);
      if (n > 0) data->assign(buf.data(), size_t(n));
      return n;
    };
  };
  auto write_of = [](std::string text) {
    return [text](int conn, std::string *) -> int64_t {
      return client().velin_write__(conn, text.data(), text.size());
    };
  };
  auto seek_of = [](off_t offset, int whence) {
    return [=](int conn, std::string *) -> int64_t {
      return client().velin_lseek__(conn, offset, whence);
    };
  };
  auto tape_op = [](int op, int count) {
    return [=](int conn, std::string *) -> int64_t {
      mtop request{};
      request.mt_op = short(op);
      request.mt_count = count;
      return client().velin_ioctl__(conn, MTIOCTOP, &request);
    };
  };

  // A status reply of SIZE bytes of a record that says file 3.
  auto status_reply = [](size_t size) {
    mtget status{};
    status.mt_fileno = 3;
    std::string record(reinterpret_cast<const char *>(&status), sizeof status);
    // Cuts the record or lengthens it with "z" bytes. The longer row has eight of them, which the
    // client must consume or they would be read as the start of the next reply.
    record.resize(size, 'z');
    return "A" + std::to_string(size) + "\n" + record;
  };
  auto tape_file_number = [](int conn, std::string *) -> int64_t {
    mtget status;
    // With the bytes set beforehand, a zero must come from the client: in the shorter row the
    // record stops just before mt_fileno, and an untouched field would read as -1, not 0.
    memset(&status, 0xff, sizeof status);
    int r = client().velin_ioctl__(conn, MTIOCGET, &status);
    return r < 0 ? r : int64_t(status.mt_fileno);
  };

  // A reply line may hold 63 characters before its newline: "A", 61 zeros and "3" are accepted,
  // while one more zero gives EIO and a released connection.
  struct row {
    const char *id;
    std::string replies;
    operation op;
    int64_t want;
    int want_errno;  // when WANT is negative (0 for a write)
    std::string want_request;
    std::string want_data;
    // An "E" reply fails the operation but leaves the stream in step, so the connection stays,
    // except after a close. An "F" reply, an unreadable line, data that ends early or a count
    // above what was asked or sent releases it.
    bool released;
  } rows[] = {
      {"read", "A5\nhello", read_of(10), 5, 0, "R10\n", "hello", false},
      {"read-end", "A0\n", read_of(10), 0, 0, "R10\n", "", false},
      {"read-leading-blanks", "  A3\nabc", read_of(10), 3, 0, "R10\n", "abc", false},
      {"read-longest-line", "A" + std::string(61, '0') + "3\nabc", read_of(10), 3, 0, "R10\n",
       "abc", false},
      {"read-overlong-line", "A" + std::string(62, '0') + "3\nabc", read_of(10), -1, EIO, "R10\n",
       "", true},
      // The surplus would be taken for the next reply.
      {"read-more-than-asked", "A20\n" + std::string(20, 'x'), read_of(10), -1, EIO, "R10\n", "",
       true},
      {"read-data-cut-short", "A5\nhel", read_of(10), -1, EIO, "R10\n", "", true},
      {"read-error", "E2\nNo such file or directory\n", read_of(10), -1, ENOENT, "R10\n", "",
       false},
      {"read-error-without-number", "E\nhuh\n", read_of(10), -1, EIO, "R10\n", "", false},
      {"read-fatal", "F5\nbroken\n", read_of(10), -1, EIO, "R10\n", "", true},
      {"read-fatal-number", "F28\nfull\n", read_of(10), -1, ENOSPC, "R10\n", "", true},
      {"read-garbage-letter", "X5\nhello", read_of(10), -1, EIO, "R10\n", "", true},
      {"read-garbage-count", "Afive\n", read_of(10), -1, EIO, "R10\n", "", true},
      {"read-negative-count", "A-1\n", read_of(10), -1, EIO, "R10\n", "", false},
      {"read-no-reply", "", read_of(10), -1, EIO, "R10\n", "", true},
      {"write", "A5\n", write_of("hello"), 5, 0, "W5\nhello", "", false},
      // A medium that filled: the connection stays for the next volume's close.
      {"write-server-short", "A3\n", write_of("hello"), 3, 0, "W5\nhello", "", false},
      {"write-server-more-than-sent", "A6\n", write_of("hello"), 6, 0, "W5\nhello", "", true},
      {"write-error", "E28\nNo space left on device\n", write_of("hello"), 0, ENOSPC,
       "W5\nhello", "", false},
      {"seek-set", "A1024\n", seek_of(1024, SEEK_SET), 1024, 0, "L0\n1024\n", "", false},
      {"seek-cur-negative", "A512\n", seek_of(-512, SEEK_CUR), 512, 0, "L1\n-512\n", "", false},
      {"seek-end", "A7\n", seek_of(0, SEEK_END), 7, 0, "L2\n0\n", "", false},
      {"seek-largest", "A9223372036854775807\n", seek_of(0, SEEK_END), INT64_MAX, 0, "L2\n0\n",
       "", false},
      {"seek-overflow", "A9223372036854775808\n", seek_of(0, SEEK_END), -1, EOVERFLOW, "L2\n0\n",
       "", false},
      {"seek-error", "E22\nInvalid argument\n", seek_of(0, SEEK_SET), -1, EINVAL, "L0\n0\n", "",
       false},
      {"tape-op", "A0\n", tape_op(MTBSR, 1), 0, 0, mtop_request(MTBSR, 1), "", false},
      {"tape-op-error", "E25\nInappropriate ioctl for device\n", tape_op(MTFSF, -3), -1, ENOTTY,
       mtop_request(MTFSF, -3), "", false},
      {"tape-status", status_reply(sizeof(mtget)), tape_file_number, 3, 0, "S\n", "", false},
      // A status record of another size is cut or padded with zeros.
      {"tape-status-longer", status_reply(sizeof(mtget) + 8), tape_file_number, 3, 0, "S\n", "",
       false},
      {"tape-status-shorter", status_reply(offsetof(mtget, mt_fileno)), tape_file_number, 0, 0,
       "S\n", "", false},
      {"tape-status-error", "E25\nInappropriate ioctl for device\n", tape_file_number, -1, ENOTTY,
       "S\n", "", false},
      {"tape-status-cut-short", "A48\nabc", tape_file_number, -1, EIO, "S\n", "", true},
      {"tape-request-unsupported", "",
       [](int conn, std::string *) -> int64_t {
         // Needs no contents: the request is refused with EOPNOTSUPP before anything is sent, and
         // the connection stays usable.
         mtpos position;
         return client().velin_ioctl__(conn, MTIOCPOS, &position);
       },
       -1, EOPNOTSUPP, "", "", false},
      {"close", "A0\n", close_request,
       0, 0, "C\n", "", true},
      {"close-error", "E5\nInput/output error\n",
       close_request, -1, EIO, "C\n", "",
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.id);
    // A connection that stays open must still be in step: the next reply
    // answers the next request.
    fake_server server(r.replies + (r.released ? "" : "A0\n"));
    ASSERT_GE(server.conn, 0);
    std::string data;
    // Cleared so that an error from an earlier row cannot pass for this one's, and saved right
    // after the call because the assertions may change it.
    errno = 0;
    int64_t got = r.op(server.conn, &data);
    int e = errno;
    EXPECT_EQ(got, r.want);
    // A failed write returns 0 with errno set, so zero is checked too when the row names an error.
    // For "read-end" 0 is a plain result and errno is ignored.
    if (got < 0 || (got == 0 && r.want_errno)) {
      EXPECT_EQ(e, r.want_errno);
    }
    EXPECT_EQ(data, r.want_data);
    EXPECT_EQ(server.requests(), r.want_request);

    char buf[10];
    // On an open connection this read must get the "A0\n" added to the replies. Had the operation
    // left bytes behind, such as part of "hello", the read would meet those instead and fail.
    ssize_t next = client().velin_read__(server.conn, buf, sizeof buf);
    if (r.released) {
      EXPECT_EQ(next, -1);
      EXPECT_EQ(server.requests(), "") << "a released connection sends nothing";
    } else {
      EXPECT_EQ(next, 0);
      EXPECT_EQ(server.requests(), "R10\n");
    }
  }
}

TEST(RemoteArchive, FourConnectionsAtMost) {
  fake_server a("A0\n"), b("A0\n"), c("A0\n"), d("A0\n");
  ASSERT_GE(d.conn, 0);
  fake_server e("");
  EXPECT_EQ(e.conn, -1);
  errno = 0;
  EXPECT_EQ(
      client().velin_open__("backup:/dev/tape0", O_RDONLY, REMOTE_HANDLE_BASE, "/nonexistent"),
      -1);
  EXPECT_EQ(errno, EMFILE);

  // A closed connection is free again.
  EXPECT_EQ(client().velin_close__(b.conn), 0);
  fake_server again("A0\n");
  EXPECT_EQ(again.conn, b.conn);
  // The number now belongs to "again", whose destructor closes it, so b gives up its claim.
  b.conn = -1;
}

TEST(RemoteArchive, HandlesDispatch) {
  // One stream answers three calls: "A3\nabc" the read, "A3\n" the write and "A0\n" the close. A
  // call that took too many or too few bytes would spoil the next one.
  fake_server server("A3\nabcA3\nA0\n");
  int handle = REMOTE_HANDLE_BASE + server.conn;
  char buf[8];
  EXPECT_EQ(rmtread(client(), handle, buf, sizeof buf), 3);
  EXPECT_EQ(rmtwrite(client(), handle, "xyz", 3), 3);
  EXPECT_EQ(rmtclose(client(), handle), 0);
  server.conn = -1;
  EXPECT_EQ(server.requests(), "R8\nW3\nxyzC\n");
  // Handles past the table are not connections.
  errno = 0;
  // Connection numbers start at 0, so this handle is the first one past the table.
  EXPECT_EQ(rmtread(client(), REMOTE_HANDLE_BASE + VELIN_MAX_CONNECTIONS, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
