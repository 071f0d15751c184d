// What the record buffer asks of the layers above it: the volume labels,
// the verification pass, and going on to the next volume of a
// multi-volume archive. The operations register one implementation
// (src/ops/multivol.h); without one the buffer works on a single volume.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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
};
