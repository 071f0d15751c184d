// Extraction of regular files (and of members extracted as such): the
// output file, its data, and what is left when the data is cut short.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "src/archive/buffer.h"
#include "src/archive/compress.h"
#include "src/diag/diag.h"
#include "src/members/header_read.h"
#include "src/members/member_data.h"
#include "src/members/sparse.h"
#include "src/ops/extractor.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "support/full_io.h"

namespace {

// ---- The file being written ----
//
// A file whose data is cut short must not stay behind looking complete:
// the end of the archive, a failed write, a fatal error or an
// interrupting signal removes it. It stays global because the signal
// handler must reach it.

struct output_file {
  volatile sig_atomic_t active;  // a new file is being written
  int dirfd;                     // where it is, as BASE
  const char *base;
  // Those the workers write, while there are workers.
  std::atomic<worker_output *> workers;
  std::atomic<size_t> worker_count;
};
output_file output;

void interrupted(int sig) {
  if (output.active) unlinkat(output.dirfd, output.base, 0);
  worker_output *workers = output.workers.load();
  for (size_t i = 0, n = workers ? output.worker_count.load() : 0; i < n; i++)
    workers[i].close_at_interrupt();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reserving a large file's blocks ahead spares the file system an
// allocation per write. A header's size is only a claim: no more is
// reserved than the archive can still supply.
constexpr off_t preallocate_threshold = 1 << 20;
// How far ahead of the data a pipe, device or remote archive may reserve.
constexpr off_t preallocate_step = 16 << 20;

// On a file system in memory a reservation only zeroes pages that the
// writes then fill again, and spares no later allocation.
bool in_memory(int fd) {
  constexpr unsigned long tmpfs_magic = 0x01021994, ramfs_magic = 0x858458f6;
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 &&
         (static_cast<unsigned long>(fs.f_type) == tmpfs_magic ||
          static_cast<unsigned long>(fs.f_type) == ramfs_magic);
}

// The bytes a regular-file archive on HANDLE still holds on this volume,
// BUFFERED of them in the record buffer from the next block on; -1 when
// the archive is a stream whose end is unknown. A negative HANDLE stands
// for the pipe from a decompressing filter.
off_t archive_supply(int handle, size_t buffered) {
  if (handle < 0 || handle >= REMOTE_HANDLE_BASE) return -1;
  struct stat st;
  if (fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t pos = lseek(handle, 0, SEEK_CUR);
  if (pos < 0) return -1;
  return std::max<off_t>(0, st.st_size - pos) + off_t(buffered);
}

// Before N more bytes go out at OFFSET of a file of SIZE bytes, extends
// the reservation *RESERVED to cover them and what the archive on HANDLE
// can supply after them, BUFFERED bytes of it in the record buffer.
void reserve_ahead(int fd, off_t offset, size_t n, off_t size, off_t *reserved, int handle,
                   size_t buffered) {
  if (offset + off_t(n) <= *reserved || *reserved >= size) return;
  off_t supply = archive_supply(handle, buffered);
  off_t ahead = supply >= 0 ? supply : std::max<off_t>(off_t(n), preallocate_step);
  off_t end = std::min(size, offset + std::max<off_t>(ahead, off_t(n)));
  if (end > *reserved) fallocate(fd, FALLOC_FL_KEEP_SIZE, *reserved, end - *reserved);
  *reserved = std::max(end, offset + off_t(n));
}

}  // namespace

void discard_output() {
  if (!output.active) return;
  output.active = 0;
  unlinkat(output.dirfd, output.base, 0);
}

void watch_worker_outputs(worker_output *outputs, size_t count) {
  output.workers.store(nullptr);
  output.worker_count.store(count);
  output.workers.store(outputs);
}

void catch_interruptions() {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    struct sigaction old;
    // A signal the caller chose to ignore stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(sig, interrupted);
  }
}

// As root, a file whose archived owner is the one it gets by being created
// in the directory DIRFD: its own user and group, or the directory's group
// when that is set-group-id. The owner then need not be set, nor the mode
// held back until it is.
bool extractor::born_with_archived_owner(int dirfd) {
  if (!may_be_born_owned()) return false;
  struct stat dir;
  if ((dirfd == AT_FDCWD ? stat(".", &dir) : fstat(dirfd, &dir)) != 0) return false;
  return born_with_archived_owner(dir);
}

bool extractor::may_be_born_owned() const {
  return we_are_root_ && attributes_.policy().same_owner &&
         options_.old_files_option != OLD_FILES_OVERWRITE && member().st.st_uid == 0;
}

// The same, the directory's status DIR known.
bool extractor::born_with_archived_owner(const struct stat &dir) {
  if (!may_be_born_owned()) return false;
  gid_t gid = (dir.st_mode & S_ISGID) ? dir.st_gid : egid_;
  return member().st.st_gid == gid;
}

int extractor::open_output_file(const char *name, char typeflag, mode_t mode, mode_t *invert,
                                bool *born_owned, int *dirfd, const char **base) {
  if (paths_.locate(name, dirfd, base) != 0) return -1;
  *born_owned = born_with_archived_owner(*dirfd);
  if (*born_owned) *invert = 0;
  mode ^= *invert;
  if (typeflag == CONTTYPE && !conttype_diagnosed_) {
    conttype_diagnosed_ = true;
    WARNOPT(WARN_CONTIGUOUS_CAST, (0, 0, "Extracting contiguous files as regular files"));
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (options_.old_files_option == OLD_FILES_OVERWRITE) {
    // Rewritten in place, keeping its other links; but the name must end
    // up as a regular file, so a link, device or FIFO found there is
    // replaced rather than written through.
    struct stat st;
    if (fstatat(*dirfd, *base, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode) && unlinkat(*dirfd, *base, 0) != 0)
      return -1;
    flags |= O_TRUNC;
  } else {
    flags |= O_EXCL;
  }
  return openat(*dirfd, *base, flags, mode);
}

// Opens NAME for its data, recovering per the overwrite policy: the
// descriptor, or -1 with errno, and *SKIPPED when the existing file is kept.
int extractor::create_output(const char *name, char typeflag, mode_t mode, mode_t *invert,
                             bool *born_owned, int *dirfd, const char **base, bool *skipped) {
  bool interdir_made = false;
  for (;;) {
    int fd = open_output_file(name, typeflag, mode, invert, born_owned, dirfd, base);
    if (fd >= 0) return fd;
    recovery_result r = maybe_recoverable(name, &interdir_made);
    if (r == RECOVERY_RETRY) continue;
    *skipped = r == RECOVERY_SKIP;
    return -1;
  }
}

// Copies the current member's data to FD. False when it was cut short or
// could not be written (reported).
bool extractor::write_data(int fd, const char *name) {
  if (replaying_) return write_prefetched(fd, name, *replaying_);
  bool complete = true;
  buffer_.mv_begin(&member());
  off_t size = member().st.st_size;
  if (member().sparse) {
    if (sparse_.extract_file(fd, &member(), &size) != DUMP_STATUS_OK) complete = false;
  } else {
    const off_t total = size;
    const bool filtered = buffer_.children().compress_program() != nullptr;
    // A small file, output that is not a new file or a file in memory
    // reserves nothing.
    off_t reserved = output.active && size >= preallocate_threshold && !in_memory(fd) ? 0 : total;
    while (size > 0) {
      buffer_.mv_size_left(size);
      block *data = buffer_.find_next_block();
      if (!data) {
        ERROR((0, 0, "Unexpected EOF in archive"));
        complete = false;
        size = 0;
        break;
      }
      // The whole stretch of the record buffer that holds this member's
      // data goes out in one call, straight from the buffer.
      size_t buffered = buffer_.available_space_after(data);
      size_t n = std::min<uint64_t>(buffered, uint64_t(size));
      reserve_ahead(fd, total - size, n, total, &reserved, filtered ? -1 : buffer_.handle(),
                    buffered);
      errno = 0;
      size_t written = full_write(fd, bytes(data), n);
      size -= off_t(n);
      buffer_.set_next_block_after(data + (n - 1) / BLOCKSIZE);
      if (written != n) {
        if (!options_.to_command_option) write_error_details(name, written, n);
        complete = false;
        break;
      }
    }
  }
  skip_file(buffer_, size);
  buffer_.mv_end();
  return complete;
}

// The data of JOB, copied out of the record buffer already, in the pieces
// it was read in.
bool extractor::write_prefetched(int fd, const char *name, file_job &job) {
  if (!write_pieces(fd, name, job, !options_.to_command_option)) {
    // One thread skips the rest of the data after a failed write, and
    // meets the end of the archive there.
    if (job.eof) FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
    return false;
  }
  job.release_due(SIZE_MAX);
  if (job.eof) {
    ERROR((0, 0, "Unexpected EOF in archive"));
    return false;
  }
  return true;
}

int extractor::extract_file(const char *name, char typeflag) {
  mode_t mode = member().st.st_mode & 0777 & ~current_umask_;
  // A file whose owner will change gets its group and other bits back
  // only after the change.
  mode_t invert = attributes_.policy().same_owner ? mode & 077 : 0;
  int fd;
  int dirfd = -1;
  const char *base = nullptr;
  bool born_owned = false;

  if (options_.to_stdout_option) {
    fd = STDOUT_FILENO;
  } else if (options_.to_command_option) {
    fd = buffer_.children().sys_exec_command(name, 'f', &member());
    if (fd < 0) {
      skip_member();
      return 0;
    }
  } else {
    bool skipped = false;
    fd = create_output(name, typeflag, mode, &invert, &born_owned, &dirfd, &base, &skipped);
    if (fd < 0) {
      int e = errno;
      skip_member();
      if (skipped) return 0;
      errno = e;
      open_error(name);
      return 1;
    }
    output.dirfd = dirfd;
    output.base = base;
    output.active = 1;
  }

  bool complete = write_data(fd, name);
  if (options_.to_stdout_option) return 0;

  int status = complete ? 0 : 1;
  if (!options_.to_command_option) {
    if (complete) {
      output.active = 0;
      attributes_.set_stat(
          {fd, dirfd, base, name}, member_attrs(member()), nullptr, invert,
          options_.old_files_option == OLD_FILES_OVERWRITE ? PERMSTATE_UNKNOWN
          : born_owned                                     ? PERMSTATE_OWNED
                                                           : PERMSTATE_ARCHIVED,
          typeflag);
    } else {
      discard_output();
    }
  }
  if (close(fd) != 0) {
    close_error(name);
    status = 1;
  }
  if (options_.to_command_option) buffer_.children().sys_wait_command();
  return status;
}
