// Drives a tape device as a tape positioning or copying program would, one
// operation per argument, and prints one line per operation: what the tape
// driver answered.
//   tape_ops DEVICE OP...
//   OP: open:rdonly|wronly|rdwr  close  read:N  write:N:C (N bytes of C)
//       put:FILE (one record of FILE's bytes)  rewind  offline  skip-files:N
//       back-files:N  skip-records:N  back-records:N  marks:N  end  nop  status
//       seek  fstat
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct tape_op_name {
  const char *name;
  short op;
};

constexpr tape_op_name tape_ops[] = {
    {"rewind", MTREW},          {"offline", MTOFFL},       {"skip-files", MTFSF},
    {"back-files", MTBSF},      {"skip-records", MTFSR},   {"back-records", MTBSR},
    {"marks", MTWEOF},          {"end", MTEOM},            {"nop", MTNOP},
};

// Turns a system call's return value into printable text: zero or more becomes the number, a
// negative value becomes the symbolic name of errno, such as EBADF, or its number if the C library
// has no name for it. It reads errno itself, so nothing that may change errno can come between the
// failing call and this one.
std::string result(long r) {
  if (r >= 0) return std::to_string(r);
  const char *name = strerrorname_np(errno);
  return name ? name : std::to_string(errno);
}

void status(int fd) {
  mtget st;
  if (ioctl(fd, MTIOCGET, &st) != 0) {
    printf("status -> %s\n", result(-1).c_str());
    return;
  }
  printf("status -> file %ld block %ld%s%s%s%s%s\n", long(st.mt_fileno), long(st.mt_blkno),
         GMT_BOT(st.mt_gstat) ? " BOT" : "", GMT_EOF(st.mt_gstat) ? " EOF" : "",
         GMT_EOD(st.mt_gstat) ? " EOD" : "", GMT_EOT(st.mt_gstat) ? " EOT" : "",
         GMT_ONLINE(st.mt_gstat) ? " ONLINE" : "");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tape_ops DEVICE OP...\n");
    return 2;
  }
  const char *device = argv[1];
  // Until an open succeeds, operations run on -1 and report EBADF.
  int fd = -1;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    std::string word = arg.substr(0, arg.find(':'));
    // The count defaults to 1. strtol stops at the second colon, so write:512:a yields 512.
    long n = arg.find(':') == std::string::npos ? 1 : strtol(arg.c_str() + arg.find(':') + 1,
                                                             nullptr, 10);
    if (word == "open") {
      std::string mode = arg.substr(5);
      // Any mode other than rdonly and wronly opens for both reading and writing.
      int flags = mode == "rdonly" ? O_RDONLY : mode == "wronly" ? O_WRONLY : O_RDWR;
      fd = open(device, flags);
      // Success prints 0 rather than the descriptor, which keeps the output independent of
      // descriptor numbering.
      printf("%s -> %s\n", arg.c_str(), result(fd < 0 ? -1 : 0).c_str());
    } else if (word == "close") {
      printf("close -> %s\n", result(close(fd)).c_str());
      fd = -1;
    } else if (word == "read") {
      // The extra byte keeps the buffer non-empty for read:0.
      std::vector<char> buf(size_t(n) + 1);
      ssize_t got = read(fd, buf.data(), size_t(n));
      // Only the first byte of the data is shown; a read of 0 bytes has none to show and prints
      // just the 0.
      if (got > 0)
        printf("%s -> %zd %c\n", arg.c_str(), got, buf[0]);
      else
        printf("%s -> %s\n", arg.c_str(), result(got).c_str());
    } else if (word == "write") {
      size_t at = arg.rfind(':');
      // In write:512:a the last colon is at 9 and the first at 5, so the fill byte is 'a'. In
      // write:512 both are at 5, and 'x' is used.
      char c = at + 1 < arg.size() && arg.find(':') != at ? arg[at + 1] : 'x';
      std::string data(size_t(n), c);
      printf("%s -> %s\n", arg.c_str(), result(write(fd, data.data(), data.size())).c_str());
    } else if (word == "put") {
      std::string data;
      if (FILE *f = fopen(arg.c_str() + 4, "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
        fclose(f);
      }
      // The file is collected first so that it goes out in a single write, as one record.
      printf("put -> %s\n", result(write(fd, data.data(), data.size())).c_str());
    } else if (word == "status") {
      status(fd);
    } else if (word == "seek") {
      printf("seek -> %s\n", result(long(lseek(fd, 0, SEEK_SET))).c_str());
    } else if (word == "fstat") {
      struct stat st;
      int r = fstat(fd, &st);
      // st is filled in only when fstat succeeds, hence the test of r first.
      printf("fstat -> %s%s\n", result(r).c_str(),
             r == 0 && S_ISCHR(st.st_mode) ? " char device" : "");
    } else {
      // Any other word must be in tape_ops. An unknown one ends the run with status 2, after the
      // operations before it have already been carried out.
      const tape_op_name *found = nullptr;
      for (auto &t : tape_ops)
        if (word == t.name) found = &t;
      if (!found) {
        fprintf(stderr, "tape_ops: unknown operation %s\n", arg.c_str());
        return 2;
      }
      mtop op;
      op.mt_op = found->op;
      op.mt_count = int(n);
      printf("%s -> %s\n", arg.c_str(), result(ioctl(fd, MTIOCTOP, &op)).c_str());
    }
  }
  // Failed tape operations do not change the exit status; they show only in the printed lines.
  return 0;
}
