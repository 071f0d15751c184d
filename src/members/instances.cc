// transitional: the run's objects of the member layer, built on first use
// (after option decoding), and the free functions that other layers still
// call on them, until the driver builds the objects and passes them down.

#include "src/codecs/tar.h"
#include "src/members/block_source.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/list.h"
#include "src/members/xheader.h"
#include "src/options/options.h"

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
  static record_buffer_source buffer;
  static member_reader instance(decoded_options, buffer, the_pax_settings());
  return instance;
}

// transitional: the run's one member writer.
member_writer &the_member_writer() {
  static member_writer instance(decoded_options, the_member_reader(), the_pax_settings(),
                                print_header);
  return instance;
}

std::string &continued_file_name = the_member_reader().pax().continued_file_name;  // transitional:
uintmax_t &continued_file_size = the_member_reader().pax().continued_file_size;  // transitional:
uintmax_t &continued_file_offset = the_member_reader().pax().continued_file_offset;  // transitional:

void xheader_init() { the_pax_settings() = pax_settings(decoded_options.pax_option_list); }

void xheader_set_option(const char *text) { the_pax_settings().set_option(text); }

void xheader_clear_options() {
  the_pax_settings() = pax_settings();
  the_member_reader().pax().global_header_override_list.clear();
  the_member_writer().global_header_count = 0;
}

bool xheader_keyword_deleted_p(const char *keyword) {
  return the_pax_settings().keyword_deleted_p(keyword);
}

void xheader_store(const char *keyword, tar_stat *st, const void *data) {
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
