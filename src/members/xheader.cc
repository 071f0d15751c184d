#include "src/members/xheader.h"

#include <fnmatch.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "src/codecs/pax_records.h"
#include "src/codecs/sparse_map.h"
#include "src/diag/diag.h"
#include "src/members/safe_names.h"
#include "support/time_text.h"
#include "src/options/options.h"

namespace {

// Above this, a buffer is given back rather than kept for the next member.
constexpr size_t kept_capacity = 64 * 1024;

constexpr unsigned XHDR_PROTECTED = 1;  // no --pax-option override, no delete= pattern
constexpr unsigned XHDR_GLOBAL = 2;     // in a 'g' member: takes effect at once
// The sparse records that name the member and give its real size: they win
// over "path" and "size" records of the same buffer wherever they stand.
constexpr unsigned XHDR_SPARSE_NAME = 4;
constexpr unsigned XHDR_SPARSE_SIZE = 8;
// The keyword is a prefix: the rest of the record's keyword is a name.
constexpr unsigned XHDR_PREFIX = 16;

// The table stores this view's data() as a C string, which works because the view spans a whole
// literal and so ends at its NUL.
constexpr std::string_view xattr_prefix = "SCHILY.xattr.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Eleven octal digits: 8^11 - 1 = 8589934591.
constexpr time_t max_octal_mtime = 077777777777;  // what the 12-byte field holds

// Records.

void append_record(xheader *xhdr, std::string_view keyword, std::string_view value) {
  pax_record_append(&xhdr->buffer, keyword, value);
  xhdr->present = true;
}

// Coders: append the record of KEYWORD for ST (DATA per keyword, see the
// header).

// S in UTF-8; when it cannot be converted, its bytes unchanged, after a
// record telling readers that the strings from there on are not UTF-8.
void code_string(const pax_settings &settings, const char *s, const char *keyword,
                 xheader *xhdr) {
  std::string converted;
  // Text of 7-bit bytes is stored unchanged, so a run with only such names never opens a converter
  // for writing.
  if (string_ascii_p(s)) {
    append_record(xhdr, keyword, s);
    return;
  }
  if (settings.charsets.convert(true, s, &converted)) {
    append_record(xhdr, keyword, converted);
    return;
  }
  if (!xhdr->binary_marked) {
    append_record(xhdr, "hdrcharset", "BINARY");
    xhdr->binary_marked = true;
  }
  append_record(xhdr, keyword, s);
}

void code_num(uintmax_t value, const char *keyword, xheader *xhdr) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so it fits with its NUL.
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIuMAX, value);
  append_record(xhdr, keyword, buf);
}

// Ids are written as the unsigned values they are, so that an owner of
// 2^31 or more reads back; its 64-bit two's complement would not.
template <typename Id>
void code_id(Id id, const char *keyword, xheader *xhdr) {
  code_num(uintmax_t(id), keyword, xhdr);
}

void code_time(timespec t, const char *keyword, xheader *xhdr) {
  char buf[TIMESPEC_STRSIZE_BOUND];
  append_record(xhdr, keyword, code_timespec(t, buf));
}

// The bytes of a dumpdir: NUL-terminated entries, ended by an empty one.
size_t dumpdir_length(const char *p) {
  size_t total = 0;
  for (;;) {
    size_t len = strlen(p + total) + 1;
    total += len;
    // The lone NUL of the closing entry is counted too: "ab", "c" and the empty entry give 3 + 2 +
    // 1 = 6. A dumpdir without entries gives 1.
    if (len == 1) return total;
  }
}

void atime_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_time(st->atime, kw, x);
}
void ctime_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_time(st->ctime, kw, x);
}
// DATA may be null; otherwise it points to a timespec that is written in place of the member's own
// time.
void mtime_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *data) {
  code_time(data ? *static_cast<const timespec *>(data) : st->mtime, kw, x);
}
void gid_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_id(st->st.st_gid, kw, x);
}
void uid_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_id(st->st.st_uid, kw, x);
}
void gname_coder(const pax_settings &settings, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_string(settings, st->group_name.c_str(), kw, x);
}
void uname_coder(const pax_settings &settings, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_string(settings, st->owner_name.c_str(), kw, x);
}
void linkpath_coder(const pax_settings &settings, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_string(settings, st->link_target.c_str(), kw, x);
}
void path_coder(const pax_settings &settings, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_string(settings, st->name.c_str(), kw, x);
}
// Serves "size" and both sparse real-size keywords, so the three take their value from st_size. A
// caller that wants another number in one of them must set st_size before storing it.
void size_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_num(uintmax_t(st->st.st_size), kw, x);
}
void sparse_major_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_num(unsigned(st->sparse_major), kw, x);
}
void sparse_minor_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_num(unsigned(st->sparse_minor), kw, x);
}
void sparse_numblocks_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *) {
  code_num(st->sparse_map.size(), kw, x);
}
// DATA points to the index of the map entry to write, and the caller must keep it below the map's
// size. Offset and length are separate records, so the caller stores both for one index before
// going on to the next; the decoders pair them by that order.
void sparse_offset_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *data) {
  code_num(uintmax_t(st->sparse_map[*static_cast<const size_t *>(data)].offset), kw, x);
}
void sparse_numbytes_coder(const pax_settings &, const tar_stat *st, const char *kw, xheader *x, const void *data) {
  code_num(st->sparse_map[*static_cast<const size_t *>(data)].numbytes, kw, x);
}
// The value has NULs inside it, so its length is worked out from the closing empty entry and not
// with strlen.
void dumpdir_coder(const pax_settings &, const tar_stat *, const char *kw, xheader *x, const void *data) {
  const char *text = static_cast<const char *>(data);
  append_record(x, kw, std::string_view(text, dumpdir_length(text)));
}
void volume_string_coder(const pax_settings &settings, const tar_stat *, const char *kw, xheader *x, const void *data) {
  code_string(settings, static_cast<const char *>(data), kw, x);
}
void volume_number_coder(const pax_settings &, const tar_stat *, const char *kw, xheader *x, const void *data) {
  code_num(*static_cast<const uintmax_t *>(data), kw, x);
}
// The value as it is: attribute values are bytes, not text.
void xattr_coder(const pax_settings &, const tar_stat *, const char *kw, xheader *x, const void *data) {
  append_record(x, kw, static_cast<const xattr_entry *>(data)->value);
}

// Decoders: apply the value ARG (SIZE bytes, NUL-terminated) of KEYWORD to
// ST. A bad value is reported and leaves the field alone.

void decode_string(pax_decoding &d, std::string *out, const char *arg) {
  if (d.moved_value) {
    out->swap(*std::exchange(d.moved_value, nullptr));
    return;
  }
  std::string converted;
  if (!d.raw_strings && !string_ascii_p(arg) &&
      d.settings.charsets.convert(false, arg, &converted))
    *out = std::move(converted);
  else
    out->assign(arg);
}

// Gives known keywords whose value has no use here a table row, so that decx does not warn about
// them as unknown.
void dummy_decoder(pax_decoding &, tar_stat *, const char *, const char *, size_t) {}

// Works on the strings decoded after it, not on earlier ones. A value other than "BINARY" turns
// conversion back on.
void hdrcharset_decoder(pax_decoding &d, tar_stat *, const char *, const char *arg, size_t) {
  d.raw_strings = strcmp(arg, "BINARY") == 0;
}

// The fields a record gives are marked, so that the header's own are
// neither checked nor shown.
void atime_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  if (pax_decode_time(&st->atime, arg, size, kw)) st->pax_fields |= PAX_FIELD_ATIME;
}
void ctime_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  if (pax_decode_time(&st->ctime, arg, size, kw)) st->pax_fields |= PAX_FIELD_CTIME;
}
void mtime_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  if (pax_decode_time(&st->mtime, arg, size, kw)) st->pax_fields |= PAX_FIELD_MTIME;
}
// Ids span the platform's type, but for the all-ones value, with which
// the owner-changing calls leave the owner as it is.
template <typename Id>
bool decode_id(Id *id, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (!pax_decode_num(&u, arg, size, std::numeric_limits<Id>::max() - 1, kw)) return false;
  *id = Id(u);
  return true;
}
void gid_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  if (decode_id(&st->st.st_gid, kw, arg, size)) st->pax_fields |= PAX_FIELD_GID;
}
void uid_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  if (decode_id(&st->st.st_uid, kw, arg, size)) st->pax_fields |= PAX_FIELD_UID;
}
void gname_decoder(pax_decoding &d, tar_stat *st, const char *, const char *arg, size_t) {
  decode_string(d, &st->group_name, arg);
  st->had_group_name = true;
  st->pax_fields |= PAX_FIELD_GNAME;
}
void uname_decoder(pax_decoding &d, tar_stat *st, const char *, const char *arg, size_t) {
  decode_string(d, &st->owner_name, arg);
  st->had_owner_name = true;
  st->pax_fields |= PAX_FIELD_UNAME;
}
void linkpath_decoder(pax_decoding &d, tar_stat *st, const char *, const char *arg, size_t) {
  decode_string(d, &st->link_target, arg);
}
void path_decoder(pax_decoding &d, tar_stat *st, const char *, const char *arg, size_t) {
  // Decoded into the name, whose room a name decoded before has made: the
  // records are decoded twice, for the selection and then in full.
  decode_string(d, &st->name, arg);
  st->stored_name.swap(st->name);
  st->name_from_stored();
}
// The size also counts as the stored size: it is what the member occupies
// when the size field could not hold it.
void size_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (!pax_decode_num(&u, arg, size, INT64_MAX, kw)) return;
  st->st.st_size = st->stored_size = int64_t(u);
  st->pax_fields |= PAX_FIELD_SIZE;
}
void sparse_size_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (pax_decode_num(&u, arg, size, INT64_MAX, kw)) st->st.st_size = off_t(u);
}
void sparse_major_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (pax_decode_num(&u, arg, size, UINT32_MAX, kw)) st->sparse_major = int(u);
}
void sparse_minor_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (pax_decode_num(&u, arg, size, UINT32_MAX, kw)) st->sparse_minor = int(u);
}
// The announced count only bounds the entries that follow; the map grows
// with them, so a huge count in a small header costs nothing.
void sparse_numblocks_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (pax_decode_num(&u, arg, size, UINT32_MAX, kw)) {
    st->sparse_map.clear();
    st->xhdr.sparse_map_capacity = u;
    st->xhdr.sparse_next = sparse_entry{};
  }
}
bool sparse_map_full(const tar_stat *st) {
  return st->sparse_map.size() >= st->xhdr.sparse_map_capacity;
}
void sparse_offset_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (!pax_decode_num(&u, arg, size, INT64_MAX, kw)) return;
  if (sparse_map_full(st))
    pax_report_excess(kw, arg);
  else
    st->xhdr.sparse_next.offset = int64_t(u);
}
void sparse_numbytes_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  uintmax_t u;
  if (!pax_decode_num(&u, arg, size, UINT32_MAX, kw)) return;
  if (sparse_map_full(st)) {
    pax_report_excess(kw, arg);
    return;
  }
  st->xhdr.sparse_next.numbytes = u;
  st->sparse_map.push_back(st->xhdr.sparse_next);
  st->xhdr.sparse_next = sparse_entry{};
}
// OFFSET,LENGTH,OFFSET,LENGTH...; the pairs before an error stay.
void sparse_map_decoder(pax_decoding &, tar_stat *st, const char *kw, const char *arg, size_t size) {
  st->xhdr.sparse_next = sparse_entry{};
  sparse_map_decode_pax(kw, arg, size, st->xhdr.sparse_map_capacity, &st->sparse_map);
}
void dumpdir_decoder(pax_decoding &, tar_stat *st, const char *, const char *arg, size_t size) {
  st->dumpdir.assign(arg, size);
  st->has_dumpdir = true;
}
// Without --xattrs the records are read and dropped in silence: archives
// made with them are common, and nothing of them is lost but the attributes.
void xattr_decoder(pax_decoding &d, tar_stat *st, const char *kw, const char *arg, size_t size) {
  if (!d.options.xattrs_option) return;
  // Cut at its NUL, the name would set another attribute than the one stored.
  if (strlen(kw) != d.keyword_size) {
    error(0, 0, "%s: Ignoring an extended attribute whose name holds a NUL byte",
          quotearg_colon(st->name.c_str()));
    return;
  }
  st->xattr_map.push_back({kw + xattr_prefix.size(), std::string(arg, size)});
}
void volume_label_decoder(pax_decoding &d, tar_stat *, const char *, const char *arg, size_t) {
  decode_string(d, &d.volume_label, arg);
  d.has_volume_label = true;
}
void volume_filename_decoder(pax_decoding &d, tar_stat *, const char *, const char *arg, size_t) {
  decode_string(d, &d.continued_file_name, arg);
}
void volume_size_decoder(pax_decoding &d, tar_stat *, const char *kw, const char *arg, size_t size) {
  pax_decode_num(&d.continued_file_size, arg, size, UINTMAX_MAX, kw);
}
void volume_offset_decoder(pax_decoding &d, tar_stat *, const char *kw, const char *arg, size_t size) {
  pax_decode_num(&d.continued_file_offset, arg, size, UINTMAX_MAX, kw);
}

using coder_fn = void (*)(const pax_settings &, const tar_stat *, const char *, xheader *,
                          const void *);
using decoder_fn = void (*)(pax_decoding &, tar_stat *, const char *, const char *, size_t);

// One keyword with its two directions. A decoder is called without a null check, so each row must
// have one; a coder may be null, and xheader_store checks for that.
struct xhdr_tab_entry {
  const char *keyword;
  coder_fn coder;      // null: never written from a member record
  decoder_fn decoder;
  unsigned flags;
};

// The decoder pointer also serves as a row's identity: names_keyword_p and apply_member_record
// compare it with path_decoder, linkpath_decoder and size_decoder. A new row that reuses one of
// these takes on its special treatment as well. The first matching row wins, so a prefix row must
// not stand ahead of a longer keyword that it covers.
constexpr xhdr_tab_entry xhdr_tab[] = {
    {"atime", atime_coder, atime_decoder, 0},
    {"comment", nullptr, dummy_decoder, 0},
    {"charset", nullptr, dummy_decoder, 0},
    // Written by other archivers in front of names that are not UTF-8.
    {"hdrcharset", nullptr, hdrcharset_decoder, 0},
    {"ctime", ctime_coder, ctime_decoder, 0},
    {"gid", gid_coder, gid_decoder, 0},
    {"gname", gname_coder, gname_decoder, 0},
    {"linkpath", linkpath_coder, linkpath_decoder, 0},
    {"mtime", mtime_coder, mtime_decoder, 0},
    {"path", path_coder, path_decoder, 0},
    {"size", size_coder, size_decoder, 0},
    {"uid", uid_coder, uid_decoder, 0},
    {"uname", uname_coder, uname_decoder, 0},

    {"KEB.sparse.name", path_coder, path_decoder, XHDR_PROTECTED | XHDR_SPARSE_NAME},
    {"KEB.sparse.major", sparse_major_coder, sparse_major_decoder, XHDR_PROTECTED},
    {"KEB.sparse.minor", sparse_minor_coder, sparse_minor_decoder, XHDR_PROTECTED},
    {"KEB.sparse.realsize", size_coder, sparse_size_decoder, XHDR_PROTECTED | XHDR_SPARSE_SIZE},
    {"KEB.sparse.numblocks", sparse_numblocks_coder, sparse_numblocks_decoder, XHDR_PROTECTED},
    {"KEB.sparse.size", size_coder, sparse_size_decoder, XHDR_PROTECTED | XHDR_SPARSE_SIZE},
    {"KEB.sparse.offset", sparse_offset_coder, sparse_offset_decoder, XHDR_PROTECTED},
    {"KEB.sparse.numbytes", sparse_numbytes_coder, sparse_numbytes_decoder, XHDR_PROTECTED},
    // Written in pieces (xheader_string_*), so it has no coder.
    {"KEB.sparse.map", nullptr, sparse_map_decoder, 0},
    {"KEB.dumpdir", dumpdir_coder, dumpdir_decoder, XHDR_PROTECTED},
    {xattr_prefix.data(), xattr_coder, xattr_decoder, XHDR_PREFIX},

    {"KEB.volume.label", volume_string_coder, volume_label_decoder, XHDR_PROTECTED | XHDR_GLOBAL},
    {"KEB.volume.filename", volume_string_coder, volume_filename_decoder,
     XHDR_PROTECTED | XHDR_GLOBAL},
    {"KEB.volume.size", volume_number_coder, volume_size_decoder, XHDR_PROTECTED | XHDR_GLOBAL},
    {"KEB.volume.offset", volume_number_coder, volume_offset_decoder,
     XHDR_PROTECTED | XHDR_GLOBAL},
};

// A prefix keyword matches the keywords that go on beyond it.
const xhdr_tab_entry *locate_handler(const char *keyword) {
  // Ordinary keywords must match as a whole. The bare prefix "SCHILY.xattr." names no attribute
  // and finds no row, so it is treated as unknown.
  for (const xhdr_tab_entry &e : xhdr_tab) {
    if (!(e.flags & XHDR_PREFIX) ? strcmp(e.keyword, keyword) == 0
                                 : strncmp(e.keyword, keyword, strlen(e.keyword)) == 0 &&
                                       keyword[strlen(e.keyword)] != '\0')
      return &e;
  }
  return nullptr;
}

// The keywords that name a member or its link target.
bool names_keyword_p(const xhdr_tab_entry *t) {
  // Comparing decoders instead of texts lets "KEB.sparse.name" count as a name along with "path".
  return t->decoder == path_decoder || t->decoder == linkpath_decoder;
}

// Whether the records of T are decoded in the pass for the names only, or
// in the full one. The names pass also takes what tells how the bytes of
// names are read; the full pass leaves the names it has set.
bool in_pass_p(const xhdr_tab_entry *t, bool names_only, bool names_decoded) {
  bool names = names_keyword_p(t);
  if (names_only) return names || t->decoder == hdrcharset_decoder;
  return !(names && names_decoded);
}

// Decoding records.

using record_handler = void (*)(pax_decoding &d, tar_stat *st, const char *keyword,
                                const char *value, size_t size);

// Below this a name record's value is copied; from it on, it is moved out
// of its buffer, so that a huge name is held once.
constexpr size_t movable_value_size = 64 * 1024;

// Used on writing and on reading alike. An overridden keyword can be skipped because its option
// value is supplied separately, by xheader_finish or by the last step of decode_all; a deleted one
// gets no replacement.
bool settings_skip_p(const pax_settings &settings, const char *keyword) {
  return settings.keyword_deleted_p(keyword) || settings.keyword_overridden_p(keyword);
}

// Where the member record's text that a name record of T sets lives.
xheader::cut_kind cut_kind_of(const xhdr_tab_entry *t) {
  return t->decoder == linkpath_decoder ? xheader::CUT_LINK : xheader::CUT_NAME;
}

const std::string &cut_text(const tar_stat &st, xheader::cut_kind kind) {
  if (kind == xheader::CUT_LINK) return st.link_target;
  return st.stored_name_is_name ? st.name : st.stored_name;
}

// Puts the value moved out of ST's extended header back in place; returns
// its size.
size_t restore_cut(tar_stat *st) {
  xheader &x = st->xhdr;
  const std::string &text = cut_text(*st, x.cut);
  x.buffer.insert(x.cut_offset, text);
  x.cut = xheader::CUT_NONE;
  return text.size();
}

// Whether the names pass sets the text of KIND from the record of T with
// KEYWORD (as apply_member_record decides), and nothing after it may set
// that text again: the moved value is then where it went until the end.
bool record_sets_text_p(const pax_decoding &d, const xhdr_tab_entry *t, const char *keyword) {
  if (!names_keyword_p(t) || settings_skip_p(d.settings, keyword)) return false;
  if (!d.settings.keyword_override_list.empty()) return false;
  return (t->flags & XHDR_SPARSE_NAME) || t->decoder != path_decoder || !d.sparse_name_given;
}

// Whether a value decodes to its own bytes.
bool decodes_as_is_p(const pax_decoding &d, std::string_view value) {
  // A NUL ends the decoded text early.
  if (value.find('\0') != std::string_view::npos) return false;
  if (d.raw_strings || d.settings.charsets.takes_utf8_as_is()) return true;
  return std::none_of(value.begin(), value.end(), [](char c) { return (c & 0x80) != 0; });
}

// Moves the value at [VALUE, VALUE+SIZE) of ST's extended header out into
// *OUT; the buffer keeps the rest of the record, RECORD its start.
void move_value_out(tar_stat *st, xheader::cut_kind kind, size_t record, size_t value,
                    size_t size, std::string *out) {
  std::string &buffer = st->xhdr.buffer;
  std::string rest;
  rest.reserve(buffer.size() - size);
  rest.append(buffer, 0, value).append(buffer, value + size);
  out->swap(buffer);
  out->erase(0, value);
  out->resize(size);
  buffer.swap(rest);
  st->xhdr.cut = kind;
  st->xhdr.cut_record = record;
  st->xhdr.cut_offset = value;
}

// The records of a buffer read from an archive: the header block, then
// data. A malformed record ends them (reported unless QUIET). With ST, the
// buffer is ST's own extended header and a huge name record's value may
// be moved out of it into ST (names pass only: MAY_MOVE).
void decode_records(pax_decoding &d, xheader *xhdr, tar_stat *st, record_handler handler,
                    bool quiet, bool may_move = false) {
  if (xhdr->buffer.size() <= BLOCKSIZE) return;
  d.raw_strings = false;
  d.sparse_name_given = d.sparse_size_given = false;
  size_t pos = BLOCKSIZE;
  pax_record record;
  for (;;) {
    // A record whose value went out was decoded with it.
    if (xhdr->cut != xheader::CUT_NONE && pos == xhdr->cut_record) {
      pos = xhdr->cut_offset + 1;
      continue;
    }
    std::string_view rest(xhdr->buffer.data() + pos, xhdr->buffer.size() - pos);
    if (!pax_record_next(&rest, &record, quiet)) return;
    size_t value = size_t(record.value.data() - xhdr->buffer.data());
    size_t size = record.value.size();
    size_t next = xhdr->buffer.size() - rest.size();
    std::string moved;
    // Only a huge value, or a record after one that went out, has a say.
    if (may_move && (size >= movable_value_size || xhdr->cut != xheader::CUT_NONE)) {
      std::string keyword(record.keyword);
      const xhdr_tab_entry *t = locate_handler(keyword.c_str());
      if (t && record_sets_text_p(d, t, keyword.c_str())) {
        // A later record of the same text: the earlier value goes back.
        if (xhdr->cut == cut_kind_of(t)) {
          pos += restore_cut(st);
          continue;
        }
        if (xhdr->cut == xheader::CUT_NONE && size >= movable_value_size &&
            decodes_as_is_p(d, record.value)) {
          move_value_out(st, cut_kind_of(t), pos, value, size, &moved);
          d.moved_value = &moved;
          next = value + 1;
        }
      }
    }
    // The decoders take NUL-terminated texts: the '=' and the newline are
    // replaced in place for the call.
    char *base = xhdr->buffer.data();
    char *eq = base + value - 1;
    char *newline = d.moved_value ? nullptr : eq + 1 + size;
    *eq = '\0';
    if (newline) *newline = '\0';
    d.keyword_size = record.keyword.size();
    handler(d, st, eq - d.keyword_size, d.moved_value ? moved.c_str() : eq + 1, size);
    *eq = '=';
    if (newline) *newline = '\n';
    // Not taken after all: the value goes back where it was.
    if (std::exchange(d.moved_value, nullptr)) {
      xhdr->buffer.insert(xhdr->cut_offset, moved);
      xhdr->cut = xheader::CUT_NONE;
      next += size;
    }
    pos = next;
  }
}

// Applies one record of the member's own extended header. After a sparse
// name, "path" names only the stand-in header; after a sparse size, "size"
// gives only the stored size.
void apply_member_record(pax_decoding &d, const xhdr_tab_entry *t, tar_stat *st,
                         const char *keyword, const char *value, size_t size) {
  if (t->decoder == path_decoder && !(t->flags & XHDR_SPARSE_NAME) && d.sparse_name_given)
    return;
  if (t->decoder == size_decoder && d.sparse_size_given) {
    uintmax_t u;
    if (pax_decode_num(&u, value, size, INT64_MAX, keyword)) {
      st->stored_size = int64_t(u);
      st->pax_fields |= PAX_FIELD_SIZE;
    }
    return;
  }
  t->decoder(d, st, keyword, value, size);
  d.sparse_name_given |= (t->flags & XHDR_SPARSE_NAME) != 0;
  d.sparse_size_given |= (t->flags & XHDR_SPARSE_SIZE) != 0;
}

// A record of the member's own extended header.
void decx(pax_decoding &d, tar_stat *st, const char *keyword, const char *value, size_t size) {
  if (settings_skip_p(d.settings, keyword)) return;
  const xhdr_tab_entry *t = locate_handler(keyword);
  if (!t) {
    if (d.unknown_keywords_warned.insert(keyword).second)
      WARNOPT(WARN_UNKNOWN_KEYWORD,
              (0, 0, "Ignoring unknown extended header keyword `%s'", keyword));
    return;
  }
  if (in_pass_p(t, false, st->xhdr.names_decoded))
    apply_member_record(d, t, st, keyword, value, size);
}

void decx_names(pax_decoding &d, tar_stat *st, const char *keyword, const char *value,
                size_t size) {
  if (settings_skip_p(d.settings, keyword)) return;
  const xhdr_tab_entry *t = locate_handler(keyword);
  if (t && in_pass_p(t, true, false)) apply_member_record(d, t, st, keyword, value, size);
}

// A record of a 'g' member.
void decg(pax_decoding &d, tar_stat *, const char *keyword, const char *value, size_t size) {
  const xhdr_tab_entry *t = locate_handler(keyword);
  if (t && (t->flags & XHDR_GLOBAL))
    t->decoder(d, &d.global_scratch, keyword, value, size);
  else
    d.global_header_override_list.push_back({size_t(keyword - d.global_records.buffer.data()),
                                              d.keyword_size,
                                              size_t(value - d.global_records.buffer.data()),
                                              size});
}

// Applies the record of KEYWORD to ST when it is decoded in this pass;
// keywords outside the table are passed over in silence.
void apply_listed(pax_decoding &d, tar_stat *st, const char *keyword, size_t keyword_size,
                  const char *value, size_t size, bool names_only) {
  const xhdr_tab_entry *t = locate_handler(keyword);
  if (t && in_pass_p(t, names_only, st->xhdr.names_decoded)) {
    d.keyword_size = keyword_size;
    t->decoder(d, st, keyword, value, size);
  }
}

// Applies LIST to ST, newest entry first.
void apply_list(pax_decoding &d, const std::vector<keyword_value> &list, tar_stat *st,
                bool names_only) {
  d.raw_strings = false;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    apply_listed(d, st, it->keyword.c_str(), it->keyword.size(), it->value.c_str(),
                 it->value.size(), names_only);
}

// The same for the records of the last 'g' member.
void apply_global_records(pax_decoding &d, tar_stat *st, bool names_only) {
  d.raw_strings = false;
  const char *base = d.global_records.buffer.data();
  const auto &list = d.global_header_override_list;
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    apply_listed(d, st, base + it->keyword, it->keyword_size, base + it->value, it->value_size,
                 names_only);
}

void decode_all(pax_decoding &d, tar_stat *st, bool names_only) {
  // Most members of most archives have nothing to decode.
  if (!d.has_records(st)) return;
  apply_list(d, d.settings.keyword_global_override_list, st, names_only);
  apply_global_records(d, st, names_only);
  decode_records(d, &st->xhdr, st, names_only ? decx_names : decx, names_only, names_only);
  apply_list(d, d.settings.keyword_override_list, st, names_only);
}

// Options.

// A decimal number of seconds, optionally signed, within 32 bits.
bool parse_header_mtime(const char *text, time_t *t) {
  const char *p = text;
  // The sign is taken off here and a digit must follow at once, so "", "-" and "+-5" are refused.
  // *T is written only on success.
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (!is_digit(*p)) return false;
  uintmax_t u;
  // Text left over after the digits is refused, so "1.5" and "10s" are not accepted.
  if (!pax_scan_decimal(&p, &u) || *p) return false;
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not. The
  // negation below is done in intmax_t, where it cannot overflow.
  if (u > (negative ? uintmax_t(INT32_MAX) + 1 : uintmax_t(INT32_MAX))) return false;
  *t = negative ? time_t(-intmax_t(u)) : time_t(u);
  return true;
}

// A refused value changes neither *GIVEN nor *T, so a time accepted from an earlier option stays
// in force.
void set_header_mtime(const char *value, bool *given, time_t *t) {
  if (parse_header_mtime(value, t))
    *given = true;
  else
    ERROR((0, 0, "Time stamp is out of allowed range"));
}

// A fixed set of characters, so that splitting an option does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Directory part and last component of a file name, as the POSIX dirname
// and basename give them.
std::string dir_part(const std::string &name) {
  size_t len = name.size();
  while (len > 1 && name[len - 1] == '/') len--;
  // The search starts at the last character kept, so trailing slashes are not taken for the
  // separator. "a/b/" and "a//b" give "a", "b" and the empty name give ".", and "/b" gives "/".
  size_t slash = name.rfind('/', len ? len - 1 : 0);
  if (slash == std::string::npos || len == 0) return ".";
  while (slash > 0 && name[slash - 1] == '/') slash--;
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

std::string last_part(const std::string &name) {
  size_t len = name.size();
  while (len > 1 && name[len - 1] == '/') len--;
  size_t slash = name.rfind('/', len ? len - 1 : 0);
  // The length test is for "/" itself: cutting after its slash would leave an empty name. "a/b/"
  // gives "b", and an empty name stays empty.
  if (slash == std::string::npos || len == 1) return name.substr(0, len);
  return name.substr(slash + 1, len - slash - 1);
}

}  // namespace

// Clearing the buffer first matters because the decoders expect it to begin with this header
// block. present is set before the read and stays set if the read fails, so the caller must go by
// the result.
bool xheader_read(block_source &source, xheader *xhdr, block *header, uint64_t size) {
  xhdr->buffer.clear();
  xhdr->present = true;
  return read_header_and_data(source, header, size, false, &xhdr->buffer);
}

pax_decoding::pax_decoding(const tar_options &options, const pax_settings &settings,
                           std::string &volume_label, bool &has_volume_label)
    : options(options),
      settings(settings),
      volume_label(volume_label),
      has_volume_label(has_volume_label) {}

bool pax_decoding::has_records(const tar_stat *st) const {
  return st->xhdr.buffer.size() > BLOCKSIZE || !global_header_override_list.empty() ||
         !settings.keyword_global_override_list.empty() ||
         !settings.keyword_override_list.empty();
}

void pax_decoding::decode(tar_stat *st) { decode_all(*this, st, false); }

void pax_decoding::decode_names(tar_stat *st) {
  decode_all(*this, st, true);
  st->xhdr.names_decoded = true;
}

void pax_decoding::decode_global(xheader *xhdr) {
  global_header_override_list.clear();
  // The records are kept where they were read, each keyword and value
  // ended by a NUL, rather than copied: a huge one is held once.
  global_records.buffer.swap(xhdr->buffer);
  decode_records(*this, &global_records, nullptr, decg, false);
  std::string &buffer = global_records.buffer;
  for (const global_record &r : global_header_override_list)
    buffer[r.keyword + r.keyword_size] = buffer[r.value + r.value_size] = '\0';
}

void xheader_restore_cut(tar_stat *st) {
  if (st->xhdr.cut != xheader::CUT_NONE) restore_cut(st);
}

std::array<std::string_view, 3> xheader_raw(const tar_stat &st) {
  const xheader &x = st.xhdr;
  std::string_view buffer = x.buffer;
  if (x.cut == xheader::CUT_NONE) return {buffer, {}, {}};
  return {buffer.substr(0, x.cut_offset), cut_text(st, x.cut),
          buffer.substr(x.cut_offset)};
}

void xheader_destroy(xheader *xhdr) {
  if (xhdr->buffer.capacity() > kept_capacity)
    std::string().swap(xhdr->buffer);
  else
    xhdr->buffer.clear();
  xhdr->present = false;
  xhdr->finished = false;
  xhdr->string_length = 0;
  xhdr->binary_marked = false;
  xhdr->sparse_map_capacity = 0;
  xhdr->sparse_next = sparse_entry{};
  xhdr->names_decoded = false;
  xhdr->cut = xheader::CUT_NONE;
}

// Does nothing, without a message, when the header is finished, the keyword has no coder, or an
// option deletes or overrides it. DATA must be of the type that the keyword's coder casts it to;
// only coders that ignore it, or test it as mtime's does, accept null.
void xheader_store(const pax_settings &settings, const char *keyword, tar_stat *st,
                   const void *data) {
  if (st->xhdr.finished) return;
  const xhdr_tab_entry *t = locate_handler(keyword);
  if (!t || !t->coder) return;
  if (settings_skip_p(settings, keyword)) return;
  // The caller's keyword is passed on and not the row's, because a prefix row holds only the
  // prefix and the attribute name would be lost.
  t->coder(settings, st, keyword, &st->xhdr, data);
}

void xheader_store_xattrs(const pax_settings &settings, tar_stat *st) {
  std::string keyword;
  for (const xattr_entry &x : st->xattr_map) {
    keyword.assign(xattr_prefix).append(x.name);
    xheader_store(settings, keyword.c_str(), st, &x);
  }
}

// A value made of pieces is built at the end of the buffer: begin, then add for each piece, then
// end. No other record may be stored in between, because the end step takes the last string_length
// bytes as the value.
void xheader_string_begin(xheader *xhdr) { xhdr->string_length = 0; }

void xheader_string_add(xheader *xhdr, const char *text) {
  if (xhdr->finished) return;
  size_t len = strlen(text);
  xhdr->buffer.append(text, len);
  xhdr->string_length += len;
}

bool xheader_string_end(xheader *xhdr, const char *keyword) {
  if (xhdr->finished) return false;
  size_t value_len = xhdr->string_length;
  size_t value_start = xhdr->buffer.size() - value_len;
  xhdr->string_length = 0;
  // The length counts its own digits. For "KEB.sparse.map" with the value "0,512" it is 2 + 1 + 14
  // + 1 + 5 + 1 = 24, and the record reads "24 KEB.sparse.map=0,512" and a newline. It is known
  // only now, so the prefix is inserted in front of the value already in place.
  uint64_t len = pax_record_length(strlen(keyword), value_len);
  if (len > UINT32_MAX) {
    ERROR((0, 0, "Generated keyword/value pair is too long (keyword=%s, length=%s)", keyword,
           std::to_string(len).c_str()));
    // Without its prefix the value would be stray bytes, so it is cut off and the buffer ends with
    // a complete record again.
    xhdr->buffer.resize(value_start);
    return false;
  }
  std::string prefix = std::to_string(len) + ' ' + keyword + '=';
  xhdr->buffer.insert(value_start, prefix);
  xhdr->buffer.push_back('\n');
  xhdr->present = true;
  return true;
}

namespace {

// Goes round the keyword table, so keywords unknown to it are written as well. The values pass
// through code_string and become UTF-8 where they can be converted.
void code_list(const pax_settings &settings, const std::vector<keyword_value> &list,
               xheader *xhdr) {
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    code_string(settings, it->value.c_str(), it->keyword.c_str(), xhdr);
}

}  // namespace

// Must run once per header, after the last xheader_store: a second call would append the option
// values again. A member with no records of its own still gets a header when there are per-member
// options, because appending them sets present.
void xheader_finish(const pax_settings &settings, xheader *xhdr) {
  code_list(settings, settings.keyword_override_list, xhdr);
  xhdr->finished = true;
}

void xheader_add_global_options(const pax_settings &settings, xheader *xhdr) {
  code_list(settings, settings.keyword_global_override_list, xhdr);
}

time_t xheader_clamp_mtime(time_t t) {
  // The member's own time may be beyond the octal field; this header's
  // time matters little, so it is clamped rather than refused.
  return std::clamp<time_t>(t, 0, max_octal_mtime);
}

std::string xheader_format_name(const tar_stat *st, const char *template_text, size_t n,
                                bool absolute_names) {
  std::string dir, base;
  if (st) {
    // The name as stored in the archive is preferred; the working name serves when there is none.
    const std::string &file_name = st->stored_name.empty() ? st->name : st->stored_name;
    // The temporary from dir_part lives until the end of this statement, by which time dir has its
    // own copy.
    dir = safer_name_suffix(dir_part(file_name).c_str(), false, absolute_names);
    base = last_part(file_name);
  }
  // With process id 42, "%d/PaxHeaders.%p/%f" for "a/b.txt" becomes "a/PaxHeaders.42/b.txt".
  // Without a member %d and %f expand to nothing. Slashes left at the end are removed, but a
  // result of just "/" stays.
  std::string out;
  for (const char *p = template_text; *p; p++) {
    // A '%' that ends the template has nothing to select and is copied as it is.
    if (*p != '%' || !p[1]) {
      out += *p;
      continue;
    }
    switch (*++p) {
      case '%': out += '%'; break;
      case 'd': out += dir; break;
      case 'f': out += base; break;
      case 'p': out += std::to_string(getpid()); break;
      case 'n': out += std::to_string(n); break;
      default:
        out += '%';
        out += *p;
        break;
    }
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

pax_settings::pax_settings(const std::vector<std::string> &texts) {
  for (const std::string &text : texts) set_option(text.c_str());
}

// With no fnmatch flags, '*' also matches '/' and a leading '.', so "SCHILY.xattr.*" covers every
// attribute record.
bool pax_settings::keyword_deleted_p(const char *keyword) const {
  for (const std::string &pattern : keyword_pattern_list)
    if (fnmatch(pattern.c_str(), keyword, 0) == 0) return true;
  return false;
}

// Looks only at the per-member ("keyword:=value") list. Global options are mere defaults that a
// member's own record may replace, so they must not suppress it.
bool pax_settings::keyword_overridden_p(const char *keyword) const {
  for (const keyword_value &kv : keyword_override_list)
    if (kv.keyword == keyword) return true;
  return false;
}

std::string pax_settings::xhdr_name(const tar_stat *st, bool absolute_names) const {
  return xheader_format_name(st, exthdr_name_set ? exthdr_name.c_str() : "%d/PaxHeaders.%p/%f",
                             0, absolute_names);
}

// No member is involved, so only %p, %n and %% are of use in this template. N keeps the names of
// several global headers apart when the template uses %n.
std::string pax_settings::ghdr_name(size_t n) const {
  if (globexthdr_name_set) return xheader_format_name(nullptr, globexthdr_name.c_str(), n, false);
  const char *tmp = getenv("TMPDIR");
  std::string name = std::string(tmp ? tmp : "/tmp") + "/GlobalHead.%p.%n";
  return xheader_format_name(nullptr, name.c_str(), n, false);
}

// Commas separate the items and cannot be escaped, so a value cannot contain one.
// "delete=atime,mtime:=5" gives "delete=atime" and "mtime:=5". An empty item has no '=' and is a
// usage error.
void pax_settings::set_option(const char *text) {
  std::string_view rest = text;
  for (;;) {
    size_t comma = rest.find(',');
    set_one(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

void pax_settings::set_one(std::string_view item) {
  size_t eq = item.find('=');
  if (eq == std::string_view::npos)
    USAGE_ERROR((0, 0, "Keyword %s is unknown or not yet implemented", std::string(item).c_str()));

  std::string_view keyword = item.substr(0, eq);
  // The colon must stand directly before the '=': "mtime:=5" sets a per-member value, "mtime=5" a
  // global one. It is removed before the blanks are trimmed, so "mtime :=5" also gives "mtime".
  bool per_member = !keyword.empty() && keyword.back() == ':';
  if (per_member) keyword.remove_suffix(1);
  while (!keyword.empty() && is_blank(keyword.back())) keyword.remove_suffix(1);
  while (!keyword.empty() && is_blank(keyword.front())) keyword.remove_prefix(1);
  std::string_view value = item.substr(eq + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);

  std::string kw(keyword);
  std::string val(value);
  if (kw == "delete") {
    // A pattern is refused if it matches even one protected keyword, so "KEB.*" and a plain "*"
    // both end the run.
    for (const xhdr_tab_entry &e : xhdr_tab)
      if ((e.flags & XHDR_PROTECTED) && fnmatch(val.c_str(), e.keyword, 0) == 0)
        USAGE_ERROR((0, 0, "Pattern %s cannot be used", quote(val.c_str())));
    keyword_pattern_list.push_back(std::move(val));
  } else if (kw == "exthdr.name") {
    exthdr_name = std::move(val);
    exthdr_name_set = true;
  } else if (kw == "globexthdr.name") {
    globexthdr_name = std::move(val);
    globexthdr_name_set = true;
  } else if (kw == "exthdr.mtime") {
    set_header_mtime(val.c_str(), &exthdr_mtime_option, &exthdr_mtime);
  } else if (kw == "globexthdr.mtime") {
    set_header_mtime(val.c_str(), &globexthdr_mtime_option, &globexthdr_mtime);
  } else {
    // Only protected keywords are refused. One that the table does not know is accepted, and will
    // be written but passed over on reading.
    const xhdr_tab_entry *t = locate_handler(kw.c_str());
    if (t && (t->flags & XHDR_PROTECTED))
      USAGE_ERROR((0, 0, "Keyword %s cannot be overridden", kw.c_str()));
    (per_member ? keyword_override_list : keyword_global_override_list)
        .push_back({std::move(kw), std::move(val)});
  }
}

utf8_converter::~utf8_converter() {
  for (iconv_t cd : converters_)
    if (cd != iconv_t(-1)) iconv_close(cd);
}

void utf8_converter::swap(utf8_converter &other) noexcept {
  std::swap(converters_, other.converters_);
  std::swap(opened_, other.opened_);
  std::swap(codeset_known_, other.codeset_known_);
  std::swap(takes_utf8_as_is_, other.takes_utf8_as_is_);
}

bool utf8_converter::takes_utf8_as_is() {
  if (!codeset_known_) {
    codeset_known_ = true;
    const char *charset = nl_langinfo(CODESET);
    takes_utf8_as_is_ = strcmp(charset, "UTF-8") == 0 || strcmp(charset, "ANSI_X3.4-1968") == 0;
  }
  return takes_utf8_as_is_;
}

bool utf8_converter::convert(bool to_utf8, const char *input, std::string *output) {
  int i = to_utf8 ? 1 : 0;
  // Each direction is opened on first use, with the charset of the locale in force at that moment,
  // so the locale must be set before. The flag is raised before the attempt, so a failed open is
  // remembered and not tried again for every name.
  if (!opened_[i]) {
    opened_[i] = true;
    const char *charset = nl_langinfo(CODESET);
    converters_[i] = to_utf8 ? iconv_open("UTF-8", charset) : iconv_open(charset, "UTF-8");
  }
  iconv_t cd = converters_[i];
  if (cd == iconv_t(-1)) return false;

  size_t in_left = strlen(input);
  // Room for five output bytes per input byte. If a conversion needs more, iconv fails and the
  // caller falls back to the unconverted bytes.
  output->assign(in_left * 5, '\0');
  char *in = const_cast<char *>(input);
  char *out = output->data();
  size_t out_left = output->size();
  // The descriptor is reused, and an earlier conversion that failed may have left it in the middle
  // of a shift state; this puts it back to its initial one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // The second call writes the sequence that returns a stateful charset to its initial state,
  // which would otherwise be lacking at the end of the text. After a failure *OUTPUT holds no
  // usable text.
  if (iconv(cd, &in, &in_left, &out, &out_left) == size_t(-1) ||
      iconv(cd, nullptr, nullptr, &out, &out_left) == size_t(-1))
    return false;
  output->resize(size_t(out - output->data()));
  return true;
}

// An empty string counts as ASCII, so it never reaches the converter.
bool string_ascii_p(const char *s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) & 0x80) return false;
  return true;
}
