// Incremental dumps: the directory table and the snapshot file of
// --listed-incremental, the decision per directory of what is dumped, the
// dumpdirs (a directory's entry list as stored in the archive), and on the
// way back the purge that makes a directory match its dumpdir.
//
// A dumpdir is a run of entries, each a code letter, a name and a NUL,
// ended by one more NUL. Codes: 'Y' a file stored in this archive, 'N' an
// entry not stored, 'D' a subdirectory, 'R' and 'T' the old and new name of
// a renamed directory, 'X' the directory in which a temporary directory is
// made to break a cycle of renames (an empty 'R' or 'T' name stands for it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/members/names.h"
#include "src/codecs/tar.h"
#include "src/fs/path_resolver.h"

struct tar_options;
class member_reader;
class member_data;
class interactive_confirm;

// What is stored below a directory.
enum children_type {
  CHILDREN_NONE = 0,     // nothing
  CHILDREN_CHANGED = 1,  // the entries changed since the reference time
  CHILDREN_ALL = 2,      // every entry
};

constexpr unsigned DIRFLAG_INIT = 0x01;     // processed in this run
constexpr unsigned DIRFLAG_NFS = 0x02;      // on an NFS file system
constexpr unsigned DIRFLAG_FOUND = 0x04;    // met in this run; written back
constexpr unsigned DIRFLAG_NEW = 0x08;      // not known from the snapshot
constexpr unsigned DIRFLAG_RENAMED = 0x10;  // renamed since the last dump

// A private copy of a dumpdir with an index of some of its entries, sorted
// by name so that they can be looked up by bisection.
struct dumpdir_index {
  std::string contents;        // the entries and the final NUL
  size_t total = 0;            // entries in CONTENTS
  std::vector<size_t> names;   // offsets of the indexed entries' names
};

// Makes the index of TEXT over its 'Y', 'N' and 'D' entries (or over every
// entry when ALL).
std::unique_ptr<dumpdir_index> dumpdir_create(const char *text, bool all = false);
// The indexed entry named NAME (pointing at its code), or null.
char *dumpdir_locate(dumpdir_index *index, const char *name);

// Walks every entry in text order (ALL) or the indexed ones in name order.
struct dumpdir_iterator {
  dumpdir_index *index;
  bool all;
  size_t next;  // offset in the text (ALL), or position in the index
};
// The first and following entries (at their code), null at the end.
char *dumpdir_first(dumpdir_index *index, bool all, dumpdir_iterator *it);
char *dumpdir_next(dumpdir_iterator *it);

// The bytes of dumpdir TEXT including the final NUL.
size_t dumpdir_size(const char *text);

// One directory known in this run.
struct directory_record {
  timespec mtime{};
  dev_t device_number = 0;
  ino_t inode_number = 0;
  std::unique_ptr<dumpdir_index> dump;   // current contents
  std::unique_ptr<dumpdir_index> idump;  // the contents before this run's scan
  children_type children = CHILDREN_CHANGED;
  unsigned flags = 0;
  directory_record *orig = nullptr;      // what a moved directory was before
  std::string tagfile;                   // exclusion tag of the "under" kind
  std::string caname;                    // canonical absolute name
  std::string name;                      // as met, without a trailing slash
};

// The state of one incremental dump (or of the --diff that reads a
// snapshot): the directory table, the snapshot file, and what the scan
// keeps between calls. It reads OPTIONS, asks NAMES which files were named
// individually, and leaves out what EXCLUDED (may be null) matches.
class incremental_dump {
 public:
  incremental_dump(const tar_options &options, name_list &names, const exclude *excluded)
      : options_(options), names_(names), excluded_(excluded) {}
  incremental_dump(const incremental_dump &) = delete;
  incremental_dump &operator=(const incremental_dump &) = delete;

  // The snapshot file: read before the dump (also by --diff), written
  // after. A malformed header ends the run with status 1; damaged records
  // in the formats read only are errors, in the current format fatal.
  void read_directory_file();
  void write_directory_file();

  // Creates a record and enters it into the tables; DUMPDIR, when given, is
  // indexed on its 'Y', 'N' and 'D' entries.
  directory_record *note_directory(const char *name, timespec mtime, dev_t dev, ino_t ino,
                                   bool nfs, bool found, const char *dumpdir);
  // The record of NAME (by its canonical name), or of a device and inode.
  directory_record *find_directory(const char *name) const;
  directory_record *find_directory_meta(dev_t dev, ino_t ino) const;

  // Reads and classifies the directory NAME for a dump below the root
  // device DEVICE; CMDLINE when the user named it. Null when it cannot be
  // examined.
  directory_record *scan_directory(const char *name, dev_t device, bool cmdline);

  // Adds the 'R'/'T'/'X' entries of every renamed directory to the dumpdir
  // of DIR, the first directory named.
  void append_incremental_renames(directory_record *dir);
  // Keeps the modification time of NAME's parent as found after NAME was
  // stored, so that the snapshot has each directory's time after its files
  // were read.
  void update_parent_directory(const char *name);

  // Forgets every record and the snapshot's date: a fresh directory table.
  void reset();

  // The threshold date of the run: the time a listed-incremental snapshot
  // holds once it is read, else the one --newer gave.
  timespec threshold_date() const;

 private:
  struct meta_key {
    dev_t dev;
    ino_t ino;
    bool operator==(const meta_key &) const = default;
  };
  struct meta_hash {
    size_t operator()(const meta_key &k) const { return size_t(k.dev + k.ino); }
  };
  struct file_closer {
    void operator()(FILE *fp) const { fclose(fp); }
  };

  directory_record *procdir(const char *name, const struct stat *st, dev_t device, int flag,
                            char *entry);
  bool recheck_known_directory(directory_record *directory, const char *name,
                               const struct stat *st, bool nfs, int flag, char *entry);
  directory_record *note_new_directory(const char *name, const struct stat *st, bool nfs);
  const directory_record *former_parent(const std::string &name, bool *met) const;
  bool moved_with_parent(const directory_record *former, const std::string &name) const;
  void note_rename(directory_record *dir, directory_record *former, const char *name);
  bool nfs_file_p(const char *name, const struct stat *st);
  void read_incr_db_01(int version, const char *first_line);
  void read_incr_db_2();
  bool excluded_name(const char *name) const { return excluded_ && excluded_->excluded(name); }

  const tar_options &options_;
  name_list &names_;
  const exclude *excluded_;

  // Every record in order of creation, which is the order of the
  // snapshot; the tables find them by canonical name and by identity.
  std::vector<std::unique_ptr<directory_record>> records_;
  std::unordered_map<std::string, directory_record *> directory_table_;
  std::unordered_map<meta_key, directory_record *, meta_hash> directory_meta_table_;

  // The snapshot file, open from the read until the write.
  std::unique_ptr<FILE, file_closer> listed_incremental_stream_;
  // The date the snapshot read holds (tv_nsec -1: none valid).
  std::optional<timespec> snapshot_date_;

  // Files come directory by directory, so update_parent_directory asks
  // for the same parent again and again.
  std::string last_parent_;
  directory_record *last_record_ = nullptr;

  // Whether a device is NFS, since the file system type needs another call.
  std::unordered_map<dev_t, bool> nfs_devices_;
};

// Codes the sorted LISTING (names, each NUL-ended, then an empty one) of
// DIR against its previous contents: ' ' already known, 'Y' new, 'I'
// hidden by an exclusion tag. The result becomes DIR's dumpdir.
void makedumpdir(directory_record *dir, const char *listing);

// The dumpdir of DIR or null; safe_directory_contents gives an empty
// dumpdir instead of null.
const char *directory_contents(directory_record *dir);
const char *safe_directory_contents(directory_record *dir);

// Renames the record DIR, when given, from below OLD_PREFIX to NEW_PREFIX.
void rebase_directory(directory_record *dir, const char *old_prefix, size_t old_len,
                      const char *new_prefix, size_t new_len);

// Extraction of incremental archives.

// Whether the rename entries of the SIZE bytes of dumpdir TEXT are well
// formed; reports what is wrong.
bool dumpdir_ok(const char *text, size_t size);
// How the extraction renames a directory: SOURCE to DESTINATION, making
// missing parents of DESTINATION. True on success; false after reporting.
using directory_renamer = std::function<bool(const char *source, const char *destination)>;

// The purge of an incremental extraction: makes a directory match the
// dumpdir of READER's current member, read or passed over through DATA,
// under OPTIONS; CONFIRMATION asks the --interactive questions.
class directory_purger {
 public:
  directory_purger(const tar_options &options, member_reader &reader, member_data &data,
                   interactive_confirm &confirmation)
      : options_(options), reader_(reader), data_(data), confirmation_(confirmation) {}

  // Replays the renames of the current member's dumpdir through RENAME_DIR
  // and removes from the directory NAME what the dumpdir does not list,
  // except, with --one-file-system, what is not on ROOT_DEVICE. Every name
  // is reached through PATHS. False when the directory was not processed.
  bool try_purge_directory(path_resolver &paths, const char *name, dev_t root_device,
                           const directory_renamer &rename_dir);
  // try_purge_directory, and the member's data is consumed either way.
  void purge_directory(path_resolver &paths, const char *name, dev_t root_device,
                       const directory_renamer &rename_dir);

 private:
  bool replay_renames(path_resolver &paths, const std::string &dump, dev_t root_device,
                      const directory_renamer &rename_dir);
  void purge_name(path_resolver &paths, const std::string &p, dev_t root_device,
                  const char *entry = nullptr, dumpdir_index *index = nullptr);

  const tar_options &options_;
  member_reader &reader_;
  member_data &data_;
  interactive_confirm &confirmation_;
};

