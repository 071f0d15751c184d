// Pax extended headers: the records of 'x' and 'g' members, the table of
// keywords they carry, the --pax-option settings, and the conversion of
// names to and from UTF-8.
//
// A record is "LEN KEYWORD=VALUE\n", LEN counting every byte of it. When
// writing, a member's records accumulate in its xhdr until xheader_finish;
// when reading, xhdr holds the 'x' header block followed by its data, and
// the records start 512 bytes in.
#pragma once

#include <iconv.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "src/codecs/tar.h"
#include "src/members/block_source.h"
#include "src/options/options.h"

// Options.

// One keyword=value item of --pax-option, or a remembered 'g' record.
struct keyword_value {
  std::string keyword;
  std::string value;
};

// The --pax-option settings of the run. Built once from the option texts;
// the writer codes by them and the reader decodes by them.
// The conversions of pax strings between the locale's character set and
// UTF-8, one per direction, opened on first use and closed with the object.
class utf8_converter {
 public:
  utf8_converter() = default;
  utf8_converter(utf8_converter &&other) noexcept { swap(other); }
  utf8_converter &operator=(utf8_converter &&other) noexcept {
    swap(other);
    return *this;
  }
  ~utf8_converter();

  // Converts INPUT to UTF-8 (TO_UTF8) or back into *OUTPUT. False when the
  // converter cannot be opened or INPUT cannot be converted; *OUTPUT is
  // then unspecified.
  bool convert(bool to_utf8, const char *input, std::string *output);
  // True when every UTF-8 text converts to itself or fails to convert
  // (and is then taken as it is): the locale's character set is UTF-8 or
  // ASCII.
  bool takes_utf8_as_is();

 private:
  void swap(utf8_converter &other) noexcept;

  iconv_t converters_[2] = {iconv_t(-1), iconv_t(-1)};
  bool opened_[2] = {false, false};
  bool codeset_known_ = false;
  bool takes_utf8_as_is_ = false;
};

class pax_settings {
 public:
  pax_settings() = default;
  // Applies TEXTS (pax_option_list) in order, as set_option.
  explicit pax_settings(const std::vector<std::string> &texts);

  // One --pax-option text: comma-separated keyword=value or keyword:=value
  // items. A refused item is a usage error (exit status 2).
  void set_option(const char *text);

  // True when a delete= pattern matches KEYWORD.
  bool keyword_deleted_p(const char *keyword) const;
  // True when a keyword:=value item names KEYWORD.
  bool keyword_overridden_p(const char *keyword) const;

  // The name of ST's extended header, and of the Nth global header.
  std::string xhdr_name(const tar_stat *st, bool absolute_names) const;
  std::string ghdr_name(size_t n) const;

  // The lists grow at the back; where an order matters the newest entry
  // comes first, so they are walked backwards.
  std::vector<std::string> keyword_pattern_list;            // delete=
  std::vector<keyword_value> keyword_global_override_list;  // keyword=value
  std::vector<keyword_value> keyword_override_list;         // keyword:=value
  bool exthdr_name_set = false;          // exthdr.name= given
  std::string exthdr_name;               // exthdr.name=
  bool globexthdr_name_set = false;      // globexthdr.name= given
  std::string globexthdr_name;           // globexthdr.name=
  bool exthdr_mtime_option = false;      // exthdr.mtime= given
  time_t exthdr_mtime = 0;               // exthdr.mtime=
  bool globexthdr_mtime_option = false;  // globexthdr.mtime= given
  time_t globexthdr_mtime = 0;           // globexthdr.mtime=
  // A cache of converters, not a setting: the settings are read as const.
  mutable utf8_converter charsets;

 private:
  void set_one(std::string_view item);
};

// Reading.

// Consumes HEADER (an 'x', 'X' or 'g' header, not yet consumed) from
// SOURCE and SIZE bytes of data after it. XHDR->buffer becomes the header
// block followed by the data; its terminating NUL ends the last record. The
// buffer grows with the bytes actually read, whatever SIZE claims. False
// when the data ended first.
bool xheader_read(block_source &source, xheader *xhdr, block *header, uint64_t size);

// The decoding of the extended headers of one archive: what the last 'g'
// member set and what the records of the buffer being decoded have said so
// far. The member reader owns one.
class pax_decoding {
 public:
  // The volume label of a 'g' member goes to VOLUME_LABEL and
  // HAS_VOLUME_LABEL, the reader's.
  pax_decoding(const tar_options &options, const pax_settings &settings,
               std::string &volume_label, bool &has_volume_label);
  pax_decoding(const pax_decoding &) = delete;
  pax_decoding &operator=(const pax_decoding &) = delete;

  // Applies to ST, in this order: the keyword=value options, the records of
  // the last 'g' member, ST's own records and the keyword:=value options.
  // Malformed records are reported (exit status 2) and end the decoding of
  // their buffer; unknown keywords of ST's own records are warned about.
  void decode(tar_stat *st);
  // The same, restricted to the keywords that name the member and its link
  // target, and silent: the member loop selects members by name before
  // decode_header reports on the rest.
  void decode_names(tar_stat *st);
  // Takes XHDR, read from a 'g' member, as the defaults of later members;
  // volume keywords take effect at once.
  void decode_global(xheader *xhdr);
  // Whether any record or option applies to ST.
  bool has_records(const tar_stat *st) const;

  const tar_options &options;
  const pax_settings &settings;
  std::string &volume_label;
  bool &has_volume_label;
  // What the volume keywords of a 'g' member name: the file continued on
  // this volume, its size and the offset at which this volume takes it up.
  std::string continued_file_name;
  uintmax_t continued_file_size = 0;
  uintmax_t continued_file_offset = 0;
  // The records of the last 'g' member read: its buffer, a NUL after each
  // keyword and value, and where they lie in it.
  struct global_record {
    size_t keyword, keyword_size, value, value_size;
  };
  xheader global_records;
  std::vector<global_record> global_header_override_list;
  // The value of the name record being decoded when it was moved out of
  // its buffer: the string decoder takes it instead of a copy.
  std::string *moved_value = nullptr;
  // The length of the keyword being decoded: a NUL in it ends the C string
  // that the decoders are given early.
  size_t keyword_size = 0;
  // Set by an "hdrcharset=BINARY" record: the strings after it in the same
  // buffer are raw bytes, not UTF-8.
  bool raw_strings = false;
  // Which of the precedence records the buffer being decoded has given.
  bool sparse_name_given = false;
  bool sparse_size_given = false;
  // The scratch record that global keywords of a 'g' member decode into;
  // they only set the decoding's own state.
  tar_stat global_scratch;
  // The unknown keywords warned about: an archive whose every member
  // carries the same ones draws one warning each for the run.
  std::unordered_set<std::string> unknown_keywords_warned;
};

// The bytes of ST's extended header as they were read, in up to three
// pieces: a huge name record's value is where it was decoded to.
std::array<std::string_view, 3> xheader_raw(const tar_stat &st);

// Puts the value that xheader_raw takes from ST back into its buffer.
void xheader_restore_cut(tar_stat *st);

// Empties XHDR (keeping its capacity when that is small).
void xheader_destroy(xheader *xhdr);

// Writing.
//
// Storing one keyword of ST's extended header (DATA is keyword-specific;
// null means the member record's own value) unless SETTINGS delete or
// override it; xheader_store marks the member's xhdr as present. DATA by
// keyword: "mtime" a timespec (null: ST's own); "KEB.sparse.offset" and
// "KEB.sparse.numbytes" a size_t index into the sparse map; "KEB.dumpdir"
// the dumpdir text, ended by an empty entry; "KEB.volume.label" and
// "KEB.volume.filename" a NUL-terminated string; "KEB.volume.size" and
// "KEB.volume.offset" a uintmax_t. Others ignore it.
void xheader_store(const pax_settings &settings, const char *keyword, tar_stat *st,
                   const void *data);

// Stores the extended attributes of ST as SCHILY.xattr.NAME records.
void xheader_store_xattrs(const pax_settings &settings, tar_stat *st);

// Adds the keyword:=value options and marks XHDR finished: nothing more is
// stored in it.
void xheader_finish(const pax_settings &settings, xheader *xhdr);
// Adds the keyword=value options, which a global header carries.
void xheader_add_global_options(const pax_settings &settings, xheader *xhdr);

// T within what the mtime field of an extended header holds.
time_t xheader_clamp_mtime(time_t t);

// Assembles one record whose value comes in pieces. end returns false,
// after reporting and dropping the value, when the record would be longer
// than a 32-bit size.
void xheader_string_begin(xheader *xhdr);
void xheader_string_add(xheader *xhdr, const char *text);
bool xheader_string_end(xheader *xhdr, const char *keyword);

// TEMPLATE with its escapes expanded for ST (null: no member): %d and %f
// the directory (made safe unless ABSOLUTE_NAMES) and last component of
// ST's file name, %p the process id, %n the number N, %% a percent sign.
// Trailing slashes are removed.
std::string xheader_format_name(const tar_stat *st, const char *template_text, size_t n,
                                bool absolute_names);

// Character sets.


// True when no byte of S has its high bit set.
bool string_ascii_p(const char *s);

