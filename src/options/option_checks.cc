// The checks across options after the command line is read, and the
// settings derived from several of them.
#include "src/options/option_checks.h"

#include <cstdlib>
#include <cstring>

#include "src/diag/diag.h"
#include "src/options/option_table.h"
#include "support/argmatch.h"

namespace {

// Reports the dates given as text that a reader might not expect.
void report_textual_dates(option_args *args) {
  if (decoded_options.verbose_option) {
    for (const textual_date &d : args->dates_given) {
      std::string rendering = format_full_time(d.ts);
      if (d.text != rendering)
        error(0, 0, "Option %s: Treating date `%s' as %s", d.option, d.text.c_str(),
              rendering.c_str());
    }
  }
  args->dates_given.clear();
}

void decide_backups(option_args *args) {
  if (args->backup_suffix) decoded_options.simple_backup_suffix = args->backup_suffix;
  if (!decoded_options.backup_option) return;
  const char *context = "--backup";
  const char *control = args->version_control;
  if (!control || !*control) {
    control = getenv("VERSION_CONTROL");
    context = "$VERSION_CONTROL";
  }
  decoded_options.backup_type = control && *control ? xargmatch(context, control, backup_args)
                                    : BACKUP_NUMBERED_EXISTING;
  if (decoded_options.backup_type == BACKUP_NONE || decoded_options.to_stdout_option || decoded_options.to_command_option) decoded_options.backup_option = false;
}

// -o, the default format, and the options that need a KEB-capable format.
void check_format(option_args *args) {
  if (args->o_given) {
    if (decoded_options.subcommand_option == SUBCMD_CREATE)
      set_archive_format("v7");
    else
      decoded_options.same_owner_option = -1;
  }

  decoded_options.warn_regex_usage = args->wildcards_mode == WILDCARDS_DEFAULT;

  if (decoded_options.archive_format_option == FMT_DEFAULT)
    decoded_options.archive_format_option =
        args->pax_option_given || decoded_options.xattrs_option ? FMT_POSIX : FMT_KEB;

  if ((decoded_options.volume_label_option && decoded_options.subcommand_option == SUBCMD_CREATE) || decoded_options.incremental_option ||
      decoded_options.multi_volume_option || decoded_options.sparse_option) {
    if (decoded_options.archive_format_option != FMT_OLDKEB && decoded_options.archive_format_option != FMT_KEB &&
        decoded_options.archive_format_option != FMT_POSIX)
      USAGE_ERROR((0, 0, "KEB features wanted on incompatible archive format"));
  }

}

// --occurrence, the archive names, the threshold date and --level.
void check_selection(option_args *args) {
  if (decoded_options.occurrence_option) {
    if (!args->names_given) USAGE_ERROR((0, 0, "--occurrence is meaningless without a file list"));
    if (decoded_options.subcommand_option != SUBCMD_DELETE && decoded_options.subcommand_option != SUBCMD_DIFF &&
        decoded_options.subcommand_option != SUBCMD_EXTRACT && decoded_options.subcommand_option != SUBCMD_LIST)
      USAGE_ERROR((0, 0, "--occurrence cannot be used in the requested operation mode"));
  }

  if (decoded_options.archive_name_array.empty()) {
    const char *tape = getenv("TAPE");
    decoded_options.archive_name_array.push_back(tape ? tape : DEFAULT_ARCHIVE);
  }
  if (decoded_options.archive_name_array.size() > 1 && !decoded_options.multi_volume_option)
    USAGE_ERROR((0, 0, "Multiple archive files require `-M' option"));

  if (decoded_options.listed_incremental_option && decoded_options.newer_mtime_option.tv_nsec >= 0)
    USAGE_ERROR((0, 0, "Cannot combine --listed-incremental with --newer"));
  if (decoded_options.incremental_level != -1 && !decoded_options.listed_incremental_option)
    error(0, 0, "--level is meaningless without --listed-incremental");
  if (decoded_options.clamp_mtime_option && !decoded_options.set_mtime_option)
    USAGE_ERROR((0, 0, "--clamp-mtime needs --mtime"));

}

// The volume label's length, and what verification and filters allow.
void check_archive_features(option_args *args) {
  if (decoded_options.volume_label_option &&
      (decoded_options.archive_format_option == FMT_KEB || decoded_options.archive_format_option == FMT_OLDKEB)) {
    // Room for the " Volume N" suffix of multi-volume labels.
    size_t limit = decoded_options.multi_volume_option ? 81 : 99;
    if (strlen(decoded_options.volume_label_option) > limit)
      USAGE_ERROR((0, 0, "%s: Volume label is too long (limit is %lu %s)",
                   quotearg_colon(decoded_options.volume_label_option), (unsigned long)limit,
                   limit == 1 ? "byte" : "bytes"));
  }

  if (decoded_options.verify_option) {
    if (decoded_options.multi_volume_option) USAGE_ERROR((0, 0, "Cannot verify multi-volume archives"));
    if (decoded_options.use_compress_program_option) USAGE_ERROR((0, 0, "Cannot verify compressed archives"));
  }

  if (decoded_options.use_compress_program_option) {
    if (decoded_options.multi_volume_option) USAGE_ERROR((0, 0, "Cannot use multi-volume compressed archives"));
    if (decoded_options.subcommand_option == SUBCMD_APPEND || decoded_options.subcommand_option == SUBCMD_UPDATE ||
        decoded_options.subcommand_option == SUBCMD_DELETE)
      USAGE_ERROR((0, 0, "Cannot update compressed archives"));
    if (decoded_options.subcommand_option == SUBCMD_CONCATENATE)
      USAGE_ERROR((0, 0, "Cannot concatenate compressed archives"));
  }

  if (args->pax_option_given && decoded_options.archive_format_option != FMT_POSIX &&
      decoded_options.subcommand_option != SUBCMD_EXTRACT && decoded_options.subcommand_option != SUBCMD_DIFF &&
      decoded_options.subcommand_option != SUBCMD_LIST)
    USAGE_ERROR((0, 0, "--pax-option can be used only on POSIX archives"));
  if (decoded_options.xattrs_option && decoded_options.archive_format_option != FMT_POSIX &&
      (decoded_options.subcommand_option == SUBCMD_CREATE ||
       decoded_options.subcommand_option == SUBCMD_APPEND ||
       decoded_options.subcommand_option == SUBCMD_UPDATE))
    USAGE_ERROR((0, 0, "--xattrs needs the pax format (--format=pax)"));

}

// The settings derived from others, and the checks of the subcommand's needs.
void derive_settings(option_args *args) {
  if (decoded_options.recursive_unlink_option) decoded_options.old_files_option = OLD_FILES_UNLINK_FIRST;

  if (decoded_options.subcommand_option == SUBCMD_TEST_LABEL) {
    if (!args->names_given) decoded_options.verbose_option++;
  } else if (decoded_options.utc_option) {
    decoded_options.verbose_option = 2;
  }

  if (decoded_options.tape_length_option && decoded_options.tape_length_option < decoded_options.record_size)
    USAGE_ERROR((0, 0, "Volume length cannot be less than record size"));

  if (decoded_options.same_order_option && decoded_options.listed_incremental_option)
    USAGE_ERROR((0, 0, "--preserve-order is not compatible with --listed-incremental"));

  switch (decoded_options.subcommand_option) {
    case SUBCMD_CREATE:
      if (!args->names_given && !decoded_options.files_from_option)
        USAGE_ERROR((0, 0, "Cowardly refusing to create an empty archive"));
      // The compression code picks the filter from the suffix.
      decoded_options.auto_compress_option = args->auto_compress && decoded_options.archive_name_array[0] != "-";
      break;
    case SUBCMD_EXTRACT:
    case SUBCMD_LIST:
    case SUBCMD_DIFF:
    case SUBCMD_TEST_LABEL:
      for (const std::string &name : decoded_options.archive_name_array)
        if (name == "-") request_stdin("f");
      break;
    case SUBCMD_APPEND:
    case SUBCMD_UPDATE:
    case SUBCMD_CONCATENATE:
      for (const std::string &name : decoded_options.archive_name_array)
        if (name == "-") USAGE_ERROR((0, 0, "Options `-Aru' are incompatible with `-f -'"));
      break;
    case SUBCMD_NONE:
    case SUBCMD_DELETE:
      break;
  }

}

// The listing stream: --index-file, standard error with -O, else standard output.
void open_listing_stream() {
  if (decoded_options.index_file_name) {
    stdlis = fopen(decoded_options.index_file_name, "w");
    if (!stdlis) {
      open_error(decoded_options.index_file_name);
      exit(2);
    }
  } else {
    stdlis = decoded_options.to_stdout_option ? stderr : stdout;
  }

}

}  // namespace

void finish_options(option_args *args) {
  check_format(args);
  check_selection(args);
  check_archive_features(args);
  derive_settings(args);
  open_listing_stream();
  diagnostics.ignore_failed_read = decoded_options.ignore_failed_read_option;
  decoded_options.archive_name_cursor = 0;
  decide_backups(args);
  report_textual_dates(args);
}
