#include "src/ops/multivol.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

#include "src/diag/diag.h"
#include "src/archive/buffer.h"
#include "src/archive/checkpoint.h"
#include "src/ops/compare.h"
#include "src/archive/compress.h"
#include "src/members/header_read.h"
#include "src/members/header_write.h"
#include "src/fs/misc.h"
#include "src/ops/operations.h"
#include "src/options/options.h"
#include "src/members/xheader.h"

int global_volno = 1;
int volno = 1;
tar_stat dummy;

namespace {

constexpr size_t NAME_FIELD_SIZE = sizeof(common_header::name);

// The member whose data is being moved, kept current by the operations.
bool has_save_name;
std::string save_name;
uint64_t save_totsize;
uint64_t save_sizeleft;

// The same as of the last record that fully reached a volume: what a
// continuation header describes, and what a new volume must continue.
// When writing they are worked out at the cut from member_spans.
bool has_real_s_name;
std::string real_s_name;
uint64_t real_s_totsize;
uint64_t real_s_sizeleft;

// Writing: the members whose data may still be in the buffer, by the
// ordinal of their first data block. The writer runs up to a record ahead
// of the device, so the member cut by a volume's end may be one that it
// has finished already; its header may have reached the volume while none
// of its data did.
struct member_span {
  std::string name;       // as a continuation header names it
  uint64_t totsize;       // the size a continuation reports (a sparse member's real size)
  uint64_t length;        // bytes of data in the archive
  uint64_t data_start;    // block ordinal of the first data block
  uint64_t data_end() const { return data_start + (length + BLOCKSIZE - 1) / BLOCKSIZE; }
};
std::deque<member_span> member_spans;

// Where answers to the volume prompt come from; chosen at the first volume
// change, so that an archive on standard input does not eat them.
bool prompt_input_chosen;
FILE *prompt_input;
int prompt_input_errno;

// The -f names have all been used once; every further volume is asked for.
bool names_used_up;

template <size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

bool keb_archive_format(archive_format format) {
  return format == FMT_KEB || format == FMT_OLDKEB;
}

std::string continuation_name(const std::string &name) {
  return safer_name_suffix(name.c_str(), false, absolute_names_option);
}

// Writing: the blocks before ordinal WRITTEN are on a volume; members wholly
// before it are no longer needed.
void forget_written_spans(uint64_t written) {
  while (!member_spans.empty() && member_spans.front().data_end() <= written)
    member_spans.pop_front();
}

// Writing: the continuation for a volume that ends before block ordinal
// CUT: the member whose data the cut falls in, if any.
void set_continuation_at(uint64_t cut) {
  has_real_s_name = false;
  real_s_name.clear();
  real_s_totsize = real_s_sizeleft = 0;
  for (const member_span &m : member_spans) {
    if (m.data_start <= cut && cut < m.data_end()) {
      has_real_s_name = true;
      real_s_name = m.name;
      real_s_totsize = m.totsize;
      real_s_sizeleft = m.length - (cut - m.data_start) * BLOCKSIZE;
      return;
    }
  }
}

void multi_volume_sync() {
  if (!multi_volume_option) return;
  has_real_s_name = has_save_name;
  if (has_save_name) {
    real_s_name = continuation_name(save_name);
    real_s_totsize = save_totsize;
    real_s_sizeleft = save_sizeleft;
  } else {
    real_s_name.clear();
    real_s_totsize = real_s_sizeleft = 0;
  }
}

// ---------------------------------------------------------------------------
// The volume prompt.

bool reading_subcommand() {
  switch (subcommand_option) {
    case SUBCMD_DIFF:
    case SUBCMD_EXTRACT:
    case SUBCMD_LIST:
      return true;
    case SUBCMD_NONE:
    case SUBCMD_APPEND:
    case SUBCMD_CONCATENATE:
    case SUBCMD_CREATE:
    case SUBCMD_DELETE:
    case SUBCMD_UPDATE:
    case SUBCMD_TEST_LABEL:
      return false;
  }
  return false;
}

// Ends the run without the volume asked for. MESSAGE may be null when the
// reason has been reported already.
[[noreturn]] void no_next_volume(const char *message) {
  if (message) error(0, 0, "%s", message);
  if (!reading_subcommand()) error(0, 0, "WARNING: Archive is incomplete");
  fatal_exit();
}

void print_prompt_help() {
  fprintf(stderr,
          " n name        Give a new file name for the next (and subsequent) volume(s)\n"
          " q             Abort tar\n"
          " y or newline  Continue operation\n");
  if (!restrict_option) fprintf(stderr, " !             Spawn a subshell\n");
  fprintf(stderr, " ?             Print this list\n");
}

// Asks until the user accepts the current archive name or gives a new one.
void change_tape_menu() {
  if (!prompt_input) {
    errno = prompt_input_errno;
    open_error("/dev/tty");
    no_next_volume(nullptr);
  }
  char *line = nullptr;
  size_t capacity = 0;
  for (;;) {
    fputc('\a', stderr);
    fprintf(stderr, "Prepare volume #%d for %s and hit return: ", global_volno + 1,
            quote(archive_name()));
    fflush(stderr);

    if (getline(&line, &capacity, prompt_input) <= 0) {
      free(line);
      no_next_volume("EOF where user reply was expected");
    }
    switch (line[0]) {
      case '\n':
      case 'y':
      case 'Y':
        free(line);
        return;
      case '?':
        print_prompt_help();
        continue;
      case 'q':
        free(line);
        no_next_volume("No new volume; exiting.\n");
      case 'n': {
        const char *name = line + 1;
        while (*name == ' ' || *name == '\t') name++;
        size_t length = strcspn(name, "\n");
        if (length == 0) {
          fprintf(stderr, "File name not specified. Try again.\n");
          continue;
        }
        archive_volumes.names[archive_volumes.cursor].assign(name, length);
        free(line);
        return;
      }
      case '!':
        if (!restrict_option) {
          sys_spawn_shell();
          continue;
        }
        break;
      default:
        break;
    }
    fprintf(stderr, "Invalid input. Type ? for help.\n");
  }
}

// Runs the volume script, which may name the next volume.
void run_info_script() {
  if (volno_file_option) closeout_volume_number();
  std::string &slot = archive_volumes.names[archive_volumes.cursor];
  const char *name = slot.c_str();
  if (sys_exec_info_script(&name, global_volno + 1) != 0)
    FATAL_ERROR((0, 0, "%s command failed", quote(info_script_option)));
  if (name != slot.c_str()) slot.assign(name);
}

// ---------------------------------------------------------------------------
// Headers of a new volume when writing.

std::string label_text() {
  if (!multi_volume_option) return volume_label_option;
  char suffix[32];
  snprintf(suffix, sizeof suffix, " Volume %d", volno);
  return std::string(volume_label_option) + suffix;
}

void add_multi_volume_header() {
  uintmax_t size = real_s_sizeleft;
  uintmax_t offset = real_s_totsize - real_s_sizeleft;
  if (the_member_writer().format() == FMT_POSIX) {
    xheader_store("KEB.volume.filename", &dummy, real_s_name.c_str());
    xheader_store("KEB.volume.size", &dummy, &size);
    xheader_store("KEB.volume.offset", &dummy, &offset);
    return;
  }
  size_t length = real_s_name.size();
  if (length > NAME_FIELD_SIZE) {
    error(0, 0, "%s: file name too long to be stored in a KEB multivolume header, truncated",
          quotearg_colon(real_s_name.c_str()));
    length = NAME_FIELD_SIZE;
  }
  block *header = find_next_block();
  memset(header->buffer, 0, BLOCKSIZE);
  memcpy(header->header.name, real_s_name.data(), length);
  header->header.typeflag = KEB_MULTIVOL;
  off_to_chars(off_t(size), header->header.size);
  off_to_chars(off_t(offset), header->oldkeb.offset);
  // The continuation is not a member of its own; -v does not list it.
  finish_header_unlisted(&current_stat_info, header);
}

// In the posix format the rest of the member gets a header of its own,
// named so that a reader that does not know of volumes extracts it beside
// the member, not over it.
void add_chunk_header() {
  if (the_member_writer().format() != FMT_POSIX) return;
  static size_t parts;
  tar_stat st;
  st.stored_name = real_s_name;
  st.name = xheader_format_name(&st, "%d/KEBFileParts.%p/%f.%n", ++parts);
  st.stored_name = st.name;
  st.st.st_mode = S_IFREG | 0644;
  st.st.st_uid = getuid();
  st.st.st_gid = getgid();
  st.st.st_size = off_t(real_s_sizeleft);
  st.stored_size = st.st.st_size;
  int64_t ordinal = int64_t(current_block_ordinal());
  block *header = start_header(&st);
  if (!header) return;
  finish_header(&st, header, ordinal);
}

// At the end of a full volume, of which STATUS bytes of the record of FILL
// bytes reached it: goes on to the next one and carries over what did not
// fit.
void carry_to_next_volume(ssize_t status, size_t fill) {
  // flush_archive has counted the record already.
  uint64_t record_ordinal = record_start_block - uint64_t(blocking_factor);
  if (status % BLOCKSIZE != 0) {
    ERROR((0, 0, "write did not end on a block boundary"));
    archive_write_error(status);
  }
  uint64_t cut = record_ordinal + uint64_t(status) / BLOCKSIZE;
  set_continuation_at(cut);

  if (!new_volume(OPEN_WRITE)) return;
  tar_stat_destroy(&dummy);
  increase_volume_number();
  archive_buffer.start_volume_counts();

  // The old buffer keeps the bytes to carry while the new one is filled.
  const char *carry = bytes(record_start) + status;
  size_t carry_size = fill > size_t(status) ? fill - size_t(status) : 0;
  archive_buffer.use_record_buffer(1 - archive_buffer.record_index());

  if (volume_label_option) write_volume_label();
  if (has_real_s_name) add_multi_volume_header();
  write_extended(true, &dummy, find_next_block());
  tar_stat_destroy(&dummy);
  if (has_real_s_name) add_chunk_header();

  // The carried blocks move behind the headers of the new volume; the
  // members' data moves with them.
  uint64_t shift = current_block_ordinal() - cut;
  for (member_span &m : member_spans) m.data_start += shift;

  while (carry_size > 0) {
    block *b = find_next_block();
    size_t space = available_space_after(b);
    size_t n = std::min(space, carry_size);
    memcpy(bytes(b), carry, n);
    carry += n;
    carry_size -= n;
    if (carry_size == 0) memset(bytes(b) + n, 0, space - n);
    set_next_block_after(b + (n - 1) / BLOCKSIZE);
  }
  find_next_block();
}

// ---------------------------------------------------------------------------
// Headers of a new volume when reading.

// Reads a volume header ('V' or 'M') into dummy and consumes it; null
// after reporting when the block is no header.
block *read_volume_header() {
  block *header;
  tar_stat_destroy(&dummy);
  if (read_header(&header, &dummy, RH_AUTO) != HR_SUCCESS) {
    ERROR((0, 0, "This does not look like a tar archive"));
    return nullptr;
  }
  set_next_block_after(header);
  tar_stat_destroy(&dummy);
  return header;
}

bool read_global_volume_header() {
  block *header;
  tar_stat_destroy(&dummy);
  if (read_header(&header, &dummy, RH_GLOBAL) != HR_SUCCESS_EXTENDED) {
    ERROR((0, 0, "This does not look like a tar archive"));
    return false;
  }
  xheader_decode(&dummy);
  tar_stat_destroy(&dummy);
  // Only a continued member has a part header of its own; without one the
  // blocks that follow (a member's headers, or the end of the archive)
  // belong to the member loop.
  if (continued_file_name.empty()) return true;
  // A volume may begin inside the extended header of a member, which is
  // then no header at all; the data goes on from here.
  switch (read_header(&header, &dummy, RH_AUTO)) {
    case HR_SUCCESS:
      set_next_block_after(header);
      break;
    case HR_FAILURE:
      break;
    case HR_UNREAD:
    case HR_SUCCESS_EXTENDED:
    case HR_ZERO_BLOCK:
    case HR_END_OF_FILE:
      ERROR((0, 0, "This does not look like a tar archive"));
      return false;
  }
  tar_stat_destroy(&dummy);
  return true;
}

bool read_continuation_header() {
  block *header = read_volume_header();
  if (!header) return false;
  continued_file_name = field_text(header->header.name);
  continued_file_size = uintmax_from_header(header->header.size);
  continued_file_offset = uintmax_from_header(header->oldkeb.offset);
  return true;
}

// Does the new volume continue the member being read? Warns when not.
bool continues_member() {
  if (!has_real_s_name) return true;
  if (continued_file_name != real_s_name) {
    if (keb_archive_format(current_format) && real_s_name.size() >= NAME_FIELD_SIZE &&
        continued_file_name.compare(0, NAME_FIELD_SIZE, real_s_name, 0, NAME_FIELD_SIZE) == 0) {
      error(0, 0, "%s is possibly continued on this volume: header contains truncated name",
            quotearg_colon(real_s_name.c_str()));
    } else {
      error(0, 0, "%s is not continued on this volume", quotearg_colon(real_s_name.c_str()));
      return false;
    }
  }
  uint64_t total = continued_file_size + continued_file_offset;
  if (real_s_totsize != total || total < continued_file_offset) {
    error(0, 0, "%s is the wrong size (%" PRIu64 " != %" PRIu64 " + %" PRIu64 ")",
          quotearg_colon(continued_file_name.c_str()), real_s_totsize, continued_file_size,
          continued_file_offset);
    return false;
  }
  if (real_s_totsize - real_s_sizeleft != continued_file_offset) {
    error(0, 0, "This volume is out of sequence (%" PRIu64 " - %" PRIu64 " != %" PRIu64 ")",
          real_s_totsize, real_s_sizeleft, continued_file_offset);
    return false;
  }
  return true;
}

bool label_matches(const std::string &label) {
  if (fnmatch(volume_label_option, label.c_str(), 0) == 0) return true;
  // The label of a later volume carries " Volume N"; the pattern is then
  // compared with what the label was made from.
  std::string base;
  return multi_volume_option && drop_volume_label_suffix(label, &base) &&
         fnmatch(base.c_str(), volume_label_option, 0) == 0;
}

// The volume changer of the operations: labels, verification, and the
// volumes of a multi-volume archive.
class multi_volume_changer : public volume_changer {
 public:
  void reset() override {
    tar_stat_destroy(&current_stat_info);
    mv_reset();
  }
  bool backup_archive(const char *name) override { return maybe_backup_file(name, true); }
  void undo_backup() override { undo_last_backup(); }
  void archive_opened(int mode) override {
    if (!volume_label_option) return;
    if (mode == OPEN_READ) match_volume_label();
    if (mode == OPEN_WRITE) write_archive_label();
  }
  void archive_written() override {
    if (verify_option) verify_volume();
  }
  void before_read() override { multi_volume_sync(); }
  void next_volume_for_reading() override {
    while (!try_new_volume()) {
    }
  }
  void record_written(uint64_t written) override { forget_written_spans(written); }
  void volume_full(ssize_t status, size_t fill) override { carry_to_next_volume(status, fill); }
  void mv_begin(tar_stat *st, int64_t written) override;
  void mv_total_size(int64_t size) override;
  void mv_size_left(int64_t size) override;
  void mv_end() override;
};

}  // namespace

volume_changer &multi_volume_handler() {
  static multi_volume_changer changer;
  return changer;
}

bool new_volume(int mode) {
  if (!prompt_input_chosen && !info_script_option) {
    prompt_input_chosen = true;
    if (archive == 0) {
      prompt_input = fopen("/dev/tty", "r");
      prompt_input_errno = errno;
    } else {
      prompt_input = stdin;
    }
  }
  if (now_verifying) return false;
  // The next volume could not be numbered.
  if (global_volno == INT_MAX) FATAL_ERROR((0, 0, "Volume number overflow"));
  if (verify_option) verify_volume();

  volume_label.clear();
  has_volume_label = false;
  continued_file_name.clear();
  continued_file_size = continued_file_offset = 0;
  archive_buffer.close_volume();

  if (++archive_volumes.cursor >= archive_volumes.names.size()) {
    archive_volumes.cursor = 0;
    names_used_up = true;
  }
  bool ask = names_used_up;
  for (;;) {
    if (ask) {
      if (info_script_option)
        run_info_script();
      else
        change_tape_menu();
    }
    if (archive_buffer.open_volume(archive_name(), mode)) return true;
    open_warn(archive_name());
    if (mode == OPEN_WRITE && !verify_option && backup_option) undo_last_backup();
    ask = true;
  }
}

bool try_new_volume() {
  int mode = OPEN_READ;
  switch (subcommand_option) {
    case SUBCMD_APPEND:
    case SUBCMD_CONCATENATE:
    case SUBCMD_UPDATE:
      mode = OPEN_UPDATE;
      break;
    case SUBCMD_NONE:
    case SUBCMD_CREATE:
    case SUBCMD_DELETE:
    case SUBCMD_DIFF:
    case SUBCMD_EXTRACT:
    case SUBCMD_LIST:
    case SUBCMD_TEST_LABEL:
      break;
  }
  if (!new_volume(mode)) return true;

  archive_buffer.read_volume_record();
  // An empty volume: the caller asks for another one.
  if (current_block == record_end) return false;

  block *header = current_block;
  switch (header->header.typeflag) {
    case XGLTYPE:
      if (!read_global_volume_header()) return false;
      break;
    case KEB_VOLHDR: {
      header = read_volume_header();
      if (!header) return false;
      volume_label = field_text(header->header.name);
      has_volume_label = true;
      block *next = find_next_block();
      if (next && next->header.typeflag == KEB_MULTIVOL && !read_continuation_header())
        return false;
      break;
    }
    case KEB_MULTIVOL:
      if (!read_continuation_header()) return false;
      break;
    default:
      break;
  }
  if (!continues_member()) return false;
  increase_volume_number();
  return true;
}

void buffer_write_global_xheader() { xheader_write_global(&dummy.xhdr); }

void write_volume_label() {
  std::string text = label_text();
  if (the_member_writer().format() == FMT_POSIX) {
    xheader_store("KEB.volume.label", &dummy, text.c_str());
    return;
  }
  block *label = find_next_block();
  memset(label->buffer, 0, BLOCKSIZE);
  tar_copy_str(label->header.name, text.c_str(), NAME_FIELD_SIZE);
  label->header.typeflag = KEB_VOLHDR;
  time_to_chars(start_time.tv_sec, label->header.mtime);

  // The verbose line shows the label as stored.
  std::string shown = field_text(label->header.name);
  size_t length = shown.size();
  while (length > 1 && shown[length - 1] == '/') length--;
  current_stat_info.trailing_slash = length < shown.size();
  shown.resize(length);
  current_stat_info.stored_name = shown;
  current_stat_info.name = std::move(shown);
  finish_header(&current_stat_info, label, -1);
}

void write_archive_label() {
  write_volume_label();
  write_extended(true, &dummy, find_next_block());
  tar_stat_destroy(&dummy);
}

void match_volume_label() {
  if (!has_volume_label) {
    block *label = find_next_block();
    if (!label) FATAL_ERROR((0, 0, "Archive not labeled to match %s", quote(volume_label_option)));
    switch (label->header.typeflag) {
      case KEB_VOLHDR:
        volume_label = field_text(label->header.name);
        has_volume_label = true;
        break;
      case XGLTYPE: {
        // The label is in the archive-wide header, which is read here and
        // applies to the members that follow as if the reader had met it.
        static block global_header;
        global_header = *label;
        recent_global_header = &global_header;
        tar_stat st;
        xheader_read(&st.xhdr, label, uint64_t(off_from_header(label->header.size)));
        xheader_decode_global(&st.xhdr);
        xheader_destroy(&st.xhdr);
        break;
      }
      default:
        break;
    }
  }
  if (!has_volume_label)
    FATAL_ERROR((0, 0, "Archive not labeled to match %s", quote(volume_label_option)));
  if (!label_matches(volume_label))
    FATAL_ERROR((0, 0, "Volume %s does not match %s", quote_n(0, volume_label.c_str()),
                 quote_n(1, volume_label_option)));
}

bool drop_volume_label_suffix(const std::string &label, std::string *base) {
  static constexpr std::string_view suffix = " Volume ";
  size_t end = label.size();
  while (end > 0 && isdigit(static_cast<unsigned char>(label[end - 1]))) end--;
  // At least one character must stand before the suffix.
  if (end <= suffix.size()) return false;
  if (std::string_view(label).substr(end - suffix.size(), suffix.size()) != suffix) return false;
  base->assign(label, 0, end - suffix.size());
  return true;
}

void increase_volume_number() {
  if (global_volno == INT_MAX) FATAL_ERROR((0, 0, "Volume number overflow"));
  global_volno++;
  volno++;
}

void init_volume_number() {
  FILE *file = fopen(volno_file_option, "r");
  if (!file) {
    if (errno != ENOENT) open_error(volno_file_option);
    return;
  }
  char text[64];
  size_t n = fread(text, 1, sizeof text - 1, file);
  text[n] = '\0';
  if (ferror(file)) read_error(volno_file_option);
  if (fclose(file) != 0) close_error(volno_file_option);

  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  char *end;
  errno = 0;
  long value = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || value < 0 || value > INT_MAX)
    FATAL_ERROR((0, 0, "%s: contains invalid volume number", quotearg_colon(volno_file_option)));
  global_volno = int(value);
}

void closeout_volume_number() {
  FILE *file = fopen(volno_file_option, "w");
  if (!file) {
    open_error(volno_file_option);
    return;
  }
  fprintf(file, "%d\n", global_volno);
  if (ferror(file)) write_error(volno_file_option);
  if (fclose(file) != 0) close_error(volno_file_option);
}

namespace {

void multi_volume_changer::mv_begin(tar_stat *st, int64_t written) {
  // Creation keeps the file's own path in stored_name and the member name
  // in name; a member read from the archive has its stored name.
  bool writing = access_mode == OPEN_WRITE || time_to_start_writing;
  save_name = writing ? st->name : st->stored_name;
  has_save_name = true;
  save_totsize = save_sizeleft = st->st.st_size > 0 ? uint64_t(st->st.st_size) : 0;
  if (writing) {
    uint64_t length = st->stored_size > 0 ? uint64_t(st->stored_size) : 0;
    uint64_t start = current_block_ordinal() - uint64_t(written) / BLOCKSIZE;
    member_spans.push_back({continuation_name(save_name), save_totsize, length, start});
  }
}

void multi_volume_changer::mv_end() {
  has_save_name = false;
  save_name.clear();
}

void multi_volume_changer::mv_total_size(int64_t size) {
  save_totsize = size > 0 ? uint64_t(size) : 0;
  if (has_save_name && !member_spans.empty())
    member_spans.back().totsize = member_spans.back().length = save_totsize;
}

void multi_volume_changer::mv_size_left(int64_t size) {
  save_sizeleft = size > 0 ? uint64_t(size) : 0;
}

}  // namespace

void mv_reset() {
  has_save_name = has_real_s_name = false;
  save_name.clear();
  real_s_name.clear();
  save_totsize = save_sizeleft = real_s_totsize = real_s_sizeleft = 0;
  member_spans.clear();
}
