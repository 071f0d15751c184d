// Compression filters and the other child processes of the archiver.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>

#include "src/archive/device.h"
#include "src/archive/volume.h"
#include "src/codecs/tar.h"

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

// Starts the compressor; the device returned is the write end of its pipe.
// With --backup, VOLUMES (when there are any) renames an old archive away.
std::unique_ptr<archive_device> sys_child_open_for_compress(volume_changer *volumes);
// Starts the decompressor; the device returned is the read end of its pipe.
std::unique_ptr<archive_device> sys_child_open_for_uncompress();
// Reaps the compression child at close; reports how it ended.
void sys_wait_for_child(pid_t child_pid, bool eof);

// What the first bytes of an archive are: COMPRESS_TAR for a header that
// verifies, a compressed kind for a known signature, else COMPRESS_NONE.
compress_type detect_compression(const block *first);
// The option that names the filter of KIND in messages ("-z").
const char *compress_option(compress_type kind);
// The suffix rule.
const char *find_compression_program(const char *name, const char *defprog);
// The filter program in use: the one the run chose, else the option's; null
// for none.
const char *compress_program();
// Each opening of the archive chooses afresh.
void forget_compress_program();
void set_compression_program_by_suffix(const char *name, const char *defprog);
// The probe found the signature of KIND: its filter is the one in use.
void choose_compress_program(compress_type kind);

// The archive format that the children (--to-command, the volume script,
// the checkpoint command) are told in TAR_FORMAT. It is found while reading
// the archive, above this layer, so the layer that knows registers where it
// is; unregistered, the children are told the option's format.
using archive_format_source = archive_format (*)();
void set_child_format_source(archive_format_source source);

// --to-command: the write end of the pipe to the command started for a member.
int sys_exec_command(const char *file_name, int typechar, tar_stat *st);
// Waits for the --to-command command and reports how it ended.
void sys_wait_command();
// Runs the volume script for VOLUME_NUMBER. Returns its exit status, or -1
// when it was killed or could not be waited for. When it exits with 0 and
// prints a line, *ARCHIVE_NAME points to that line afterwards (storage that
// the next call replaces).
int sys_exec_info_script(const char **archive_name, int volume_number);
// Runs a checkpoint command and waits for it; its status is ignored.
void sys_exec_checkpoint_script(const char *script_name, const char *archive_name,
                                int checkpoint_number);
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
