#include "src/members/header_write.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/codecs/format.h"
#include "src/members/header_read.h"
#include "support/idcache.h"
#include "src/members/xheader.h"
#include "src/options/options.h"
#include "support/modechange.h"

namespace {

constexpr size_t NAME_FIELD_SIZE = sizeof(common_header::name);
constexpr size_t PREFIX_FIELD_SIZE = sizeof(ustar_header::prefix);

constexpr uint64_t MAX_OCTAL_8 = max_octal(7);    // 2097151: mode, ids, devices
constexpr uint64_t MAX_OCTAL_12 = max_octal(11);  // 8589934591: size, times

bool keb_format() {
  archive_format format = the_member_writer().format();
  return format == FMT_OLDKEB || format == FMT_KEB;
}

template <typename T>
bool typed_to_chars(T value, char *where, size_t size, const char *type) {
  return ::typed_to_chars(value, where, size, type, keb_format());
}

template <size_t N>
void zero_field(char (&field)[N], char fill) {
  memset(field, fill, N - 1);
  field[N - 1] = '\0';
}

block *write_short_name(tar_stat *st) {
  block *header = find_next_block();
  memset(header->buffer, 0, BLOCKSIZE);
  tar_name_copy_str(header->header.name, st->name.c_str(), NAME_FIELD_SIZE);
  return header;
}

// A long-name ('L') or long-link ('K') record holding TEXT and its NUL.
void write_keb_long_link(tar_stat *st, const std::string &text, char type) {
  size_t size = text.size() + 1;
  block *header = start_private_header("././@LongLink", size, time(nullptr));
  // Fixed values, so that the record does not depend on who writes it when.
  zero_field(header->header.mtime, '0');
  zero_field(header->header.mode, '0');
  zero_field(header->header.uid, '0');
  zero_field(header->header.gid, '0');
  memset(header->header.devmajor, 0, sizeof header->header.devmajor);
  memset(header->header.devminor, 0, sizeof header->header.devminor);
  string_to_chars(uid_to_uname(0), header->header.uname, sizeof header->header.uname);
  string_to_chars(gid_to_gname(0), header->header.gname, sizeof header->header.gname);
  memcpy(header->header.magic, OLDKEB_MAGIC, sizeof OLDKEB_MAGIC);
  header->header.typeflag = type;
  finish_header(st, header, -1);

  const char *p = text.c_str();
  while (size > 0) {
    block *b = find_next_block();
    size_t avail = available_space_after(b);
    if (size <= avail) {
      memcpy(bytes(b), p, size);
      size_t used = (size + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE;
      memset(bytes(b) + size, 0, used - size);
      set_next_block_after(b + used / BLOCKSIZE - 1);
      break;
    }
    memcpy(bytes(b), p, avail);
    p += avail;
    size -= avail;
    set_next_block_after(b + avail / BLOCKSIZE - 1);
  }
}

block *write_ustar_long_name(const char *name) {
  size_t length = strlen(name);
  if (length > PREFIX_FIELD_SIZE + NAME_FIELD_SIZE + 1) {
    ERROR((0, 0, "%s: file name is too long (max %d); not dumped", quotearg_colon(name),
           int(PREFIX_FIELD_SIZE + NAME_FIELD_SIZE + 1)));
    return nullptr;
  }
  size_t i = split_long_name(name, length);
  if (i == 0 || length - i - 1 > NAME_FIELD_SIZE || length - i - 1 == 0) {
    ERROR((0, 0, "%s: file name is too long (cannot be split); not dumped",
           quotearg_colon(name)));
    return nullptr;
  }
  block *header = find_next_block();
  memset(header->buffer, 0, BLOCKSIZE);
  memcpy(header->ustar.prefix, name, i);
  memcpy(header->header.name, name + i + 1, length - i - 1);
  return header;
}

block *write_long_name(tar_stat *st) {
  switch (the_member_writer().format()) {
    case FMT_V7:
      // A v7 name fills its field at most, without a terminating NUL.
      ERROR((0, 0, "%s: file name is too long (max %d); not dumped",
             quotearg_colon(st->name.c_str()), int(NAME_FIELD_SIZE)));
      return nullptr;
    case FMT_OLDKEB:
    case FMT_KEB:
      write_keb_long_link(st, st->name, KEB_LONGNAME);
      return write_short_name(st);
    case FMT_POSIX:
      xheader_store("path", st, nullptr);
      return write_short_name(st);
    case FMT_USTAR:
    case FMT_STAR:
      return write_ustar_long_name(st->name.c_str());
    case FMT_DEFAULT:
      break;
  }
  abort();
}

block *write_header_name(tar_stat *st) {
  if (the_member_writer().format() == FMT_POSIX && !string_ascii_p(st->name.c_str())) {
    xheader_store("path", st, nullptr);
    return write_short_name(st);
  }
  if (st->name.size() > name_field_limit()) return write_long_name(st);
  return write_short_name(st);
}

}  // namespace

bool mode_to_chars(mode_t value, char *where, size_t size) {
  // Only the old formats store the file-type bits next to the permissions.
  switch (the_member_writer().format()) {
    case FMT_USTAR:
    case FMT_POSIX:
    case FMT_KEB:
      value &= 07777;
      break;
    case FMT_DEFAULT:
    case FMT_V7:
    case FMT_OLDKEB:
    case FMT_STAR:
      break;
  }
  return typed_to_chars(uint32_t(value), where, size, "mode_t");
}

bool uid_to_chars(uid_t v, char *p, size_t s) { return typed_to_chars(v, p, s, "uid_t"); }
bool gid_to_chars(gid_t v, char *p, size_t s) { return typed_to_chars(v, p, s, "gid_t"); }
bool off_to_chars(off_t v, char *p, size_t s) { return typed_to_chars(v, p, s, "off_t"); }
bool size_to_chars(size_t v, char *p, size_t s) { return typed_to_chars(v, p, s, "size_t"); }
bool time_to_chars(time_t v, char *p, size_t s) { return typed_to_chars(v, p, s, "time_t"); }
bool major_to_chars(unsigned v, char *p, size_t s) { return typed_to_chars(v, p, s, "major_t"); }
bool minor_to_chars(unsigned v, char *p, size_t s) { return typed_to_chars(v, p, s, "minor_t"); }
bool uintmax_to_chars(uintmax_t v, char *p, size_t s) {
  return typed_to_chars(v, p, s, "uintmax_t");
}

void tar_name_copy_str(char *dst, const char *src, size_t n) {
  tar_copy_str(dst, src, n);
  if (the_member_writer().format() == FMT_OLDKEB) dst[n - 1] = '\0';
}

size_t split_long_name(const char *name, size_t length) {
  if (length == 0) return 0;
  size_t i = std::min(length - 1, PREFIX_FIELD_SIZE);
  // A trailing slash is part of the name, never the split.
  if (length <= PREFIX_FIELD_SIZE + 1 && name[length - 1] == '/') {
    if (length < 2) return 0;
    i = length - 2;
  }
  for (; i > 0; i--)
    if (name[i] == '/') return i;
  return 0;
}

size_t name_field_limit() {
  return NAME_FIELD_SIZE - (the_member_writer().format() == FMT_OLDKEB ? 1 : 0);
}

namespace {

// --owner, --group and --mode change what is stored, not the file.
void apply_owner_and_mode_options(tar_stat *st) {
  if (owner_option != (uid_t)-1) st->st.st_uid = owner_option;
  if (group_option != (gid_t)-1) st->st.st_gid = group_option;
  if (mode_option)
    st->st.st_mode = (st->st.st_mode & S_IFMT) |
                     mode_adjust(st->st.st_mode, S_ISDIR(st->st.st_mode), initial_umask,
                                 *mode_option);
}

// The mode, ids, size and time fields. A pax header takes a value the
// field cannot hold into an extended record, leaving 0 in the field.
// False after a report when a value fits no encoding of the format.
bool write_numeric_fields(tar_stat *st, block *header, bool posix) {
  mode_t mode = st->st.st_mode;
  archive_format format = the_member_writer().format();
  if (format == FMT_V7 || format == FMT_USTAR) mode &= 07777;
  if (!mode_to_chars(mode, header->header.mode)) return false;

  uid_t uid = st->st.st_uid;
  if (posix && uid > MAX_OCTAL_8) {
    xheader_store("uid", st, nullptr);
    uid = 0;
  }
  if (!uid_to_chars(uid, header->header.uid)) return false;
  gid_t gid = st->st.st_gid;
  if (posix && gid > MAX_OCTAL_8) {
    xheader_store("gid", st, nullptr);
    gid = 0;
  }
  if (!gid_to_chars(gid, header->header.gid)) return false;

  off_t size = st->st.st_size;
  if (posix && uint64_t(size) > MAX_OCTAL_12) {
    xheader_store("size", st, nullptr);
    size = 0;
  }
  if (!off_to_chars(size, header->header.size)) return false;

  // --mtime; with --clamp-mtime only for the files newer than its date.
  bool forced = set_mtime_option &&
                (!clamp_mtime_option || tar_timespec_cmp(st->mtime, mtime_option) > 0);
  timespec mtime = forced ? mtime_option : st->mtime;
  if (posix) {
    bool out_of_range = mtime.tv_sec < 0 || uint64_t(mtime.tv_sec) > MAX_OCTAL_12;
    if (out_of_range || mtime.tv_nsec != 0) xheader_store("mtime", st, &mtime);
    if (out_of_range) mtime.tv_sec = 0;
  }
  return time_to_chars(mtime.tv_sec, header->header.mtime);
}

// The device numbers of a device; the other formats than keb and oldkeb
// store zeros for other files.
bool write_device_fields(tar_stat *st, block *header, bool posix) {
  if (S_ISCHR(st->st.st_mode) || S_ISBLK(st->st.st_mode)) {
    unsigned devmajor = major(st->st.st_rdev);
    unsigned devminor = minor(st->st.st_rdev);
    if (posix && devmajor > MAX_OCTAL_8) {
      xheader_store("devmajor", st, nullptr);
      devmajor = 0;
    }
    if (posix && devminor > MAX_OCTAL_8) {
      xheader_store("devminor", st, nullptr);
      devminor = 0;
    }
    return major_to_chars(devmajor, header->header.devmajor) &&
           minor_to_chars(devminor, header->header.devminor);
  }
  if (!keb_format()) {
    major_to_chars(0, header->header.devmajor);
    minor_to_chars(0, header->header.devminor);
  }
  return true;
}

void write_magic(block *header) {
  switch (the_member_writer().format()) {
    case FMT_V7:
      break;
    case FMT_OLDKEB:
    case FMT_KEB:
      memcpy(header->header.magic, OLDKEB_MAGIC, sizeof OLDKEB_MAGIC);
      break;
    case FMT_USTAR:
    case FMT_POSIX:
      memcpy(header->header.magic, TMAGIC, sizeof TMAGIC);
      memcpy(header->header.version, TVERSION, sizeof header->header.version);
      break;
    case FMT_DEFAULT:
    case FMT_STAR:
      abort();
  }
}

// The owner and group names; a pax header also records a name that is
// too long for its field or not ASCII.
void write_owner_names(tar_stat *st, block *header, bool posix) {
  st->owner_name = uid_to_uname(st->st.st_uid);
  st->group_name = gid_to_gname(st->st.st_gid);
  if (posix) {
    if (st->owner_name.size() >= sizeof header->header.uname ||
        !string_ascii_p(st->owner_name.c_str()))
      xheader_store("uname", st, nullptr);
    if (st->group_name.size() >= sizeof header->header.gname ||
        !string_ascii_p(st->group_name.c_str()))
      xheader_store("gname", st, nullptr);
  }
  string_to_chars(st->owner_name.c_str(), header->header.uname, sizeof header->header.uname);
  string_to_chars(st->group_name.c_str(), header->header.gname, sizeof header->header.gname);
}

}  // namespace

void member_writer::list_member(tar_stat *st, block *header, int64_t block_ordinal) {
  reader_.current_format = format();
  print_(st, header, block_ordinal);
}

void member_writer::write_xheader(char type, const char *name, time_t t, xheader *xhdr) {
  if (type == XGLTYPE && pax_.globexthdr_mtime_option) t = pax_.globexthdr_mtime;
  if (type == XHDTYPE && pax_.exthdr_mtime_option) t = pax_.exthdr_mtime;
  t = xheader_clamp_mtime(t);

  size_t size = xhdr->buffer.size();
  block *header = start_private_header(name, size, t);
  header->header.typeflag = type;
  simple_finish_header(header);

  const char *p = xhdr->buffer.data();
  while (size > 0) {
    block *b = find_next_block();
    size_t len = std::min(available_space_after(b), size);
    size_t blocks = (len + BLOCKSIZE - 1) / BLOCKSIZE;
    memcpy(bytes(b), p, len);
    memset(bytes(b) + len, 0, blocks * BLOCKSIZE - len);
    set_next_block_after(b + blocks - 1);
    p += len;
    size -= len;
  }
  xheader_destroy(xhdr);
  if (type == XGLTYPE) global_header_count++;
}

void member_writer::write_global_xheader(xheader *xhdr) {
  xheader_add_global_options(pax_, xhdr);
  if (!xhdr->present) return;
  xheader_finish(pax_, xhdr);
  write_xheader(XGLTYPE, ghdr_name().c_str(), time(nullptr), xhdr);
}

void xheader_write(char type, const char *name, time_t t, xheader *xhdr) {
  the_member_writer().write_xheader(type, name, t, xhdr);
}

void xheader_write_global(xheader *xhdr) { the_member_writer().write_global_xheader(xhdr); }

std::string xheader_xhdr_name(tar_stat *st) { return the_member_writer().xhdr_name(st); }

std::string xheader_ghdr_name() { return the_member_writer().ghdr_name(); }

block *start_header(tar_stat *st) {
  block *header = write_header_name(st);
  if (!header) return nullptr;
  archive_format format = the_member_writer().format();
  bool posix = format == FMT_POSIX;

  apply_owner_and_mode_options(st);
  if (!write_numeric_fields(st, header, posix)) return nullptr;
  if (!write_device_fields(st, header, posix)) return nullptr;

  if (posix) {
    xheader_store("atime", st, nullptr);
    xheader_store("ctime", st, nullptr);
  } else if (incremental_option && keb_format()) {
    time_to_chars(st->atime.tv_sec, header->oldkeb.atime);
    time_to_chars(st->ctime.tv_sec, header->oldkeb.ctime);
  }

  header->header.typeflag = format == FMT_V7 ? AREGTYPE : REGTYPE;
  write_magic(header);
  if (format != FMT_V7 && !numeric_owner_option)
    write_owner_names(st, header, posix);
  if (posix) xheader_store_xattrs(the_member_writer().pax(), st);
  return header;
}

void simple_finish_header(block *header) {
  memset(header->header.chksum, ' ', sizeof header->header.chksum);
  uintmax_to_chars(simple_checksum(header), header->header.chksum,
                   sizeof header->header.chksum - 1);
  set_next_block_after(header);
}

void finish_header(tar_stat *st, block *header, int64_t block_ordinal) {
  switch (header->header.typeflag) {
    case KEB_LONGLINK:
    case KEB_LONGNAME:
    case XHDTYPE:
    case XGLTYPE:
      break;
    default:
      if (verbose_option) the_member_writer().list_member(st, header, block_ordinal);
  }
  finish_header_unlisted(st, header);
}

void finish_header_unlisted(tar_stat *st, block *header) {
  header = write_extended(false, st, header);
  simple_finish_header(header);
}

block *start_private_header(const char *name, size_t size, time_t t) {
  block *header = find_next_block();
  memset(header->buffer, 0, BLOCKSIZE);
  tar_copy_str(header->header.name, name, NAME_FIELD_SIZE);
  off_to_chars(off_t(size), header->header.size);
  time_to_chars(t < 0 ? 0 : t, header->header.mtime);
  mode_to_chars(S_IFREG | 0644, header->header.mode);
  static const uid_t uid = getuid();
  static const gid_t gid = getgid();
  uid_to_chars(uid, header->header.uid);
  gid_to_chars(gid, header->header.gid);
  major_to_chars(0, header->header.devmajor);
  minor_to_chars(0, header->header.devminor);
  memcpy(header->header.magic, TMAGIC, sizeof TMAGIC);
  memcpy(header->header.version, TVERSION, sizeof header->header.version);
  return header;
}

block *write_extended(bool global, tar_stat *st, block *header) {
  if (!st->xhdr.present) return header;
  member_writer &writer = the_member_writer();
  xheader_finish(writer.pax(), &st->xhdr);
  // The header sits in the block the extended header is about to take.
  block saved;
  memcpy(&saved, header, sizeof saved);
  if (global)
    writer.write_xheader(XGLTYPE, writer.ghdr_name().c_str(), time(nullptr), &st->xhdr);
  else
    writer.write_xheader(XHDTYPE, writer.xhdr_name(st).c_str(), st->st.st_mtime, &st->xhdr);
  header = find_next_block();
  memcpy(header, &saved, sizeof saved);
  return header;
}

bool write_long_link(tar_stat *st) {
  switch (the_member_writer().format()) {
    case FMT_OLDKEB:
    case FMT_KEB:
      write_keb_long_link(st, st->link_target, KEB_LONGLINK);
      return true;
    case FMT_POSIX:
      xheader_store("linkpath", st, nullptr);
      return true;
    case FMT_V7:
    case FMT_USTAR:
    case FMT_STAR:
      ERROR((0, 0, "%s: link name is too long; not dumped",
             quotearg_colon(st->link_target.c_str())));
      return false;
    case FMT_DEFAULT:
      break;
  }
  abort();
}

void pad_archive(int64_t size_left) {
  while (size_left > 0) {
    mv_size_left(size_left);
    block *b = find_next_block();
    memset(b->buffer, 0, BLOCKSIZE);
    set_next_block_after(b);
    size_left -= BLOCKSIZE;
  }
}

void write_eot() {
  block *b = find_next_block();
  memset(b->buffer, 0, BLOCKSIZE);
  set_next_block_after(b);
  b = find_next_block();
  // The buffer may hand out a window of several records; only the rest of
  // the record that holds the marker is written.
  size_t in_record = size_t(current_block_ordinal() % uint64_t(blocking_factor));
  size_t to_record_end = size_t(blocking_factor) - in_record;
  memset(bytes(b), 0, std::min(available_space_after(b), to_record_end * BLOCKSIZE));
  set_next_block_after(b);
}
