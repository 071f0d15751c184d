// Answers for the subcommands whose components are not in this build yet.
#include "lib/diag.h"
#include "src/operations.h"
#include "src/driver.h"

namespace {

[[noreturn]] void not_available(const char *what) {
  FATAL_ERROR((0, 0, "%s: not supported by this build", what));
}

}  // namespace

void update_archive() { not_available("--append"); }
void delete_archive_members() { not_available("--delete"); }
void diff_init() { not_available("--diff"); }
void diff_archive() {}
void init_volume_number() {}
void closeout_volume_number() {}
void mv_begin(tar_stat *) {}
void mv_end() {}
void mv_total_size(int64_t) {}
void mv_size_left(int64_t) {}

std::string volume_label;
bool has_volume_label;

void sparse_skip_file(tar_stat *st) { skip_file(st->stored_size); }

bool drop_volume_label_suffix(const std::string &, std::string *) { return false; }

// Seams of the creation code for the components still to come: pax
// extended headers, the archive-wide header and sparse files.
#include "src/create.h"
#include "src/header_write.h"

void xheader_store(const char *, tar_stat *, const void *) { not_available("--format=pax"); }
void xheader_finish(xheader *) {}
void xheader_write(char, const char *, time_t, xheader *) { not_available("--format=pax"); }
std::string xheader_xhdr_name(tar_stat *) { return std::string(); }
std::string xheader_ghdr_name() { return std::string(); }
void buffer_write_global_xheader() {}
dump_status sparse_dump_file(int, tar_stat *) { return DUMP_STATUS_NOT_IMPLEMENTED; }

// Seams of extraction for the sparse and incremental-extraction components.
#include "src/extract.h"

bool sparse_member_p(tar_stat *st) { return st->sparse; }
dump_status sparse_extract_file(int, tar_stat *st, off_t *size) {
  *size = st->stored_size;
  return DUMP_STATUS_NOT_IMPLEMENTED;
}
void purge_directory(const char *) { skip_member(); }
