// The program driver: the run's objects, the member loop of the reading
// subcommands, and the closing sequence.
#pragma once

#include "src/archive/buffer.h"
#include "src/fs/misc.h"
#include "src/fs/unlink.h"
#include "src/members/block_source.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/list.h"
#include "src/members/member_data.h"
#include "src/members/names.h"
#include "src/members/sparse.h"
#include "src/members/transform.h"
#include "src/members/xheader.h"
#include "src/ops/compare.h"
#include "src/ops/create.h"
#include "src/ops/delete.h"
#include "src/ops/extractor.h"
#include "src/ops/incremen.h"
#include "src/ops/multivol.h"
#include "src/ops/update.h"
#include "src/options/options.h"
#include "support/idcache.h"

// The objects of one run, built from the decoded options in the order they
// depend on each other. Each receives the few others it uses; nothing below
// the driver sees this class.
class tar_run {
 public:
  explicit tar_run(const tar_options &options);
  tar_run(const tar_run &) = delete;
  tar_run &operator=(const tar_run &) = delete;

  // The subcommand the options ask for, then the closing reports.
  void run();

 private:
  void dispatch();
  void read_and(void (tar_run::*action)(member_reader &));
  void test_archive_label();
  void list_member(member_reader &) { listing_.list_archive(); }
  void diff_member(member_reader &reader) { comparer_.diff_archive(reader); }
  void extract_member(member_reader &) { extractor_.extract_member(); }
  // The format the filter children are told: the one read from the
  // archive, else the one its members are written in.
  archive_format child_archive_format() const;

  const tar_options &options_;
  record_buffer buffer_;
  pax_settings pax_;
  id_cache ids_;
  name_transform transform_;
  name_list names_;
  exclude exclusions_;
  record_buffer_source source_;
  member_reader reader_;
  member_writer writer_;
  sparse_members sparse_;
  member_data data_;
  listing_state listing_;
  interactive_confirm confirmation_;
  deferred_unlinks unlinks_;
  incremental_dump dump_;
  directory_purger purger_;
  comparer comparer_;
  multi_volume_changer volumes_;
  creator creator_;
  updater updater_;
  deleter deleter_;
  extractor extractor_;
};
