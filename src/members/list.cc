#include "src/members/list.h"

#include <sys/sysmacros.h>

#include <algorithm>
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

// The owner or group column: NAME when it may be shown, else a number.
// The number is ID when a pax record gave it (FROM_PAX), whatever the
// header's FIELD holds; else that field. SIGNED_READER rereads a field
// that is not a plain unsigned number, reporting what is wrong with it.
template <size_t N>
const char *listing_state::owner_text(const std::string &name, const char (&field)[N],
                                      uint64_t id, bool from_pax,
                                      int64_t (*signed_reader)(const char *, size_t), char *buf,
                                      size_t bufsize) const {
  archive_format format = reader_.current_format;
  if (!name.empty() && format != FMT_V7 && !options_.numeric_owner_option) return name.c_str();
  if (from_pax) {
    snprintf(buf, bufsize, "%" PRIu64, id);
    return buf;
  }
  uint64_t u = from_header(field, nullptr, 0, UINT64_MAX, false, false);
  if (u != UINT64_MAX)
    snprintf(buf, bufsize, "%" PRIu64, u);
  else
    snprintf(buf, bufsize, "%" PRId64, signed_reader(field, N));
  return buf;
}

namespace {

// The ids are 32 bits: the typed readers' results, taken as signed, carry
// the sign of the field.
int64_t signed_uid(const char *field, size_t width) {
  return int32_t(uid_from_header(field, width));
}

int64_t signed_gid(const char *field, size_t width) {
  return int32_t(gid_from_header(field, width));
}

}  // namespace

void listing_state::list_archive() {
  int64_t block_ordinal = int64_t(reader_.source().current_block_ordinal());
  reader_.decode(false);
  tar_stat *st = &reader_.current_stat_info;
  if (options_.verbose_option) print_header(st, reader_.current_header, block_ordinal);
  // A dumpdir still in the member's data is read here, and the data is
  // then consumed.
  if (options_.incremental_option && options_.verbose_option > 2 && data_.is_dumpdir(st))
    list_dumpdir(out(), st->dumpdir.data(), st->dumpdir.size());
  data_.skip_member();
}

// Lines are not flushed one by one: a terminal is line-buffered anyway, and
// every diagnostic flushes standard output before it is printed, so the two
// streams stay in order while a listing into a file or pipe costs one write
// per buffer instead of one per member.
void listing_state::print_header(tar_stat *st, block *blk, int64_t block_ordinal) {
  if (reader_.current_format == FMT_POSIX && !volume_label_printed && reader_.has_volume_label) {
    print_volume_label();
    volume_label_printed = true;
  }
  simple_print_header(st, blk, block_ordinal);
}

// The name shown for ST: as met on disk or in the archive, or as
// transformed with --show-transformed-names.
const std::string &listing_state::shown_name(const tar_stat *st) const {
  const std::string &stored = st->stored();
  if (options_.show_transformed_names_option) return st->name.empty() ? stored : st->name;
  return stored.empty() ? st->name : stored;
}

// --block-number: where the member starts, its long-name records included.
void listing_state::print_block_number(int64_t block_ordinal) const {
  uint64_t ordinal = block_ordinal < 0 ? buffer_.current_block_ordinal() : uint64_t(block_ordinal);
  ordinal -= reader_.recent_long_name_blocks;
  ordinal -= reader_.recent_long_link_blocks;
  fprintf(out(), "block %" PRIu64 ": ", ordinal);
}

// The letter that starts the mode column for a member of TYPE named SHOWN.
char listing_state::type_letter(char type, const std::string &shown) {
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
      volume_label_printed = true;
      return 'V';
    default: return '?';
  }
}

namespace {

// The size column: a device's major and minor numbers, else the size.
void size_text(char type, const tar_stat *st, char *buf, size_t size) {
  if (type == CHRTYPE || type == BLKTYPE)
    snprintf(buf, size, "%u,%u", major(st->st.st_rdev), minor(st->st.st_rdev));
  else
    snprintf(buf, size, "%" PRId64, int64_t(st->st.st_size));
}

}  // namespace

// What follows the name on a verbose line, newline included: the link
// target, or a note on a member that is not a file.
void listing_state::print_line_end(char type, const tar_stat *st, const block *blk) {
  switch (type) {
    case LNKTYPE:
    case SYMTYPE: {
      quoted_link.clear();
      quote_name(quoted_link, st->link_target);
      fprintf(out(), type == LNKTYPE ? " link to %s\n" : " -> %s\n", quoted_link.c_str());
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
      putc('\n', out());
      break;
    case KEB_LONGLINK: fputs("--Long Link--\n", out()); break;
    case KEB_LONGNAME: fputs("--Long Name--\n", out()); break;
    case KEB_MULTIVOL:
      fprintf(out(), "--Continued at byte %" PRIuMAX "--\n",
              uintmax_from_header(blk->oldkeb.offset));
      break;
    case KEB_VOLHDR: fputs("--Volume Header--\n", out()); break;
    default: {
      std::string quoted_type;
      quote_locale(quoted_type, &type, 1);
      fprintf(out(), " unknown file type %s\n", quoted_type.c_str());
      break;
    }
  }
}

// Writes NAME quoted. A long one, in a style that quotes byte by byte, goes
// out in pieces, so that it is not held a second time in its quoted form;
// a piece ends before a plain byte, never inside a character.
void listing_state::put_quoted_name(const std::string &name) {
  constexpr size_t piece = 64 * 1024;
  quoting_style style = default_quoting_options().style;
  bool local = style == QS_ESCAPE || style == QS_LITERAL;
  size_t at = 0;
  do {
    size_t end = local ? std::min(name.size(), at + piece) : name.size();
    while (end < name.size() && static_cast<unsigned char>(name[end]) >= 0x80) end++;
    quoted_name.clear();
    quote_name(quoted_name, name.data() + at, end - at);
    fputs(quoted_name.c_str(), out());
    at = end;
  } while (at < name.size());
  if (quoted_name.capacity() > 4 * piece) std::string().swap(quoted_name);
}

void listing_state::simple_print_header(tar_stat *st, block *blk, int64_t block_ordinal) {
  const std::string &shown = shown_name(st);
  if (options_.block_number_option) print_block_number(block_ordinal);

  if (options_.verbose_option <= 1) {
    put_quoted_name(shown);
    putc('\n', out());
    return;
  }

  char type = blk->header.typeflag;
  char modes[11];
  modes[0] = type_letter(type, shown);
  pax_decode_mode(st->st.st_mode, modes + 1);

  timestamp_text stamp = format_timestamp(st->mtime, false, options_.utc_option);
  const char *time_stamp = stamp.c_str();
  int time_stamp_len = int(strlen(time_stamp));
  if (datewidth < time_stamp_len) datewidth = time_stamp_len;

  char uid_buf[32], gid_buf[32];
  const char *user = owner_text(st->owner_name, blk->header.uid, st->st.st_uid,
                                st->pax_fields & PAX_FIELD_UID, signed_uid, uid_buf,
                                sizeof uid_buf);
  const char *group = owner_text(st->group_name, blk->header.gid, st->st.st_gid,
                                 st->pax_fields & PAX_FIELD_GID, signed_gid, gid_buf,
                                 sizeof gid_buf);

  char size[64];
  size_text(type, st, size, sizeof size);
  // The owner, group and size columns share one width, which grows to
  // the widest seen so far.
  int sizelen = int(strlen(size));
  int pad = int(strlen(user)) + int(strlen(group)) + sizelen + 2;
  if (pad > ugswidth) ugswidth = pad;

  fprintf(out(), "%s %s/%s %*s %-*s ", modes, user, group, ugswidth - pad + sizelen, size,
          datewidth, time_stamp);
  put_quoted_name(shown);
  print_line_end(type, st, blk);
}

void listing_state::print_volume_label() {
  block vblk;
  memset(&vblk, 0, sizeof vblk);
  vblk.header.typeflag = KEB_VOLHDR;
  if (const block *global = reader_.recent_global_header)
    memcpy(vblk.header.mtime, global->header.mtime, sizeof vblk.header.mtime);

  tar_stat &vstat = volume_stat;
  tar_stat_destroy(&vstat);
  vstat.name.assign(1, '.');
  archive_format dummy;
  reader_.decode_header(&vblk, &vstat, &dummy, false);
  if (reader_.has_volume_label)
    vstat.name.assign(reader_.volume_label);
  else
    vstat.name.assign(1, '.');
  simple_print_header(&vstat, &vblk, 0);
}

void listing_state::print_for_mkdir(const char *file_name, size_t length, mode_t mode) {
  if (options_.verbose_option <= 1) return;
  char modes[11];
  modes[0] = 'd';
  pax_decode_mode(mode, modes + 1);
  if (options_.block_number_option)
    fprintf(out(), "block %" PRIu64 ": ", buffer_.current_block_ordinal());
  quoted_name.clear();
  quote_name(quoted_name, file_name, length);
  fprintf(out(), "%s %*s %s\n", modes, ugswidth + 1 + datewidth, "Creating directory:",
          quoted_name.c_str());
}

void list_dumpdir(FILE *stdlis, const char *buffer, size_t size) {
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

// The options decode the style.
void tar_set_quoting_style(const char *name) { set_quoting_style_option(name); }
