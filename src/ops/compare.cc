#include "src/ops/compare.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mtio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/diag/diag.h"
#include "src/archive/remote_io.h"
#include "src/archive/buffer.h"
#include "src/archive/compress.h"
#include "src/members/member_data.h"
#include "src/members/header_read.h"
#include "src/members/member_loop.h"
#include "src/ops/incremen.h"
#include "src/members/list.h"
#include "src/fs/misc.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "support/full_io.h"

namespace {

constexpr mode_t permission_bits = 07777;

// On a regular-file archive the record buffer hands out a whole group of
// records at once; the file side of a comparison reads as much in one go.
constexpr size_t diff_buffer_minimum = 1024 * 1024;

bool same_permissions(const struct stat &disk, const tar_stat &member) {
  return (disk.st_mode & permission_bits) == (member.st.st_mode & permission_bits);
}

}  // namespace

comparer::comparer(const tar_options &options, record_buffer &buffer, member_reader &reader,
                   member_data &data, sparse_members &sparse, listing_state &listing,
                   incremental_dump &dump)
    : options_(options),
      buffer_(buffer),
      reader_(reader),
      data_(data),
      sparse_(sparse),
      listing_(listing),
      dump_(dump) {}

// Makes diff_buffer hold at least SIZE bytes. Grows only if the record
// buffer ever hands out more than it was sized for.
void comparer::reserve_diff_buffer(size_t size) {
  if (diff_buffer_ && size <= diff_buffer_size_) return;
  diff_buffer_size_ = std::max({size, options_.record_size, diff_buffer_minimum});
  diff_memory_ = page_aligned_memory(diff_buffer_size_);
  diff_buffer_ = diff_memory_.data();
}

// Stats NAME as --dereference says. A missing file is a difference, not
// trouble, so it only draws a warning. False after reporting.
bool comparer::get_stat_data(tar_stat &member, const char *name, struct stat *st) {
  if (deref_stat(options_.dereference_option, name, st) == 0) return true;
  if (errno == ENOENT)
    stat_warn(name);
  else
    stat_error(name);
  report_difference(options_, &member, nullptr);
  return false;
}

// Compares the next SIZE bytes of member data, in place in the record
// buffer, with the file; false after reporting the first difference.
bool comparer::compare_rawdata(tar_stat &member, size_t size, const char *data) {
  reserve_diff_buffer(size);
  ssize_t got = full_read(diff_handle_, diff_buffer_, size);
  if (got == ssize_t(size)) {
    if (memcmp(data, diff_buffer_, size) == 0) return true;
    report_difference(options_, &member, "Contents differ");
  } else if (got < 0) {
    read_error(member.name.c_str());
    report_difference(options_, &member, nullptr);
  } else {
    unsigned long have = (unsigned long)got;
    unsigned long want = (unsigned long)size;
    report_difference(options_, &member,
                      want == 1 ? "Could only read %lu of %lu byte"
                                : "Could only read %lu of %lu bytes",
                      have, want);
  }
  return false;
}

// Compares the member's data in the largest pieces the record buffer
// holds; after the first difference the rest is only consumed.
void comparer::read_and_process(tar_stat *st) {
  buffer_.mv_begin(st);
  int64_t remaining = st->st.st_size;
  bool comparing = true;
  while (remaining > 0) {
    block *data = buffer_.find_next_block();
    if (!data) {
      ERROR((0, 0, "Unexpected EOF in archive"));
      break;
    }
    size_t n = size_t(std::min<uint64_t>(buffer_.available_space_after(data), uint64_t(remaining)));
    if (comparing) comparing = compare_rawdata(*st, n, bytes(data));
    buffer_.set_next_block_after(data + (n - 1) / BLOCKSIZE);
    remaining -= int64_t(n);
    buffer_.mv_size_left(remaining);
  }
  buffer_.mv_end();
}

// The file NAME of a member compared as a regular file, in *SD; false when
// it is missing or of another type, the difference reported and the
// member's data skipped.
bool comparer::stat_regular_file(member_reader &reader, const char *name, struct stat *sd) {
  tar_stat &member = reader.current_stat_info;
  if (!get_stat_data(member, name, sd)) {
    data_.skip_member();
    return false;
  }
  if (!S_ISREG(sd->st_mode)) {
    report_difference(options_, &member, "File type differs");
    data_.skip_member();
    return false;
  }
  return true;
}

void comparer::diff_dir(member_reader &reader) {
  tar_stat &member = reader.current_stat_info;
  struct stat sd;
  if (!get_stat_data(member, member.name.c_str(), &sd)) return;
  if (!S_ISDIR(sd.st_mode))
    report_difference(options_, &member, "File type differs");
  else if (!same_permissions(sd, member))
    report_difference(options_, &member, "Mode differs");
}

void comparer::diff_file(member_reader &reader) {
  tar_stat &member = reader.current_stat_info;
  const char *name = member.name.c_str();
  struct stat sd;
  if (!stat_regular_file(reader, name, &sd)) return;
  if (!same_permissions(sd, member)) report_difference(options_, &member, "Mode differs");
  if (!sys_compare_uid(&sd, &member.st)) report_difference(options_, &member, "Uid differs");
  if (!sys_compare_gid(&sd, &member.st)) report_difference(options_, &member, "Gid differs");
  if (tar_timespec_cmp(reader.current_format, sd.st_mtim, member.mtime) != 0)
    report_difference(options_, &member, "Mod time differs");
  // An old-style sparse header's size field holds the stored size, not the
  // file's; the sparse comparison checks the real size itself.
  if (reader.current_header->header.typeflag != KEB_SPARSE && sd.st_size != member.st.st_size) {
    report_difference(options_, &member, "Size differs");
    data_.skip_member();
    return;
  }

  diff_handle_ = open(name, O_RDONLY | O_NOCTTY);
  if (diff_handle_ < 0) {
    open_error(name);
    data_.skip_member();
    report_difference(options_, &member, nullptr);
    return;
  }
  if (member.sparse)
    sparse_.diff_file(diff_handle_, &member);
  else
    read_and_process(&member);

  if (options_.atime_preserve_option == ATIME_PRESERVE_REPLACE) {
    timespec times[2] = {sd.st_atim, sd.st_mtim};
    if (set_file_atime(diff_handle_, name, times) != 0) utime_error(name);
  }
  if (close(diff_handle_) != 0) close_error(name);
  diff_handle_ = -1;
}

void comparer::diff_link(member_reader &reader) {
  tar_stat &member = reader.current_stat_info;
  struct stat file_data, link_data;
  if (get_stat_data(member, member.name.c_str(), &file_data) &&
      get_stat_data(member, member.link_target.c_str(), &link_data) &&
      !sys_compare_links(&file_data, &link_data))
    report_difference(options_, &member, "Not linked to %s",
                      quote(member.link_target.c_str()));
}

void comparer::diff_symlink(member_reader &reader) {
  tar_stat &member = reader.current_stat_info;
  const char *name = member.name.c_str();
  const std::string &target = member.link_target;
  // One byte more than the target, so that a longer link shows.
  std::string linkbuf(target.size() + 1, '\0');
  ssize_t n = readlink(name, linkbuf.data(), linkbuf.size());
  if (n < 0) {
    if (errno == ENOENT)
      readlink_warn(name);
    else
      readlink_error(name);
    report_difference(options_, &member, nullptr);
  } else if (size_t(n) != target.size() || memcmp(linkbuf.data(), target.data(), target.size()) != 0) {
    report_difference(options_, &member, "Symlink differs");
  }
}

void comparer::diff_special(member_reader &reader) {
  tar_stat &member = reader.current_stat_info;
  struct stat sd;
  if (!get_stat_data(member, member.name.c_str(), &sd)) return;
  char typeflag = reader.current_header->header.typeflag;
  bool same_kind = typeflag == CHRTYPE   ? S_ISCHR(sd.st_mode)
                   : typeflag == BLKTYPE ? S_ISBLK(sd.st_mode)
                                         : S_ISFIFO(sd.st_mode);
  bool device = typeflag == CHRTYPE || typeflag == BLKTYPE;
  if (!same_kind)
    report_difference(options_, &member, "File type differs");
  else if (device && sd.st_rdev != member.st.st_rdev)
    report_difference(options_, &member, "Device number differs");
  else if (!same_permissions(sd, member))
    report_difference(options_, &member, "Mode differs");
}

void comparer::diff_dumpdir(member_reader &reader) {
  tar_stat &member = reader.current_stat_info;
  const char *name = member.name.c_str();
  dev_t device = 0;
  struct stat st;
  if (deref_stat(true, name, &st) == 0)
    device = st.st_dev;
  else if (errno == ENOENT)
    stat_warn(name);
  else
    stat_error(name);

  directory_record *dir = dump_.scan_directory(name, device, false);
  const char *disk = dir ? directory_contents(dir) : nullptr;
  if (!disk) return;
  if (dumpdir_cmp(member.dumpdir, std::string_view(disk, dumpdir_size(disk))) != 0)
    report_difference(options_, &member, "Contents differ");
}

// A member continued from a previous volume: only its piece of the file,
// from the offset the header gives, is compared.
void comparer::diff_multivol(member_reader &reader) {
  tar_stat &member = reader.current_stat_info;
  if (member.trailing_slash) {
    diff_dir(reader);
    return;
  }
  const char *name = member.name.c_str();
  struct stat sd;
  // The data is skipped on every early stop so that the next header is found.
  if (!stat_regular_file(reader, name, &sd)) return;
  off_t offset = off_from_header(reader.current_header->oldkeb.offset);
  if (offset < 0 || sd.st_size != offset + member.st.st_size) {
    report_difference(options_, &member, "Size differs");
    data_.skip_member();
    return;
  }
  int fd = open(name, O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    open_error(name);
    report_difference(options_, &member, nullptr);
    data_.skip_member();
    return;
  }
  if (lseek(fd, offset, SEEK_SET) != offset) {
    seek_error_details(name, offset);
    report_difference(options_, &member, nullptr);
    close(fd);
    data_.skip_member();
    return;
  }
  diff_handle_ = fd;
  read_and_process(&member);
  if (close(fd) != 0) close_error(name);
  diff_handle_ = -1;
}

int dumpdir_cmp(std::string_view a, std::string_view b) {
  // The entry at OFFSET of TEXT, without its NUL; empty past the end.
  auto entry = [](std::string_view text, size_t offset) {
    if (offset >= text.size()) return std::string_view();
    std::string_view rest = text.substr(offset);
    return rest.substr(0, rest.find('\0'));
  };
  size_t offset = 0;
  for (;;) {
    std::string_view x = entry(a, offset);
    std::string_view y = entry(b, offset);
    if (x.empty()) return y.empty() ? 0 : 1;
    switch (x[0]) {
      case 'Y':
      case 'N':
        // Dumped or not is the same entry.
        if (y.empty() || (y[0] != 'Y' && y[0] != 'N') || x.substr(1) != y.substr(1)) return 1;
        break;
      case 'D':
        if (x != y) return 1;
        break;
      case 'R':
      case 'T':
      case 'X':
        // Renames describe the archive's past, not the disk: what follows
        // them cannot be matched entry by entry.
        return y.empty() ? 0 : 1;
      default:
        // A letter no writer produces: the lists cannot be the same.
        return 1;
    }
    offset += x.size() + 1;
  }
}

void comparer::diff_init() {
  reserve_diff_buffer(diff_buffer_minimum);
  if (options_.listed_incremental_option) dump_.read_directory_file();
}

void comparer::diff_archive(member_reader &reader) {
  reader.source().set_next_block_after(reader.current_header);
  reader.decode(true);
  tar_stat &member = reader.current_stat_info;

  if (options_.verbose_option) {
    if (now_verifying_) fprintf(options_.stdlis, "Verify ");
    listing_.print_header(&member, reader.current_header, -1);
  }

  char typeflag = reader.current_header->header.typeflag;
  switch (typeflag) {
    default:
      ERROR((0, 0, "%s: Unknown file type `%c', diffed as normal file",
             quotearg_colon(member.name.c_str()), typeflag));
      [[fallthrough]];
    case AREGTYPE:
    case REGTYPE:
    case CONTTYPE:
    case KEB_SPARSE:
      if (member.trailing_slash)
        diff_dir(reader);
      else
        diff_file(reader);
      break;
    case LNKTYPE:
      diff_link(reader);
      break;
    case SYMTYPE:
      diff_symlink(reader);
      break;
    case CHRTYPE:
    case BLKTYPE:
    case FIFOTYPE:
      diff_special(reader);
      break;
    case DIRTYPE:
    case KEB_DUMPDIR:
      if (data_.is_dumpdir(&member)) diff_dumpdir(reader);
      diff_dir(reader);
      break;
    case KEB_MULTIVOL:
      diff_multivol(reader);
      break;
    case KEB_VOLHDR:
      break;
  }
}

// --verify: every member read back is compared; a run of bad headers is
// reported once, as a count.
class comparer::verify_visitor final : public member_visitor {
 public:
  explicit verify_visitor(comparer &owner) : owner_(owner) {}

  loop_step member(member_reader &reader) override {
    report_failures();
    owner_.diff_archive(reader);
    return loop_step::next;
  }

  loop_step bad_header(member_reader &reader, header_result) override {
    failures_++;
    reader.source().set_next_block_after(reader.current_header);
    return loop_step::next;
  }

  loop_step zero_block(member_reader &reader, header_result, header_result *status) override {
    report_failures();
    reader.source().set_next_block_after(reader.current_header);
    *status = reader.next();
    exit_on_read_error(reader);
    if (owner_.options_.ignore_zeros_option) return loop_step::dispatch;
    if (*status == HR_ZERO_BLOCK) return loop_step::stop;
    WARNOPT(WARN_ALONE_ZERO_BLOCK,
            (0, 0, "A lone zero block at %" PRIu64, reader.source().current_block_ordinal()));
    return loop_step::dispatch;
  }

  void end(member_reader &, header_result) override { report_failures(); }

 private:
  void report_failures() {
    if (!failures_) return;
    ERROR((0, 0,
           failures_ == 1 ? "VERIFY FAILURE: %d invalid header detected"
                          : "VERIFY FAILURE: %d invalid headers detected",
           failures_));
    failures_ = 0;
  }

  comparer &owner_;
  int failures_ = 0;
};

void comparer::verify_volume() {
  if (removed_prefixes_p()) {
    error(0, 0, "Archive contains file names with leading prefixes removed.");
    error(0, 0, "Verification may fail to locate original files.");
  }
  if (!diff_buffer_) diff_init();

  // Read the archive from its first record, with block numbers counted
  // from there.
  if (!buffer_.rewind_for_verify()) return;
  now_verifying_ = true;
  buffer_.flush_read();

  verify_visitor visitor(*this);
  for_each_member(reader_, visitor);

  buffer_.end_verify();
  now_verifying_ = false;
}

