/*
 * Builds tar headers in blocks handed out by the record buffer and commits them there.
 * start_header chooses how the name is stored and fills the common fields; the caller adjusts the
 * block and passes it to finish_header, which lists it, writes any pending extended header in
 * front, checksums it and moves the buffer on. Until that move the buffer offers the same block
 * again, so records that go ahead of a member must be written before its own header is begun. In
 * the posix format, values that do not fit their fields gather in the member's xhdr and are
 * written by write_extended.
 */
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
#include "src/members/xheader.h"
#include "src/options/options.h"
#include "support/idcache.h"
#include "support/modechange.h"

namespace {

constexpr size_t NAME_FIELD_SIZE = sizeof(common_header::name);
constexpr size_t PREFIX_FIELD_SIZE = sizeof(ustar_header::prefix);

// Seven digits, because the last byte of an 8-byte field is the terminator: 8^7 - 1.
constexpr uint64_t MAX_OCTAL_8 = max_octal(7);    // 2097151: mode, ids, devices
constexpr uint64_t MAX_OCTAL_12 = max_octal(11);  // 8589934591: size, times

template <size_t N>
void zero_field(char (&field)[N], char fill) {
  // Fills with a character, not a zero byte: an 8-byte field filled with '0' becomes seven digits
  // and a NUL, which reads as octal zero.
  memset(field, fill, N - 1);
  field[N - 1] = '\0';
}

}  // namespace

block *member_writer::write_short_name(tar_stat *st) {
  block *header = buffer_.find_next_block();
  // The block may still hold old data or a header that was given up, so it is cleared before any
  // field is set.
  memset(header->buffer, 0, BLOCKSIZE);
  tar_name_copy_str(header->header.name, st->name.c_str(), NAME_FIELD_SIZE);
  return header;
}

// SIZE bytes from P as data blocks, the last one padded with zeros.
void member_writer::write_data(const char *p, size_t size) {
  while (size > 0) {
    block *b = buffer_.find_next_block();
    // One pass fills at most the space the buffer offers now; longer data goes on in the next
    // block it hands out.
    size_t len = std::min(buffer_.available_space_after(b), size);
    // Rounds up to whole blocks: with 512-byte blocks, 700 bytes take 2 blocks, and the memset
    // below clears the remaining 324.
    size_t blocks = (len + BLOCKSIZE - 1) / BLOCKSIZE;
    memcpy(bytes(b), p, len);
    memset(bytes(b) + len, 0, blocks * BLOCKSIZE - len);
    // The buffer is told the last block used, not the first free one, hence the - 1.
    buffer_.set_next_block_after(b + blocks - 1);
    p += len;
    size -= len;
  }
}

// A long-name ('L') or long-link ('K') record holding TEXT and its NUL.
void member_writer::write_keb_long_link(tar_stat *st, const std::string &text, char type) {
  // The NUL counts as data, so a 150-byte name gives a record of size 151.
  size_t size = text.size() + 1;
  block *header = start_private_header("././@LongLink", size, time(nullptr));
  // Fixed values, so that the record does not depend on who writes it when.
  zero_field(header->header.mtime, '0');
  zero_field(header->header.mode, '0');
  zero_field(header->header.uid, '0');
  zero_field(header->header.gid, '0');
  // start_private_header put octal zeros here; this record carries NUL bytes instead.
  memset(header->header.devmajor, 0, sizeof header->header.devmajor);
  memset(header->header.devminor, 0, sizeof header->header.devminor);
  string_to_chars(ids_.uid_to_uname(0), header->header.uname, sizeof header->header.uname);
  string_to_chars(ids_.gid_to_gname(0), header->header.gname, sizeof header->header.gname);
  memcpy(header->header.magic, OLDKEB_MAGIC, sizeof OLDKEB_MAGIC);
  // Must be set before finish_header, which looks at the type to keep this record out of the
  // verbose listing.
  header->header.typeflag = type;
  finish_header(st, header, -1);

  // The header is committed by now, so the text lands in the blocks right behind it.
  write_data(text.c_str(), size);
}

block *member_writer::write_ustar_long_name(const char *name) {
  size_t length = strlen(name);
  // With a 155-byte prefix and a 100-byte name the limit is 256: the slash at the split is not
  // stored, which gains one byte.
  if (length > PREFIX_FIELD_SIZE + NAME_FIELD_SIZE + 1) {
    ERROR((0, 0, "%s: file name is too long (max %d); not dumped", quotearg_colon(name),
           int(PREFIX_FIELD_SIZE + NAME_FIELD_SIZE + 1)));
    return nullptr;
  }
  size_t i = split_long_name(name, length);
  // The part after the slash must be 1 to 100 bytes long. A 120-byte name whose last slash is at
  // index 60 gives a 60-byte prefix and a 59-byte name.
  if (i == 0 || length - i - 1 > NAME_FIELD_SIZE || length - i - 1 == 0) {
    ERROR((0, 0, "%s: file name is too long (cannot be split); not dumped",
           quotearg_colon(name)));
    return nullptr;
  }
  block *header = buffer_.find_next_block();
  memset(header->buffer, 0, BLOCKSIZE);
  // Neither copy adds a NUL. A shorter part is ended by the cleared block, and one that fills its
  // field has no terminator.
  memcpy(header->ustar.prefix, name, i);
  memcpy(header->header.name, name + i + 1, length - i - 1);
  return header;
}

block *member_writer::write_long_name(tar_stat *st) {
  switch (format()) {
    case FMT_V7:
      // A v7 name fills its field at most, without a terminating NUL.
      ERROR((0, 0, "%s: file name is too long (max %d); not dumped",
             quotearg_colon(st->name.c_str()), int(NAME_FIELD_SIZE)));
      return nullptr;
    case FMT_OLDKEB:
    case FMT_KEB:
      // The record with the full name is committed first; the header that follows holds only what
      // fits in the name field.
      write_keb_long_link(st, st->name, KEB_LONGNAME);
      return write_short_name(st);
    case FMT_POSIX:
      // Nothing is written yet: the full path waits in the member's extended header until
      // finish_header puts it out.
      store("path", st);
      return write_short_name(st);
    case FMT_USTAR:
    case FMT_STAR:
      return write_ustar_long_name(st->name.c_str());
    case FMT_DEFAULT:
      break;
  }
  abort();
}

block *member_writer::write_header_name(tar_stat *st) {
  // A name that is not ASCII gets a path record even when it is short enough for the field.
  if (format() == FMT_POSIX && !string_ascii_p(st->name.c_str())) {
    store("path", st);
    return write_short_name(st);
  }
  if (st->name.size() > name_field_limit()) return write_long_name(st);
  return write_short_name(st);
}

bool member_writer::mode_to_chars(mode_t value, char *where, size_t size) {
  // Only the old formats store the file-type bits next to the permissions.
  switch (format()) {
    case FMT_USTAR:
    case FMT_POSIX:
    case FMT_KEB:
      // A regular file's 0100644 is stored as 0644.
      value &= 07777;
      break;
    case FMT_DEFAULT:
    case FMT_V7:
    case FMT_OLDKEB:
    case FMT_STAR:
      break;
  }
  return typed(uint32_t(value), where, size, "mode_t");
}

void member_writer::tar_name_copy_str(char *dst, const char *src, size_t n) {
  tar_copy_str(dst, src, n);
  // Names within name_field_limit, 99 bytes here, lose nothing by this; only a longer one is cut.
  if (format() == FMT_OLDKEB) dst[n - 1] = '\0';
}

size_t split_long_name(const char *name, size_t length) {
  // Without this check length - 1 would wrap around below.
  if (length == 0) return 0;
  // The index is also the length of the prefix, so the search starts no higher than the prefix
  // field can hold.
  size_t i = std::min(length - 1, PREFIX_FIELD_SIZE);
  // A trailing slash is part of the name, never the split.
  if (length <= PREFIX_FIELD_SIZE + 1 && name[length - 1] == '/') {
    if (length < 2) return 0;
    // Steps over the final slash: "a/b/" is searched from index 2 and splits at 1, into "a" and
    // "b/".
    i = length - 2;
  }
  // Index 0 is not tried, since a leading slash would leave an empty prefix; it counts as no
  // split.
  for (; i > 0; i--)
    if (name[i] == '/') return i;
  return 0;
}

size_t member_writer::name_field_limit() const {
  return NAME_FIELD_SIZE - (format() == FMT_OLDKEB ? 1 : 0);
}

// --owner, --group and --mode change what is stored, not the file.
void member_writer::apply_owner_and_mode_options(tar_stat *st) const {
  // An id of -1 means that the option was not given.
  if (options_.owner_option != (uid_t)-1) st->st.st_uid = options_.owner_option;
  if (options_.group_option != (gid_t)-1) st->st.st_gid = options_.group_option;
  // The file-type bits are kept from the file, and only the permissions come from the option.
  if (options_.mode_option)
    st->st.st_mode = (st->st.st_mode & S_IFMT) |
                     mode_adjust(st->st.st_mode, S_ISDIR(st->st.st_mode), options_.initial_umask,
                                 *options_.mode_option);
}

// The mode, ids, size and time fields. A pax header takes a value the
// field cannot hold into an extended record, leaving 0 in the field.
// False after a report when a value fits no encoding of the format.
bool member_writer::write_numeric_fields(tar_stat *st, block *header, bool posix) {
  mode_t mode = st->st.st_mode;
  archive_format fmt = format();
  // mode_to_chars leaves v7 modes whole, so they are masked here. The change is made to a copy,
  // because write_device_fields still needs the type bits in st.
  if (fmt == FMT_V7 || fmt == FMT_USTAR) mode &= 07777;
  if (!mode_to_chars(mode, header->header.mode)) return false;

  uid_t uid = st->st.st_uid;
  // For uid 3000000, above 2097151, the record takes the real value from st and the field gets 0.
  // Only the local copy is zeroed, so st stays right for the owner name lookup.
  if (posix && uid > MAX_OCTAL_8) {
    store("uid", st);
    uid = 0;
  }
  if (!uid_to_chars(uid, header->header.uid)) return false;
  gid_t gid = st->st.st_gid;
  if (posix && gid > MAX_OCTAL_8) {
    store("gid", st);
    gid = 0;
  }
  if (!gid_to_chars(gid, header->header.gid)) return false;

  off_t size = st->st.st_size;
  // The first size that needs a record is 8589934592, exactly 8 GiB.
  if (posix && uint64_t(size) > MAX_OCTAL_12) {
    store("size", st);
    size = 0;
  }
  if (!off_to_chars(size, header->header.size)) return false;

  // --mtime; with --clamp-mtime only for the files newer than its date.
  bool forced = options_.set_mtime_option &&
                (!options_.clamp_mtime_option ||
                 tar_timespec_cmp(reader_.current_format, st->mtime, options_.mtime_option) > 0);
  // A local copy: st->mtime keeps the file's own time.
  timespec mtime = forced ? options_.mtime_option : st->mtime;
  if (posix) {
    bool out_of_range = mtime.tv_sec < 0 || uint64_t(mtime.tv_sec) > MAX_OCTAL_12;
    // The time is passed along because it may be the option's and not the one in st. A fraction
    // alone also needs a record, as the field holds whole seconds; the field then still gets the
    // seconds.
    if (out_of_range || mtime.tv_nsec != 0) store("mtime", st, &mtime);
    if (out_of_range) mtime.tv_sec = 0;
  }
  return time_to_chars(mtime.tv_sec, header->header.mtime);
}

// The device numbers of a device; the other formats than keb and oldkeb
// store zeros for other files.
bool member_writer::write_device_fields(tar_stat *st, block *header, bool posix) {
  if (S_ISCHR(st->st.st_mode) || S_ISBLK(st->st.st_mode)) {
    unsigned devmajor = major(st->st.st_rdev);
    unsigned devminor = minor(st->st.st_rdev);
    if (posix && devmajor > MAX_OCTAL_8) {
      store("devmajor", st);
      devmajor = 0;
    }
    if (posix && devminor > MAX_OCTAL_8) {
      store("devminor", st);
      devminor = 0;
    }
    return major_to_chars(devmajor, header->header.devmajor) &&
           minor_to_chars(devminor, header->header.devminor);
  }
  // In keb and oldkeb the fields of other files stay as the NUL bytes of the cleared block.
  if (!keb_format()) {
    major_to_chars(0, header->header.devmajor);
    minor_to_chars(0, header->header.devminor);
  }
  return true;
}

void member_writer::write_magic(block *header) const {
  switch (format()) {
    case FMT_V7:
      // A v7 header has no magic; the field stays zero.
      break;
    case FMT_OLDKEB:
    case FMT_KEB:
      memcpy(header->header.magic, OLDKEB_MAGIC, sizeof OLDKEB_MAGIC);
      break;
    case FMT_USTAR:
    case FMT_POSIX:
      memcpy(header->header.magic, TMAGIC, sizeof TMAGIC);
      // The version is copied by the size of its field, without a NUL, while the magic above
      // includes its own.
      memcpy(header->header.version, TVERSION, sizeof header->header.version);
      break;
    case FMT_DEFAULT:
    case FMT_STAR:
      // start_header comes through here for each header it completes, so a run cannot write
      // members in these two formats.
      abort();
  }
}

// The owner and group names; a pax header also records a name that is
// too long for its field or not ASCII.
void member_writer::write_owner_names(tar_stat *st, block *header, bool posix) {
  // Looked up after the --owner and --group overrides, so the names belong to the stored ids. They
  // are kept in st, where store finds them.
  st->owner_name = ids_.uid_to_uname(st->st.st_uid);
  st->group_name = ids_.gid_to_gname(st->st.st_gid);
  if (posix) {
    if (st->owner_name.size() >= sizeof header->header.uname ||
        !string_ascii_p(st->owner_name.c_str()))
      store("uname", st);
    if (st->group_name.size() >= sizeof header->header.gname ||
        !string_ascii_p(st->group_name.c_str()))
      store("gname", st);
  }
  string_to_chars(st->owner_name.c_str(), header->header.uname, sizeof header->header.uname);
  string_to_chars(st->group_name.c_str(), header->header.gname, sizeof header->header.gname);
}

void member_writer::list_member(tar_stat *st, block *header, int64_t block_ordinal) {
  // Stays set after the call, so time comparisons that ask the reader's format then follow the
  // output format.
  reader_.current_format = format();
  printer_.print_header(st, header, block_ordinal);
}

void member_writer::write_xheader(char type, const char *name, time_t t, xheader *xhdr) {
  if (type == XGLTYPE && pax_.globexthdr_mtime_option) t = pax_.globexthdr_mtime;
  if (type == XHDTYPE && pax_.exthdr_mtime_option) t = pax_.exthdr_mtime;
  // Clamped after the option has had its say, so a time given by --pax-option is limited too.
  t = xheader_clamp_mtime(t);

  size_t size = xhdr->buffer.size();
  block *header = start_private_header(name, size, t);
  header->header.typeflag = type;
  // Not finish_header, which would look for an extended header to put in front of this one.
  simple_finish_header(header);

  write_data(xhdr->buffer.data(), size);
  xheader_destroy(xhdr);
  // Counted only once written: ghdr_name uses the count plus one, so the first global header is
  // number 1.
  if (type == XGLTYPE) global_header_count++;
}

void member_writer::write_global_xheader(xheader *xhdr) {
  xheader_add_global_options(pax_, xhdr);
  // With no records there is no 'g' member at all.
  if (!xhdr->present) return;
  xheader_finish(pax_, xhdr);
  write_xheader(XGLTYPE, ghdr_name().c_str(), time(nullptr), xhdr);
}

block *member_writer::start_header(tar_stat *st) {
  // Comes first because it may write whole records before handing out the member's block.
  block *header = write_header_name(st);
  if (!header) return nullptr;
  archive_format fmt = format();
  bool posix = fmt == FMT_POSIX;

  // Must precede the field writers, which read the ids and mode from st.
  apply_owner_and_mode_options(st);
  if (!write_numeric_fields(st, header, posix)) return nullptr;
  if (!write_device_fields(st, header, posix)) return nullptr;

  if (posix) {
    store("atime", st);
    store("ctime", st);
  } else if (options_.incremental_option && keb_format()) {
    time_to_chars(st->atime.tv_sec, header->oldkeb.atime);
    time_to_chars(st->ctime.tv_sec, header->oldkeb.ctime);
  }

  // A default for regular files; the caller replaces it for other kinds of member.
  header->header.typeflag = fmt == FMT_V7 ? AREGTYPE : REGTYPE;
  write_magic(header);
  if (fmt != FMT_V7 && !options_.numeric_owner_option)
    write_owner_names(st, header, posix);
  if (posix) xheader_store_xattrs(pax_, st);
  return header;
}

void member_writer::simple_finish_header(block *header) {
  // The sum is defined over the header with its checksum field read as blanks.
  memset(header->header.chksum, ' ', sizeof header->header.chksum);
  // One byte less than the field, so the final blank survives behind six digits and a NUL. Six are
  // enough: 512 bytes of 255 sum to 130560, below 8^6 = 262144. No field may change after this.
  uintmax_to_chars(simple_checksum(header), header->header.chksum,
                   sizeof header->header.chksum - 1);
  buffer_.set_next_block_after(header);
}

void member_writer::finish_header(tar_stat *st, block *header, int64_t block_ordinal) {
  switch (header->header.typeflag) {
    case KEB_LONGLINK:
    case KEB_LONGNAME:
    case XHDTYPE:
    case XGLTYPE:
      break;
    default:
      // Done before the extended header is written, while HEADER still points at the member's
      // block and st still has its records.
      if (options_.verbose_option) list_member(st, header, block_ordinal);
  }
  finish_header_unlisted(st, header);
}

void member_writer::finish_header_unlisted(tar_stat *st, block *header) {
  // The header may move to another block, so the checksum must be made on the returned one.
  header = write_extended(false, st, header);
  simple_finish_header(header);
}

block *member_writer::start_private_header(const char *name, size_t size, time_t t) {
  block *header = buffer_.find_next_block();
  memset(header->buffer, 0, BLOCKSIZE);
  tar_copy_str(header->header.name, name, NAME_FIELD_SIZE);
  off_to_chars(off_t(size), header->header.size);
  // Times before 1970 are stored as 0.
  time_to_chars(t < 0 ? 0 : t, header->header.mtime);
  mode_to_chars(S_IFREG | 0644, header->header.mode);
  static const uid_t uid = getuid();
  static const gid_t gid = getgid();
  uid_to_chars(uid, header->header.uid);
  gid_to_chars(gid, header->header.gid);
  major_to_chars(0, header->header.devmajor);
  minor_to_chars(0, header->header.devminor);
  // Set whatever the output format is; write_keb_long_link puts its own magic over it.
  memcpy(header->header.magic, TMAGIC, sizeof TMAGIC);
  memcpy(header->header.version, TVERSION, sizeof header->header.version);
  return header;
}

block *member_writer::write_extended(bool global, tar_stat *st, block *header) {
  if (!st->xhdr.present) return header;
  xheader_finish(pax_, &st->xhdr);
  // The header sits in the block the extended header is about to take.
  block saved;
  // write_xheader is handed this same uncommitted block and clears it, so the header must be
  // copied out first.
  memcpy(&saved, header, sizeof saved);
  if (global)
    write_xheader(XGLTYPE, ghdr_name().c_str(), time(nullptr), &st->xhdr);
  else
    write_xheader(XHDTYPE, xhdr_name(st).c_str(), st->st.st_mtime, &st->xhdr);
  header = buffer_.find_next_block();
  memcpy(header, &saved, sizeof saved);
  return header;
}

bool member_writer::write_long_link(tar_stat *st) {
  switch (format()) {
    case FMT_OLDKEB:
    case FMT_KEB:
      // Takes the next block at once, so it must run before start_header builds the member's
      // header there.
      write_keb_long_link(st, st->link_target, KEB_LONGLINK);
      return true;
    case FMT_POSIX:
      store("linkpath", st);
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

void member_writer::pad_archive(int64_t size_left) {
  while (size_left > 0) {
    // Tells the buffer on each round how much of the member is still to come.
    buffer_.mv_size_left(size_left);
    block *b = buffer_.find_next_block();
    memset(b->buffer, 0, BLOCKSIZE);
    buffer_.set_next_block_after(b);
    // May end below zero: 1300 bytes left take three blocks, going to 788, 276 and -236.
    size_left -= BLOCKSIZE;
  }
}

void member_writer::write_eot() {
  block *b = buffer_.find_next_block();
  memset(b->buffer, 0, BLOCKSIZE);
  // The first zero block is committed alone, since the second may fall into the next record.
  buffer_.set_next_block_after(b);
  b = buffer_.find_next_block();
  // The buffer may hand out a window of several records; only the rest of
  // the record that holds the marker is written.
  size_t in_record = size_t(buffer_.current_block_ordinal() % uint64_t(options_.blocking_factor));
  // With 20 blocks to a record and the marker's second block at ordinal 45, 5 blocks precede it in
  // its record and 15 are left to clear, itself included.
  size_t to_record_end = size_t(options_.blocking_factor) - in_record;
  memset(bytes(b), 0, std::min(buffer_.available_space_after(b), to_record_end * BLOCKSIZE));
  buffer_.set_next_block_after(b);
}
