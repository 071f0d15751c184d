// Compression filters and the other child processes of the archiver.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "src/archive/device.h"
#include "src/archive/volume_names.h"
#include "src/archive/volume.h"
#include "src/codecs/tar.h"
#include "src/options/options.h"

class remote_connections;

enum compress_type {
  COMPRESS_TAR = 0,
  COMPRESS_NONE,
  COMPRESS_COMPRESS,
  COMPRESS_GZIP,
  COMPRESS_BZIP2,
  COMPRESS_LZIP,
  COMPRESS_LZMA,
  COMPRESS_LZOP,
  COMPRESS_XZ,
  COMPRESS_ZSTD,
};

// What the first bytes of an archive are: COMPRESS_TAR for a header that
// verifies, a compressed kind for a known signature, else COMPRESS_NONE.
compress_type detect_compression(const block *first);
// The option that names the filter of KIND in messages ("-z").
const char *compress_option(compress_type kind);
// The suffix rule.
const char *find_compression_program(const char *name, const char *defprog);

// The archive format that the children (--to-command, the volume script,
// the checkpoint command) are told in TAR_FORMAT. It is found while reading
// the archive, above this layer, so the layer that knows registers where it
// is; unregistered, the children are told the option's format.
using archive_format_source = std::function<archive_format()>;

// The child processes of one record buffer: the compression filter and its
// grandchild, the --to-command command, the volume script and the
// checkpoint command. A child still running at exit is reaped then.
class child_processes {
 public:
  // NAMES tells the children the archive in use, and a filter's child
  // reaches a remote archive through REMOTE.
  child_processes(const tar_options &options, const volume_names &names,
                  remote_connections &remote)
      : options_(options), names_(names), remote_(remote) {}
  // The exit path forgets it.
  ~child_processes();
  child_processes(const child_processes &) = delete;
  child_processes &operator=(const child_processes &) = delete;

  // The filter program in use: the one the run chose, else the option's;
  // null for none.
  const char *compress_program() const {
    return chosen_program_ ? chosen_program_ : options_.use_compress_program_option;
  }
  // Each opening of the archive chooses afresh.
  void forget_compress_program() { chosen_program_ = nullptr; }
  void set_compression_program_by_suffix(const char *name, const char *defprog);
  // The probe found the signature of KIND: its filter is the one in use.
  void choose_compress_program(compress_type kind);

  // Starts the compressor; the device returned is the write end of its
  // pipe. With --backup, VOLUMES (when there are any) renames an old
  // archive away.
  std::unique_ptr<archive_device> sys_child_open_for_compress(volume_changer *volumes);
  // Starts the decompressor; the device returned is the read end of its pipe.
  std::unique_ptr<archive_device> sys_child_open_for_uncompress();
  // Reaps the compression child at close; reports how it ended.
  void sys_wait_for_child(pid_t child_pid, bool eof);

  void set_child_format_source(archive_format_source source) { format_source_ = std::move(source); }

  // --to-command: the write end of the pipe to the command started for a member.
  int sys_exec_command(const char *file_name, int typechar, tar_stat *st);
  // Waits for the --to-command command and reports how it ended.
  void sys_wait_command();
  // Runs the volume script for VOLUME_NUMBER. Returns its exit status, or -1
  // when it was killed or could not be waited for. When it exits with 0 and
  // prints a line, *ARCHIVE_NAME points to that line afterwards (storage
  // that the next call replaces).
  int sys_exec_info_script(const char **archive_name, int volume_number);
  // Runs a checkpoint command and waits for it; its status is ignored.
  void sys_exec_checkpoint_script(const char *script_name, const char *archive_name,
                                  int checkpoint_number);

 private:
  void watch_children();
  static void reap_at_exit();
  static void reap_grandchild();
  [[noreturn]] void wait_for_grandchild(pid_t pid);
  size_t fill_record(int fd, char *buf, size_t size);
  [[noreturn]] void reblock_to_archive(int out);
  [[noreturn]] void copy_from_archive(int in);
  const char *format_name() const;
  void stat_to_env(const char *file_name, int typechar, const tar_stat *st) const;
  void script_env() const;

  const tar_options &options_;
  const volume_names &names_;
  remote_connections &remote_;
  // The filter program chosen while the run goes on (-a by the archive's
  // suffix, or the signature probe of an archive being read); it takes the
  // place of -I and its kin.
  const char *chosen_program_ = nullptr;
  archive_format_source format_source_;  // registered from above

  // The --to-command child, reaped at exit too, so that a fatal error in
  // the parent leaves no child behind.
  pid_t parent_pid_ = 0;     // the process that watches; its children do not reap
  bool watching_ = false;    // reap_at_exit is registered
  pid_t command_pid_ = -1;
  int command_pipe_ = -1;
  struct sigaction pipe_handler_ {};  // SIGPIPE's action before the command

  // In a two-level child: the filter it runs, reaped there even on a fatal
  // exit, and its pipe end towards it.
  pid_t grandchild_pid_ = 0;
  int grandchild_channel_ = -1;

  std::string info_script_name_;  // the line the volume script printed
};

// Runs an interactive shell (SHELL, else /bin/sh) and waits for it.
void sys_spawn_shell();
// Truncates FD at its current offset: 0, or -1 with errno.
int sys_truncate(int fd);
bool sys_compare_uid(const struct stat *a, const struct stat *b);
bool sys_compare_gid(const struct stat *a, const struct stat *b);
bool sys_compare_links(const struct stat *link_data, const struct stat *stat_data);
// True when NAME is a regular file or does not exist.
bool is_regular_file(const char *name);
// Moves descriptor FROM onto INTO (failures are fatal).
void xdup2(int from, int into);
// Closes a pipe end; a failure is reported as an error.
void xclose(int fd);
