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

namespace {

constexpr size_t NAME_FIELD_SIZE = sizeof(common_header::name);

// Header fields that are filled completely have no terminating NUL, so the length is bounded by
// the array size that the template deduces.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

bool keb_archive_format(archive_format format) {
  return format == FMT_KEB || format == FMT_OLDKEB;
}

void print_prompt_help(bool restricted) {
  fprintf(stderr,
          " n name        Give a new file name for the next (and subsequent) volume(s)\n"
          " q             Abort tar\n"
          " y or newline  Continue operation\n");
  if (!restricted) fprintf(stderr, " !             Spawn a subshell\n");
  fprintf(stderr, " ?             Print this list\n");
}

}  // namespace

multi_volume_changer::multi_volume_changer(const tar_options &options, record_buffer &buffer,
                                           member_reader &reader, member_writer &writer,
                                           volume_names &volumes, comparer &compare)
    : options_(options),
      buffer_(buffer),
      reader_(reader),
      writer_(writer),
      volumes_(volumes),
      compare_(compare),
      archive_backup_(options) {}

// Both the spans recorded in mv_begin and the name expected by multi_volume_sync go through here,
// so the name written in a continuation and the one it is later compared with are formed by the
// same rule.
std::string multi_volume_changer::continuation_name(const std::string &name) const {
  return safer_name_suffix(name.c_str(), false, options_.absolute_names_option);
}

// Writing: the blocks before ordinal WRITTEN are on a volume; members wholly
// before it are no longer needed.
void multi_volume_changer::forget_written_spans(uint64_t written) {
  // Spans are appended in archive order, so the oldest data is at the front and the loop can stop
  // at the first span that reaches past WRITTEN. A member without data has data_end() equal to
  // data_start and goes as soon as WRITTEN reaches that block.
  while (!member_spans_.empty() && member_spans_.front().data_end() <= written)
    member_spans_.pop_front();
}

// Writing: the continuation for a volume that ends before block ordinal
// CUT: the member whose data the cut falls in, if any.
void multi_volume_changer::set_continuation_at(uint64_t cut) {
  // Start from "no member": a cut that falls on a header or exactly at the end of a member's data
  // leaves nothing to continue, and no continuation header is then written.
  has_real_s_name_ = false;
  real_s_name_.clear();
  real_s_totsize_ = real_s_sizeleft_ = 0;
  for (const member_span &m : member_spans_) {
    if (m.data_start <= cut && cut < m.data_end()) {
      has_real_s_name_ = true;
      real_s_name_ = m.name;
      real_s_totsize_ = m.totsize;
      // With 512-byte blocks, a member of 2560 bytes starting at block 10 ends at 15. A cut at 12
      // leaves 2560 - 2 * 512 = 1536 bytes for the next volume. The count is in archive bytes,
      // since it starts from length and not from totsize.
      real_s_sizeleft_ = m.length - (cut - m.data_start) * BLOCKSIZE;
      return;
    }
  }
}

// Takes the snapshot that continues_member later checks against. It runs before a read, so it
// describes the member as it stood before that read met the end of the volume. Between members
// has_save_name_ is false, and the next volume is then accepted without a continuation.
void multi_volume_changer::multi_volume_sync() {
  if (!options_.multi_volume_option) return;
  has_real_s_name_ = has_save_name_;
  if (has_save_name_) {
    real_s_name_ = continuation_name(save_name_);
    real_s_totsize_ = save_totsize_;
    real_s_sizeleft_ = save_sizeleft_;
  } else {
    real_s_name_.clear();
    real_s_totsize_ = real_s_sizeleft_ = 0;
  }
}

// ---------------------------------------------------------------------------
// The volume prompt.

bool multi_volume_changer::reading_subcommand() const {
  // The enumerators are all listed without a default, which lets a compiler warn when a new
  // subcommand is added and not sorted into one of the two groups.
  switch (options_.subcommand_option) {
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
void multi_volume_changer::no_next_volume(const char *message) const {
  if (message) error(0, 0, "%s", message);
  // Stopping early while reading leaves the archive as it was; for the other subcommands the
  // missing volume would have held part of the archive, hence the extra warning.
  if (!reading_subcommand()) error(0, 0, "WARNING: Archive is incomplete");
  fatal_exit();
}

// Asks until the user accepts the current archive name or gives a new one.
void multi_volume_changer::change_tape_menu() {
  // The attempt to open the terminal was made earlier, in new_volume. Its errno was kept there
  // because later calls may have changed errno, and open_error reports through it.
  if (!prompt_input_) {
    errno = prompt_input_errno_;
    open_error("/dev/tty");
    no_next_volume(nullptr);
  }
  // getline allocates the line and reuses it on later rounds, so it is freed once on each way out
  // of the loop and not when the prompt is repeated.
  char *line = nullptr;
  size_t capacity = 0;
  for (;;) {
    fputc('\a', stderr);
    // The number shown is one ahead because global_volno_ goes up only after the new volume has
    // been opened and, when reading, accepted.
    fprintf(stderr, "Prepare volume #%d for %s and hit return: ", global_volno_ + 1,
            quote(buffer_.archive_name()));
    fflush(stderr);

    if (getline(&line, &capacity, prompt_input_) <= 0) {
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
        print_prompt_help(options_.restrict_option);
        continue;
      case 'q':
        free(line);
        // no_next_volume does not return, so control cannot run on into the 'n' case.
        no_next_volume("No new volume; exiting.\n");
      case 'n': {
        const char *name = line + 1;
        while (*name == ' ' || *name == '\t') name++;
        // Only blanks before the name are skipped; the name runs to the newline, so blanks inside
        // it or at its end belong to it. An empty name asks again and leaves the current slot
        // unchanged.
        size_t length = strcspn(name, "\n");
        if (length == 0) {
          fprintf(stderr, "File name not specified. Try again.\n");
          continue;
        }
        // The answer replaces the name in the slot under the cursor, so it is still there when the
        // cursor comes round to that slot again.
        volumes_.names[volumes_.cursor].assign(name, length);
        free(line);
        return;
      }
      case '!':
        if (!options_.restrict_option) {
          sys_spawn_shell();
          continue;
        }
        // In restricted mode the shell escape is treated like an unknown reply and ends at the
        // message below.
        break;
      default:
        break;
    }
    fprintf(stderr, "Invalid input. Type ? for help.\n");
  }
}

// Runs the volume script, which may name the next volume.
void multi_volume_changer::run_info_script() {
  // The number file is brought up to date first, so that a script that reads it finds the number
  // of the volume just finished; the script itself is passed the next number.
  if (options_.volno_file_option) closeout_volume_number();
  std::string &slot = volumes_.names[volumes_.cursor];
  const char *name = slot.c_str();
  if (buffer_.children().sys_exec_info_script(&name, global_volno_ + 1) != 0)
    FATAL_ERROR((0, 0, "%s command failed", quote(options_.info_script_option)));
  // The script call may point name at another string. An unchanged pointer still refers to the
  // slot's own text, and there is nothing to copy.
  if (name != slot.c_str()) slot.assign(name);
}

// ---------------------------------------------------------------------------
// Headers of a new volume when writing.

std::string multi_volume_changer::label_text() const {
  if (!options_.multi_volume_option) return options_.volume_label_option;
  char suffix[32];
  // The longest suffix, " Volume 2147483647", takes 18 characters and a NUL, well within the
  // buffer. This is the number within the run, not the one kept in the --volno-file.
  snprintf(suffix, sizeof suffix, " Volume %d", volno_);
  return std::string(options_.volume_label_option) + suffix;
}

// Describes the rest of the cut member: size is what is still to come and offset what earlier
// volumes hold. For a total of 10240 with 4096 left, size is 4096 and offset 6144. The posix
// format only queues keywords in dummy_, which carry_to_next_volume writes out afterwards; other
// formats get a header block here.
void multi_volume_changer::add_multi_volume_header() {
  uintmax_t size = real_s_sizeleft_;
  uintmax_t offset = real_s_totsize_ - real_s_sizeleft_;
  if (writer_.format() == FMT_POSIX) {
    xheader_store(writer_.pax(), "KEB.volume.filename", &dummy_, real_s_name_.c_str());
    xheader_store(writer_.pax(), "KEB.volume.size", &dummy_, &size);
    xheader_store(writer_.pax(), "KEB.volume.offset", &dummy_, &offset);
    return;
  }
  size_t length = real_s_name_.size();
  if (length > NAME_FIELD_SIZE) {
    error(0, 0, "%s: file name too long to be stored in a KEB multivolume header, truncated",
          quotearg_colon(real_s_name_.c_str()));
    // A name that fills the field exactly is stored without a NUL. A longer one is cut, and
    // continues_member allows for that by comparing just the part that fits.
    length = NAME_FIELD_SIZE;
  }
  block *header = buffer_.find_next_block();
  memset(header->buffer, 0, BLOCKSIZE);
  memcpy(header->header.name, real_s_name_.data(), length);
  header->header.typeflag = KEB_MULTIVOL;
  writer_.off_to_chars(off_t(size), header->header.size);
  writer_.off_to_chars(off_t(offset), header->oldkeb.offset);
  // The continuation is not a member of its own; -v does not list it.
  writer_.finish_header_unlisted(&reader_.current_stat_info, header);
}

// In the posix format the rest of the member gets a header of its own,
// named so that a reader that does not know of volumes extracts it beside
// the member, not over it.
void multi_volume_changer::add_chunk_header() {
  if (writer_.format() != FMT_POSIX) return;
  tar_stat st;
  st.stored_name = real_s_name_;
  // stored_name holds the member's name here because the format is expanded from it; the result
  // then replaces it. The rising part count keeps the names of several pieces of one member apart.
  st.name = xheader_format_name(&st, "%d/KEBFileParts.%p/%f.%n", ++parts_,
                                options_.absolute_names_option);
  st.stored_name = st.name;
  st.st.st_mode = S_IFREG | 0644;
  st.st.st_uid = getuid();
  st.st.st_gid = getgid();
  // The header gives only the remaining bytes as its size, so the piece reads as a complete
  // regular file of that length.
  st.st.st_size = off_t(real_s_sizeleft_);
  st.stored_size = st.st.st_size;
  // Taken before start_header, while the current position is still the one at which this header
  // begins.
  int64_t ordinal = int64_t(buffer_.current_block_ordinal());
  block *header = writer_.start_header(&st);
  if (!header) return;
  writer_.finish_header(&st, header, ordinal);
}

// At the end of a full volume, of which STATUS bytes of the record of FILL
// bytes reached it: goes on to the next one and carries over what did not
// fit.
void multi_volume_changer::carry_to_next_volume(ssize_t status, size_t fill) {
  // flush_archive has counted the record already.
  uint64_t record_ordinal = buffer_.record_start_block() - uint64_t(options_.blocking_factor);
  if (status % BLOCKSIZE != 0) {
    ERROR((0, 0, "write did not end on a block boundary"));
    buffer_.archive_write_error(status);
  }
  uint64_t cut = record_ordinal + uint64_t(status) / BLOCKSIZE;
  // Must come before the spans are shifted below, since the cut is counted in the block ordinals
  // of the old volume.
  set_continuation_at(cut);

  // No volume is opened during a verification pass, so there is nothing to carry then.
  if (!new_volume(OPEN_WRITE)) return;
  tar_stat_destroy(&dummy_);
  // Comes before the label is written, because label_text puts volno_ into it: the second volume
  // is labelled " Volume 2".
  increase_volume_number();
  buffer_.start_volume_counts();

  // The old buffer keeps the bytes to carry while the new one is filled.
  const char *carry = bytes(buffer_.record_start()) + status;
  // The comparison keeps the unsigned subtraction from wrapping round to a huge size when the
  // whole record was written.
  size_t carry_size = fill > size_t(status) ? fill - size_t(status) : 0;
  buffer_.use_record_buffer(1 - buffer_.record_index());

  // Label and continuation come before write_extended, so that in the posix format both sets of
  // keywords are pending in dummy_ when it is written. The part header follows, directly before
  // the carried data.
  if (options_.volume_label_option) write_volume_label();
  if (has_real_s_name_) add_multi_volume_header();
  writer_.write_extended(true, &dummy_, buffer_.find_next_block());
  tar_stat_destroy(&dummy_);
  if (has_real_s_name_) add_chunk_header();

  // The carried blocks move behind the headers of the new volume; the
  // members' data moves with them.
  uint64_t shift = buffer_.current_block_ordinal() - cut;
  // If the cut was at block 110 and the headers end at 123, the shift is 13, and data that began
  // at 115 now begins at 128. The cut member moves too: a start of 108 becomes 121, before the
  // headers, which keeps the count of its remaining bytes right if this volume also fills up.
  for (member_span &m : member_spans_) m.data_start += shift;

  while (carry_size > 0) {
    block *b = buffer_.find_next_block();
    size_t space = buffer_.available_space_after(b);
    size_t n = std::min(space, carry_size);
    memcpy(bytes(b), carry, n);
    carry += n;
    carry_size -= n;
    // The record buffer may hold older data, so the space behind the last carried byte is zeroed.
    if (carry_size == 0) memset(bytes(b) + n, 0, space - n);
    // Names the last block used, not the one after it: for 1536 bytes, (1536 - 1) / 512 = 2, the
    // third block from b.
    buffer_.set_next_block_after(b + (n - 1) / BLOCKSIZE);
  }
  buffer_.find_next_block();
}

// ---------------------------------------------------------------------------
// Headers of a new volume when reading.

// Reads a volume header ('V' or 'M') into dummy_ and consumes it; null
// after reporting when the block is no header.
block *multi_volume_changer::read_volume_header() {
  block *header;
  tar_stat_destroy(&dummy_);
  if (read_into_dummy(&header, RH_AUTO) != HR_SUCCESS) {
    ERROR((0, 0, "This does not look like a tar archive"));
    return nullptr;
  }
  buffer_.set_next_block_after(header);
  tar_stat_destroy(&dummy_);
  return header;
}

// Reads the archive-wide header at the start of a posix volume, whose decoded keywords carry the
// continuation. If they name a continued member, its part header is consumed too, so that reading
// resumes at the member's data.
bool multi_volume_changer::read_global_volume_header() {
  block *header;
  tar_stat_destroy(&dummy_);
  if (read_into_dummy(&header, RH_GLOBAL) != HR_SUCCESS_EXTENDED) {
    ERROR((0, 0, "This does not look like a tar archive"));
    return false;
  }
  reader_.pax().decode(&dummy_);
  tar_stat_destroy(&dummy_);
  // Only a continued member has a part header of its own; without one the
  // blocks that follow (a member's headers, or the end of the archive)
  // belong to the member loop.
  if (reader_.pax().continued_file_name.empty()) return true;
  // A volume may begin inside the extended header of a member, which is
  // then no header at all; the data goes on from here.
  switch (read_into_dummy(&header, RH_AUTO)) {
    case HR_SUCCESS:
      buffer_.set_next_block_after(header);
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
  tar_stat_destroy(&dummy_);
  return true;
}

// Stores the fields of an 'M' header in the same pax values that the posix keywords fill, so
// continues_member needs just one set of checks for both forms.
bool multi_volume_changer::read_continuation_header() {
  block *header = read_volume_header();
  if (!header) return false;
  pax_decoding &pax = reader_.pax();
  pax.continued_file_name = field_text(header->header.name);
  pax.continued_file_size = uintmax_from_header(header->header.size);
  pax.continued_file_offset = uintmax_from_header(header->oldkeb.offset);
  return true;
}

// Does the new volume continue the member being read? Warns when not.
bool multi_volume_changer::continues_member() const {
  // No member was in progress when the last volume ended, so any volume may follow.
  if (!has_real_s_name_) return true;
  const pax_decoding &pax = reader_.pax();
  if (pax.continued_file_name != real_s_name_) {
    // A header can hold only the first NAME_FIELD_SIZE characters of a long name. If these agree,
    // the volume gets a warning but is not refused; the size checks below still decide.
    if (keb_archive_format(reader_.current_format) && real_s_name_.size() >= NAME_FIELD_SIZE &&
        pax.continued_file_name.compare(0, NAME_FIELD_SIZE, real_s_name_, 0, NAME_FIELD_SIZE) == 0) {
      error(0, 0, "%s is possibly continued on this volume: header contains truncated name",
            quotearg_colon(real_s_name_.c_str()));
    } else {
      error(0, 0, "%s is not continued on this volume", quotearg_colon(real_s_name_.c_str()));
      return false;
    }
  }
  uint64_t total = pax.continued_file_size + pax.continued_file_offset;
  // The second test catches a sum that wrapped: unsigned addition that overflows gives a result
  // smaller than either operand.
  if (real_s_totsize_ != total || total < pax.continued_file_offset) {
    error(0, 0, "%s is the wrong size (%" PRIu64 " != %" PRIu64 " + %" PRIu64 ")",
          quotearg_colon(pax.continued_file_name.c_str()), real_s_totsize_, pax.continued_file_size,
          pax.continued_file_offset);
    return false;
  }
  // The sizes may agree while the volume is a later or earlier one of the same member. With a
  // total of 10240 and 4096 left, only a volume that starts at offset 6144 fits.
  if (real_s_totsize_ - real_s_sizeleft_ != pax.continued_file_offset) {
    error(0, 0, "This volume is out of sequence (%" PRIu64 " - %" PRIu64 " != %" PRIu64 ")",
          real_s_totsize_, real_s_sizeleft_, pax.continued_file_offset);
    return false;
  }
  return true;
}

bool multi_volume_changer::label_matches(const std::string &label) const {
  if (fnmatch(options_.volume_label_option, label.c_str(), 0) == 0) return true;
  // The label of a later volume carries " Volume N"; the pattern is then
  // compared with what the label was made from.
  std::string base;
  return options_.multi_volume_option && drop_volume_label_suffix(label, &base) &&
         fnmatch(base.c_str(), options_.volume_label_option, 0) == 0;
}

void multi_volume_changer::reset() {
  tar_stat_destroy(&reader_.current_stat_info);
  mv_reset();
}

bool multi_volume_changer::backup_archive(const char *name) {
  return archive_backup_.maybe_backup_file(name, true);
}

void multi_volume_changer::undo_backup() { archive_backup_.undo_last_backup(); }

// Acts only with --label, and not for OPEN_UPDATE, which neither checks a label here nor writes
// one.
void multi_volume_changer::archive_opened(int mode) {
  if (!options_.volume_label_option) return;
  if (mode == OPEN_READ) match_volume_label();
  if (mode == OPEN_WRITE) write_archive_label();
}

void multi_volume_changer::archive_written() {
  if (options_.verify_option) compare_.verify_volume();
}

void multi_volume_changer::next_volume_for_reading() {
  // What the members before have to say goes out, and what they make is
  // done, before the next volume is asked for or the script looks at it.
  run_before_message();
  while (!try_new_volume()) {
  }
}

header_result multi_volume_changer::read_into_dummy(block **header, read_header_mode mode) {
  header_result status = reader_.read_header(header, &dummy_, mode);
  exit_on_read_error(reader_);
  return status;
}

bool multi_volume_changer::new_volume(int mode) {
  if (!prompt_input_chosen_ && !options_.info_script_option) {
    prompt_input_chosen_ = true;
    // Handle 0 means the archive itself comes from standard input, so replies have to be read from
    // the terminal. A failed open is reported only when a prompt is actually needed.
    if (buffer_.handle() == 0) {
      prompt_input_ = fopen("/dev/tty", "r");
      prompt_input_errno_ = errno;
    } else {
      prompt_input_ = stdin;
    }
  }
  // Verification reads the volume back and may reach its end; refusing here keeps that from
  // changing volumes.
  if (compare_.now_verifying()) return false;
  // The next volume could not be numbered.
  if (global_volno_ == INT_MAX) FATAL_ERROR((0, 0, "Volume number overflow"));
  // The volume must be verified before close_volume, while it is still the open one.
  if (options_.verify_option) compare_.verify_volume();

  // Labels and continuation values of the previous volume would otherwise pass for those of a new
  // volume that has none.
  reader_.volume_label.clear();
  reader_.has_volume_label = false;
  pax_decoding &pax = reader_.pax();
  pax.continued_file_name.clear();
  pax.continued_file_size = pax.continued_file_offset = 0;
  buffer_.close_volume();

  // With three names, the second and third volumes open without a question. The next change wraps
  // the cursor to 0 and sets names_used_up_, after which the user or the script is asked each
  // time. A single name leads to a question at the first change.
  if (++volumes_.cursor >= volumes_.names.size()) {
    volumes_.cursor = 0;
    names_used_up_ = true;
  }
  bool ask = names_used_up_;
  for (;;) {
    if (ask) {
      if (options_.info_script_option)
        run_info_script();
      else
        change_tape_menu();
    }
    if (buffer_.open_volume(buffer_.archive_name(), mode)) return true;
    open_warn(buffer_.archive_name());
    if (mode == OPEN_WRITE && !options_.verify_option && options_.backup_option)
      archive_backup_.undo_last_backup();
    // The same name would probably fail again, so ask before the next attempt even if unused names
    // remain.
    ask = true;
  }
}

bool multi_volume_changer::try_new_volume() {
  int mode = OPEN_READ;
  switch (options_.subcommand_option) {
    case SUBCMD_APPEND:
    case SUBCMD_CONCATENATE:
    case SUBCMD_UPDATE:
      // These subcommands read through the existing archive and then write at its end, so the
      // volume is opened for both.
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
  // True although no volume was opened: during verification the caller's loop must end.
  if (!new_volume(mode)) return true;

  buffer_.read_volume_record();
  // An empty volume: the caller asks for another one.
  if (buffer_.current_block() == buffer_.record_end()) return false;

  block *header = buffer_.current_block();
  switch (header->header.typeflag) {
    case XGLTYPE:
      if (!read_global_volume_header()) return false;
      break;
    case KEB_VOLHDR: {
      header = read_volume_header();
      if (!header) return false;
      reader_.volume_label = field_text(header->header.name);
      reader_.has_volume_label = true;
      // The 'V' header may be followed directly by an 'M' header. Without one the continued name
      // stays empty, and continues_member refuses the volume if a member was in progress.
      block *next = buffer_.find_next_block();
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
  // Counted only after all checks, so a refused volume does not use up a number and the prompt
  // asks for the same one again.
  increase_volume_number();
  return true;
}

void multi_volume_changer::buffer_write_global_xheader() {
  writer_.write_global_xheader(&dummy_.xhdr);
}

void multi_volume_changer::write_volume_label() {
  std::string text = label_text();
  if (writer_.format() == FMT_POSIX) {
    xheader_store(writer_.pax(), "KEB.volume.label", &dummy_, text.c_str());
    return;
  }
  block *label = buffer_.find_next_block();
  memset(label->buffer, 0, BLOCKSIZE);
  tar_copy_str(label->header.name, text.c_str(), NAME_FIELD_SIZE);
  label->header.typeflag = KEB_VOLHDR;
  writer_.time_to_chars(options_.start_time.tv_sec, label->header.mtime);

  // The verbose line shows the label as stored.
  std::string shown = field_text(label->header.name);
  size_t length = shown.size();
  while (length > 1 && shown[length - 1] == '/') length--;
  reader_.current_stat_info.trailing_slash = length < shown.size();
  shown.resize(length);
  reader_.current_stat_info.stored_name = shown;
  reader_.current_stat_info.stored_name_is_name = false;
  reader_.current_stat_info.name = std::move(shown);
  writer_.finish_header(&reader_.current_stat_info, label, -1);
}

void multi_volume_changer::write_archive_label() {
  write_volume_label();
  writer_.write_extended(true, &dummy_, buffer_.find_next_block());
  tar_stat_destroy(&dummy_);
}

// The 'V' header is only looked at and not consumed here, so it is still the current block when
// members are read.
void multi_volume_changer::match_volume_label() {
  if (!reader_.has_volume_label) {
    block *label = buffer_.find_next_block();
    if (!label) FATAL_ERROR((0, 0, "Archive not labeled to match %s", quote(options_.volume_label_option)));
    switch (label->header.typeflag) {
      case KEB_VOLHDR:
        reader_.volume_label = field_text(label->header.name);
        reader_.has_volume_label = true;
        break;
      case XGLTYPE: {
        // The label is in the archive-wide header, which is read here and
        // applies to the members that follow as if the reader had met it.
        global_header_ = *label;
        reader_.recent_global_header = &global_header_;
        tar_stat st;
        if (!xheader_read(reader_.source(), &st.xhdr, label,
                          uint64_t(off_from_header(label->header.size))))
          FATAL_ERROR((0, 0, "Unexpected EOF in archive"));
        reader_.pax().decode_global(&st.xhdr);
        xheader_destroy(&st.xhdr);
        break;
      }
      default:
        break;
    }
  }
  // Reached with no label both when the first block is of another type and when the archive-wide
  // header had none.
  if (!reader_.has_volume_label)
    FATAL_ERROR((0, 0, "Archive not labeled to match %s", quote(options_.volume_label_option)));
  if (!label_matches(reader_.volume_label))
    FATAL_ERROR((0, 0, "Volume %s does not match %s", quote_n(0, reader_.volume_label.c_str()),
                 quote_n(1, options_.volume_label_option)));
}

// Splits "Backup Volume 12" into "Backup" and the rest: the digits end at position 14, the eight
// characters before them are the suffix, and the first 6 remain. BASE is left unchanged when false
// is returned.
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

void multi_volume_changer::increase_volume_number() {
  if (global_volno_ == INT_MAX) FATAL_ERROR((0, 0, "Volume number overflow"));
  global_volno_++;
  volno_++;
}

void multi_volume_changer::init_volume_number() {
  FILE *file = fopen(options_.volno_file_option, "r");
  if (!file) {
    // A missing file is the normal state on a first run and leaves the number at 1.
    if (errno != ENOENT) open_error(options_.volno_file_option);
    return;
  }
  char text[64];
  size_t n = fread(text, 1, sizeof text - 1, file);
  text[n] = '\0';
  if (ferror(file)) read_error(options_.volno_file_option);
  if (fclose(file) != 0) close_error(options_.volno_file_option);

  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  char *end;
  errno = 0;
  long value = strtol(p, &end, 10);
  // end == p means there were no digits at all. The limits keep the value in the range of int
  // before the cast; text after the digits is ignored.
  if (end == p || errno == ERANGE || value < 0 || value > INT_MAX)
    FATAL_ERROR((0, 0, "%s: contains invalid volume number", quotearg_colon(options_.volno_file_option)));
  global_volno_ = int(value);
}

void multi_volume_changer::closeout_volume_number() {
  FILE *file = fopen(options_.volno_file_option, "w");
  if (!file) {
    open_error(options_.volno_file_option);
    return;
  }
  fprintf(file, "%d\n", global_volno_);
  if (ferror(file)) write_error(options_.volno_file_option);
  // Buffered output may be written only on closing, so a failure can first show up here.
  if (fclose(file) != 0) close_error(options_.volno_file_option);
}

void multi_volume_changer::mv_begin(tar_stat *st, int64_t written) {
  // Creation keeps the file's own path in stored_name and the member name
  // in name; a member read from the archive has its stored name.
  bool writing = buffer_.access_mode() == OPEN_WRITE || buffer_.time_to_start_writing();
  save_name_ = writing ? st->name : st->stored();
  has_save_name_ = true;
  save_totsize_ = save_sizeleft_ = st->st.st_size > 0 ? uint64_t(st->st.st_size) : 0;
  if (writing) {
    uint64_t length = st->stored_size > 0 ? uint64_t(st->stored_size) : 0;
    uint64_t start = buffer_.current_block_ordinal() - uint64_t(written) / BLOCKSIZE;
    member_spans_.push_back({continuation_name(save_name_), save_totsize_, length, start});
  }
}

// The span stays in member_spans_, because the member's blocks may still be in the buffer and a
// cut can yet fall among them; forget_written_spans removes it once they are on a volume.
void multi_volume_changer::mv_end() {
  has_save_name_ = false;
  save_name_.clear();
}

void multi_volume_changer::mv_total_size(int64_t size) {
  save_totsize_ = size > 0 ? uint64_t(size) : 0;
  // The newest span belongs to the member begun last. Spans are added only when writing, so for a
  // member being read just the saved total changes.
  if (has_save_name_ && !member_spans_.empty())
    member_spans_.back().totsize = member_spans_.back().length = save_totsize_;
}

// Used through multi_volume_sync on the reading side; for writing, set_continuation_at works out
// the remainder from the cut.
void multi_volume_changer::mv_size_left(int64_t size) {
  save_sizeleft_ = size > 0 ? uint64_t(size) : 0;
}

void multi_volume_changer::mv_reset() {
  has_save_name_ = has_real_s_name_ = false;
  save_name_.clear();
  real_s_name_.clear();
  save_totsize_ = save_sizeleft_ = real_s_totsize_ = real_s_sizeleft_ = 0;
  member_spans_.clear();
}

