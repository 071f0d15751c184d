#include "src/ops/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/ops/create.h"
#include "src/members/member_data.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/member_loop.h"
#include "src/fs/misc.h"
#include "src/members/names.h"
#include "src/ops/multivol.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "src/fs/unlink.h"

namespace {

// The entries of directory NAME, "." and ".." left out, sorted so that
// the members added for them come in a stable order. False with errno set
// when the directory cannot be read.
bool read_directory(const char *name, std::vector<std::string> *entries) {
  DIR *dir = opendir(name);
  if (!dir) return false;
  entries->clear();
  errno = 0;
  while (const dirent *d = readdir(dir)) {
    const char *e = d->d_name;
    if (e[0] == '.' && (e[1] == '\0' || (e[1] == '.' && e[2] == '\0'))) continue;
    entries->emplace_back(e);
  }
  int e = errno;
  closedir(dir);
  errno = e;
  if (e) return false;
  std::sort(entries->begin(), entries->end());
  return true;
}

}  // namespace

// -u: drops from the name list the name that the member just read already
// holds as new a copy of as the file on disk. A directory named on the
// command line is replaced by its entries, each decided on its own against
// the members that follow.
void updater::forget_up_to_date_name(member_reader &reader) {
  const char *member = reader.current_stat_info.name.c_str();
  name_entry *name = names_.name_scan(member);
  if (!name) return;

  names_.dirs().chdir_do(name->dir_index);
  struct stat st;
  // A file that cannot be stat'ed stays, to be reported when it is added.
  if (deref_stat(options_.dereference_option, member, &st) != 0) return;

  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> entries;
    if (!read_directory(name->text.c_str(), &entries)) {
      savedir_error(name->text.c_str());
      return;
    }
    namebuf buf(name->text.c_str());
    for (const std::string &e : entries)
      names_.addname(buf.name(e.c_str()), name->dir_index, false, nullptr);
    names_.remname(name);
  } else if (tar_timespec_cmp(reader.current_format, st.st_mtim, reader.current_stat_info.mtime) <= 0) {
    names_.remname(name);
  }
}

// Reads to the end-of-archive marker, adopting the archive's format for the
// new members and, for -u, thinning the name list. Leaves current_block at
// the block where the new members go. Nothing is written yet, so whatever
// cannot be added to ends the run here and the archive stays as it was.
class updater::to_end_visitor final : public member_visitor {
 public:
  explicit to_end_visitor(updater &owner) : owner_(owner) {}

  loop_step member(member_reader &reader) override {
    reader.decode(false);
    // Its members could be read, but not written in its format.
    if (reader.current_format == FMT_STAR) FATAL_ERROR((0, 0, "Cannot update star archives"));
    owner_.writer_.adopt_format(reader.current_format);
    if (owner_.options_.subcommand_option == SUBCMD_UPDATE) owner_.forget_up_to_date_name(reader);
    owner_.data_.skip_member();
    return loop_step::next;
  }

  loop_step zero_block(member_reader &reader, header_result prev, header_result *) override {
    at_end(reader, HR_ZERO_BLOCK, prev);
    return loop_step::stop;
  }

  void end(member_reader &reader, header_result prev) override {
    at_end(reader, HR_END_OF_FILE, prev);
  }

 private:
  void at_end(member_reader &reader, header_result status, header_result prev) {
    // New members after a header, a long name or data cut short could
    // never be read back; the reader has reported a long name cut.
    if (status == HR_END_OF_FILE && reader.long_text_cut()) fatal_exit();
    if (status == HR_END_OF_FILE && reader.source().partial_tail_data()) {
      // read_header reports the cut once blocks have come before it.
      if (prev == HR_UNREAD) FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
      fatal_exit();
    }
    // Long names and extended headers just before the end belong to no
    // member; left there, they would be taken by the first new one.
    if (reader.recent_extensions_start >= 0)
      owner_.buffer_.begin_write_at(uint64_t(reader.recent_extensions_start));
    else if (status == HR_ZERO_BLOCK)
      // The marker is overwritten.
      owner_.buffer_.begin_write_at(owner_.buffer_.ordinal_of(reader.current_header));
    tar_stat_destroy(&reader.current_stat_info);
  }

  updater &owner_;
};

void updater::read_to_end() {
  to_end_visitor visitor(*this);
  for_each_member(reader_, visitor);
}

// -A of the archive itself would read back what it has just written.
void updater::refuse_catenating_the_archive() {
  for (const name_entry &name : names_) {
    names_.dirs().chdir_do(name.dir_index);
    struct stat st;
    if (stat(name.text.c_str(), &st) == 0 && buffer_.sys_file_is_archive(&st))
      FATAL_ERROR((0, 0, "%s: Cannot concatenate an archive onto itself",
                   quotearg_colon(name.text.c_str())));
  }
}

void updater::append_file(const char *file_name) {
  int fd = open(file_name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    open_error(file_name);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    stat_error(file_name);
    close(fd);
    return;
  }

  int64_t remaining = st.st_size;
  while (remaining > 0) {
    size_t wanted;
    block *start = files_.next_data_span(uint64_t(remaining), &wanted);
    // Fill the whole span, so that no short read leaves a hole in a block.
    size_t got = 0;
    while (got < wanted) {
      ssize_t n = read(fd, bytes(start) + got, wanted - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        read_fatal_details(file_name, st.st_size - remaining + int64_t(got), wanted);
      }
      if (n == 0) {
        char text[32];
        int64_t short_by = remaining - int64_t(got);
        snprintf(text, sizeof text, "%" PRId64, short_by);
        FATAL_ERROR((0, 0, short_by == 1 ? "%s: File shrank by %s byte" : "%s: File shrank by %s bytes",
                     quotearg_colon(file_name), text));
      }
      got += size_t(n);
    }
    remaining -= int64_t(got);
    buffer_.set_next_block_after(start + (got - 1) / BLOCKSIZE);
  }

  if (close(fd) != 0) close_error(file_name);
}

updater::updater(const tar_options &options, record_buffer &buffer, member_reader &reader,
                 member_data &data, member_writer &writer, name_list &names, creator &files,
                 multi_volume_changer &volumes, const exclude *excluded,
                 interactive_confirm &confirmation, deferred_unlinks &unlinks)
    : options_(options),
      buffer_(buffer),
      reader_(reader),
      data_(data),
      writer_(writer),
      names_(names),
      files_(files),
      volumes_(volumes),
      excluded_(excluded),
      confirmation_(confirmation),
      unlinks_(unlinks) {}

void updater::update_archive() {
  names_.name_gather();
  buffer_.open_archive(OPEN_UPDATE);
  if (options_.subcommand_option == SUBCMD_CONCATENATE) refuse_catenating_the_archive();

  read_to_end();
  buffer_.reset_eof();
  buffer_.start_writing_here();
  // The archive-wide header goes in front of the new members, the only
  // ones it can still apply to.
  volumes_.buffer_write_global_xheader();

  while (name_entry *name = names_.name_from_list()) {
    const char *file_name = name->text.c_str();
    if (excluded_ && excluded_->excluded(file_name)) continue;
    if (options_.subcommand_option == SUBCMD_CONCATENATE) {
      if (options_.interactive_option && !confirmation_.confirm("add", file_name)) continue;
      append_file(file_name);
    } else {
      // dump_file asks the --interactive question itself.
      files_.dump_file(file_name, true, 0);
    }
  }
  writer_.write_eot();

  // As for creation: the files go only once the archive holding them is
  // known to be good.
  unlinks_.close_archive_and_unlink();
  names_.names_notfound();
}

