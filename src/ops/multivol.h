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

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "src/archive/buffer.h"
#include "src/archive/volume.h"
#include "src/archive/volume_names.h"
#include "src/codecs/tar.h"
#include "src/fs/misc.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/options/options.h"

class comparer;

// The volume changer of the operations: labels, verification, and the
// volumes of a multi-volume archive.
class multi_volume_changer final : public volume_changer {
 public:
  multi_volume_changer(const tar_options &options, record_buffer &buffer, member_reader &reader,
                       member_writer &writer, volume_names &volumes, comparer &compare);
  multi_volume_changer(const multi_volume_changer &) = delete;
  multi_volume_changer &operator=(const multi_volume_changer &) = delete;

  void reset() override;
  bool backup_archive(const char *name) override;
  void undo_backup() override;
  void archive_opened(int mode) override;
  void archive_written() override;
  void before_read() override { multi_volume_sync(); }
  void next_volume_for_reading() override;
  void record_written(uint64_t written) override { forget_written_spans(written); }
  void volume_full(ssize_t status, size_t fill) override { carry_to_next_volume(status, fill); }
  void mv_begin(tar_stat *st, int64_t written) override;
  void mv_total_size(int64_t size) override;
  void mv_size_left(int64_t size) override;
  void mv_end() override;

  // Writes the archive-wide extended header (the records pending in dummy,
  // and the keyword=value pax options) at the start of an archive when
  // there is one.
  void buffer_write_global_xheader();

  // --volno-file: global_volno is read from the file at the start of the
  // run and written back at its end (and before the volume script runs).
  void init_volume_number();
  void closeout_volume_number();

 private:
  // Writing: the members whose data may still be in the buffer, by the
  // ordinal of their first data block. The writer runs up to a record
  // ahead of the device, so the member cut by a volume's end may be one
  // that it has finished already; its header may have reached the volume
  // while none of its data did.
  struct member_span {
    std::string name;       // as a continuation header names it
    uint64_t totsize;       // the size a continuation reports (a sparse member's real size)
    uint64_t length;        // bytes of data in the archive
    uint64_t data_start;    // block ordinal of the first data block
    uint64_t data_end() const { return data_start + (length + BLOCKSIZE - 1) / BLOCKSIZE; }
  };

  std::string continuation_name(const std::string &name) const;
  void forget_written_spans(uint64_t written);
  void set_continuation_at(uint64_t cut);
  void multi_volume_sync();
  bool reading_subcommand() const;
  [[noreturn]] void no_next_volume(const char *message) const;
  void change_tape_menu();
  void run_info_script();
  std::string label_text() const;
  void add_multi_volume_header();
  void add_chunk_header();
  void carry_to_next_volume(ssize_t status, size_t fill);
  block *read_volume_header();
  bool read_global_volume_header();
  bool read_continuation_header();
  bool continues_member() const;
  bool label_matches(const std::string &label) const;
  // The reader's read_header into dummy_; a read error it cannot go on
  // from ends the run.
  header_result read_into_dummy(block **header, read_header_mode mode);
  // Closes the current volume and opens the next one for MODE, prompting
  // or running the volume script once the -f names are used up. False
  // while a verification pass reads the archive back (no volume change
  // then).
  bool new_volume(int mode);
  // Reading: the next volume and the check of its first headers. False
  // when the volume does not continue the member being read (after a
  // warning).
  bool try_new_volume();
  // The label of the volume being started: a 'V' header, or in the posix
  // format the KEB.volume.label keyword of the pending global header.
  void write_volume_label();
  // The label at the start of an archive being written; in the posix
  // format its global header is written at once, as on the later volumes.
  void write_archive_label();
  // Reading the first volume with --label: its label must match the
  // pattern, else the run ends.
  void match_volume_label();
  // global_volno and volno go up by one.
  void increase_volume_number();
  // Forgets the member names of the bookkeeping.
  void mv_reset();

  const tar_options &options_;
  record_buffer &buffer_;
  member_reader &reader_;
  member_writer &writer_;
  volume_names &volumes_;
  comparer &compare_;

  // --backup of the archive itself: the old archive renamed away before a
  // volume is created, put back when the new one cannot be opened.
  file_backup archive_backup_;

  int global_volno_ = 1;  // volume number across runs (--volno-file); from 1
  int volno_ = 1;         // volume number within this run; from 1

  // Collects the archive-wide extended-header keywords of a new volume (the
  // label and the continuation in the posix format); scratch record when
  // volume headers are read. What a new volume says about the member it
  // continues is in the reader's pax decoding (continued_file_name, _size
  // and _offset); they are cleared at every volume change.
  tar_stat dummy_;

  // The member whose data is being moved, kept current by the operations.
  bool has_save_name_ = false;
  std::string save_name_;
  uint64_t save_totsize_ = 0;
  uint64_t save_sizeleft_ = 0;

  // The same as of the last record that fully reached a volume: what a
  // continuation header describes, and what a new volume must continue.
  // When writing they are worked out at the cut from member_spans.
  bool has_real_s_name_ = false;
  std::string real_s_name_;
  uint64_t real_s_totsize_ = 0;
  uint64_t real_s_sizeleft_ = 0;

  std::deque<member_span> member_spans_;

  // Where answers to the volume prompt come from; chosen at the first
  // volume change, so that an archive on standard input does not eat them.
  bool prompt_input_chosen_ = false;
  FILE *prompt_input_ = nullptr;
  int prompt_input_errno_ = 0;

  // The -f names have all been used once; every further volume is asked for.
  bool names_used_up_ = false;

  // The posix-format part headers written so far, which number their names.
  size_t parts_ = 0;
  // The archive-wide header that holds the label of the first volume, kept
  // for the members that follow it.
  block global_header_ {};
};

