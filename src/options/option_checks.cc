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
  const tar_options &options = args->options;
  if (options.verbose_option) {
    for (const textual_date &d : args->dates_given) {
      // The date is shown as the run understood it, and only when that differs from what was
      // typed. A date already written in the form format_full_time produces passes silently.
      std::string rendering = format_full_time(options, d.ts);
      if (d.text != rendering)
        error(0, 0, "Option %s: Treating date `%s' as %s", d.option, d.text.c_str(),
              rendering.c_str());
    }
  }
  args->dates_given.clear();
}

// Settles the backup suffix and type. The suffix may come from SIMPLE_BACKUP_SUFFIX in the
// environment, which decode_options reads; that alone turns no backups on, so it is stored before
// the early return.
void decide_backups(option_args *args) {
  tar_options &options = args->options;
  if (args->backup_suffix) options.simple_backup_suffix = args->backup_suffix;
  if (!options.backup_option) return;
  const char *context = "--backup";
  const char *control = args->version_control;
  // An empty control word counts as none, so a bare --backup falls back to VERSION_CONTROL and
  // then to BACKUP_NUMBERED_EXISTING. The context follows the source, so that a bad word is
  // reported against the option or the variable it came from.
  if (!control || !*control) {
    control = getenv("VERSION_CONTROL");
    context = "$VERSION_CONTROL";
  }
  options.backup_type = control && *control ? xargmatch(context, control, backup_args)
                                    : BACKUP_NUMBERED_EXISTING;
  if (options.backup_type == BACKUP_NONE || options.to_stdout_option || options.to_command_option) options.backup_option = false;
}

// -o, the default format, and the options that need a KEB-capable format.
void check_format(option_args *args) {
  tar_options &options = args->options;
  // -o has two meanings that depend on the subcommand, which may be given after it. The option
  // callback therefore only notes it, and it is resolved here: v7 format with -c, otherwise the
  // same as --no-same-owner.
  if (args->o_given) {
    if (options.subcommand_option == SUBCMD_CREATE)
      set_archive_format(options, "v7");
    else
      options.same_owner_option = -1;
  }

  options.warn_regex_usage = args->wildcards_mode == WILDCARDS_DEFAULT;

  // From here on the format is a concrete one, which the tests below and in check_archive_features
  // rely on.
  if (options.archive_format_option == FMT_DEFAULT)
    options.archive_format_option =
        args->pax_option_given || options.xattrs_option ? FMT_POSIX : FMT_KEB;

  // A volume label matters here only with -c; the other three demand a capable format under
  // whatever subcommand is in force.
  if ((options.volume_label_option && options.subcommand_option == SUBCMD_CREATE) || options.incremental_option ||
      options.multi_volume_option || options.sparse_option) {
    if (options.archive_format_option != FMT_OLDKEB && options.archive_format_option != FMT_KEB &&
        options.archive_format_option != FMT_POSIX)
      USAGE_ERROR((0, 0, "KEB features wanted on incompatible archive format"));
  }

}

// --occurrence, the archive names, the threshold date and --level.
void check_selection(option_args *args) {
  tar_options &options = args->options;
  if (options.occurrence_option) {
    if (!args->names_given) USAGE_ERROR((0, 0, "--occurrence is meaningless without a file list"));
    if (options.subcommand_option != SUBCMD_DELETE && options.subcommand_option != SUBCMD_DIFF &&
        options.subcommand_option != SUBCMD_EXTRACT && options.subcommand_option != SUBCMD_LIST)
      USAGE_ERROR((0, 0, "--occurrence cannot be used in the requested operation mode"));
  }

  // After this there is at least one archive name, so later code can read element 0 without
  // testing for an empty list.
  if (options.archive_name_array.empty()) {
    const char *tape = getenv("TAPE");
    options.archive_name_array.push_back(tape ? tape : DEFAULT_ARCHIVE);
  }
  if (options.archive_name_array.size() > 1 && !options.multi_volume_option)
    USAGE_ERROR((0, 0, "Multiple archive files require `-M' option"));

  // A negative tv_nsec marks a threshold date that was not given; set_threshold_date uses the same
  // test to refuse a second one.
  if (options.listed_incremental_option && options.newer_mtime_option.tv_nsec >= 0)
    USAGE_ERROR((0, 0, "Cannot combine --listed-incremental with --newer"));
  // This one is only a warning: error with status 0 returns and the run goes on. A level of -1
  // means that none was given.
  if (options.incremental_level != -1 && !options.listed_incremental_option)
    error(0, 0, "--level is meaningless without --listed-incremental");
  if (options.clamp_mtime_option && !options.set_mtime_option)
    USAGE_ERROR((0, 0, "--clamp-mtime needs --mtime"));

}

// The volume label's length, and what verification and filters allow.
void check_archive_features(option_args *args) {
  const tar_options &options = args->options;
  if (options.volume_label_option &&
      (options.archive_format_option == FMT_KEB || options.archive_format_option == FMT_OLDKEB)) {
    // Room for the " Volume N" suffix of multi-volume labels.
    size_t limit = options.multi_volume_option ? 81 : 99;
    // The multi-volume limit leaves 99 - 81 = 18 bytes: 8 for " Volume " and 10 for digits, enough
    // for a number up to 2147483647. A label of exactly the limit is accepted.
    if (strlen(options.volume_label_option) > limit)
      USAGE_ERROR((0, 0, "%s: Volume label is too long (limit is %lu %s)",
                   quotearg_colon(options.volume_label_option), (unsigned long)limit,
                   limit == 1 ? "byte" : "bytes"));
  }

  if (options.verify_option) {
    if (options.multi_volume_option) USAGE_ERROR((0, 0, "Cannot verify multi-volume archives"));
    if (options.use_compress_program_option) USAGE_ERROR((0, 0, "Cannot verify compressed archives"));
  }

  if (options.use_compress_program_option) {
    if (options.multi_volume_option) USAGE_ERROR((0, 0, "Cannot use multi-volume compressed archives"));
    if (options.subcommand_option == SUBCMD_APPEND || options.subcommand_option == SUBCMD_UPDATE ||
        options.subcommand_option == SUBCMD_DELETE)
      USAGE_ERROR((0, 0, "Cannot update compressed archives"));
    if (options.subcommand_option == SUBCMD_CONCATENATE)
      USAGE_ERROR((0, 0, "Cannot concatenate compressed archives"));
  }

  // A pax option given without a format has already selected POSIX in check_format, so this
  // refuses only a different format chosen explicitly. The three subcommands that just read an
  // archive are exempt.
  if (args->pax_option_given && options.archive_format_option != FMT_POSIX &&
      options.subcommand_option != SUBCMD_EXTRACT && options.subcommand_option != SUBCMD_DIFF &&
      options.subcommand_option != SUBCMD_LIST)
    USAGE_ERROR((0, 0, "--pax-option can be used only on POSIX archives"));
  if (options.xattrs_option && options.archive_format_option != FMT_POSIX &&
      (options.subcommand_option == SUBCMD_CREATE ||
       options.subcommand_option == SUBCMD_APPEND ||
       options.subcommand_option == SUBCMD_UPDATE))
    USAGE_ERROR((0, 0, "--xattrs needs the pax format (--format=pax)"));

}

// The settings derived from others, and the checks of the subcommand's needs.
void derive_settings(option_args *args) {
  tar_options &options = args->options;
  // This overrides whichever overwrite option was given, before or after it: -k with
  // --recursive-unlink ends as OLD_FILES_UNLINK_FIRST.
  if (options.recursive_unlink_option) options.old_files_option = OLD_FILES_UNLINK_FIRST;

  if (options.subcommand_option == SUBCMD_TEST_LABEL) {
    if (!args->names_given) options.verbose_option++;
  } else if (options.utc_option) {
    options.verbose_option = 2;
  }

  // A length of 0 means no limit was set. With 512-byte blocks, -L 1 gives 1024 bytes and -b 4
  // gives records of 2048, so that pair is refused.
  if (options.tape_length_option && options.tape_length_option < options.record_size)
    USAGE_ERROR((0, 0, "Volume length cannot be less than record size"));

  if (options.same_order_option && options.listed_incremental_option)
    USAGE_ERROR((0, 0, "--preserve-order is not compatible with --listed-incremental"));

  switch (options.subcommand_option) {
    case SUBCMD_CREATE:
      // A -T option lifts the refusal even if its file held no names, because files_from_option is
      // set apart from names_given.
      if (!args->names_given && !options.files_from_option)
        USAGE_ERROR((0, 0, "Cowardly refusing to create an empty archive"));
      // The compression code picks the filter from the suffix.
      options.auto_compress_option = args->auto_compress && options.archive_name_array[0] != "-";
      break;
    case SUBCMD_EXTRACT:
    case SUBCMD_LIST:
    case SUBCMD_DIFF:
    case SUBCMD_TEST_LABEL:
      for (const std::string &name : options.archive_name_array)
        if (name == "-") request_stdin(options, "f");
      break;
    case SUBCMD_APPEND:
    case SUBCMD_UPDATE:
    case SUBCMD_CONCATENATE:
      for (const std::string &name : options.archive_name_array)
        if (name == "-") USAGE_ERROR((0, 0, "Options `-Aru' are incompatible with `-f -'"));
      break;
    case SUBCMD_NONE:
    // Unlike -A, -r and -u, deletion accepts "-" as the archive; open_listing_stream then counts
    // standard output as taken by the archive.
    case SUBCMD_DELETE:
      break;
  }

}

// The listing stream: --index-file; else standard error when standard
// output carries data (-O, or an archive written to "-"); else standard
// output.
void open_listing_stream(tar_options &options) {
  if (options.index_file_name) {
    options.stdlis = fopen(options.index_file_name, "w");
    if (!options.stdlis) {
      open_error(options.index_file_name);
      exit(2);
    }
    return;
  }
  bool archive_written = options.subcommand_option == SUBCMD_CREATE ||
                         options.subcommand_option == SUBCMD_DELETE;
  bool archive_to_stdout = archive_written && options.archive_name_array[0] == "-";
  options.stdlis = options.to_stdout_option || archive_to_stdout ? stderr : stdout;
}

}  // namespace

// The order matters. check_format replaces the default format before check_archive_features
// compares it, and check_selection supplies an archive name before derive_settings and
// open_listing_stream look at the first one. derive_settings may raise the verbosity that
// report_textual_dates tests, so --utc alone can bring out the date reports.
void finish_options(option_args *args) {
  tar_options &options = args->options;
  check_format(args);
  check_selection(args);
  check_archive_features(args);
  derive_settings(args);
  open_listing_stream(options);
  diagnostics.ignore_failed_read = options.ignore_failed_read_option;
  options.archive_name_cursor = 0;
  decide_backups(args);
  report_textual_dates(args);
}
