#include "src/driver/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/ops/extract.h"
#include "src/codecs/format.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/list.h"
#include "src/members/member_data.h"
#include "src/members/member_loop.h"
#include "src/members/names.h"
#include "src/ops/incremen.h"
#include "src/ops/operations.h"
#include "src/options/options.h"

namespace {

bool newer_date_set() { return threshold_date().tv_nsec >= 0; }

// Was the member's header time earlier than --newer?
bool older_than_newer_option(tar_stat *st, const block *header) {
  time_t t = time_from_header(header->header.mtime, sizeof header->header.mtime);
  st->mtime.tv_sec = t;
  st->mtime.tv_nsec = 0;
  timespec threshold = threshold_date();
  if (t != threshold.tv_sec) return t < threshold.tv_sec;
  return 0 < threshold.tv_nsec;
}

// List, extract and compare: ACTION on each selected member, up to the
// end-of-archive marker or until every name given has been found.
class action_visitor final : public member_visitor {
 public:
  action_visitor(const tar_options &options, name_list &names, void (*action)(member_reader &))
      : options_(options), names_(names), action_(action) {}

  bool before_read(member_reader &reader) override {
    return std::exchange(first_, false) || !names_.all_names_found(&reader.current_stat_info);
  }

  loop_step member(member_reader &reader) override {
    tar_stat *st = &reader.current_stat_info;
    const block *header = reader.current_header;
    if (!names_.name_match(st->name.c_str()) ||
        (newer_date_set() && older_than_newer_option(st, header)) ||
        excluded_name(st->name.c_str(), st)) {
      switch (header->header.typeflag) {
        case KEB_VOLHDR:
        case KEB_MULTIVOL:
          break;
        case DIRTYPE:
          if (options_.show_omitted_dirs_option) error(0, 0, "%s: Omitting", quotearg_colon(st->name.c_str()));
          [[fallthrough]];
        default:
          reader.decode(false);
          if (options_.subcommand_option == SUBCMD_EXTRACT) remember_archive_links(reader);
          skip_member(reader);
          return loop_step::next;
      }
    }
    action_(reader);
    return loop_step::next;
  }

  loop_step zero_block(member_reader &reader, header_result, header_result *) override {
    block_source &source = reader.source();
    if (options_.block_number_option)
      fprintf(options_.stdlis, "block %" PRIu64 ": ** Block of NULs **\n",
              source.current_block_ordinal());
    source.set_next_block_after(reader.current_header);
    if (options_.ignore_zeros_option) return loop_step::passed_over;
    header_result status =
        reader.read_header(&reader.current_header, &reader.current_stat_info, RH_AUTO);
    exit_on_read_error(reader);
    if (status != HR_ZERO_BLOCK)
      WARNOPT(WARN_ALONE_ZERO_BLOCK,
              (0, 0, "A lone zero block at %" PRIu64, source.current_block_ordinal()));
    return loop_step::stop;
  }

  loop_step bad_header(member_reader &reader, header_result prev) override {
    reader.source().set_next_block_after(reader.current_header);
    report_bad_header(reader, prev, options_.block_number_option);
    return loop_step::next;
  }

  void end(member_reader &reader, header_result) override {
    if (options_.block_number_option)
      fprintf(options_.stdlis, "block %" PRIu64 ": ** End of File **\n",
              reader.source().current_block_ordinal());
  }

 private:
  const tar_options &options_;
  name_list &names_;
  void (*action_)(member_reader &);
  bool first_ = true;
};

// --test-label: the first member, when it is a volume label, against the
// names given.
class label_visitor final : public member_visitor {
 public:
  label_visitor(const tar_options &options, name_list &names) : options_(options), names_(names) {}

  loop_step member(member_reader &reader) override {
    reader.decode(false);
    const block *header = reader.current_header;
    if (header->header.typeflag == KEB_VOLHDR) {
      const char *field = header->header.name;
      reader.volume_label = std::string(field, strnlen(field, sizeof header->header.name));
      reader.has_volume_label = true;
    }
    if (reader.has_volume_label) {
      bool match = names_.name_match(reader.volume_label.c_str());
      if (!match && options_.multi_volume_option) {
        std::string base;
        if (drop_volume_label_suffix(reader.volume_label, &base))
          match = names_.name_match(base.c_str());
      }
      if (match && options_.verbose_option) print_volume_label();
    }
    return loop_step::stop;
  }
  loop_step zero_block(member_reader &, header_result, header_result *) override {
    return loop_step::stop;
  }
  loop_step bad_header(member_reader &, header_result) override { return loop_step::stop; }

 private:
  const tar_options &options_;
  name_list &names_;
};

// The reading run around VISITOR: the names gathered, the archive opened
// and read, the names never found reported.
void read_members(record_buffer &buffer, member_reader &reader, name_list &names,
                  member_visitor &visitor) {
  names.name_gather();
  buffer.open_archive(OPEN_READ);
  for_each_member(reader, visitor);
  buffer.close_archive();
  names.names_notfound();
}

}  // namespace

void read_and(const tar_options &options, record_buffer &buffer, member_reader &reader,
              name_list &names, void (*action)(member_reader &)) {
  action_visitor visitor(options, names, action);
  read_members(buffer, reader, names, visitor);
}

void test_archive_label(const tar_options &options, record_buffer &buffer,
                        member_reader &reader, name_list &names) {
  label_visitor visitor(options, names);
  read_members(buffer, reader, names, visitor);
}

archive_format child_archive_format() {
  archive_format read = the_member_reader().current_format;
  return read != FMT_DEFAULT ? read : the_member_writer().format();
}
