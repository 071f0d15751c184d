// Types shared by every component of the archiver: the block, the member
// record and the closed enumerations whose values other components test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "src/options/option_values.h"

enum header_result {
  HR_UNREAD = 0,
  HR_SUCCESS = 1,
  HR_SUCCESS_EXTENDED = 2,
  HR_ZERO_BLOCK = 3,
  HR_END_OF_FILE = 4,
  HR_FAILURE = 5,
};

enum read_header_mode {
  RH_AUTO = 0,
  RH_FIRST_ONLY = 1,
  RH_GLOBAL = 2,
};

enum access_mode {
  OPEN_READ = 0,
  OPEN_WRITE = 1,
  OPEN_UPDATE = 2,
};

// Dump status of a member's data written or extracted.
enum dump_status {
  DUMP_STATUS_OK = 0,
  DUMP_STATUS_SHORT = 1,
  DUMP_STATUS_FAIL = 2,
  DUMP_STATUS_NOT_IMPLEMENTED = 3,
};

// Kinds of names that file name transformation applies to.
enum xform_kind {
  XFORM_REGFILE = 1,
  XFORM_LINK = 2,
  XFORM_SYMLINK = 4,
};

constexpr int REMOTE_HANDLE_BASE = 1 << 30;

// Type flags of the header's byte 156.
constexpr char REGTYPE = '0';
constexpr char AREGTYPE = '\0';
constexpr char LNKTYPE = '1';
constexpr char SYMTYPE = '2';
constexpr char CHRTYPE = '3';
constexpr char BLKTYPE = '4';
constexpr char DIRTYPE = '5';
constexpr char FIFOTYPE = '6';
constexpr char CONTTYPE = '7';
constexpr char XHDTYPE = 'x';
constexpr char XGLTYPE = 'g';
constexpr char SOLARIS_XHDTYPE = 'X';
constexpr char KEB_DUMPDIR = 'D';
constexpr char KEB_LONGLINK = 'K';
constexpr char KEB_LONGNAME = 'L';
constexpr char KEB_MULTIVOL = 'M';
constexpr char KEB_SPARSE = 'S';
constexpr char KEB_VOLHDR = 'V';

// The header fields common to every format (offsets 0..344).
struct common_header {
  char name[100];
  char mode[8];
  char uid[8];
  char gid[8];
  char size[12];
  char mtime[12];
  char chksum[8];
  char typeflag;
  char linkname[100];
  char magic[6];
  char version[2];
  char uname[32];
  char gname[32];
  char devmajor[8];
  char devminor[8];
};

struct ustar_header : common_header {
  char prefix[155];
  char pad[12];
};

struct sparse_entry_field {
  char offset[12];
  char numbytes[12];
};

constexpr int SPARSES_IN_OLDKEB_HEADER = 4;
constexpr int SPARSES_IN_SPARSE_HEADER = 21;
constexpr int SPARSES_IN_STAR_HEADER = 4;
constexpr int SPARSES_IN_STAR_EXT_HEADER = 21;

struct oldkeb_header : common_header {
  char atime[12];
  char ctime[12];
  char offset[12];
  char longnames[4];
  char unused_pad1;
  sparse_entry_field sp[SPARSES_IN_OLDKEB_HEADER];
  char isextended;
  char realsize[12];
  char unused_pad2[17];
};

struct sparse_header {
  sparse_entry_field sp[SPARSES_IN_SPARSE_HEADER];
  char isextended;
  char pad[7];
};

struct star_header : common_header {
  char prefix[131];
  char atime[12];
  char ctime[12];
  char pad[12];
};

struct star_in_header : common_header {
  char fill[1];
  char pad[9];
  char isextended;
  sparse_entry_field sp[SPARSES_IN_STAR_HEADER];
  char realsize[12];
  char offset[12];
  char atime[12];
  char ctime[12];
  char mfill[8];
  char xmagic[4];
};

struct star_ext_header {
  sparse_entry_field sp[SPARSES_IN_STAR_EXT_HEADER];
  char isextended;
};

// One 512-byte block of an archive, seen through each layout.
union block {
  char buffer[BLOCKSIZE];
  common_header header;
  ustar_header ustar;
  oldkeb_header oldkeb;
  sparse_header sparse;
  star_header star;
  star_in_header star_in;
  star_ext_header star_ext;
};

static_assert(sizeof(common_header) == 345);
static_assert(sizeof(ustar_header) == BLOCKSIZE);
static_assert(sizeof(oldkeb_header) == BLOCKSIZE);
static_assert(sizeof(sparse_header) == BLOCKSIZE);
static_assert(sizeof(star_header) == BLOCKSIZE);
static_assert(sizeof(block) == BLOCKSIZE);

// The magic values at offset 257.
inline constexpr char TMAGIC[] = "ustar";      // ustar and pax, followed by NUL
inline constexpr char TVERSION[] = "00";
inline constexpr char OLDKEB_MAGIC[] = "ustar  "; // oldkeb and keb: 7 bytes and NUL

struct sparse_entry {
  int64_t offset;
  uint64_t numbytes;
  bool operator==(const sparse_entry &) const = default;
};

// The pax extended-header data collected for one member (records as read),
// or built for writing.
struct xheader {
  std::string buffer;      // raw records
  bool present = false;    // records were read or stored for this member
  bool finished = false;   // writing: records are complete, no more accepted
  size_t string_length = 0;  // writing: bytes of the value being assembled in pieces
  bool binary_marked = false;  // writing: a record says the strings after it are raw bytes
  // Reading: the map entries announced by KEB.sparse.numblocks, and the
  // entry that KEB.sparse.offset and KEB.sparse.numbytes are filling in.
  uint64_t sparse_map_capacity = 0;
  sparse_entry sparse_next {};
  // Reading: the names are decoded, so that the full decoding leaves them.
  bool names_decoded = false;
  // Reading: the value of one huge name record, moved out of buffer into
  // the member's name or link target instead of copied. The record starts
  // at cut_record; its value belongs at cut_offset, before the newline.
  enum cut_kind : unsigned char { CUT_NONE, CUT_NAME, CUT_LINK };
  cut_kind cut = CUT_NONE;
  size_t cut_record = 0;
  size_t cut_offset = 0;
};

// One extended attribute of a file: its full name ("user.comment") and its
// value, any bytes.
struct xattr_entry {
  std::string name;
  std::string value;
};

// The member record.
struct tar_stat {
  std::string stored_name;
  std::string name;
  bool trailing_slash = false;
  // Reading: stored_name is left empty because name holds the same text,
  // so that a long name is held once.
  bool stored_name_is_name = false;
  std::string link_target;
  std::string owner_name;   // empty when the field was empty
  std::string group_name;
  bool had_owner_name = false;
  bool had_group_name = false;
  struct stat st {};
  timespec atime {};
  timespec mtime {};
  timespec ctime {};
  int64_t stored_size = 0;
  bool sparse = false;
  int sparse_major = 0;
  int sparse_minor = 0;
  std::vector<sparse_entry> sparse_map;
  xheader xhdr;
  std::vector<xattr_entry> xattr_map;  // --xattrs: read from the file or the archive
  bool dumpdir_member = false;
  bool data_consumed = false;
  bool has_dumpdir = false;
  std::string dumpdir;
  std::string orig_file_name;   // name as given on disk (creation)
  std::string file_name;        // name as stored/used (creation)
  int fd = -1;                  // open descriptor of the file being dumped
  bool skipped = false;
  // The fields pax records gave (PAX_FIELD_*): the header's are then
  // neither read nor checked.
  unsigned char pax_fields = 0;
  // The size field of a member with an extended header could not be read:
  // it is reported unless a record gives the size.
  bool size_unread = false;

  // The name as the archive stores it.
  const std::string &stored() const { return stored_name_is_name ? name : stored_name; }

  // Reading: sets name from stored_name, less its trailing slashes (a lone
  // "/" stays, to be made safe later rather than become empty). Without
  // them the text is moved, not copied.
  void name_from_stored() {
    size_t len = stored_name.size();
    while (len > 1 && stored_name[len - 1] == '/') len--;
    trailing_slash = len < stored_name.size();
    stored_name_is_name = !trailing_slash;
    if (stored_name_is_name) {
      name.swap(stored_name);
      // The old name's room, kept for the next member unless it is large.
      if (stored_name.capacity() > 64 * 1024)
        std::string().swap(stored_name);
      else
        stored_name.clear();
    } else {
      name.assign(stored_name, 0, len);
    }
  }
};

// Member fields a pax record may give in place of the header's.
enum : unsigned char {
  PAX_FIELD_UID = 1,
  PAX_FIELD_GID = 2,
  PAX_FIELD_SIZE = 4,
  PAX_FIELD_MTIME = 8,
  PAX_FIELD_ATIME = 16,
  PAX_FIELD_CTIME = 32,
  PAX_FIELD_UNAME = 64,
  PAX_FIELD_GNAME = 128,
};

void tar_stat_init(tar_stat *st);
void tar_stat_destroy(tar_stat *st);
