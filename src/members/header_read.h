// Reading member headers from the archive and decoding them into the
// member record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "src/codecs/format.h"  // the typed field readers, once declared here
#include "src/codecs/tar.h"
#include "src/members/block_source.h"
#include "src/members/safe_names.h"  // once declared here
#include "src/members/xheader.h"
#include "src/members/transform.h"
#include "src/options/options.h"
#include "support/idcache.h"

// A long text read in front of the member now being read.
struct long_member {
  std::string pending;
  bool present = false;
  size_t blocks = 0;
  int64_t size = 0;
};

// Reads member headers from a block source. A member comes with its long
// name and long link target applied, and with the pax records that name it;
// decode_header applies the rest once the member is selected, because
// selection matches the names before they are transformed.
class member_reader {
 public:
  // What ended reading early. Kept until take_error; reads before that
  // return HR_END_OF_FILE without reading.
  enum read_error {
    RE_NONE,
    RE_TRUNCATED,           // the data ended inside a header or a long name (reported)
    RE_TRUNCATED_EXTENDED,  // the data ended inside an extended header
    RE_TOO_LONG,            // a long name longer than a 32-bit count
  };

  // Extended headers are decoded by PAX_SETTINGS; owner names are looked
  // up in IDS; member names are rewritten by TRANSFORM.
  member_reader(const tar_options &options, block_source &source, const pax_settings &pax_settings,
                id_cache &ids, const name_transform &transform)
      : options_(options), source_(source), ids_(ids), transform_(transform),
        pax_(options, pax_settings, volume_label, has_volume_label) {}
  member_reader(const member_reader &) = delete;
  member_reader &operator=(const member_reader &) = delete;

  // Reads the next member into current_header and current_stat_info.
  header_result next(read_header_mode mode = RH_AUTO) {
    tar_stat_destroy(&current_stat_info);
    return read_header(&current_header, &current_stat_info, mode);
  }

  // Reads the next member header into INFO. Long-name, long-link and pax
  // headers in front of it are absorbed into INFO (RH_FIRST_ONLY returns
  // HR_SUCCESS_EXTENDED at the first of them without consuming it;
  // RH_GLOBAL returns it right after a global header). *RETURN_BLOCK is the
  // last block examined; a member header, zero block or bad block is left
  // unconsumed. Meeting the end of the data first, in a piece of a block
  // that holds something else than zeros, is reported ("Unexpected EOF in
  // archive").
  header_result read_header(block **return_block, tar_stat *info, read_header_mode mode);

  // decode_header of the current member.
  void decode(bool do_user_group);

  // Fills ST from the fixed fields of HEADER and the member's extended
  // header, stores the detected format in *FORMAT, and sets the final
  // (transformed, made safe) names. DO_USER_GROUP maps owner names to ids.
  void decode_header(block *header, tar_stat *st, archive_format *format, bool do_user_group);

  // Keeps the blocks of long names and long links as read, for a caller
  // that writes them back; otherwise only their text is held.
  void keep_long_text_blocks() { keep_long_text_blocks_ = true; }
  // The blocks of the recent long name (KEB_LONGNAME) or long link as read,
  // in up to three pieces: a long text moved out of them is taken from the
  // current member's name or link target.
  std::array<std::string_view, 3> recent_long_text(char kind) const;

  read_error pending_error() const { return error_; }
  // Whether the data ended inside a long name or long link (reported),
  // which take_error does not forget.
  bool long_text_cut() const { return long_text_cut_; }
  read_error take_error() { return std::exchange(error_, RE_NONE); }

  block_source &source() { return source_; }
  // The decoding of the extended headers read so far.
  pax_decoding &pax() { return pax_; }
  const tar_options &options() const { return options_; }

  // The member just read.
  block *current_header = nullptr;
  tar_stat current_stat_info;
  archive_format current_format = FMT_DEFAULT;

  // The long-name and long-link members absorbed in front of the current
  // member: their header block and data blocks as read (empty when there
  // was none, or when they were not asked to be kept), and how many blocks
  // they took. Block numbers printed for a member are reduced by the counts
  // so that they point at its first header.
  std::string recent_long_name;
  std::string recent_long_link;
  size_t recent_long_name_blocks = 0;
  size_t recent_long_link_blocks = 0;

  // The typeflags of the long-name, long-link and per-member extended
  // headers in front of the current member, in the order they came; a kind
  // met again counts where it was met last, as its blocks replace the
  // earlier ones.
  std::string recent_extension_kinds;

  // A copy of the last pax global header block, or null before the first.
  block *recent_global_header = nullptr;

  // Block ordinal of the first long-name, long-link or per-member extended
  // header that the last read_header call absorbed, or -1 when there was
  // none. When the call ended at something else than a member header,
  // these headers belong to no member.
  int64_t recent_extensions_start = -1;

  // The volume label read from the archive: a 'V' header or the
  // KEB.volume.label keyword of a global header.
  std::string volume_label;
  bool has_volume_label = false;

 private:
  bool read_long_text(block *header, int64_t size, long_member *text);
  bool read_extension(block *header, tar_stat *info, read_header_mode mode, bool *stop);
  void take_names(const block *header, tar_stat *info);
  bool name_may_change(const std::string &name) const;
  bool link_may_change(char type, const std::string &target) const;
  void keep_link_as_read(tar_stat *st, char type);

  const tar_options &options_;
  block_source &source_;
  id_cache &ids_;
  const name_transform &transform_;
  pax_decoding pax_;
  read_error error_ = RE_NONE;
  bool long_text_cut_ = false;
  bool keep_long_text_blocks_ = false;
  long_member long_name_;
  long_member long_link_;
  // The recent long texts were moved out of their blocks.
  bool long_name_moved_ = false;
  bool long_link_moved_ = false;
  block global_header_copy_;
  xheader global_xheader_;
};

// Ends the run on an error of READER that the program cannot go on from;
// takes the others.
void exit_on_read_error(member_reader &reader);

// Compares two member times: -1, 0 or 1. Nanoseconds count only when the
// archive is in FORMAT pax, the only one that stores them.
int tar_timespec_cmp(archive_format format, timespec a, timespec b);
