// transitional: the run's objects of the member layer, built on first use
// (after option decoding), and the free functions that other layers still
// call on them, until the driver builds the objects and passes them down.

#include "src/archive/buffer.h"
#include "src/codecs/tar.h"
#include "src/diag/diag.h"
#include "src/members/block_source.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/list.h"
#include "src/members/member_data.h"
#include "src/members/member_loop.h"
#include "src/members/sparse.h"
#include "src/members/xheader.h"
#include "src/options/options.h"
#include "support/timestamp.h"
#include "support/idcache.h"

namespace {

// transitional: the run's --pax-option settings. Filled by xheader_init,
// after decoding, because the reader is first reached at static
// initialisation through its transitional aliases.
pax_settings &the_pax_settings() {
  static pax_settings instance;
  return instance;
}

}  // namespace

// transitional: the run's one reader, on the record buffer.
member_reader &the_member_reader() {
  // The source and the id cache must be built before the reader, which keeps references to both;
  // as statics they are also destroyed after it.
  static record_buffer_source source(archive_buffer);
  static id_cache ids;  // transitional: the driver will own it
  static member_reader instance(decoded_options, source, the_pax_settings(), ids,
                                global_transform());
  return instance;
}

// transitional: the run's one member writer.
member_writer &the_member_writer() {
  // Not the cache the reader uses: each side remembers its own lookups.
  static id_cache ids;  // transitional: the driver will own it
  static member_writer instance(decoded_options, archive_buffer, ids,
                                the_member_reader(), the_pax_settings(), print_header);
  return instance;
}

// Binding these references at static initialisation builds the reader, before main decodes the
// options. That works because the reader keeps decoded_options by reference and so sees the values
// set later.
std::string &continued_file_name = the_member_reader().pax().continued_file_name;  // transitional:
uintmax_t &continued_file_size = the_member_reader().pax().continued_file_size;  // transitional:
uintmax_t &continued_file_offset = the_member_reader().pax().continued_file_offset;  // transitional:

// Assigns to the existing object and does not make another, because the writer holds a reference
// to it.
void xheader_init() { the_pax_settings() = pax_settings(decoded_options.pax_option_list); }

void xheader_set_option(const char *text) { the_pax_settings().set_option(text); }

void xheader_clear_options() {
  the_pax_settings() = pax_settings();
  // The overrides from global headers live in the reader's decoder, not in the settings, so they
  // have to be cleared separately.
  the_member_reader().pax().global_header_override_list.clear();
  // The next global header is named as number 1 again.
  the_member_writer().global_header_count = 0;
}

bool xheader_keyword_deleted_p(const char *keyword) {
  return the_pax_settings().keyword_deleted_p(keyword);
}

void xheader_store(const char *keyword, tar_stat *st, const void *data) {
  // Picks the overload that takes the settings first; the argument count tells the two apart, so
  // this does not call itself.
  xheader_store(the_pax_settings(), keyword, st, data);
}

void xheader_finish(xheader *xhdr) { xheader_finish(the_pax_settings(), xhdr); }

std::string xheader_format_name(const tar_stat *st, const char *template_text, size_t n) {
  return xheader_format_name(st, template_text, n, decoded_options.absolute_names_option);
}

void xheader_decode(tar_stat *st) { the_member_reader().pax().decode(st); }

void xheader_decode_names(tar_stat *st) { the_member_reader().pax().decode_names(st); }

void xheader_decode_global(xheader *xhdr) { the_member_reader().pax().decode_global(xhdr); }

void decode_header(block *header, tar_stat *st, archive_format *format, bool do_user_group) {
  the_member_reader().decode_header(header, st, format, do_user_group);
}

int tar_timespec_cmp(timespec a, timespec b) {
  // The reader's format decides whether nanoseconds count: two times in the same second compare
  // equal unless it is pax.
  return tar_timespec_cmp(the_member_reader().current_format, a, b);
}

// This and the wrappers below follow the writer's current format, so a value too large for octal
// digits may be accepted in a keb format and reported in another.
bool mode_to_chars(mode_t v, char *p, size_t s) { return the_member_writer().mode_to_chars(v, p, s); }
bool uid_to_chars(uid_t v, char *p, size_t s) { return the_member_writer().uid_to_chars(v, p, s); }
bool off_to_chars(off_t v, char *p, size_t s) { return the_member_writer().off_to_chars(v, p, s); }
bool size_to_chars(size_t v, char *p, size_t s) { return the_member_writer().size_to_chars(v, p, s); }
bool time_to_chars(time_t v, char *p, size_t s) { return the_member_writer().time_to_chars(v, p, s); }
bool uintmax_to_chars(uintmax_t v, char *p, size_t s) {
  return the_member_writer().uintmax_to_chars(v, p, s);
}

// Ask again after adopt_format: the limit is 99 in oldkeb and 100 otherwise.
size_t name_field_limit() { return the_member_writer().name_field_limit(); }

// A block returned here is not yet committed; finish_header or finish_header_unlisted must follow
// before anything else takes a block.
block *start_header(tar_stat *st) { return the_member_writer().start_header(st); }

void finish_header(tar_stat *st, block *header, int64_t block_ordinal) {
  the_member_writer().finish_header(st, header, block_ordinal);
}

void finish_header_unlisted(tar_stat *st, block *header) {
  the_member_writer().finish_header_unlisted(st, header);
}

block *write_extended(bool global, tar_stat *st, block *header) {
  // Callers must go on with the returned block, as the header moves when an extended header is
  // written.
  return the_member_writer().write_extended(global, st, header);
}

bool write_long_link(tar_stat *st) { return the_member_writer().write_long_link(st); }

void pad_archive(int64_t size_left) { the_member_writer().pad_archive(size_left); }

void write_eot() { the_member_writer().write_eot(); }

void xheader_write(char type, const char *name, time_t t, xheader *xhdr) {
  the_member_writer().write_xheader(type, name, t, xhdr);
}

void xheader_write_global(xheader *xhdr) { the_member_writer().write_global_xheader(xhdr); }

std::string xheader_xhdr_name(tar_stat *st) { return the_member_writer().xhdr_name(st); }

// Only forms the name. It stays the same until a 'g' member has been written.
std::string xheader_ghdr_name() { return the_member_writer().ghdr_name(); }

void skip_file(int64_t size) { skip_file(archive_buffer, size); }

// transitional: the run's one sparse_members.
sparse_members &the_sparse_members() {
  // The arguments build the reader and the writer first if they do not exist yet, so both outlive
  // this object.
  static sparse_members instance(decoded_options, archive_buffer, the_member_reader(),
                                 the_member_writer());
  return instance;
}

dump_status sparse_dump_file(int fd, tar_stat *st) { return the_sparse_members().dump_file(fd, st); }

dump_status sparse_extract_file(int fd, tar_stat *st, off_t *size) {
  return the_sparse_members().extract_file(fd, st, size);
}

dump_status sparse_skip_file(tar_stat *st) { return the_sparse_members().skip_file(st); }

bool sparse_diff_file(int fd, tar_stat *st) { return the_sparse_members().diff_file(fd, st); }

bool sparse_scan_file(int fd, tar_stat *st) { return the_sparse_members().scan_file(fd, st); }

void xheader_read(xheader *xhdr, block *header, uint64_t size) {
  // The overload with a source only returns false at a premature end of data; here that ends the
  // run.
  if (!xheader_read(the_member_reader().source(), xhdr, header, size))
    FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
}

header_result read_header(block **return_block, tar_stat *info, read_header_mode mode) {
  member_reader &reader = the_member_reader();
  header_result status = reader.read_header(return_block, info, mode);
  // An error left pending would make later reads return HR_END_OF_FILE without reading. This call
  // ends the run or takes the error, and the status returned is the one from before it.
  exit_on_read_error(reader);
  return status;
}

void report_bad_header(header_result prev, bool block_numbers) {
  report_bad_header(the_member_reader(), prev, block_numbers);
}

// transitional: the run's one member_data.
member_data &the_member_data() {
  static member_data instance(archive_buffer, the_member_reader(), the_sparse_members());
  return instance;
}

// The argument is ignored: the run's own reader is used whichever one is passed.
void skip_member(member_reader &) { the_member_data().skip_member(); }

void skip_member() { the_member_data().skip_member(); }

bool is_dumpdir(tar_stat *st) { return the_member_data().is_dumpdir(st); }

// transitional: the run's one listing.
listing_state &the_listing() {
  // Building the listing can build the whole chain: member data, sparse members, writer, reader.
  // The chain must have no loop, because entering a static's initialisation again from within
  // itself is undefined.
  static listing_state instance(decoded_options, archive_buffer, the_member_reader(),
                                the_member_data());
  return instance;
}

// As in skip_member, the reader passed in is not used.
void list_archive(member_reader &) { the_listing().list_archive(); }

void print_header(tar_stat *st, block *blk, int64_t block_ordinal) {
  // The listing is looked up at the time of the call, so the writer can exist before the listing
  // does.
  the_listing().print_header(st, blk, block_ordinal);
}

void simple_print_header(tar_stat *st, block *blk, int64_t block_ordinal) {
  the_listing().simple_print_header(st, blk, block_ordinal);
}

void print_volume_label() { the_listing().print_volume_label(); }

void print_for_mkdir(const char *file_name, size_t length, mode_t mode) {
  the_listing().print_for_mkdir(file_name, length, mode);
}

// transitional: the formatter is in support; listings use the --utc setting.
const char *tartime(timespec t, bool full_time) {
  // The --utc setting is read on each call, so the result follows the options as they are then.
  return format_timestamp(t, full_time, decoded_options.utc_option);
}
