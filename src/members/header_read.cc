#include "src/members/header_read.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/codecs/format.h"
#include "support/idcache.h"
#include "src/options/options.h"
#include "src/members/xheader.h"

namespace {

// Above this, a member's buffer is given back rather than kept for the
// next member: keeping capacity spares the member loop an allocation per
// member, but one huge name should not pin its memory for the whole run.
constexpr size_t kept_capacity = 64 * 1024;

// Text field of N bytes: up to its first NUL or its end.
template <size_t N>
std::string_view field_text(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

bool is_posix_magic(const block *header) {
  return memcmp(header->header.magic, TMAGIC, sizeof header->header.magic) == 0;
}

bool is_keb_magic(const block *header) {
  return memcmp(header->header.magic, OLDKEB_MAGIC,
                sizeof header->header.magic + sizeof header->header.version) == 0;
}

bool isodigit(char c) { return c >= '0' && c <= '7'; }

bool extension_type(char type) {
  switch (type) {
    case KEB_LONGNAME:
    case KEB_LONGLINK:
    case XHDTYPE:
    case SOLARIS_XHDTYPE:
    case XGLTYPE:
      return true;
    default:
      return false;
  }
}

void release_or_clear(std::string *s) {
  if (s->capacity() > kept_capacity)
    std::string().swap(*s);
  else
    s->clear();
}

// The text of a long-name or long-link buffer: its data up to the first NUL.
std::string_view long_text(const std::string &buf, int64_t size) {
  const char *text = buf.data() + BLOCKSIZE;
  size_t limit = std::min<uint64_t>(buf.size() - BLOCKSIZE, uint64_t(size));
  return std::string_view(text, strnlen(text, limit));
}

}  // namespace

void tar_stat_init(tar_stat *st) { *st = tar_stat(); }

void tar_stat_destroy(tar_stat *st) {
  // Everything goes back to its initial value, field by field, so that the
  // strings keep their capacity for the next member and no whole record is
  // built and moved per member. A new field must be reset here too.
  static_assert(sizeof(tar_stat) == 656, "reset the new field of tar_stat below");
  for (std::string *s : {&st->stored_name, &st->name, &st->link_target, &st->owner_name,
                         &st->group_name, &st->dumpdir, &st->orig_file_name, &st->file_name})
    release_or_clear(s);
  st->trailing_slash = false;
  st->stored_name_is_name = false;
  st->had_owner_name = false;
  st->had_group_name = false;
  st->st = {};
  st->atime = {};
  st->mtime = {};
  st->ctime = {};
  st->stored_size = 0;
  st->sparse = false;
  st->sparse_major = 0;
  st->sparse_minor = 0;
  if (st->sparse_map.capacity() * sizeof(sparse_entry) > kept_capacity)
    std::vector<sparse_entry>().swap(st->sparse_map);
  else
    st->sparse_map.clear();
  xheader_destroy(&st->xhdr);
  st->xattr_map.clear();
  st->dumpdir_member = false;
  st->data_consumed = false;
  st->has_dumpdir = false;
  st->fd = -1;
  st->skipped = false;
  st->pax_fields = 0;
  st->size_unread = false;
}

// Reads a long-name or long-link member into TEXT: its header block, then
// its data in whole blocks. False when it could not be read, the error kept.
bool member_reader::read_long_text(block *header, int64_t size, long_member *text) {
  // The text and its terminator must fit a 32-bit count.
  if (uint64_t(size) > UINT32_MAX - 2 * BLOCKSIZE) {
    error_ = RE_TOO_LONG;
    return false;
  }
  release_or_clear(&text->pending);
  bool whole = read_header_and_data(source_, header, uint64_t(size), true, &text->pending);
  if (!whole) {
    ERROR((0, 0, "Unexpected EOF in archive"));
    error_ = RE_TRUNCATED;
    long_text_cut_ = true;
  }
  text->present = true;
  text->blocks = text->pending.size() / BLOCKSIZE;
  text->size = size;
  return whole;
}

namespace {

// Below this, a long text kept with its blocks is copied out of them.
constexpr size_t movable_text_size = 64 * 1024;

// Makes TEXT, read in front of the current member, the recent one, and
// stores its text in *OUT. Its blocks as read are kept in *RECENT only
// with KEEP_BLOCKS; else the buffer becomes *OUT, so that a long text is
// held once. Kept blocks give up a long text to *OUT too when MAY_MOVE
// (nothing sets *OUT again): *RECENT then holds the header block and the
// bytes after the text, and *MOVED is set. False, with the recent one
// emptied, when there was none.
bool take_long_text(long_member *text, bool keep_blocks, bool may_move, std::string *recent,
                    size_t *recent_blocks, bool *moved, std::string *out) {
  *recent_blocks = text->present ? text->blocks : 0;
  *moved = false;
  if (!text->present || !keep_blocks) release_or_clear(recent);
  if (!text->present) return false;
  size_t length = long_text(text->pending, text->size).size();
  if (keep_blocks && !(may_move && length >= movable_text_size)) {
    std::swap(*recent, text->pending);
    out->assign(long_text(*recent, text->size));
    return true;
  }
  if (keep_blocks) {
    release_or_clear(recent);
    recent->assign(text->pending, 0, BLOCKSIZE).append(text->pending, BLOCKSIZE + length);
    *moved = true;
  }
  out->swap(text->pending);
  out->erase(0, BLOCKSIZE);
  out->resize(length);
  return true;
}

}  // namespace

// Sets INFO's names from HEADER, a member header, and the long texts and
// pax records read in front of it.
void member_reader::take_names(const block *header, tar_stat *info) {
  bool may_move = !pax_.has_records(info);
  if (!take_long_text(&long_name_, keep_long_text_blocks_, may_move, &recent_long_name,
                      &recent_long_name_blocks, &long_name_moved_, &info->stored_name)) {
    const ustar_header &h = header->ustar;
    if (h.prefix[0] && is_posix_magic(header))
      info->stored_name.assign(field_text(h.prefix)).append(1, '/').append(field_text(h.name));
    else
      info->stored_name.assign(field_text(h.name));
  }
  info->name_from_stored();
  if (!take_long_text(&long_link_, keep_long_text_blocks_, may_move, &recent_long_link,
                      &recent_long_link_blocks, &long_link_moved_, &info->link_target))
    info->link_target.assign(field_text(header->header.linkname));
  // Members are selected by name before decode_header runs, so the names
  // carried by pax records must be in place already.
  pax_.decode_names(info);
}

// Absorbs the extension header HEADER into INFO or the global defaults.
// Sets *STOP where MODE returns after a global header. False when the data
// ended first, the error kept.
bool member_reader::read_extension(block *header, tar_stat *info, read_header_mode mode,
                                   bool *stop) {
  char type = header->header.typeflag;
  int64_t size = info->st.st_size;
  if (type != XGLTYPE) {
    if (recent_extensions_start < 0)
      recent_extensions_start = int64_t(source_.current_block_ordinal());
    // Both pax typeflags fill the one extended header.
    char kind = type == SOLARIS_XHDTYPE ? XHDTYPE : type;
    std::erase(recent_extension_kinds, kind);
    recent_extension_kinds += kind;
  }
  switch (type) {
    case KEB_LONGNAME:
      return read_long_text(header, size, &long_name_);
    case KEB_LONGLINK:
      return read_long_text(header, size, &long_link_);
    case XGLTYPE:
      global_header_copy_ = *header;
      recent_global_header = &global_header_copy_;
      if (!xheader_read(source_, &global_xheader_, header, uint64_t(size))) break;
      pax_.decode_global(&global_xheader_);
      xheader_destroy(&global_xheader_);
      *stop = mode == RH_GLOBAL;
      return true;
    default:  // XHDTYPE, SOLARIS_XHDTYPE
      if (xheader_read(source_, &info->xhdr, header, uint64_t(size))) return true;
      break;
  }
  error_ = RE_TRUNCATED_EXTENDED;
  return false;
}

header_result member_reader::read_header(block **return_block, tar_stat *info,
                                         read_header_mode mode) {
  long_name_.present = long_link_.present = false;
  recent_extensions_start = -1;
  recent_extension_kinds.clear();
  *return_block = nullptr;
  if (error_ != RE_NONE) return HR_END_OF_FILE;

  for (;;) {
    // A reader of member data that met the end has reported it already.
    bool end_met = source_.hit_eof();
    block *header = source_.find_next_block();
    *return_block = header;
    if (!header) {
      if (!end_met && source_.partial_tail_data()) {
        ERROR((0, 0, "Unexpected EOF in archive"));
        error_ = RE_TRUNCATED;
      }
      return HR_END_OF_FILE;
    }

    header_result status = tar_checksum(header, false);
    if (status != HR_SUCCESS) return status;

    char type = header->header.typeflag;
    // The size of a member with an extended header may come from one of
    // its records, decoded later: a bad size field is reported then, unless
    // a record gives the size.
    bool size_deferred = info->xhdr.present && !extension_type(type);
    info->st.st_size = type == LNKTYPE ? 0 : off_from_header(header->header.size, size_deferred);
    info->size_unread = size_deferred && info->st.st_size == -1;

    switch (type) {
      case KEB_LONGNAME:
      case KEB_LONGLINK:
      case XHDTYPE:
      case SOLARIS_XHDTYPE:
      case XGLTYPE: {
        if (mode == RH_FIRST_ONLY) return HR_SUCCESS_EXTENDED;
        bool stop = false;
        if (!read_extension(header, info, mode, &stop)) {
          *return_block = nullptr;
          return HR_END_OF_FILE;
        }
        if (stop) return HR_SUCCESS_EXTENDED;
        break;
      }
      default:
        take_names(header, info);
        return HR_SUCCESS;
    }
  }
}

// Whether decode_header may change the link target of a member of TYPE:
// by an expression, by --strip-components or, for a hard link, by the
// removal of an unsafe prefix. Silent, and on the safe side.
bool member_reader::link_may_change(char type, const std::string &target) const {
  if (type != LNKTYPE && type != SYMTYPE) return false;
  if (!transform_.empty()) return true;
  if (type == SYMTYPE) return false;
  return options_.strip_name_components ||
         (!options_.absolute_names_option &&
          (target.empty() || target[0] == '/' || target.find("..") != std::string::npos));
}

// The headers as read stay to be had: a link target moved out of them
// into ST goes back before it may change.
void member_reader::keep_link_as_read(tar_stat *st, char type) {
  bool moved_here = st == &current_stat_info && long_link_moved_;
  if ((st->xhdr.cut != xheader::CUT_LINK && !moved_here) || !link_may_change(type, st->link_target))
    return;
  if (st->xhdr.cut == xheader::CUT_LINK) xheader_restore_cut(st);
  if (moved_here) {
    recent_long_link.insert(BLOCKSIZE, st->link_target);
    long_link_moved_ = false;
  }
}

std::array<std::string_view, 3> member_reader::recent_long_text(char kind) const {
  bool link = kind == KEB_LONGLINK;
  std::string_view blocks = link ? recent_long_link : recent_long_name;
  size_t count = link ? recent_long_link_blocks : recent_long_name_blocks;
  if (!(link ? long_link_moved_ : long_name_moved_)) return {blocks.substr(0, count * BLOCKSIZE)};
  const tar_stat &st = current_stat_info;
  std::string_view text = link ? st.link_target : st.stored_name_is_name ? st.name : st.stored_name;
  return {blocks.substr(0, BLOCKSIZE), text, blocks.substr(BLOCKSIZE)};
}

void member_reader::decode(bool do_user_group) {
  decode_header(current_header, &current_stat_info, &current_format, do_user_group);
}

void exit_on_read_error(member_reader &reader) {
  switch (reader.take_error()) {
    case member_reader::RE_NONE:
    case member_reader::RE_TRUNCATED:
      return;
    case member_reader::RE_TRUNCATED_EXTENDED:
      FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
    case member_reader::RE_TOO_LONG:
      xalloc_die();
  }
}

namespace {

// The format HEADER is in: HBITS tells whether its mode field had bits
// above the permissions.
archive_format header_format(const block *header, const tar_stat *st, bool hbits) {
  if (is_posix_magic(header)) {
    const star_header &s = header->star;
    if (s.prefix[sizeof s.prefix - 1] == '\0' && isodigit(s.atime[0]) &&
        s.atime[sizeof s.atime - 1] == ' ' && isodigit(s.ctime[0]) &&
        s.ctime[sizeof s.ctime - 1] == ' ')
      return FMT_STAR;
    return st->xhdr.buffer.empty() ? FMT_USTAR : FMT_POSIX;
  }
  if (is_keb_magic(header)) return hbits ? FMT_OLDKEB : FMT_KEB;
  return FMT_V7;
}

// The fields pax records gave are not the header's to read or check.
void decode_times(const tar_options &options, const block *header, tar_stat *st,
                  archive_format fmt) {
  unsigned char given = st->pax_fields;
  if (!(given & PAX_FIELD_MTIME)) st->mtime = {time_from_header(header->header.mtime), 0};
  if (fmt == FMT_OLDKEB && options.incremental_option) {
    if (!(given & PAX_FIELD_ATIME)) st->atime = {time_from_header(header->oldkeb.atime), 0};
    if (!(given & PAX_FIELD_CTIME)) st->ctime = {time_from_header(header->oldkeb.ctime), 0};
  } else if (fmt == FMT_STAR) {
    if (!(given & PAX_FIELD_ATIME)) st->atime = {time_from_header(header->star.atime), 0};
    if (!(given & PAX_FIELD_CTIME)) st->ctime = {time_from_header(header->star.ctime), 0};
  } else {
    if (!(given & PAX_FIELD_ATIME)) st->atime = options.start_time;
    if (!(given & PAX_FIELD_CTIME)) st->ctime = options.start_time;
  }
}

// The owner or group name of the header, NUL-terminated: KEPT, which
// holds it unless a record REPLACED it; then copied from FIELD into COPY.
template <size_t N>
const char *header_name(const std::string &kept, bool replaced, const char (&field)[N],
                        char (&copy)[N + 1]) {
  if (!replaced) return kept.c_str();
  memcpy(copy, field, N);
  copy[N] = '\0';
  return copy;
}

// The owner, the group and the device numbers.
void decode_ids(const tar_options &options, id_cache &ids, const block *header, tar_stat *st,
                archive_format fmt, bool do_user_group) {
  const common_header &h = header->header;
  unsigned char given = st->pax_fields;
  if (!(given & PAX_FIELD_UNAME)) {
    st->had_owner_name = h.uname[0] != '\0';
    st->owner_name.assign(field_text(h.uname));
  }
  if (!(given & PAX_FIELD_GNAME)) {
    st->had_group_name = h.gname[0] != '\0';
    st->group_name.assign(field_text(h.gname));
  }

  if (fmt == FMT_V7) {
    if (!(given & PAX_FIELD_UID)) st->st.st_uid = uid_from_header(h.uid);
    if (!(given & PAX_FIELD_GID)) st->st.st_gid = gid_from_header(h.gid);
    st->st.st_rdev = 0;
    return;
  }
  // The names looked up are the header's own, as extraction has always
  // taken them; an id record wins over both.
  char copy[sizeof h.uname + 1];
  if (do_user_group && !(given & PAX_FIELD_UID)) {
    uid_t uid;
    if (!options.numeric_owner_option && h.uname[0] &&
        ids.uname_to_uid(header_name(st->owner_name, given & PAX_FIELD_UNAME, h.uname, copy),
                         &uid))
      st->st.st_uid = uid;
    else
      st->st.st_uid = uid_from_header(h.uid);
  }
  if (do_user_group && !(given & PAX_FIELD_GID)) {
    gid_t gid;
    if (!options.numeric_owner_option && h.gname[0] &&
        ids.gname_to_gid(header_name(st->group_name, given & PAX_FIELD_GNAME, h.gname, copy),
                         &gid))
      st->st.st_gid = gid;
    else
      st->st.st_gid = gid_from_header(h.gid);
  }
  if (h.typeflag == CHRTYPE || h.typeflag == BLKTYPE)
    st->st.st_rdev = makedev(major_from_header(h.devmajor), minor_from_header(h.devminor));
  else
    st->st.st_rdev = 0;
}

// Whether HEADER, decoded into ST, describes a sparse member in FMT.
bool sparse_header_p(const tar_stat *st, const block *header, archive_format fmt) {
  switch (fmt) {
    case FMT_OLDKEB:
    case FMT_KEB:
    case FMT_STAR:
      return header->header.typeflag == KEB_SPARSE;
    case FMT_POSIX:
      return !st->sparse_map.empty() || st->sparse_major > 0;
    case FMT_DEFAULT:
    case FMT_V7:
    case FMT_USTAR:
      return false;
  }
  return false;
}

// The 'S' layouts store the real size apart: st_size becomes it, and
// stored_size keeps the size field.
void sparse_fixup_sizes(tar_stat *st, const block *header, archive_format fmt) {
  if (fmt != FMT_OLDKEB && fmt != FMT_KEB && fmt != FMT_STAR) return;
  st->stored_size = st->st.st_size;
  st->st.st_size = fmt == FMT_STAR ? off_from_header(header->star_in.realsize)
                                   : off_from_header(header->oldkeb.realsize);
}

}  // namespace

// Whether transform_member_name may change NAME: by an expression, by
// --strip-components, or by the removal of an unsafe prefix (reported
// here already, once, as the removal itself would).
bool member_reader::name_may_change(const std::string &name) const {
  return !transform_.empty() || options_.strip_name_components || name.empty() ||
         safer_name_suffix(name.c_str(), false, options_.absolute_names_option) != name.c_str();
}

void member_reader::decode_header(block *header, tar_stat *st, archive_format *format,
                                  bool do_user_group) {
  const common_header &h = header->header;
  bool hbits;
  mode_t mode = mode_from_header(h.mode, &hbits);
  archive_format fmt = header_format(header, st, hbits);
  *format = fmt;
  st->st.st_mode = mode;
  st->stored_size = st->st.st_size;
  // The records first: a field they give is neither read from the header
  // nor checked there.
  pax_.decode(st);
  if (st->size_unread && !(st->pax_fields & PAX_FIELD_SIZE)) off_from_header(h.size);
  decode_times(options_, header, st, fmt);
  decode_ids(options_, ids_, header, st, fmt, do_user_group);

  // A volume header holds a label, never a member's data.
  if (h.typeflag != KEB_VOLHDR && sparse_header_p(st, header, fmt)) {
    sparse_fixup_sizes(st, header, fmt);
    st->sparse = true;
  } else {
    st->sparse = false;
    st->dumpdir_member =
        ((fmt == FMT_KEB || fmt == FMT_OLDKEB) && h.typeflag == KEB_DUMPDIR) || st->has_dumpdir;
  }

  // The stored name is kept apart again when the name is about to change.
  if (st->stored_name_is_name && name_may_change(st->name)) {
    st->stored_name = st->name;
    st->stored_name_is_name = false;
  }
  transform_member_name(options_, transform_, &st->name, XFORM_REGFILE);
  keep_link_as_read(st, h.typeflag);
  if (h.typeflag == LNKTYPE)
    transform_member_name(options_, transform_, &st->link_target, XFORM_LINK);
  else if (h.typeflag == SYMTYPE)
    transform_member_name(options_, transform_, &st->link_target, XFORM_SYMLINK);
}

int tar_timespec_cmp(archive_format format, timespec a, timespec b) {
  if (format != FMT_POSIX) a.tv_nsec = b.tv_nsec = 0;
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

