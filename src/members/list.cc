#include "src/members/list.h"

#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/members/member_data.h"
#include "support/timestamp.h"
#include "src/codecs/format.h"
#include "src/members/header_read.h"
#include "src/options/options.h"
#include "support/quote.h"

listing_state &the_listing() {
  static listing_state instance;  // transitional: the driver will own it
  return instance;
}

namespace {

// The owner or group column: NAME when it may be shown, else a number.
// The number is the header's FIELD, unless a pax member's extended record
// gave the id (ID set while the field holds 0, as writers store it then).
// SIGNED_READER rereads a field that is not a plain unsigned number,
// reporting what is wrong with it.
template <size_t N>
const char *owner_text(const std::string &name, const char (&field)[N], uint64_t id,
                       int64_t (*signed_reader)(const char *, size_t), char *buf, size_t bufsize) {
  if (!name.empty() && current_format != FMT_V7 && !numeric_owner_option) return name.c_str();
  uint64_t u = from_header(field, nullptr, 0, UINT64_MAX, false, false);
  if (u == 0 && current_format == FMT_POSIX) u = id;
  if (u != UINT64_MAX)
    snprintf(buf, bufsize, "%" PRIu64, u);
  else
    snprintf(buf, bufsize, "%" PRId64, signed_reader(field, N));
  return buf;
}

// The ids are 32 bits: the typed readers' results, taken as signed, carry
// the sign of the field.
int64_t signed_uid(const char *field, size_t width) {
  return int32_t(uid_from_header(field, width));
}

int64_t signed_gid(const char *field, size_t width) {
  return int32_t(gid_from_header(field, width));
}

}  // namespace

void list_archive(member_reader &reader) {
  int64_t block_ordinal = int64_t(reader.source().current_block_ordinal());
  reader.decode(false);
  tar_stat *st = &reader.current_stat_info;
  if (verbose_option) print_header(st, reader.current_header, block_ordinal);
  // A dumpdir still in the member's data is read here, and the data is
  // then consumed.
  if (incremental_option && verbose_option > 2 && is_dumpdir(st))
    list_dumpdir(st->dumpdir.data(), st->dumpdir.size());
  skip_member(reader);
}

// Lines are not flushed one by one: a terminal is line-buffered anyway, and
// every diagnostic flushes standard output before it is printed, so the two
// streams stay in order while a listing into a file or pipe costs one write
// per buffer instead of one per member.
void print_header(tar_stat *st, block *blk, int64_t block_ordinal) {
  if (current_format == FMT_POSIX && !the_listing().volume_label_printed && has_volume_label) {
    print_volume_label();
    the_listing().volume_label_printed = true;
  }
  simple_print_header(st, blk, block_ordinal);
}

namespace {

// The name shown for ST: as met on disk or in the archive, or as
// transformed with --show-transformed-names.
const std::string &shown_name(const tar_stat *st) {
  if (show_transformed_names_option) return st->name.empty() ? st->stored_name : st->name;
  return st->stored_name.empty() ? st->name : st->stored_name;
}

// --block-number: where the member starts, its long-name records included.
void print_block_number(int64_t block_ordinal) {
  uint64_t ordinal = block_ordinal < 0 ? current_block_ordinal() : uint64_t(block_ordinal);
  ordinal -= recent_long_name_blocks;
  ordinal -= recent_long_link_blocks;
  fprintf(stdlis, "block %" PRIu64 ": ", ordinal);
}

// The letter that starts the mode column for a member of TYPE named SHOWN.
char type_letter(char type, const std::string &shown) {
  switch (type) {
    case AREGTYPE:
    case REGTYPE:
    case KEB_SPARSE:
      return !shown.empty() && shown.back() == '/' ? 'd' : '-';
    case LNKTYPE: return 'h';
    case SYMTYPE: return 'l';
    case CHRTYPE: return 'c';
    case BLKTYPE: return 'b';
    case DIRTYPE:
    case KEB_DUMPDIR: return 'd';
    case FIFOTYPE: return 'p';
    case CONTTYPE: return 'C';
    case KEB_LONGNAME:
    case KEB_LONGLINK:
      ERROR((0, 0, "Unexpected long name header"));
      return 'L';
    case KEB_MULTIVOL: return 'M';
    case KEB_VOLHDR:
      the_listing().volume_label_printed = true;
      return 'V';
    default: return '?';
  }
}

// The size column: a device's major and minor numbers, else the size.
void size_text(char type, const tar_stat *st, char *buf, size_t size) {
  if (type == CHRTYPE || type == BLKTYPE)
    snprintf(buf, size, "%u,%u", major(st->st.st_rdev), minor(st->st.st_rdev));
  else
    snprintf(buf, size, "%" PRId64, int64_t(st->st.st_size));
}

// What follows the name on a verbose line, newline included: the link
// target, or a note on a member that is not a file.
void print_line_end(char type, const tar_stat *st, const block *blk) {
  switch (type) {
    case LNKTYPE:
    case SYMTYPE: {
      std::string &quoted_link = the_listing().quoted_link;
      quoted_link.clear();
      quote_name(quoted_link, st->link_target);
      fprintf(stdlis, type == LNKTYPE ? " link to %s\n" : " -> %s\n", quoted_link.c_str());
      break;
    }
    case AREGTYPE:
    case REGTYPE:
    case CHRTYPE:
    case BLKTYPE:
    case DIRTYPE:
    case FIFOTYPE:
    case CONTTYPE:
    case KEB_DUMPDIR:
    case KEB_SPARSE:
      putc('\n', stdlis);
      break;
    case KEB_LONGLINK: fputs("--Long Link--\n", stdlis); break;
    case KEB_LONGNAME: fputs("--Long Name--\n", stdlis); break;
    case KEB_MULTIVOL:
      fprintf(stdlis, "--Continued at byte %" PRIuMAX "--\n",
              uintmax_from_header(blk->oldkeb.offset));
      break;
    case KEB_VOLHDR: fputs("--Volume Header--\n", stdlis); break;
    default: {
      std::string quoted_type;
      quote_locale(quoted_type, &type, 1);
      fprintf(stdlis, " unknown file type %s\n", quoted_type.c_str());
      break;
    }
  }
}

}  // namespace

void simple_print_header(tar_stat *st, block *blk, int64_t block_ordinal) {
  const std::string &shown = shown_name(st);
  if (block_number_option) print_block_number(block_ordinal);

  std::string &quoted_name = the_listing().quoted_name;
  quoted_name.clear();
  quote_name(quoted_name, shown);

  if (verbose_option <= 1) {
    fprintf(stdlis, "%s\n", quoted_name.c_str());
    return;
  }

  char type = blk->header.typeflag;
  char modes[11];
  modes[0] = type_letter(type, shown);
  pax_decode_mode(st->st.st_mode, modes + 1);

  const char *time_stamp = tartime(st->mtime, false);
  int time_stamp_len = int(strlen(time_stamp));
  if (the_listing().datewidth < time_stamp_len) the_listing().datewidth = time_stamp_len;

  char uid_buf[32], gid_buf[32];
  const char *user = owner_text(st->owner_name, blk->header.uid, st->st.st_uid, signed_uid,
                                uid_buf, sizeof uid_buf);
  const char *group = owner_text(st->group_name, blk->header.gid, st->st.st_gid, signed_gid,
                                 gid_buf, sizeof gid_buf);

  char size[64];
  size_text(type, st, size, sizeof size);
  // The owner, group and size columns share one width, which grows to
  // the widest seen so far.
  int sizelen = int(strlen(size));
  int pad = int(strlen(user)) + int(strlen(group)) + sizelen + 2;
  if (pad > the_listing().ugswidth) the_listing().ugswidth = pad;

  fprintf(stdlis, "%s %s/%s %*s %-*s %s", modes, user, group, the_listing().ugswidth - pad + sizelen, size,
          the_listing().datewidth, time_stamp, quoted_name.c_str());
  print_line_end(type, st, blk);
}

void print_volume_label() {
  block vblk;
  memset(&vblk, 0, sizeof vblk);
  vblk.header.typeflag = KEB_VOLHDR;
  if (recent_global_header)
    memcpy(vblk.header.mtime, recent_global_header->header.mtime, sizeof vblk.header.mtime);

  tar_stat &vstat = the_listing().volume_stat;
  tar_stat_destroy(&vstat);
  vstat.name.assign(1, '.');
  archive_format dummy;
  decode_header(&vblk, &vstat, &dummy, false);
  if (has_volume_label)
    vstat.name.assign(volume_label);
  else
    vstat.name.assign(1, '.');
  simple_print_header(&vstat, &vblk, 0);
}

void print_for_mkdir(const char *file_name, size_t length, mode_t mode) {
  if (verbose_option <= 1) return;
  char modes[11];
  modes[0] = 'd';
  pax_decode_mode(mode, modes + 1);
  if (block_number_option) fprintf(stdlis, "block %" PRIu64 ": ", current_block_ordinal());
  std::string &quoted_name = the_listing().quoted_name;
  quoted_name.clear();
  quote_name(quoted_name, file_name, length);
  fprintf(stdlis, "%s %*s %s\n", modes, the_listing().ugswidth + 1 + the_listing().datewidth, "Creating directory:",
          quoted_name.c_str());
}

void list_dumpdir(const char *buffer, size_t size) {
  bool letter_seen = false;
  for (size_t i = 0; i < size; i++) {
    char c = buffer[i];
    switch (c) {
      case '\0':
        putc('\n', stdlis);
        letter_seen = false;
        break;
      case 'D':
      case 'N':
      case 'R':
      case 'T':
      case 'X':
      case 'Y':
        putc(c, stdlis);
        if (!letter_seen) {
          putc(' ', stdlis);
          letter_seen = true;
        }
        break;
      default:
        putc(c, stdlis);
        break;
    }
  }
}

// transitional: the formatter is in support; listings use the --utc setting.
const char *tartime(timespec t, bool full_time) { return format_timestamp(t, full_time, utc_option); }

// transitional: the options decode the style.
void tar_set_quoting_style(const char *name) { set_quoting_style_option(name); }
