#include "src/members/sparse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/codecs/sparse_map.h"
#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/archive/compress.h"
#include "src/members/block_source.h"
#include "src/members/difference.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/members/xheader.h"
#include "src/options/options.h"
#include "support/full_io.h"

// The per-operation state of one sparse member.
struct tar_sparse_file;

// What each format provides; a null entry takes the fallback of its
// wrapper below.
struct tar_sparse_optab {
  bool (*dump_header)(tar_sparse_file *);
  bool (*decode_header)(tar_sparse_file *);
  bool (*dump_region)(tar_sparse_file *, size_t);
  bool (*extract_region)(tar_sparse_file *, size_t);
};

struct tar_sparse_file {
  tar_sparse_file(const tar_options &options, record_buffer &buffer, member_reader &reader,
                  member_writer &writer, int fd, tar_stat *st)
      : options(options), buffer(buffer), reader(reader), writer(writer), fd(fd), stat_info(st) {}

  const tar_options &options;
  record_buffer &buffer;
  member_reader &reader;
  member_writer &writer;
  int fd = -1;
  bool seekable = true;
  off_t offset = 0;        // position in the output when it cannot seek
  off_t dumped_size = 0;   // stored bytes moved so far, map blocks included
  tar_stat *stat_info = nullptr;
  const tar_sparse_optab *optab = nullptr;
};

namespace {

// Lengths are 32-bit in the map forms that readers check, so a longer data
// run is split; a multiple of 512 keeps every region but the last whole.
constexpr uint64_t MAX_REGION = UINT32_MAX & ~uint64_t(BLOCKSIZE - 1);

const char *sparse_name(const tar_sparse_file *file) {
  return quotearg_colon(file->stat_info->name.c_str());
}

std::string decimal(uintmax_t n) {
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIuMAX, n);
  return buf;
}

bool zero_block_p(const char *p, size_t size) {
  static const char zeros[BLOCKSIZE] = {};
  return memcmp(p, zeros, size) == 0;
}

// The archive ended inside the member: nothing is left for the caller to
// skip, and the member loop then meets the end of the archive.
void unexpected_eof(tar_sparse_file *file) {
  ERROR((0, 0, "Unexpected EOF in archive"));
  file->dumped_size = file->stat_info->stored_size;
}

// Fallbacks of the table entries.

bool tar_sparse_dump_header(tar_sparse_file *file) {
  return file->optab->dump_header ? file->optab->dump_header(file) : false;
}

// The map must account for the stored data still to come.
bool sparse_map_sound(const tar_sparse_file *file) {
  const tar_stat *st = file->stat_info;
  int64_t data_size =
      st->stored_size < file->dumped_size ? -1 : st->stored_size - file->dumped_size;
  return sparse_map_sound(st->sparse_map, st->st.st_size, data_size);
}

// False after reporting a map that cannot be read or is not sound; the
// caller skips the member's stored data.
bool tar_sparse_decode_header(tar_sparse_file *file) {
  if (file->optab->decode_header && !file->optab->decode_header(file)) return false;
  if (sparse_map_sound(file)) return true;
  ERROR((0, 0, "%s: invalid sparse archive member", sparse_name(file)));
  return false;
}

bool tar_sparse_dump_region(tar_sparse_file *file, size_t i) {
  return file->optab->dump_region ? file->optab->dump_region(file, i) : false;
}

bool tar_sparse_extract_region(tar_sparse_file *file, size_t i) {
  return file->optab->extract_region ? file->optab->extract_region(file, i) : false;
}

// Scanning.

struct scan_state {
  tar_stat *st;
  sparse_entry pending {0, 0};

  void flush() {
    if (pending.numbytes == 0) return;
    st->sparse_map.push_back(pending);
    pending.numbytes = 0;
  }

  void chunk(off_t offset, const char *p, size_t size) {
    if (zero_block_p(p, size)) {
      flush();
      return;
    }
    if (pending.numbytes == 0) pending.offset = offset;
    pending.numbytes += size;
    st->stored_size += int64_t(size);
    if (pending.numbytes >= MAX_REGION) flush();
  }
};

// Reads from *POS (a multiple of 512) up to END or the end of the file,
// feeding 512-byte chunks to SCAN. False at the end of the file or after a
// read error (reported); the map then covers what was read.
bool scan_range(int fd, const char *name, off_t *pos, off_t end, scan_state *scan) {
  char buf[64 * BLOCKSIZE];  // on the stack: no state kept between calls
  if (lseek(fd, *pos, SEEK_SET) != *pos) {
    seek_diag_details(name, *pos);
    return false;
  }
  while (*pos < end) {
    size_t want = size_t(std::min<off_t>(end - *pos, off_t(sizeof buf)));
    ssize_t n = full_read(fd, buf, want);
    if (n < 0) {
      read_diag_details(name, *pos, want);
      return false;
    }
    for (size_t i = 0; i < size_t(n); i += BLOCKSIZE)
      scan->chunk(*pos + off_t(i), buf + i, std::min<size_t>(BLOCKSIZE, size_t(n) - i));
    *pos += n;
    if (size_t(n) < want) return false;
  }
  return true;
}

bool scan_file(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  const char *name = st->stored_name.c_str();
  st->sparse_map.clear();
  st->stored_size = 0;
  if (lseek(file->fd, 0, SEEK_SET) != 0) {
    seek_diag_details(name, 0);
    return false;
  }

  scan_state scan{st};
  constexpr off_t block_mask = BLOCKSIZE - 1;
  off_t pos = 0;
  // The last entry ends at the end of the file: the data run in progress,
  // or an empty entry there.
  auto finish = [&] {
    if (scan.pending.numbytes == 0) scan.pending.offset = pos;
    st->sparse_map.push_back(scan.pending);
    return true;
  };
  // Where the file system can tell data from holes, only the data is read;
  // holes read as zeros anyway, so the map is the same as a full scan's.
  for (;;) {
    off_t data = lseek(file->fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) break;
      // Nothing but a hole up to the end of the file.
      off_t end = lseek(file->fd, 0, SEEK_END);
      if (end < 0) break;
      if (end > pos) {
        scan.flush();
        pos = end;
      }
      return finish();
    }
    data &= ~block_mask;
    if (data > pos) {
      scan.flush();
      pos = data;
    }
    off_t hole = lseek(file->fd, pos, SEEK_HOLE);
    if (hole < 0) break;
    hole = (hole + block_mask) & ~block_mask;
    if (hole <= pos) break;
    if (!scan_range(file->fd, name, &pos, hole, &scan)) return finish();
  }

  // No help from the file system: read everything from where it left off.
  scan_range(file->fd, name, &pos, INT64_MAX, &scan);
  return finish();
}

// Creation.

// A header for the member with the size field holding the stored size;
// st_size keeps the real size for the listing and the extended header.
block *start_sparse_header(member_writer &writer, tar_stat *st) {
  off_t real_size = st->st.st_size;
  st->st.st_size = st->stored_size;
  block *header = writer.start_header(st);
  st->st.st_size = real_size;
  return header;
}

void store_entry(member_writer &writer, sparse_entry_field *field, const sparse_entry &e) {
  writer.off_to_chars(e.offset, field->offset);
  writer.size_to_chars(size_t(e.numbytes), field->numbytes);
}

bool oldkeb_dump_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  int64_t ordinal = int64_t(file->buffer.current_block_ordinal());
  block *header = start_sparse_header(file->writer, st);
  if (!header) return false;
  header->header.typeflag = KEB_SPARSE;
  file->writer.off_to_chars(st->st.st_size, header->oldkeb.realsize);
  file->writer.off_to_chars(st->stored_size, header->header.size);

  const std::vector<sparse_entry> &map = st->sparse_map;
  size_t i = 0;
  for (; i < map.size() && i < size_t(SPARSES_IN_OLDKEB_HEADER); i++)
    store_entry(file->writer, &header->oldkeb.sp[i], map[i]);
  header->oldkeb.isextended = i < map.size();
  file->writer.finish_header(st, header, ordinal);

  while (i < map.size()) {
    block *b = file->buffer.find_next_block();
    memset(b->buffer, 0, BLOCKSIZE);
    for (size_t j = 0; j < size_t(SPARSES_IN_SPARSE_HEADER) && i < map.size(); j++, i++)
      store_entry(file->writer, &b->sparse.sp[j], map[i]);
    b->sparse.isextended = i < map.size();
    file->buffer.set_next_block_after(b);
  }
  return true;
}

// The header of a pax sparse member names a distinct file, so that a reader
// unaware of sparse members does not extract the raw data over the real
// one. The sparse records come first; readers let them win over the
// "path" and "size" records that the stand-in header may need.
constexpr const char *SPARSE_NAME_TEMPLATE = "%d/KEBSparseFile.%p/%f";

bool pax_dump_header_0(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  int64_t ordinal = int64_t(file->buffer.current_block_ordinal());
  xheader_store(file->writer.pax(), "KEB.sparse.size", st, nullptr);
  xheader_store(file->writer.pax(), "KEB.sparse.numblocks", st, nullptr);

  std::string own_name;
  bool renamed = false;
  if (st->sparse_minor == 0 || file->writer.pax().keyword_deleted_p("KEB.sparse.map")) {
    for (size_t i = 0; i < st->sparse_map.size(); i++) {
      xheader_store(file->writer.pax(), "KEB.sparse.offset", st, &i);
      xheader_store(file->writer.pax(), "KEB.sparse.numbytes", st, &i);
    }
  } else {
    xheader_store(file->writer.pax(), "KEB.sparse.name", st, nullptr);
    own_name = st->name;
    st->name = xheader_format_name(st, SPARSE_NAME_TEMPLATE, 0, file->options.absolute_names_option);
    renamed = true;
    xheader_string_begin(&st->xhdr);
    for (size_t i = 0; i < st->sparse_map.size(); i++) {
      if (i) xheader_string_add(&st->xhdr, ",");
      xheader_string_add(&st->xhdr, decimal(uintmax_t(st->sparse_map[i].offset)).c_str());
      xheader_string_add(&st->xhdr, ",");
      xheader_string_add(&st->xhdr, decimal(st->sparse_map[i].numbytes).c_str());
    }
    if (!xheader_string_end(&st->xhdr, "KEB.sparse.map")) {
      st->name = own_name;
      return false;
    }
  }

  block *header = start_sparse_header(file->writer, st);
  if (renamed) st->name = own_name;
  if (!header) return false;
  file->writer.finish_header(st, header, ordinal);
  return true;
}

bool pax_dump_header_1(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  int64_t ordinal = int64_t(file->buffer.current_block_ordinal());
  std::string text = sparse_map_text_of(st->sparse_map);
  off_t map_size = off_t((text.size() + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE);
  st->stored_size += map_size;
  file->dumped_size += map_size;

  xheader_store(file->writer.pax(), "KEB.sparse.major", st, nullptr);
  xheader_store(file->writer.pax(), "KEB.sparse.minor", st, nullptr);
  xheader_store(file->writer.pax(), "KEB.sparse.name", st, nullptr);
  xheader_store(file->writer.pax(), "KEB.sparse.realsize", st, nullptr);
  std::string own_name = st->name;
  st->name = xheader_format_name(st, SPARSE_NAME_TEMPLATE, 0, file->options.absolute_names_option);
  block *header = start_sparse_header(file->writer, st);
  st->name = own_name;
  if (!header) return false;
  file->writer.finish_header(st, header, ordinal);

  for (size_t done = 0; done < text.size(); done += BLOCKSIZE) {
    block *b = file->buffer.find_next_block();
    size_t n = std::min<size_t>(BLOCKSIZE, text.size() - done);
    memcpy(b->buffer, text.data() + done, n);
    memset(b->buffer + n, 0, BLOCKSIZE - n);
    file->buffer.set_next_block_after(b);
  }
  return true;
}

bool pax_dump_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  st->sparse_major = file->options.tar_sparse_major;
  st->sparse_minor = file->options.tar_sparse_minor;
  return st->sparse_major > 0 ? pax_dump_header_1(file) : pax_dump_header_0(file);
}

// A region ending before its length when the file shrank after the scan;
// the caller zero-fills the rest of the member.
bool sparse_dump_region(tar_sparse_file *file, size_t i) {
  tar_stat *st = file->stat_info;
  const char *name = st->stored_name.c_str();
  const sparse_entry &e = st->sparse_map[i];
  if (lseek(file->fd, e.offset, SEEK_SET) != e.offset) {
    seek_diag_details(name, e.offset);
    return false;
  }
  uint64_t left = e.numbytes;
  while (left > 0) {
    block *b = file->buffer.find_next_block();
    size_t bufsize = size_t(std::min<uint64_t>(file->buffer.available_space_after(b), left));
    ssize_t n = full_read(file->fd, bytes(b), bufsize);
    if (n < 0) {
      read_diag_details(name, e.offset + off_t(e.numbytes - left), bufsize);
      return false;
    }
    size_t blocks = (size_t(n) + BLOCKSIZE - 1) / BLOCKSIZE;
    memset(bytes(b) + n, 0, blocks * BLOCKSIZE - size_t(n));
    left -= uint64_t(n);
    file->dumped_size += n;
    file->buffer.mv_size_left(st->stored_size - file->dumped_size);
    if (blocks) file->buffer.set_next_block_after(b + blocks - 1);
    if (size_t(n) < bufsize) {
      int64_t missing = st->stored_size - file->dumped_size;
      WARNOPT(WARN_FILE_SHRANK,
              (0, 0,
               missing == 1 ? "%s: File shrank by %s byte; padding with zeros"
                            : "%s: File shrank by %s bytes; padding with zeros",
               quotearg_colon(name), decimal(uintmax_t(missing)).c_str()));
      if (!file->options.ignore_failed_read_option) set_exit_status(1);
      return false;
    }
  }
  return true;
}

// Reading the map.

// The map of an 'S' header: ENTRIES (COUNT of them) and the extension
// blocks that follow while the flag EXTENDED says so. The chain of
// extension blocks is consumed to its end even after a bad entry, so that
// the member's data is still found where it starts.
bool get_sparse_info(tar_sparse_file *file, const sparse_entry_field *entries, size_t count,
                     bool extended) {
  tar_stat *st = file->stat_info;
  st->sparse_map.clear();
  sparse_entry_result rc = sparse_map_add_fields({entries, count}, st->st.st_size,
                                                 st->stored_size, &st->sparse_map,
                                                 sparse_entry_result::added);
  while (extended) {
    block *b = file->buffer.find_next_block();
    if (!b) {
      unexpected_eof(file);
      return false;
    }
    file->buffer.set_next_block_after(b);
    rc = sparse_map_add_fields(b->sparse.sp, st->st.st_size, st->stored_size, &st->sparse_map,
                               rc);
    extended = b->sparse.isextended != 0;
  }
  if (rc == sparse_entry_result::invalid) {
    ERROR((0, 0, "%s: invalid sparse archive member", sparse_name(file)));
    return false;
  }
  return true;
}

bool oldkeb_get_sparse_info(tar_sparse_file *file) {
  // The header may leave the record buffer once the next block is read.
  sparse_entry_field entries[SPARSES_IN_OLDKEB_HEADER];
  memcpy(entries, file->reader.current_header->oldkeb.sp, sizeof entries);
  bool extended = file->reader.current_header->oldkeb.isextended != 0;
  return get_sparse_info(file, entries, SPARSES_IN_OLDKEB_HEADER, extended);
}

bool star_get_sparse_info(tar_sparse_file *file) {
  const star_in_header &h = file->reader.current_header->star_in;
  // Four entries in the header when its prefix is empty and the first
  // offset field is filled in; otherwise the whole map is in extension
  // blocks.
  if (h.fill[0] == '\0' && h.sp[0].offset[10] != '\0') {
    sparse_entry_field entries[SPARSES_IN_STAR_HEADER];
    memcpy(entries, h.sp, sizeof entries);
    return get_sparse_info(file, entries, SPARSES_IN_STAR_HEADER, h.isextended != 0);
  }
  return get_sparse_info(file, nullptr, 0, true);
}

// Reads the version 1.0 map from the blocks after the header, each block
// counted as consumed data.
bool pax_decode_header(tar_sparse_file *file) {
  tar_stat *st = file->stat_info;
  if (st->sparse_major <= 0) return true;
  sparse_map_text text;
  sparse_map_text::status status = sparse_map_text::more;
  while (status == sparse_map_text::more) {
    block *b = file->buffer.find_next_block();
    if (!b) {
      unexpected_eof(file);
      break;
    }
    file->buffer.set_next_block_after(b);
    file->dumped_size += BLOCKSIZE;
    size_t used;
    status = text.feed(std::string_view(b->buffer, BLOCKSIZE), &used);
  }
  if (text.counted()) st->sparse_map = text.map();
  if (status == sparse_map_text::overflow)
    ERROR((0, 0, "%s: numeric overflow in sparse archive member", sparse_name(file)));
  else if (status == sparse_map_text::malformed)
    ERROR((0, 0, "%s: malformed sparse archive member", sparse_name(file)));
  return status == sparse_map_text::done;
}

// Extraction.

// Moves the output to OFFSET: a seek, or zeros written up to it when the
// output cannot seek.
bool position_output(tar_sparse_file *file, off_t offset) {
  const char *name = file->stat_info->name.c_str();
  if (file->seekable) {
    if (lseek(file->fd, offset, SEEK_SET) == offset) return true;
    seek_diag_details(name, offset);
    return false;
  }
  if (offset < file->offset) {
    errno = EINVAL;
    seek_diag_details(name, offset);
    return false;
  }
  static const char zeros[BLOCKSIZE] = {};
  while (file->offset < offset) {
    size_t n = size_t(std::min<off_t>(BLOCKSIZE, offset - file->offset));
    size_t written = full_write(file->fd, zeros, n);
    file->offset += off_t(written);
    if (written != n) {
      seek_diag_details(name, offset);
      return false;
    }
  }
  return true;
}

bool sparse_extract_region(tar_sparse_file *file, size_t i) {
  tar_stat *st = file->stat_info;
  const sparse_entry &e = st->sparse_map[i];
  if (!position_output(file, e.offset)) return false;
  if (e.numbytes == 0) {
    // The final hole: cutting the file here gives it its full size.
    if (file->seekable && sys_truncate(file->fd) != 0) truncate_warn(st->name.c_str());
    return true;
  }
  uint64_t left = e.numbytes;
  while (left > 0) {
    block *b = file->buffer.find_next_block();
    if (!b) {
      unexpected_eof(file);
      return false;
    }
    size_t avail = file->buffer.available_space_after(b);
    size_t n = size_t(std::min<uint64_t>(avail, left));
    file->buffer.set_next_block_after(b + (n - 1) / BLOCKSIZE);
    // Counted as consumed whatever the write does: the blocks are.
    file->dumped_size += off_t((n + BLOCKSIZE - 1) / BLOCKSIZE * BLOCKSIZE);
    if (file->dumped_size > st->stored_size) file->dumped_size = st->stored_size;
    errno = 0;
    size_t written = full_write(file->fd, bytes(b), n);
    file->offset += off_t(written);
    left -= n;
    file->buffer.mv_size_left(st->stored_size - file->dumped_size);
    if (written != n) {
      write_error_details(st->name.c_str(), written, n);
      return false;
    }
  }
  return true;
}

// Comparison.

// The file must hold nothing but zeros from BEG up to END.
bool check_sparse_region(tar_sparse_file *file, off_t beg, off_t end) {
  tar_stat *st = file->stat_info;
  const char *name = st->name.c_str();
  // Where the file system knows the range is a hole, there is nothing to read.
  off_t data = lseek(file->fd, beg, SEEK_DATA);
  if ((data < 0 && errno == ENXIO) || data >= end) return true;
  if (data > beg) beg += (data - beg) / BLOCKSIZE * BLOCKSIZE;
  if (lseek(file->fd, beg, SEEK_SET) != beg) {
    seek_diag_details(name, beg);
    return false;
  }
  char buf[BLOCKSIZE];
  while (beg < end) {
    size_t want = size_t(std::min<off_t>(BLOCKSIZE, end - beg));
    ssize_t n = full_read(file->fd, buf, want);
    if (n < 0) {
      read_diag_details(name, beg, want);
      return false;
    }
    if (size_t(n) < want) {
      report_difference(file->options, st, "Size differs");
      return false;
    }
    if (!zero_block_p(buf, want)) {
      report_difference(file->options, st, "File fragment at %s is not a hole", decimal(uintmax_t(beg)).c_str());
      return false;
    }
    beg += n;
  }
  return true;
}

bool check_data_region(tar_sparse_file *file, size_t i) {
  tar_stat *st = file->stat_info;
  const char *name = st->name.c_str();
  const sparse_entry &e = st->sparse_map[i];
  if (lseek(file->fd, e.offset, SEEK_SET) != e.offset) {
    seek_diag_details(name, e.offset);
    return false;
  }
  char buf[BLOCKSIZE];
  uint64_t left = e.numbytes;
  while (left > 0) {
    size_t want = size_t(std::min<uint64_t>(BLOCKSIZE, left));
    block *b = file->buffer.find_next_block();
    if (!b) {
      unexpected_eof(file);
      return false;
    }
    file->buffer.set_next_block_after(b);
    file->dumped_size += BLOCKSIZE;
    if (file->dumped_size > st->stored_size) file->dumped_size = st->stored_size;
    file->buffer.mv_size_left(st->stored_size - file->dumped_size);
    off_t at = e.offset + off_t(e.numbytes - left);
    ssize_t n = full_read(file->fd, buf, want);
    if (n < 0) {
      read_diag_details(name, at, want);
      return false;
    }
    if (size_t(n) < want) {
      report_difference(file->options, st, "Size differs");
      return false;
    }
    if (memcmp(buf, b->buffer, want) != 0) {
      report_difference(file->options, st, "Contents differ");
      return false;
    }
    left -= want;
  }
  return true;
}

// The tables.

constexpr tar_sparse_optab oldkeb_optab = {
    .dump_header = oldkeb_dump_header,
    .decode_header = oldkeb_get_sparse_info,
    .dump_region = sparse_dump_region,
    .extract_region = sparse_extract_region,
};

constexpr tar_sparse_optab pax_optab = {
    .dump_header = pax_dump_header,
    .decode_header = pax_decode_header,
    .dump_region = sparse_dump_region,
    .extract_region = sparse_extract_region,
};

constexpr tar_sparse_optab star_optab = {
    .dump_header = nullptr,
    .decode_header = star_get_sparse_info,
    .dump_region = nullptr,
    .extract_region = sparse_extract_region,
};

// The table of FORMAT, the format being read, or of the output format
// OUTPUT before any header was read; null for the formats without sparse
// members.
const tar_sparse_optab *sparse_select_optab(archive_format format, archive_format output) {
  switch (format == FMT_DEFAULT ? output : format) {
    case FMT_OLDKEB:
    case FMT_KEB:
      return &oldkeb_optab;
    case FMT_POSIX:
      return &pax_optab;
    case FMT_STAR:
      return &star_optab;
    case FMT_DEFAULT:
    case FMT_V7:
    case FMT_USTAR:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

tar_sparse_file sparse_members::open(int fd, tar_stat *st) {
  tar_sparse_file file(options_, buffer_, reader_, writer_, fd, st);
  file.optab = sparse_select_optab(reader_.current_format, writer_.format());
  return file;
}

bool sparse_members::scan_file(int fd, tar_stat *st) {
  tar_sparse_file file(options_, buffer_, reader_, writer_, fd, st);
  return ::scan_file(&file);
}

dump_status sparse_members::dump_file(int fd, tar_stat *st) {
  tar_sparse_file file = open(fd, st);
  if (!file.optab || !file.optab->dump_header || !file.optab->dump_region)
    return DUMP_STATUS_NOT_IMPLEMENTED;
  // Nothing may reach the archive without a header: when the scan or the
  // header fails, the member is left out.
  if (!::scan_file(&file) || !tar_sparse_dump_header(&file)) return DUMP_STATUS_FAIL;

  bool ok = true;
  if (fd >= 0) {
    buffer_.mv_begin(st, file.dumped_size);
    for (size_t i = 0; ok && i < st->sparse_map.size(); i++) ok = tar_sparse_dump_region(&file, i);
    buffer_.mv_end();
  }
  writer_.pad_archive(st->stored_size - file.dumped_size);
  return ok ? DUMP_STATUS_OK : DUMP_STATUS_SHORT;
}

dump_status sparse_members::extract_file(int fd, tar_stat *st, off_t *size) {
  tar_sparse_file file = open(fd, st);
  if (!file.optab) {
    *size = st->stored_size;
    return DUMP_STATUS_NOT_IMPLEMENTED;
  }
  // An output already past its start (standard output after earlier
  // members) gets its holes as zeros, so that nothing before is overwritten.
  file.seekable = lseek(fd, 0, SEEK_CUR) == 0;
  bool ok = tar_sparse_decode_header(&file);
  for (size_t i = 0; ok && i < st->sparse_map.size(); i++) ok = tar_sparse_extract_region(&file, i);
  *size = st->stored_size - file.dumped_size;
  return ok ? DUMP_STATUS_OK : DUMP_STATUS_SHORT;
}

dump_status sparse_members::skip_file(tar_stat *st) {
  tar_sparse_file file = open(-1, st);
  if (!file.optab) {
    ::skip_file(buffer_, st->stored_size);
    return DUMP_STATUS_NOT_IMPLEMENTED;
  }
  bool ok = tar_sparse_decode_header(&file);
  ::skip_file(buffer_, st->stored_size - file.dumped_size);
  return ok ? DUMP_STATUS_OK : DUMP_STATUS_SHORT;
}

bool sparse_members::diff_file(int fd, tar_stat *st) {
  tar_sparse_file file = open(fd, st);
  if (!file.optab) {
    ::skip_file(buffer_, st->stored_size);
    return false;
  }
  bool ok = tar_sparse_decode_header(&file);
  buffer_.mv_begin(st);
  if (ok) {
    // The 'S' header's size field is the stored size, so the real size is
    // only checked here.
    struct stat disk;
    if (fstat(fd, &disk) == 0 && disk.st_size != st->st.st_size) {
      report_difference(options_, st, "Size differs");
      ok = false;
    }
  }
  off_t offset = 0;
  for (size_t i = 0; ok && i < st->sparse_map.size(); i++) {
    const sparse_entry &e = st->sparse_map[i];
    ok = check_sparse_region(&file, offset, e.offset) && check_data_region(&file, i);
    offset = e.offset + off_t(e.numbytes);
  }
  if (!ok) ::skip_file(buffer_, st->stored_size - file.dumped_size);
  buffer_.mv_end();
  return ok;
}
