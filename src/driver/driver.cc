#include "src/driver/driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/ops/extract.h"
#include "src/codecs/format.h"
#include "src/members/header_read.h"
#include "src/members/list.h"
#include "src/members/names.h"
#include "src/ops/operations.h"
#include "src/options/options.h"

namespace {

bool newer_date_set() { return newer_mtime_option.tv_nsec >= 0; }

// Was the member's header time earlier than --newer?
bool older_than_newer_option() {
  time_t t = time_from_header(current_header->header.mtime, sizeof current_header->header.mtime);
  current_stat_info.mtime.tv_sec = t;
  current_stat_info.mtime.tv_nsec = 0;
  if (t != newer_mtime_option.tv_sec) return t < newer_mtime_option.tv_sec;
  return 0 < newer_mtime_option.tv_nsec;
}

}  // namespace

void read_and(void (*action)()) {
  header_result status = HR_UNREAD;
  header_result prev_status;

  name_gather();
  open_archive(OPEN_READ);
  do {
    prev_status = status;
    tar_stat_destroy(&current_stat_info);
    status = read_header(&current_header, &current_stat_info, RH_AUTO);
    switch (status) {
      case HR_SUCCESS_EXTENDED:
      case HR_UNREAD:
        abort();

      case HR_SUCCESS:
        if (!name_match(current_stat_info.name.c_str()) ||
            (newer_date_set() && older_than_newer_option()) ||
            excluded_name(current_stat_info.name.c_str(), &current_stat_info)) {
          switch (current_header->header.typeflag) {
            case KEB_VOLHDR:
            case KEB_MULTIVOL:
              break;
            case DIRTYPE:
              if (show_omitted_dirs_option)
                error(0, 0, "%s: Omitting", quotearg_colon(current_stat_info.name.c_str()));
              [[fallthrough]];
            default:
              decode_header(current_header, &current_stat_info, &current_format, false);
              if (subcommand_option == SUBCMD_EXTRACT) remember_archive_links();
              skip_member();
              continue;
          }
        }
        action();
        continue;

      case HR_ZERO_BLOCK:
        if (block_number_option)
          fprintf(stdlis, "block %" PRIu64 ": ** Block of NULs **\n", current_block_ordinal());
        set_next_block_after(current_header);
        if (ignore_zeros_option) {
          status = prev_status;
          continue;
        }
        status = read_header(&current_header, &current_stat_info, RH_AUTO);
        if (status == HR_ZERO_BLOCK) break;
        WARNOPT(WARN_ALONE_ZERO_BLOCK,
                (0, 0, "A lone zero block at %" PRIu64, current_block_ordinal()));
        break;

      case HR_END_OF_FILE:
        if (block_number_option)
          fprintf(stdlis, "block %" PRIu64 ": ** End of File **\n", current_block_ordinal());
        break;

      case HR_FAILURE:
        set_next_block_after(current_header);
        report_bad_header(prev_status, block_number_option);
        continue;
    }
    break;
  } while (!all_names_found(&current_stat_info));

  close_archive();
  names_notfound();
}

void report_bad_header(header_result prev, bool block_numbers) {
  switch (prev) {
    case HR_UNREAD:
      ERROR((0, 0, "This does not look like a tar archive"));
      [[fallthrough]];
    case HR_ZERO_BLOCK:
    case HR_SUCCESS:
    case HR_SUCCESS_EXTENDED:
      if (block_numbers) {
        uint64_t block_ordinal = current_block_ordinal();
        block_ordinal -= recent_long_name_blocks;
        block_ordinal -= recent_long_link_blocks;
        fprintf(stdlis, "block %" PRIu64 ": ", block_ordinal);
      }
      ERROR((0, 0, "Skipping to next header"));
      break;
    case HR_END_OF_FILE:
    case HR_FAILURE:
      break;
  }
}

void skip_member() {
  if (current_stat_info.data_consumed) return;
  char typeflag = current_header->header.typeflag;
  set_next_block_after(current_header);
  mv_begin(&current_stat_info);
  if (current_stat_info.sparse)
    sparse_skip_file(&current_stat_info);
  else if (typeflag != DIRTYPE)
    skip_file(current_stat_info.st.st_size);
  mv_end();
}

void skip_file(int64_t size) {
  if (seekable_archive && size > 0) {
    int64_t nblk = seek_archive(size);
    if (nblk >= 0)
      size -= nblk * BLOCKSIZE;
    else
      seekable_archive = false;
  }
  mv_size_left(size);
  while (size > 0) {
    block *x = find_next_block();
    if (!x) FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
    set_next_block_after(x);
    size -= BLOCKSIZE;
    mv_size_left(size);
  }
}

void test_archive_label() {
  name_gather();
  open_archive(OPEN_READ);
  if (read_header(&current_header, &current_stat_info, RH_AUTO) == HR_SUCCESS) {
    decode_header(current_header, &current_stat_info, &current_format, false);
    if (current_header->header.typeflag == KEB_VOLHDR) {
      const char *field = current_header->header.name;
      volume_label = std::string(field, strnlen(field, sizeof current_header->header.name));
      has_volume_label = true;
    }
    if (has_volume_label) {
      bool match = name_match(volume_label.c_str());
      if (!match && multi_volume_option) {
        std::string base;
        if (drop_volume_label_suffix(volume_label, &base)) match = name_match(base.c_str());
      }
      if (match && verbose_option) print_volume_label();
    }
  }
  close_archive();
  names_notfound();
}

void request_stdin(const char *option) {
  if (stdin_used_by)
    USAGE_ERROR((0, 0, "Options `-%s' and `-%s' both want standard input", stdin_used_by, option));
  stdin_used_by = option;
}

bool confirm(const char *message_action, const char *file_name) {
  static FILE *confirm_file;
  static bool confirm_file_eof;
  if (!confirm_file) {
    if (archive == 0 || stdin_used_by) {
      confirm_file = fopen("/dev/tty", "r");
      if (!confirm_file) open_fatal("/dev/tty");
    } else {
      request_stdin("w");
      confirm_file = stdin;
    }
  }
  fprintf(stdlis, "%s %s?", message_action, quote(file_name));
  fflush(stdlis);

  bool yes = false;
  if (!confirm_file_eof) {
    char *line = nullptr;
    size_t cap = 0;
    if (getline(&line, &cap, confirm_file) < 0)
      confirm_file_eof = true;
    else
      yes = rpmatch(line) > 0;
    free(line);
  }
  if (confirm_file_eof) {
    fputc('\n', stdlis);
    fflush(stdlis);
  }
  return yes;
}

const char *subcommand_string(int value) {
  switch (value) {
    case SUBCMD_NONE: return "unknown?";
    case SUBCMD_APPEND: return "-r";
    case SUBCMD_CONCATENATE: return "-A";
    case SUBCMD_CREATE: return "-c";
    case SUBCMD_DELETE: return "-D";
    case SUBCMD_DIFF: return "-d";
    case SUBCMD_EXTRACT: return "-x";
    case SUBCMD_LIST: return "-t";
    case SUBCMD_UPDATE: return "-u";
    case SUBCMD_TEST_LABEL: return "--test-label";
  }
  abort();
}
