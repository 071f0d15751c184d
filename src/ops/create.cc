#include "src/ops/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/fs/misc.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/ops/exclusion_tags.h"
#include "src/ops/incremen.h"
#include "src/ops/incremental_names.h"
#include "src/members/names.h"
#include "src/ops/multivol.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "src/fs/attributes.h"
#include "src/fs/unlink.h"
#include "support/full_io.h"
#include "support/unique_fd.h"

namespace {

int timespec_cmp(timespec a, timespec b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
  return 0;
}

// Trailing slashes reduced to exactly one.
void ensure_slash(std::string *name) {
  size_t len = name->size();
  while (len > 1 && (*name)[len - 1] == '/') len--;
  name->resize(len);
  if (name->back() != '/') name->push_back('/');
}

template <typename T>
T &pooled(std::deque<T> &pool, size_t level) {
  while (pool.size() <= level) pool.emplace_back();
  return pool[level];
}

int stat_flags(const tar_options &options) {
  return options.dereference_option ? 0 : AT_SYMLINK_NOFOLLOW;
}

void unknown_file_error(const tar_options &options, const char *p) {
  WARNOPT(WARN_FILE_IGNORED, (0, 0, "%s: Unknown file type; file ignored", quotearg_colon(p)));
  if (!options.ignore_failed_read_option) set_exit_status(2);
}

// With -N, a file older than THRESHOLD, the reference time, is left out
// (an incremental dump decides that for the files below a directory itself).
bool unchanged_since_reference(const tar_options &options, const name_list &names,
                               timespec threshold, const tar_stat *st, const char *name,
                               bool is_dir) {
  if (threshold.tv_nsec < 0 || is_dir) return false;
  if (options.incremental_option && !names.is_individual_file(name)) return false;
  if (timespec_cmp(st->mtime, threshold) >= 0) return false;
  if (options.after_date_option && timespec_cmp(st->ctime, threshold) >= 0) return false;
  if (!options.incremental_option && options.verbose_option)
    WARNOPT(WARN_FILE_UNCHANGED, (0, 0, "%s: file is unchanged; not dumped", quotearg_colon(name)));
  return true;
}

// Up to SIZE bytes of the file open as FD into BUF, as full_read gives
// them: first what the read-ahead AHEAD (may be null) holds of it.
ssize_t read_data(int fd, fetched_file *ahead, char *buf, size_t size) {
  size_t got = 0;
  if (ahead && ahead->used < ahead->length) {
    got = std::min(size, ahead->length - ahead->used);
    memcpy(buf, ahead->data.get() + ahead->used, got);
    ahead->used += got;
    if (got == size) return ssize_t(got);
  }
  ssize_t n = full_read(fd, buf + got, size - got);
  return n < 0 ? n : ssize_t(got) + n;
}

}  // namespace

creator::~creator() = default;

block *creator::next_data_span(uint64_t left, size_t *size) {
  block *b = buffer_.find_next_block();
  *size = buffer_.available_space_after(b);
  if (left < *size) {
    *size = size_t(left);
    size_t tail = *size % BLOCKSIZE;
    if (tail) memset(bytes(b) + *size, 0, BLOCKSIZE - tail);
  }
  return b;
}

bool creator::excluded_name(const char *name) const {
  return excluded_ && excluded_->excluded(name);
}

// A member with no data (a link, a device, a FIFO): its header with
// TYPE and LINK_TARGET, when given, in the link field. ORDINAL is where
// the member began (before any long-link record). False when the header
// could not be made.
bool creator::dump_header_only(tar_stat *st, int64_t ordinal, char type,
                               const std::string *link_target) {
  st->st.st_size = 0;
  block *header = writer_.start_header(st);
  if (!header) return false;
  if (link_target)
    tar_copy_str(header->header.linkname, link_target->c_str(), sizeof header->header.linkname);
  header->header.typeflag = type;
  writer_.finish_header(st, header, ordinal);
  return true;
}

// The file data: header, then the contents read straight into the record
// buffer, as much per read as the buffer has room for. FD is -1 when the
// data need not be read (the blocks are committed as they are).
dump_status creator::dump_regular_file(int fd, tar_stat *st, fetched_file *ahead) {
  const char *p = st->stored_name.c_str();
  int64_t ordinal = int64_t(buffer_.current_block_ordinal());
  block *header = writer_.start_header(st);
  if (!header) return DUMP_STATUS_FAIL;
  writer_.finish_header(st, header, ordinal);

  buffer_.mv_begin(st);
  int64_t size_left = st->st.st_size;
  while (size_left > 0) {
    buffer_.mv_size_left(size_left);
    size_t bufsize;
    block *b = next_data_span(uint64_t(size_left), &bufsize);
    size_t count = bufsize;
    if (fd >= 0) {
      ssize_t n = read_data(fd, ahead, bytes(b), bufsize);
      if (n < 0) {
        read_diag_details(p, st->st.st_size - size_left, bufsize);
        writer_.pad_archive(size_left);
        return DUMP_STATUS_SHORT;
      }
      count = size_t(n);
    }
    size_left -= int64_t(count);
    buffer_.set_next_block_after(b + (bufsize - 1) / BLOCKSIZE);
    if (count != bufsize) {
      memset(bytes(b) + count, 0, bufsize - count);
      char text[32];
      snprintf(text, sizeof text, "%" PRId64, size_left);
      WARNOPT(WARN_FILE_SHRANK,
              (0, 0,
               size_left == 1 ? "%s: File shrank by %s byte; padding with zeros"
                              : "%s: File shrank by %s bytes; padding with zeros",
               quotearg_colon(p), text));
      if (!options_.ignore_failed_read_option) set_exit_status(1);
      writer_.pad_archive(size_left - int64_t(bufsize - count));
      return DUMP_STATUS_SHORT;
    }
  }
  return DUMP_STATUS_OK;
}

// Finishes HEADER as an incremental directory member carrying the dumpdir
// TEXT: in a pax extended header, or as the member's data.
void creator::dump_dumpdir(tar_stat *st, block *header, int64_t ordinal, const char *text) {
  if (writer_.format() == FMT_POSIX) {
    header->header.typeflag = DIRTYPE;
    xheader_store(writer_.pax(), "KEB.dumpdir", st, text);
    writer_.finish_header(st, header, ordinal);
    return;
  }
  header->header.typeflag = KEB_DUMPDIR;
  size_t size = dumpdir_size(text);
  writer_.size_to_chars(size, header->header.size);
  writer_.finish_header(st, header, ordinal);

  buffer_.mv_begin(st);
  buffer_.mv_total_size(int64_t(size));
  size_t left = size;
  const char *p = text;
  while (left > 0) {
    buffer_.mv_size_left(int64_t(left));
    size_t bufsize;
    block *b = next_data_span(left, &bufsize);
    memcpy(bytes(b), p, bufsize);
    p += bufsize;
    left -= bufsize;
    buffer_.set_next_block_after(b + (bufsize - 1) / BLOCKSIZE);
  }
  buffer_.mv_end();
}

// ---------------------------------------------------------------------------
// Hard links.

// Writes ST as a hard link to a name archived before. True when the file
// is handled (written, or refused after a report).
bool creator::dump_hard_link(tar_stat *st) {
  if (link_entries_.empty() || (st->st.st_nlink <= 1 && !options_.remove_files_option))
    return false;
  auto it = link_table_.find({st->st.st_dev, st->st.st_ino});
  if (it == link_table_.end()) return false;
  link_entry &e = link_entries_[it->second];

  const char *target = safer_name_suffix(e.name.c_str(), true, options_.absolute_names_option);
  if (e.nlink) e.nlink--;
  int64_t ordinal = int64_t(buffer_.current_block_ordinal());
  st->link_target.assign(target);
  if (st->link_target.size() > writer_.name_field_limit() && !writer_.write_long_link(st))
    return true;
  if (!dump_header_only(st, ordinal, LNKTYPE, &st->link_target)) return false;
  if (options_.remove_files_option) unlinks_.queue_deferred_unlink(st->stored_name.c_str(), false);
  return true;
}

void creator::file_count_links(tar_stat *st) {
  if (options_.hard_dereference_option || st->st.st_nlink < 2) return;
  link_key key{st->st.st_dev, st->st.st_ino};
  auto [it, inserted] = link_table_.emplace(key, link_entries_.size());
  if (!inserted) {
    // Only a name refused as a link and then dumped whole gets here.
    link_entry &e = link_entries_[it->second];
    if (e.nlink) e.nlink--;
    return;
  }
  std::string name = st->stored_name;
  transform_.apply(&name, XFORM_LINK);
  link_entries_.push_back({key, st->st.st_nlink - 1, std::move(name)});
}

void creator::check_links() const {
  for (const link_entry &e : link_entries_)
    if (e.nlink) error(0, 0, "Missing links to %s.", quote(e.name.c_str()));
}

// ---------------------------------------------------------------------------
// The walk.

// The names in the directory open as FD, "." and ".." left out, each ended
// by a NUL, in the order the system gives them, or the one --sort asks for.
// False with errno set on a read error.
bool creator::read_entries(int fd, std::string *names) {
  names->clear();
  sort_keys_.clear();
  const bool sorting = options_.sort_option != SORT_NONE;
  for (;;) {
    ssize_t n = getdents64(fd, dirent_buf_, sizeof dirent_buf_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const dirent64 *d = reinterpret_cast<const dirent64 *>(dirent_buf_ + off);
      off += d->d_reclen;
      const char *name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (sorting) sort_keys_.push_back({d->d_ino, names->size()});
      names->append(name, strlen(name) + 1);
    }
  }
  if (sorting) sort_entries(names);
  return true;
}

// Puts the names of one directory into the --sort order: by bytes, or by
// inode number (names breaking ties, so the order is the same each run).
// Only this one directory's names are held, never the whole tree's.
void creator::sort_entries(std::string *names) {
  const char *base = names->data();
  auto by_name = [base](const entry_key &a, const entry_key &b) {
    return strcmp(base + a.offset, base + b.offset) < 0;
  };
  if (options_.sort_option == SORT_NAME) {
    std::sort(sort_keys_.begin(), sort_keys_.end(), by_name);
  } else {
    std::sort(sort_keys_.begin(), sort_keys_.end(),
              [&](const entry_key &a, const entry_key &b) {
                return a.ino != b.ino ? a.ino < b.ino : by_name(a, b);
              });
  }
  sorted_names_.clear();
  for (const entry_key &k : sort_keys_) {
    const char *name = base + k.offset;
    sorted_names_.append(name, strlen(name) + 1);
  }
  names->swap(sorted_names_);
}

// The directory open as FD: its header, then its entries. TAG_KIND and TAG
// are its exclusion tag. False when nothing was written for it.
bool creator::dump_dir(unique_fd &fd, tar_stat *st, bool top_level, dev_t parent_device,
                       int tag_kind, const char *tag) {
  const char *p = st->stored_name.c_str();
  std::string &entries = pooled(entries_pool_, depth_);
  if (!read_entries(fd.get(), &entries)) {
    savedir_diag(p);
    return false;
  }

  int64_t ordinal = int64_t(buffer_.current_block_ordinal());
  st->st.st_size = 0;
  block *header = writer_.start_header(st);
  if (!header) return false;
  if (!options_.incremental_option) {
    header->header.typeflag = DIRTYPE;
    writer_.finish_header(st, header, ordinal);
  } else if (const name_entry *entry = names_.keb_list_name(); entry && entry->directory) {
    // The directory's entry list goes with it; its files come in the
    // second pass over the names.
    dump_dumpdir(st, header, ordinal, safe_directory_contents(entry->directory));
    return true;
  }
  // An incremental directory the scan could not classify is walked as
  // usual, without a header of its own.

  if (!options_.recursion_option) return true;
  if (options_.one_file_system_option && !top_level && parent_device != st->st.st_dev) {
    if (options_.verbose_option)
      WARNOPT(WARN_XDEV,
              (0, 0, "%s: file is on a different filesystem; not dumped", quotearg_colon(p)));
    return true;
  }

  int dirfd = fd.get();
  if (open_dirs_ >= max_open_dirs) {
    fd.reset();
    dirfd = AT_FDCWD;
  }
  open_dirs_++;
  dump_entries(dirfd, st, tag_kind, tag, entries);
  open_dirs_--;
  return true;
}

// The entries of the directory ST (open as DIRFD, or AT_FDCWD when it had
// to be closed) that its exclusion tag lets through.
void creator::dump_entries(int dirfd, tar_stat *st, int tag_kind, const char *tag,
                           const std::string &entries) {
  const char *p = st->stored_name.c_str();
  std::string &path = pooled(path_pool_, depth_);
  path.assign(st->stored_name);
  size_t dir_len = path.size();
  // PATH holds the directory's name followed by the entry.
  auto dump_entry = [&](const char *entry, fetched_file *ahead) {
    file_place at{dirfd, dirfd == AT_FDCWD ? path.c_str() : entry};
    dump_file_at(at, path.c_str(), false, st->st.st_dev, ahead);
  };

  switch (tag_kind) {
    case 0: {
      std::vector<size_t> &kept = pooled(offsets_pool_, depth_);
      kept.clear();
      for (const char *e = entries.c_str(); *e; e += strlen(e) + 1) {
        path.resize(dir_len);
        path.append(e);
        if (!excluded_name(path.c_str())) kept.push_back(size_t(e - entries.c_str()));
      }
      dump_batch(dirfd, st->stored_name, entries, kept, [&](const char *e, fetched_file *ahead) {
        path.resize(dir_len);
        path.append(e);
        dump_entry(e, ahead);
      });
      break;
    }
    case EXCLUSION_TAG_CONTENTS:
      exclusion_tag_warning(options_, p, tag, "contents not dumped");
      path.append(tag);
      dump_entry(tag, nullptr);
      break;
    case EXCLUSION_TAG_UNDER:
      exclusion_tag_warning(options_, p, tag, "contents not dumped");
      break;
  }
}

// The entries at OFFSETS of the list NAMES, in order, each through
// DUMP_ONE(name, what was read ahead of it); the read-ahead, when there is
// one, is told of them all first. DIRFD and PREFIX are where they are.
void creator::dump_batch(int dirfd, const std::string &prefix, const std::string &names,
                         const std::vector<size_t> &offsets, const auto &dump_one) {
  if (!ahead_) {
    for (size_t offset : offsets) dump_one(names.c_str() + offset, nullptr);
    return;
  }
  ahead_->begin_batch(dirfd, prefix, names, offsets);
  for (size_t i = 0; i < offsets.size(); i++) dump_one(names.c_str() + offsets[i], ahead_->take(i));
  ahead_->end_batch();
}

// Names ST after NAME and fills in its status, from AHEAD when the
// read-ahead took it. False (after the report) when the file cannot be
// examined.
bool creator::stat_member(tar_stat *st, file_place at, const char *name, bool top_level,
                          fetched_file *ahead) {
  st->stored_name.assign(name);
  st->name.assign(safer_name_suffix(name, false, options_.absolute_names_option));
  transform_.apply(&st->name, XFORM_REGFILE);

  int r;
  if (ahead && ahead->stat_errno >= 0) {
    st->st = ahead->st;
    errno = ahead->stat_errno;
    r = errno ? -1 : 0;
  } else {
    r = fstatat(at.dirfd, at.name, &st->st, stat_flags(options_));
  }
  if (r != 0) {
    file_removed_diag(name, top_level, stat_diag);
    return false;
  }
  st->stored_size = st->st.st_size;
  st->atime = st->st.st_atim;
  st->mtime = st->st.st_mtim;
  st->ctime = st->st.st_ctim;
  return true;
}

// Decides what kind of member the file NAME becomes and writes it.
void creator::dump_file0(tar_stat *st, file_place at, const char *name, bool top_level,
                         dev_t parent_device, fetched_file *ahead) {
  if (options_.interactive_option && !confirmation_.confirm("add", name)) return;
  if (!stat_member(st, at, name, top_level, ahead)) return;
  bool is_dir = S_ISDIR(st->st.st_mode);
  if (unchanged_since_reference(options_, names_, dump_.threshold_date(), st, name, is_dir)) return;

  if (buffer_.sys_file_is_archive(&st->st)) {
    WARNOPT(WARN_IGNORE_ARCHIVE, (0, 0, "%s: file is the archive; not dumped", quotearg_colon(name)));
    return;
  }

  if (!is_dir && dump_hard_link(st)) return;
  // A regular file's attributes are read through its descriptor, once open.
  if (!S_ISREG(st->st.st_mode)) read_xattrs(st, at, -1);

  if (is_dir || S_ISREG(st->st.st_mode)) {
    dump_with_data(st, at, name, top_level, parent_device, ahead);
    return;
  }
  if (S_ISLNK(st->st.st_mode)) {
    dump_symlink(st, at, name, top_level);
    return;
  }

  char type;
  if (S_ISCHR(st->st.st_mode))
    type = CHRTYPE;
  else if (S_ISBLK(st->st.st_mode))
    type = BLKTYPE;
  else if (S_ISFIFO(st->st.st_mode))
    type = FIFOTYPE;
  else if (S_ISSOCK(st->st.st_mode)) {
    WARNOPT(WARN_FILE_IGNORED, (0, 0, "%s: socket ignored", quotearg_colon(name)));
    return;
  } else {
    unknown_file_error(options_, name);
    return;
  }
  if (writer_.format() == FMT_V7) {
    unknown_file_error(options_, name);
    return;
  }
  if (!dump_header_only(st, int64_t(buffer_.current_block_ordinal()), type, nullptr)) return;
  if (options_.remove_files_option) unlinks_.queue_deferred_unlink(name, false);
}

// A regular file's member, sparse when it should and can be. True when
// all of its data was stored.
bool creator::dump_regular_member(const unique_fd &fd, tar_stat *st, fetched_file *ahead) {
  dump_status status = DUMP_STATUS_NOT_IMPLEMENTED;
  if (fd && options_.sparse_option && sparse_file_p(&st->st))
    status = sparse_.dump_file(fd.get(), st);
  if (status == DUMP_STATUS_NOT_IMPLEMENTED) status = dump_regular_file(fd.get(), st, ahead);
  switch (status) {
    case DUMP_STATUS_OK:
    case DUMP_STATUS_SHORT:
      buffer_.mv_end();
      file_count_links(st);
      break;
    case DUMP_STATUS_FAIL:
    case DUMP_STATUS_NOT_IMPLEMENTED:
      break;
  }
  return status == DUMP_STATUS_OK;
}

// A directory or regular file: opened (unless its data need not be read),
// stored, then checked for changes made while it was read.
void creator::dump_with_data(tar_stat *st, file_place at, const char *name, bool top_level,
                             dev_t parent_device, fetched_file *ahead) {
  const off_t initial_size = st->st.st_size;
  const timespec initial_ctime = st->ctime;
  bool is_dir = S_ISDIR(st->st.st_mode);
  unique_fd fd;
  const bool wanted = is_dir || file_dumpable_p(&st->st);
  int open_errno = 0;
  if (wanted) {
    if (ahead && ahead->open_errno >= 0) {
      fd = std::move(ahead->fd);
      open_errno = ahead->open_errno;
    } else {
      ahead = nullptr;  // none of the data was read ahead either
      fd = open_for_dump(options_, at.dirfd, at.name, is_dir);
      open_errno = errno;
    }
  }
  if (!is_dir) read_xattrs(st, at, fd.get());
  if (wanted && !fd) {
    errno = open_errno;
    file_removed_diag(name, top_level, open_diag);
    return;
  }

  bool ok;
  if (is_dir) {
    ensure_slash(&st->stored_name);
    ensure_slash(&st->name);
    const char *tag = nullptr;
    int tag_kind =
        options_.exclusion_tag_list.empty() ? 0 : check_exclusion_tags(options_, fd.get(), &tag);
    if (tag_kind == EXCLUSION_TAG_ALL) {
      exclusion_tag_warning(options_, st->stored_name.c_str(), tag, "directory not dumped");
      return;
    }
    ok = dump_dir(fd, st, top_level, parent_device, tag_kind, tag);
  } else {
    ok = dump_regular_member(fd, st, ahead);
  }
  // Into the null device nothing of a file is read: it cannot change meanwhile.
  if (ok && (fd || is_dir || !buffer_.dev_null_output()))
    ok = check_unchanged(st, at, fd, top_level, initial_size, initial_ctime);
  if (fd.close() != 0) {
    close_diag(st->stored_name.c_str());
    ok = false;
  }
  if (ok && options_.remove_files_option)
    unlinks_.queue_deferred_unlink(st->stored_name.c_str(), is_dir);
}

// With --xattrs in pax, the attributes of the file ST: through FD when it
// is open, else by its place AT.
void creator::read_xattrs(tar_stat *st, file_place at, int fd) {
  if (!options_.xattrs_option || writer_.format() != FMT_POSIX) return;
  xattrs_read(options_, {fd, at.dirfd, at.name, st->stored_name.c_str()},
              options_.dereference_option, &st->xattr_map);
}

// After ST's data or entries were stored: whether the file changed while
// it was read, and with --atime-preserve its times put back. FD is the
// file's, when open (a directory's may have been closed and is reopened).
// False when its final status cannot be had.
bool creator::check_unchanged(tar_stat *st, file_place at, unique_fd &fd, bool top_level,
                              off_t initial_size, timespec initial_ctime) {
  const char *p = st->stored_name.c_str();
  bool is_dir = S_ISDIR(st->st.st_mode);
  if (is_dir && !fd && options_.atime_preserve_option == ATIME_PRESERVE_REPLACE)
    fd.reset(openat(at.dirfd, at.name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC));
  struct stat final_st;
  int r = fd ? fstat(fd.get(), &final_st)
             : fstatat(at.dirfd, at.name, &final_st, stat_flags(options_));
  if (r != 0) {
    file_removed_diag(p, top_level, stat_diag);
    return false;
  }
  // A directory's status changes as --remove-files empties it.
  bool ctime_changed = timespec_cmp(final_st.st_ctim, initial_ctime) != 0 &&
                       !(is_dir && options_.remove_files_option);
  if (ctime_changed || final_st.st_size > initial_size) {
    WARNOPT(WARN_FILE_CHANGED, (0, 0, "%s: file changed as we read it", quotearg_colon(p)));
    set_exit_status(1);
  } else if (options_.atime_preserve_option == ATIME_PRESERVE_REPLACE) {
    const timespec times[2] = {st->atime, st->mtime};
    r = fd ? futimens(fd.get(), times) : utimensat(at.dirfd, at.name, times, stat_flags(options_));
    if (r != 0) utime_error(p);
  }
  return true;
}

void creator::dump_symlink(tar_stat *st, file_place at, const char *name, bool top_level) {
  std::string &buf = pooled(path_pool_, depth_);  // free until this level recurses
  size_t size = size_t(st->st.st_size) + 1;
  if (size < 64) size = 64;
  ssize_t n;
  for (;;) {
    buf.resize(size);
    n = readlinkat(at.dirfd, at.name, buf.data(), size);
    if (n < 0 || size_t(n) < size) break;
    size *= 2;  // the link grew since it was stat'ed
  }
  if (n < 0) {
    file_removed_diag(name, top_level, readlink_diag);
    return;
  }
  st->link_target.assign(buf.data(), size_t(n));
  transform_.apply(&st->link_target, XFORM_SYMLINK);
  int64_t ordinal = int64_t(buffer_.current_block_ordinal());
  if (st->link_target.size() > writer_.name_field_limit() && !writer_.write_long_link(st))
    return;
  if (!dump_header_only(st, ordinal, SYMTYPE, &st->link_target)) return;
  if (options_.remove_files_option) unlinks_.queue_deferred_unlink(name, false);
  file_count_links(st);
}

void creator::dump_file_at(file_place at, const char *p, bool top_level, dev_t parent_device,
                           fetched_file *ahead) {
  tar_stat &st = pooled(stat_pool_, depth_);
  tar_stat_destroy(&st);
  depth_++;
  dump_file0(&st, at, p, top_level, parent_device, ahead);
  depth_--;
  if (options_.listed_incremental_option) dump_.update_parent_directory(p);
  tar_stat_destroy(&st);
}

void creator::dump_file(const char *name, bool top_level, dev_t parent_device) {
  dump_file_at({AT_FDCWD, name}, name, top_level, parent_device);
}

// Should the data of the regular file ST be read at all?
bool creator::file_dumpable_p(const struct stat *st) const {
  return ::file_dumpable_p(options_, buffer_.dev_null_output(), st);
}

// The incremental walk: every name with its directories' dumpdirs first,
// then the files the dumpdirs mark as stored.
void creator::create_incremental() {
  collect_and_sort_names(options_, names_, dump_);
  while (name_entry *p = names_.name_from_list())
    if (!excluded_name(p->text.c_str())) dump_file(p->text.c_str(), p->from_command_line, 0);

  names_.blank_name_list();
  std::string path;
  std::string prefix;
  std::string contents;
  std::vector<size_t> marked;
  while (name_entry *p = names_.name_from_list()) {
    if (excluded_name(p->text.c_str())) continue;
    const char *q = directory_contents(p->directory);
    if (!q) continue;
    prefix.assign(p->text);
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    contents.assign(q, dumpdir_size(q));
    marked.clear();
    for (const char *e = contents.c_str(); *e; e += strlen(e) + 1)
      if (*e == 'Y') marked.push_back(size_t(e + 1 - contents.c_str()));
    dump_batch(AT_FDCWD, prefix, contents, marked, [&](const char *name, fetched_file *ahead) {
      path.assign(prefix);
      path.append(name);
      dump_file_at({AT_FDCWD, path.c_str()}, path.c_str(), false, 0, ahead);
    });
  }
}

// --threads: workers that read ahead of the walk. Not with --interactive,
// where a file must not be touched before the answer; with a reference
// date only their status is taken, as an older file must not be read.
void creator::start_read_ahead() {
  // Past eight threads the disk, not the processor, bounds the walk. The
  // cores are counted only here, as counting them reads a file.
  unsigned threads = options_.threads_option;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  if (threads <= 1 || options_.interactive_option) return;
  read_ahead_policy policy;
  policy.dev_null = buffer_.dev_null_output();
  policy.open_files = dump_.threshold_date().tv_nsec < 0;
  ahead_ = std::make_unique<read_ahead>(options_, policy, threads);
}

void creator::create_archive() {
  buffer_.open_archive(OPEN_WRITE);
  start_read_ahead();
  volumes_.buffer_write_global_xheader();
  if (options_.incremental_option) {
    create_incremental();
  } else {
    while (const char *p = names_.name_next(true))
      if (!excluded_name(p)) dump_file(p, true, 0);
  }
  ahead_.reset();
  writer_.write_eot();

  // A failure while closing (the last records, a compression program that
  // fails, a verification that finds differences) means the archive may not
  // hold the files, so they stay.
  unlinks_.close_archive_and_unlink();
  if (options_.listed_incremental_option) dump_.write_directory_file();
}

