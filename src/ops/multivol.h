// Archives that span several volumes, and volume labels.
//
// The volume changer (src/archive/volume.h) that the driver registers with
// the record buffer. With --multi-volume the end of a volume leads to the
// next one: when writing, the record that
// did not fit is carried over behind a continuation header; when reading,
// the continuation header of the new volume is checked against the member
// being read. The member bookkeeping (mv_begin ... mv_end, which the
// record buffer passes on) tells which member that is.
#pragma once

#include <cstddef>

#include "src/archive/volume.h"
#include "src/codecs/tar.h"

extern int global_volno;  // volume number across runs (--volno-file); from 1
extern int volno;         // volume number within this run; from 1

// Collects the archive-wide extended-header keywords of a new volume (the
// label and the continuation in the posix format); scratch record when
// volume headers are read. What a new volume says about the member it
// continues is in continued_file_name, _size and _offset (src/xheader.h);
// they are cleared at every volume change.
extern tar_stat dummy;

// Writes the archive-wide extended header (the records pending in dummy,
// and the keyword=value pax options) at the start of an archive when there
// is one.
void buffer_write_global_xheader();

// The one volume changer of the operations, for the record buffer.
volume_changer &multi_volume_handler();

// Closes the current volume and opens the next one for MODE, prompting or
// running the volume script once the -f names are used up. False while a
// verification pass reads the archive back (no volume change then).
bool new_volume(int mode);

// Reading: the next volume and the check of its first headers. False when
// the volume does not continue the member being read (after a warning).
bool try_new_volume();

// The label of the volume being started: a 'V' header, or in the posix
// format the KEB.volume.label keyword of the pending global header.
void write_volume_label();

// The label at the start of an archive being written; in the posix format
// its global header is written at once, as on the later volumes.
void write_archive_label();

// Reading the first volume with --label: its label must match the
// pattern, else the run ends.
void match_volume_label();

// global_volno and volno go up by one.
void increase_volume_number();

// Forgets the member names of the bookkeeping (open and close of the
// archive).
void mv_reset();
