// Sparse members: files stored as a map of their data regions followed by
// the data of those regions only, so that holes cost nothing in the
// archive and are recreated as holes on extraction.
//
// The map travels in one of four ways: inside the 'S' header and its
// extension blocks (formats oldkeb and keb), in the star layout of the 'S'
// header (read only), in pax keywords (versions 0.0 and 0.1), or as text at
// the start of the member's data (pax version 1.0, the default).
//
// A map made by scanning is in increasing offset order without overlaps;
// offsets are multiples of 512, every length but the last is too, and the
// last entry ends at the end of the file (a zero-length entry at the file
// size when the file ends in a hole).
#pragma once

#include <sys/types.h>

#include "src/codecs/tar.h"

class member_reader;
class member_writer;
class record_buffer;
struct tar_options;
struct tar_sparse_file;

// Sparse members read from and written to the archive in BUFFER: the
// format read is READER's current one, the format written WRITER's.
class sparse_members {
 public:
  sparse_members(const tar_options &options, record_buffer &buffer, member_reader &reader,
                 member_writer &writer)
      : options_(options), buffer_(buffer), reader_(reader), writer_(writer) {}
  sparse_members(const sparse_members &) = delete;
  sparse_members &operator=(const sparse_members &) = delete;

  // Creation: scans the regular file open on FD (positioned anywhere),
  // writes its sparse header(s) and its data regions.
  // DUMP_STATUS_NOT_IMPLEMENTED when the output format has no sparse form:
  // the caller then dumps the file as a regular one. DUMP_STATUS_FAIL when
  // nothing was written (reported); DUMP_STATUS_SHORT when the member was
  // completed with zeros.
  dump_status dump_file(int fd, tar_stat *st);

  // Extraction of the sparse member ST, whose header has been consumed, to
  // FD. *SIZE receives the stored bytes not consumed, which the caller skips.
  dump_status extract_file(int fd, tar_stat *st, off_t *size);

  // Passes over the map and the data of the sparse member ST.
  dump_status skip_file(tar_stat *st);

  // Compares the sparse member ST with the file open on FD, reporting
  // differences; consumes the member's data. True when they match.
  bool diff_file(int fd, tar_stat *st);

  // The data regions of the file open on FD, read from its start: fills the
  // map and stored_size of ST. False after reporting when the file cannot
  // be positioned.
  bool scan_file(int fd, tar_stat *st);

 private:
  // The state for ST on FD, with the table of the reader's current format,
  // or of the output format before any was set; its optab is null for a
  // format without sparse members.
  tar_sparse_file open(int fd, tar_stat *st);

  const tar_options &options_;
  record_buffer &buffer_;
  member_reader &reader_;
  member_writer &writer_;
};

