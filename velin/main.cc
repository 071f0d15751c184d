// velin: the remote tape server, started by the archiver through a remote
// shell.  Requests on standard input, replies on standard output.

#include "velin/velin.h"

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  // A device opened on a free descriptor 0 to 2 would receive the replies
  // or the trace.
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0)
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);

  velin_options options;
  velin_parse_options(argc, argv, &options);

  velin_server server;
  server.debug_level = options.debug_level;
  server.debug_stream = options.debug_stream;
  int status = velin_serve(&server);
  if (options.debug_stream && options.debug_stream != stderr)
    fclose(options.debug_stream);
  return status;
}
