#include "src/driver/driver.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "src/codecs/format.h"
#include "src/diag/diag.h"
#include "src/driver/selection.h"
#include "src/members/member_loop.h"
#include "src/ops/operations.h"

namespace {

// Was the member's header time earlier than THRESHOLD (--newer)?
bool older_than(timespec threshold, tar_stat *st, const block *header) {
  // The time is also stored in ST, so a caller finds the raw header's whole seconds there after
  // the test.
  time_t t = time_from_header(header->header.mtime, sizeof header->header.mtime);
  st->mtime.tv_sec = t;
  st->mtime.tv_nsec = 0;
  if (t != threshold.tv_sec) return t < threshold.tv_sec;
  // With equal seconds the header's time counts as having no fraction. Against a threshold of
  // 100.5 s a member of second 100 is older; against exactly 100 s it is not.
  return 0 < threshold.tv_nsec;
}

// What the reading subcommands share besides their action: the selection,
// the --newer threshold, and what passing over a member involves.
struct reading_parts {
  const tar_options &options;
  name_list &names;
  const exclude &exclusions;
  timespec threshold;      // tv_nsec < 0: no --newer
  member_data &data;
};

// List, extract and compare: ACTION on each selected member, up to the
// end-of-archive marker or until every name given has been found.
class action_visitor final : public member_visitor {
 public:
  action_visitor(const reading_parts &parts, std::function<void(member_reader &)> action)
      : parts_(parts), options_(parts.options), action_(std::move(action)) {}

  // Before the first member there is nothing in current_stat_info to judge by, so the first call
  // answers true without asking the name list. Later calls see the member just handled.
  bool before_read(member_reader &reader) override {
    return std::exchange(first_, false) || !parts_.names.all_names_found(&reader.current_stat_info);
  }

  loop_step member(member_reader &reader) override {
    tar_stat *st = &reader.current_stat_info;
    const block *header = reader.current_header;
    if (!parts_.names.name_match(st->name.c_str()) ||
        (parts_.threshold.tv_nsec >= 0 && older_than(parts_.threshold, st, header)) ||
        parts_.exclusions.excluded(st->name.c_str())) {
      switch (header->header.typeflag) {
        case KEB_VOLHDR:
        case KEB_MULTIVOL:
          break;
        case DIRTYPE:
          if (options_.show_omitted_dirs_option)
            error(0, 0, "%s: Omitting", quotearg_colon(st->name.c_str()));
          [[fallthrough]];
        default:
          reader.decode(false);
          parts_.data.skip_member();
          return loop_step::next;
      }
    }
    action_(reader);
    return loop_step::next;
  }

  // A zero block normally ends the reading whether or not a second one follows. The block after it
  // is read only to decide on the warning; with --ignore-zeros that look ahead is left out.
  loop_step zero_block(member_reader &reader, header_result, header_result *) override {
    block_source &source = reader.source();
    if (options_.block_number_option)
      fprintf(options_.stdlis, "block %" PRIu64 ": ** Block of NULs **\n",
              source.current_block_ordinal());
    // The zero block is consumed before read_header, so that the status below describes the block
    // after it.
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

  // Consumes the block and goes on to the next one, so a damaged header does not end the reading.
  // PREV, the result before this one, is passed on for the report.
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
  // Kept by reference: the parts must outlive the visitor, as the local variable in read_and does.
  const reading_parts &parts_;
  const tar_options &options_;
  std::function<void(member_reader &)> action_;
  bool first_ = true;
};

// --test-label: the first member, when it is a volume label, against the
// names given.
class label_visitor final : public member_visitor {
 public:
  label_visitor(const tar_options &options, name_list &names, listing_state &listing)
      : options_(options), names_(names), listing_(listing) {}

  // Returns stop on each path, so nothing beyond the first member is examined. The label is tested
  // apart from the type flag, because the reader may already hold one when this header is not a
  // volume label itself.
  loop_step member(member_reader &reader) override {
    reader.decode(false);
    const block *header = reader.current_header;
    if (header->header.typeflag == KEB_VOLHDR) {
      // A label that fills the whole field has no terminating NUL, hence the bounded length.
      const char *field = header->header.name;
      reader.volume_label = std::string(field, strnlen(field, sizeof header->header.name));
      reader.has_volume_label = true;
    }
    if (reader.has_volume_label) {
      bool match = names_.name_match(reader.volume_label.c_str());
      // In a multi-volume archive the label may carry a volume suffix. A second try without it
      // lets one given name match the labels of all volumes.
      if (!match && options_.multi_volume_option) {
        std::string base;
        if (drop_volume_label_suffix(reader.volume_label, &base))
          match = names_.name_match(base.c_str());
      }
      // A mismatch is not reported here: the name stays unfound and is left to names_notfound in
      // read_members.
      if (match && options_.verbose_option) listing_.print_volume_label();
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
  listing_state &listing_;
};

// The reading run around VISITOR: the names gathered, the archive opened
// and read, the names never found reported.
void read_members(record_buffer &buffer, member_reader &reader, name_list &names,
                  member_visitor &visitor) {
  // The names must be gathered before the first member is matched against them, and what was never
  // found is known only after the loop has ended.
  names.name_gather();
  buffer.open_archive(OPEN_READ);
  for_each_member(reader, visitor);
  buffer.close_archive();
  names.names_notfound();
}

}  // namespace

// Members are constructed in the order the class declares them, whatever the order written here.
// writer_ receives listing_, which is declared later, so its constructor must not use that object
// yet.
tar_run::tar_run(const tar_options &options)
    : options_(options),
      buffer_(options),
      names_(options),
      source_(buffer_),
      reader_(options, source_, pax_, ids_, transform_),
      writer_(options, buffer_, ids_, reader_, pax_, listing_),
      sparse_(options, buffer_, reader_, writer_),
      data_(buffer_, reader_, sparse_),
      listing_(options, buffer_, reader_, data_),
      confirmation_(options, buffer_),
      unlinks_(buffer_),
      dump_(options, names_, &exclusions_),
      purger_(options, reader_, data_, confirmation_),
      comparer_(options, buffer_, reader_, data_, sparse_, listing_, dump_),
      volumes_(options, buffer_, reader_, writer_, buffer_.archive_volumes(), comparer_),
      creator_(options, buffer_, writer_, names_, &exclusions_, transform_, sparse_, dump_,
               volumes_, unlinks_, confirmation_),
      updater_(options, buffer_, reader_, data_, writer_, names_, creator_, volumes_,
               &exclusions_, confirmation_, unlinks_),
      deleter_(options, buffer_, reader_, data_, names_),
      extractor_(options, reader_, buffer_, data_, sparse_, listing_, names_.dirs(),
                 confirmation_, purger_) {
  buffer_.set_start_time();
  // buffer_ is built first and volumes_ needs it, so the way back from the buffer to the volume
  // changer can be set only now.
  buffer_.set_volume_changer(&volumes_);
  // The format is worked out when the function is called, not here, so it reflects what has been
  // read by then.
  buffer_.children().set_child_format_source([this] { return child_archive_format(); });
  // Built here rather than in the member list, to report bad option values
  // in the order the checks have always run.
  exclusions_ = exclusions_from(options);
  fill_name_list(options, names_);
  buffer_.checkpointing().checkpoint_init();
  transform_.build(options.transform_expr_list);
  // Assigned in place, so the references to pax_ handed out in the initializer list refer to the
  // parsed settings from here on.
  pax_ = pax_settings(options.pax_option_list);
}

// FMT_DEFAULT means that reading has not established a format.
archive_format tar_run::child_archive_format() const {
  archive_format read = reader_.current_format;
  return read != FMT_DEFAULT ? read : writer_.format();
}

void tar_run::read_and(void (tar_run::*action)(member_reader &)) {
  timespec threshold = dump_.threshold_date();
  reading_parts parts{options_, names_, exclusions_, threshold, data_};
  action_visitor visitor(parts, [this, action](member_reader &reader) { (this->*action)(reader); });
  read_members(buffer_, reader_, names_, visitor);
}

void tar_run::test_archive_label() {
  label_visitor visitor(options_, names_, listing_);
  read_members(buffer_, reader_, names_, visitor);
}

void tar_run::dispatch() {
  switch (options_.subcommand_option) {
    // There is no break: USAGE_ERROR must not return, or control would run on into the update
    // case.
    case SUBCMD_NONE:
      USAGE_ERROR((0, 0, "You must specify one of the `-Acdtrux' or `--test-label'  options"));
    case SUBCMD_APPEND:
    case SUBCMD_CONCATENATE:
    case SUBCMD_UPDATE:
      updater_.update_archive();
      break;
    case SUBCMD_CREATE:
      creator_.create_archive();
      break;
    case SUBCMD_DELETE:
      deleter_.delete_archive_members();
      break;
    case SUBCMD_DIFF:
      comparer_.diff_init();
      read_and(&tar_run::diff_member);
      break;
    case SUBCMD_EXTRACT:
      // init comes before the first member, and finish runs after read_and has closed the archive
      // again.
      extractor_.init();
      read_and(&tar_run::extract_member);
      extractor_.finish();
      break;
    case SUBCMD_LIST:
      read_and(&tar_run::list_member);
      break;
    case SUBCMD_TEST_LABEL:
      test_archive_label();
      break;
  }
}

// With --volno-file the volume number is set up before the subcommand can open an archive and
// closed out after it, so volume changes in between are covered. The names are cleared last, after
// the reports.
void tar_run::run() {
  if (options_.volno_file_option) volumes_.init_volume_number();
  dispatch();
  if (options_.totals_option) buffer_.print_total_stats();
  if (options_.check_links_option) creator_.check_links();
  if (options_.volno_file_option) volumes_.closeout_volume_number();
  names_.clear();
}
