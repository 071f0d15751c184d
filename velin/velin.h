// velin: the remote tape server.  It reads requests on one descriptor, runs
// them on one device or file, and answers on another descriptor.
//
// The request parsers are pure functions so they can be tested alone; the
// server itself is a plain record whose streams and device calls can be
// pointed at pipes, files or fakes by tests and fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <sys/types.h>

// Largest buffer a read or write request may make the server allocate.  A
// read asks for more in vain (a read may return less); a write streams
// through it.  This is far above the block size tape drives accept.
inline constexpr size_t velin_record_max = size_t{16} << 20;

// Longest request line kept, newline included; the rest of a longer line
// is read and dropped, and the request answered as an argument error (a
// device name: "File name too long").  Room for any path the system opens.
inline constexpr size_t velin_line_max = 16384;

// Size of the read-ahead buffer of the request stream.
inline constexpr size_t velin_input_size = 65536;

// Replies held back while further requests wait in the read-ahead, at most.
inline constexpr size_t velin_held_max = 65536;

// ---- Argument parsers: each returns nullptr on success, else the text of
// the argument error (always answered with EINVAL).

enum number_status { NUMBER_OK, NUMBER_INVALID, NUMBER_OVERFLOW };

// Reads a decimal number the way the protocol writes one: optional leading
// white space, an optional sign, digits, nothing after them.  No digits at
// all is 0, valid only when the text is empty.  Gives the magnitude and
// the sign separately; NUMBER_OVERFLOW when the magnitude exceeds 64 bits.
number_status velin_parse_decimal(std::string_view text, uint64_t *magnitude,
                                  bool *negative);

// The mode line of an open request: terms joined by "|", each a decimal
// number or an open-flag name with or without "O_".
const char *velin_parse_open_mode(std::string_view text, int *flags);

// The direction of a seek request ("0", "1", "2", or SET, CUR, END with or
// without "SEEK_") and its offset line (two's complement when negative).
const char *velin_parse_seek_direction(std::string_view text, int *whence);
const char *velin_parse_seek_offset(std::string_view text, off_t *offset);

// The count of a read or write request.
const char *velin_parse_byte_count(std::string_view text, uint64_t *count);

// The two lines of a tape operation request, checked against the fields of
// the platform's tape request so that nothing is truncated.
const char *velin_parse_tape_op(std::string_view op_text,
                                std::string_view count_text, int *op,
                                int *count);

// ---- The server.

// Device calls, replaceable by tests (a write that makes no progress) and
// fuzzers (confine opens to a scratch file).  Defaults: the system calls.
struct velin_device_ops {
  int (*open)(const char *name, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buf, size_t size);
  ssize_t (*write)(int fd, const void *buf, size_t size);
  off_t (*seek)(int fd, off_t offset, int whence);
  int (*tape_op)(int fd, int op, int count);             // MTIOCTOP
  int (*tape_status)(int fd, void *status, size_t size); // MTIOCGET
};
extern const velin_device_ops velin_system_ops;

// Size of the platform's tape status record, as a status reply sends it.
extern const size_t velin_tape_status_size;

// A line read from the request stream.  `text` holds at most the line
// limit; `truncated` tells that the line was longer and its rest dropped.
struct velin_line {
  std::unique_ptr<char[]> text; // NUL-terminated after `length` bytes
  size_t length = 0;
  bool truncated = false;
};

struct velin_server {
  // Configuration, set before serving.
  int request_fd = 0;
  int reply_fd = 1;
  velin_device_ops ops = velin_system_ops;
  size_t record_max = velin_record_max;
  size_t line_max = velin_line_max;
  int debug_level = 0;          // 0: no trace
  FILE *debug_stream = nullptr; // trace destination, not owned

  // State.
  int device_fd = -1;
  std::unique_ptr<char[]> input; // read-ahead of the request stream
  size_t input_pos = 0, input_len = 0;
  bool input_eof = false;
  velin_line line;                // the request line
  velin_line arg;                 // the second line of open, seek, tape op
  std::unique_ptr<char[]> record; // data of read and write requests
  size_t record_size = 0;
  bool reply_failed = false; // the reply stream is broken
  std::unique_ptr<char[]> held; // replies not sent yet, velin_held_max bytes
  size_t held_length = 0;

  velin_server() = default;
  velin_server(const velin_server &) = delete;
  velin_server &operator=(const velin_server &) = delete;
  ~velin_server(); // closes a device still open, without a reply
};

// What serving one request leads to.
enum velin_step {
  VELIN_NEXT, // read the next request
  VELIN_END,  // a close request, or the end of input: exit status 0
  VELIN_FAIL, // a garbage command, a truncated open, no memory: status 1
};

// Reads and answers one request.
velin_step velin_serve_one(velin_server *server);

// Serves requests until the connection ends; closes a device left open
// (answering as for a close request).  Returns the exit status.
int velin_serve(velin_server *server);

// ---- Command line.

struct velin_options {
  int debug_level = 0;
  FILE *debug_stream = nullptr;
};

// Parses the command line; option errors end the program with status 1.
void velin_parse_options(int argc, char **argv, velin_options *options);

// The parser, for the build-time generator of the manual page and completion.
struct argp;
const argp &velin_option_parser();
