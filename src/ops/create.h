// Archive creation: walking the names and the trees below them, and
// writing one member per file. dump_file also serves append and update.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/members/sparse.h"
#include "src/codecs/tar.h"
#include "src/members/transform.h"
#include "src/ops/read_ahead.h"

class unique_fd;
struct tar_options;
class record_buffer;
class member_writer;
class name_list;
class exclude;
class name_transform;
class incremental_dump;
class multi_volume_changer;
class deferred_unlinks;
class interactive_confirm;
class sparse_members;

// The state of one run that writes members from files: the walk's reused
// records and buffers, and the hard links seen so far. Create, append and
// update each drive one. It writes through BUFFER in WRITER's format, takes
// its names from NAMES, leaves out what EXCLUDED (may be null) matches,
// renames with TRANSFORM, stores sparse files through SPARSE, and keeps
// the incremental state in DUMP. VOLUMES
// writes the archive-wide header, UNLINKS removes the files stored under
// --remove-files, and CONFIRMATION asks the --interactive questions.
class creator {
 public:
  creator(const tar_options &options, record_buffer &buffer, member_writer &writer,
          name_list &names, const exclude *excluded, const name_transform &transform,
          sparse_members &sparse, incremental_dump &dump, multi_volume_changer &volumes,
          deferred_unlinks &unlinks, interactive_confirm &confirmation)
      : options_(options), buffer_(buffer), writer_(writer), names_(names),
        excluded_(excluded), transform_(transform), sparse_(sparse), dump_(dump),
        volumes_(volumes), unlinks_(unlinks), confirmation_(confirmation) {}
  ~creator();
  creator(const creator &) = delete;
  creator &operator=(const creator &) = delete;

  // Archives the file or tree NAME (relative to the working directory).
  // TOP_LEVEL: the user named it, so a missing file is an error, not a
  // warning. PARENT_DEVICE: the device of the directory it was found in (0
  // at the top), for --one-file-system.
  void dump_file(const char *name, bool top_level, dev_t parent_device);
  // The whole create operation: open, every name, end of archive, close.
  void create_archive();
  // --check-links: reports every file some of whose names were not stored.
  void check_links() const;

  // The next span of the record buffer for at most LEFT bytes of data: its
  // first block, and its size in *SIZE. When the data ends inside the span,
  // the rest of its last block is zeroed, so no stale bytes pad the member.
  block *next_data_span(uint64_t left, size_t *size);

 private:
  // Where a file is reached: a directory descriptor and the name relative
  // to it. Names the user gave are reached from the working directory,
  // entries of a directory from that directory's descriptor, so the kernel
  // never walks the whole path again for each file.
  struct file_place {
    int dirfd;
    const char *name;
  };

  struct link_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const link_key &) const = default;
  };
  struct link_key_hash {
    size_t operator()(const link_key &k) const { return size_t(k.ino ^ k.dev); }
  };
  struct link_entry {
    link_key key;
    nlink_t nlink;     // names of the file not archived yet
    std::string name;  // the first archived name, as found on disk
  };

  void create_incremental();
  bool dump_header_only(tar_stat *st, int64_t ordinal, char type, const std::string *link_target);
  bool excluded_name(const char *name) const;
  bool file_dumpable_p(const struct stat *st) const;
  dump_status dump_regular_file(int fd, tar_stat *st, fetched_file *ahead);
  void dump_dumpdir(tar_stat *st, block *header, int64_t ordinal, const char *text);
  // AHEAD, when not null, is what the read-ahead learnt of the file.
  void dump_file_at(file_place at, const char *p, bool top_level, dev_t parent_device,
                    fetched_file *ahead = nullptr);
  void dump_file0(tar_stat *st, file_place at, const char *name, bool top_level,
                  dev_t parent_device, fetched_file *ahead);
  bool stat_member(tar_stat *st, file_place at, const char *name, bool top_level,
                   fetched_file *ahead);
  void dump_with_data(tar_stat *st, file_place at, const char *name, bool top_level,
                      dev_t parent_device, fetched_file *ahead);
  bool dump_regular_member(const unique_fd &fd, tar_stat *st, fetched_file *ahead);
  void read_xattrs(tar_stat *st, file_place at, int fd);
  bool check_unchanged(tar_stat *st, file_place at, unique_fd &fd, bool top_level,
                       off_t initial_size, timespec initial_ctime);
  void start_read_ahead();
  void dump_batch(int dirfd, const std::string &prefix, const std::string &names,
                  const std::vector<size_t> &offsets, const auto &dump_one);
  bool dump_dir(unique_fd &fd, tar_stat *st, bool top_level, dev_t parent_device, int tag_kind,
                const char *tag);
  void dump_entries(int dirfd, tar_stat *st, int tag_kind, const char *tag,
                    const std::string &entries);
  void dump_symlink(tar_stat *st, file_place at, const char *name, bool top_level);
  bool read_entries(int fd, std::string *names);
  void sort_entries(std::string *names);
  bool dump_hard_link(tar_stat *st);
  void file_count_links(tar_stat *st);

  const tar_options &options_;
  record_buffer &buffer_;
  member_writer &writer_;
  name_list &names_;
  const exclude *excluded_;
  const name_transform &transform_;
  sparse_members &sparse_;
  incremental_dump &dump_;
  multi_volume_changer &volumes_;
  deferred_unlinks &unlinks_;
  interactive_confirm &confirmation_;

  // Directories deeper than this are read and then closed, and what is
  // below them is reached by its whole path, so that deep trees do not run
  // out of descriptors.
  static constexpr int max_open_dirs = 256;
  int open_dirs_ = 0;

  // One record and one path buffer per directory level, reused from file
  // to file so that the walk does not allocate per file (a deque keeps
  // the elements in place as it grows).
  std::deque<tar_stat> stat_pool_;
  std::deque<std::string> path_pool_;
  std::deque<std::string> entries_pool_;
  std::deque<std::vector<size_t>> offsets_pool_;  // of the entries not excluded
  size_t depth_ = 0;
  alignas(dirent64) char dirent_buf_[64 * 1024];
  // --sort: the entries of the directory being read, and the sorted copy.
  struct entry_key {
    ino_t ino;
    size_t offset;  // of the name in the directory's list
  };
  std::vector<entry_key> sort_keys_;
  std::string sorted_names_;

  // Entries in the order archived, so that the --check-links report is
  // stable; the table finds them by identity.
  std::vector<link_entry> link_entries_;
  std::unordered_map<link_key, size_t, link_key_hash> link_table_;

  // --threads above 1: the workers reading ahead of the walk.
  std::unique_ptr<read_ahead> ahead_;
};

