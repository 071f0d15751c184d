// Writing member headers: turning a member record into its header block for
// the output format, the long-name and long-link records in front of it,
// the zero padding of short data and the end-of-archive marker.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "src/codecs/format.h"
#include "src/codecs/tar.h"
#include "src/members/xheader.h"
#include "src/options/options.h"

// The ustar split of a NAME of LENGTH bytes: the index of the slash that
// ends the prefix, or 0 when there is none to split at.
size_t split_long_name(const char *name, size_t length);

class id_cache;
class member_reader;
class record_buffer;

// The member writer of the run: the format its members are written in, and
// the extended headers it writes. The format is the option's, unless the
// run adds to an existing archive and takes that archive's format (append,
// update); the options themselves do not change after decoding.
//
// A header is built in the block BUFFER hands out next and is committed
// only by simple_finish_header, so a member that cannot be represented
// leaves nothing behind: its block is simply reused.
// Lists a member header with -v; the listing implements it, above the writer.
class header_printer {
 public:
  virtual void print_header(tar_stat *st, block *header, int64_t block_ordinal) = 0;

 protected:
  ~header_printer() = default;
};

class member_writer {
 public:
  // Writes into BUFFER, names owners through IDS. The verbose listing of a
  // member goes through PRINTER, with READER's current format set to the
  // output format.
  member_writer(const tar_options &options, record_buffer &buffer, id_cache &ids,
                member_reader &reader, const pax_settings &pax, header_printer &printer)
      : options_(options), buffer_(buffer), ids_(ids), reader_(reader), pax_(pax),
        printer_(printer) {}
  member_writer(const member_writer &) = delete;
  member_writer &operator=(const member_writer &) = delete;

  archive_format format() const {
    return adopted_ != FMT_DEFAULT ? adopted_ : options_.archive_format_option;
  }
  // The new members go into an archive written in FORMAT (FMT_DEFAULT:
  // in the option's format again).
  void adopt_format(archive_format format) { adopted_ = format; }

  const pax_settings &pax() const { return pax_; }

  // Lists ST, whose header is HEADER, as a member of the output archive.
  void list_member(tar_stat *st, block *header, int64_t block_ordinal);

  // Writes XHDR as an extended header of TYPE ('x' or 'g') named NAME at
  // the current position, and empties it. T is its time unless the
  // --pax-option settings give one.
  void write_xheader(char type, const char *name, time_t t, xheader *xhdr);
  // Adds the keyword=value options to XHDR and, when it then holds records,
  // writes it as a 'g' member at the current position.
  void write_global_xheader(xheader *xhdr);
  // The names of ST's extended header and of the next global header.
  std::string xhdr_name(const tar_stat *st) const {
    return pax_.xhdr_name(st, options_.absolute_names_option);
  }
  std::string ghdr_name() const { return pax_.ghdr_name(global_header_count + 1); }

  // Numeric field writers. Each stores VALUE in the SIZE-byte field at
  // WHERE: octal when it fits in SIZE-1 digits, else base-256 in the keb
  // formats. Anything else is reported ("value %s out of %s range %s..%s",
  // exit status 2), the field is left alone and the result is false.
  bool mode_to_chars(mode_t value, char *where, size_t size);
  bool uid_to_chars(uid_t v, char *p, size_t s) { return typed(v, p, s, "uid_t"); }
  bool gid_to_chars(gid_t v, char *p, size_t s) { return typed(v, p, s, "gid_t"); }
  bool off_to_chars(off_t v, char *p, size_t s) { return typed(v, p, s, "off_t"); }
  bool size_to_chars(size_t v, char *p, size_t s) { return typed(v, p, s, "size_t"); }
  bool time_to_chars(time_t v, char *p, size_t s) { return typed(v, p, s, "time_t"); }
  bool major_to_chars(unsigned v, char *p, size_t s) { return typed(v, p, s, "major_t"); }
  bool minor_to_chars(unsigned v, char *p, size_t s) { return typed(v, p, s, "minor_t"); }
  bool uintmax_to_chars(uintmax_t v, char *p, size_t s) { return typed(v, p, s, "uintmax_t"); }

  template <size_t N> bool mode_to_chars(mode_t v, char (&f)[N]) { return mode_to_chars(v, f, N); }
  template <size_t N> bool uid_to_chars(uid_t v, char (&f)[N]) { return uid_to_chars(v, f, N); }
  template <size_t N> bool gid_to_chars(gid_t v, char (&f)[N]) { return gid_to_chars(v, f, N); }
  template <size_t N> bool off_to_chars(off_t v, char (&f)[N]) { return off_to_chars(v, f, N); }
  template <size_t N> bool size_to_chars(size_t v, char (&f)[N]) { return size_to_chars(v, f, N); }
  template <size_t N> bool time_to_chars(time_t v, char (&f)[N]) { return time_to_chars(v, f, N); }
  template <size_t N> bool major_to_chars(unsigned v, char (&f)[N]) { return major_to_chars(v, f, N); }
  template <size_t N> bool minor_to_chars(unsigned v, char (&f)[N]) { return minor_to_chars(v, f, N); }

  // tar_copy_str, also ending the field with a NUL in the oldkeb format.
  void tar_name_copy_str(char *dst, const char *src, size_t n);

  // The length above which a name or link target needs a long record in
  // the output format (100, or 99 in oldkeb, whose fields must end in a NUL).
  size_t name_field_limit() const;

  // A fresh header for ST, uncommitted, or null when the member cannot be
  // stored in the output format (already reported, exit status 2). The
  // caller has set st_size to what the size field must hold; it sets the
  // typeflag and type-specific fields, then calls finish_header. The
  // --owner, --group and --mode overrides are applied to ST itself.
  block *start_header(tar_stat *st);

  // Lists the member with -v, writes its pending extended header in front
  // of it, checksums and commits the header. BLOCK_ORDINAL is the block
  // number captured before anything was written for the member (-1: none).
  void finish_header(tar_stat *st, block *header, int64_t block_ordinal);
  // The same, never listed (a multi-volume continuation is no member of its own).
  void finish_header_unlisted(tar_stat *st, block *header);

  // Checksums and commits HEADER.
  void simple_finish_header(block *header);

  // A fresh header for a record that is not a file (long names, extended
  // headers, volume labels); the caller sets the typeflag.
  block *start_private_header(const char *name, size_t size, time_t t);

  // Writes the pending extended header of ST (or the global one) in front
  // of HEADER and returns the block that holds HEADER afterwards.
  block *write_extended(bool global, tar_stat *st, block *header);

  // Records a link target longer than name_field_limit() ahead of the
  // member: a 'K' record, or the extended header. False, after reporting,
  // when the output format cannot hold it; the member must then be left out.
  bool write_long_link(tar_stat *st);

  // Zero blocks until SIZE_LEFT bytes of a member's data are accounted for.
  void pad_archive(int64_t size_left);

  // The end-of-archive marker: two zero blocks, and zeros to the record's end.
  void write_eot();

  // 'g' members written so far.
  uintmax_t global_header_count = 0;

 private:
  bool keb_format() const {
    archive_format f = format();
    return f == FMT_OLDKEB || f == FMT_KEB;
  }
  template <typename T>
  bool typed(T value, char *where, size_t size, const char *type) {
    return ::typed_to_chars(value, where, size, type, keb_format());
  }
  void store(const char *keyword, tar_stat *st, const void *data = nullptr) {
    xheader_store(pax_, keyword, st, data);
  }
  void write_data(const char *p, size_t size);
  block *write_short_name(tar_stat *st);
  void write_keb_long_link(tar_stat *st, const std::string &text, char type);
  block *write_ustar_long_name(const char *name);
  block *write_long_name(tar_stat *st);
  block *write_header_name(tar_stat *st);
  void apply_owner_and_mode_options(tar_stat *st) const;
  bool write_numeric_fields(tar_stat *st, block *header, bool posix);
  bool write_device_fields(tar_stat *st, block *header, bool posix);
  void write_magic(block *header) const;
  void write_owner_names(tar_stat *st, block *header, bool posix);

  const tar_options &options_;
  record_buffer &buffer_;
  id_cache &ids_;
  member_reader &reader_;
  const pax_settings &pax_;
  header_printer &printer_;
  archive_format adopted_ = FMT_DEFAULT;  // none: the option's
};
