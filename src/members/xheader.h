// Pax extended headers: the records of 'x' and 'g' members, the table of
// keywords they carry, the --pax-option settings, and the conversion of
// names to and from UTF-8.
//
// A record is "LEN KEYWORD=VALUE\n", LEN counting every byte of it. When
// writing, a member's records accumulate in its xhdr until xheader_finish;
// when reading, xhdr holds the 'x' header block followed by its data, and
// the records start 512 bytes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "src/codecs/tar.h"
#include "src/members/block_source.h"

// Reading.

// Consumes HEADER (an 'x', 'X' or 'g' header, not yet consumed) from
// SOURCE and SIZE bytes of data after it. XHDR->buffer becomes the header
// block followed by the data; its terminating NUL ends the last record. The
// buffer grows with the bytes actually read, whatever SIZE claims. False
// when the data ended first.
bool xheader_read(block_source &source, xheader *xhdr, block *header, uint64_t size);

// transitional: the same through the record buffer, where an archive that
// ends first is fatal ("Unexpected EOF in archive").
void xheader_read(xheader *xhdr, block *header, uint64_t size);

// Applies to ST, in this order: the keyword=value options, the records of
// the last 'g' member, ST's own records and the keyword:=value options.
// Malformed records are reported (exit status 2) and end the decoding of
// their buffer; unknown keywords of ST's own records are warned about.
void xheader_decode(tar_stat *st);

// The same as xheader_decode, restricted to the keywords that name the
// member and its link target, and silent: the member loop selects members
// by name before decode_header reports on the rest.
void xheader_decode_names(tar_stat *st);

// Takes XHDR, read from a 'g' member, as the defaults of later members;
// volume keywords take effect at once.
void xheader_decode_global(xheader *xhdr);

// Empties XHDR (keeping its capacity when that is small).
void xheader_destroy(xheader *xhdr);

// Writing (xheader_store, xheader_finish, xheader_write, xheader_xhdr_name
// and xheader_ghdr_name are declared in src/header_write.h, where the
// header writer finds them).
//
// DATA of xheader_store by keyword: "mtime" a timespec (null: ST's own);
// "KEB.sparse.offset" and "KEB.sparse.numbytes" a size_t index into the
// sparse map; "KEB.dumpdir" the dumpdir text, ended by an empty entry;
// "KEB.volume.label" and "KEB.volume.filename" a NUL-terminated string;
// "KEB.volume.size" and "KEB.volume.offset" a uintmax_t. Others ignore it.

// Stores the extended attributes of ST as SCHILY.xattr.NAME records.
void xheader_store_xattrs(tar_stat *st);

// Assembles one record whose value comes in pieces. end returns false,
// after reporting and dropping the value, when the record would be longer
// than a 32-bit size.
void xheader_string_begin(xheader *xhdr);
void xheader_string_add(xheader *xhdr, const char *text);
bool xheader_string_end(xheader *xhdr, const char *keyword);

// Adds the keyword=value options to XHDR and, when it then holds records,
// writes it as a 'g' member at the current position.
void xheader_write_global(xheader *xhdr);

// TEMPLATE with its escapes expanded for ST (null: no member): %d and %f
// the directory and last component of ST's file name, %p the process id,
// %n the number N, %% a percent sign. Trailing slashes are removed.
std::string xheader_format_name(const tar_stat *st, const char *template_text, size_t n);

// True when a delete= pattern matches KEYWORD.
bool xheader_keyword_deleted_p(const char *keyword);

// Options.

// Applies the --pax-option texts collected while decoding the command line
// (pax_option_list), in order. Call once, after decode_options.
void xheader_init();

// One --pax-option text: comma-separated keyword=value or keyword:=value
// items. A refused item is a usage error (exit status 2).
void xheader_set_option(const char *text);

// Forgets every --pax-option setting and the records of the last 'g'
// member, as at the start of the program.
void xheader_clear_options();

// Character sets.

// Converts INPUT from the locale's character set to UTF-8 (TO_UTF8) or
// back into *OUTPUT. False when the converter cannot be opened or INPUT
// cannot be converted; *OUTPUT is then unspecified.
bool utf8_convert(bool to_utf8, const char *input, std::string *output);

// True when no byte of S has its high bit set.
bool string_ascii_p(const char *s);

// What the volume keywords of a 'g' member name: the file continued on this
// volume, its size and the offset at which this volume takes it up. (The
// label itself goes to volume_label of src/operations.h.)
extern std::string continued_file_name;
extern uintmax_t continued_file_size;
extern uintmax_t continued_file_offset;
