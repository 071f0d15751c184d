// What the record buffer asks of the layers above it: the volume labels,
// the verification pass, going on to the next volume of a multi-volume
// archive, and the member whose data a volume's end may cut. The
// operations register one implementation (src/ops/multivol.h); without one
// the buffer works on a single volume.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "src/codecs/tar.h"

class volume_changer {
 public:
  virtual ~volume_changer() = default;

  // The archive is being opened or was closed: what is kept about the
  // members being moved is forgotten.
  virtual void reset() = 0;
  // The archive NAME is about to be created: true when an old file of
  // that name was renamed away; undo_backup puts it back.
  virtual bool backup_archive(const char *name) = 0;
  virtual void undo_backup() = 0;
  // The archive was opened for MODE and its first record is there when
  // reading: the label is checked or written.
  virtual void archive_opened(int mode) = 0;
  // The last record was written and the archive is still open: the
  // verification pass, when asked for.
  virtual void archive_written() = 0;

  // Multi-volume reading: a record of the current volume is about to be
  // read.
  virtual void before_read() = 0;
  // Multi-volume reading met the end of a volume: the next volume is
  // opened and its first record read, past its volume headers.
  virtual void next_volume_for_reading() = 0;
  // Multi-volume writing: a whole record reached the volume; the blocks
  // before ordinal WRITTEN are on it.
  virtual void record_written(uint64_t written) = 0;
  // Multi-volume writing: of the record of FILL bytes only STATUS bytes
  // (a multiple of nothing in particular, perhaps 0) reached the volume,
  // which is full. The next volume is started and the rest carried over;
  // the records written meanwhile go straight to the device.
  virtual void volume_full(ssize_t status, size_t fill) = 0;

  // Multi-volume: which member's data is crossing the buffer, so that a
  // volume's end can say what it cuts. The data of ST begins (WRITTEN
  // bytes of it, the map blocks of a sparse member, are in the archive
  // already when writing); its real size turns out to be SIZE; SIZE bytes
  // of it are still to come; it has ended. A changer that never cuts a
  // member need not listen.
  virtual void mv_begin(tar_stat *, int64_t) {}
  virtual void mv_total_size(int64_t) {}
  virtual void mv_size_left(int64_t) {}
  virtual void mv_end() {}
};
