// Adding to an existing archive: append (-r), update (-u) and catenate
// (-A). The archive is read to its end-of-archive marker and the new
// members are written over that marker.
#pragma once

#include "src/archive/buffer.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/names.h"
#include "src/options/options.h"

class creator;
class deferred_unlinks;
class interactive_confirm;
class member_data;
class multi_volume_changer;

// One run of append, update or catenate. It keeps no state of its own
// beyond the components it drives.
class updater {
 public:
  // DATA: passes over the data of the members read. EXCLUDED: the
  // exclusion set of the run, null when there is none. UNLINKS: the
  // --remove-files queue that FILES fills.
  updater(const tar_options &options, record_buffer &buffer, member_reader &reader,
          member_data &data, member_writer &writer, name_list &names, creator &files,
          multi_volume_changer &volumes, const exclude *excluded,
          interactive_confirm &confirmation, deferred_unlinks &unlinks);
  updater(const updater &) = delete;
  updater &operator=(const updater &) = delete;

  // The whole operation, for the subcommand in force.
  void update_archive();

 private:
  class to_end_visitor;

  void forget_up_to_date_name(member_reader &reader);
  void read_to_end();
  void refuse_catenating_the_archive();
  // Copies the file FILE_NAME, expected to be an archive, byte for byte
  // into the archive at the write position, padding its last block with
  // zeros. Open, stat and close failures are reported and leave the run
  // going; a read failure or a file that ends early is fatal.
  void append_file(const char *file_name);

  const tar_options &options_;
  record_buffer &buffer_;
  member_reader &reader_;
  member_data &data_;
  member_writer &writer_;
  name_list &names_;
  creator &files_;
  multi_volume_changer &volumes_;
  const exclude *excluded_;
  interactive_confirm &confirmation_;
  deferred_unlinks &unlinks_;
};

