// Member selection: the names given on the command line and in name files,
// their matching against member names, and the exclusion set.
#pragma once

#include <fnmatch.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/codecs/tar.h"
#include "support/string_hash.h"

// Matching flags: the FNM_* bits of <fnmatch.h> plus these.
constexpr int MATCH_WILDCARDS = 1 << 28;  // glob pattern, else literal text
constexpr int MATCH_INCLUDE = 1 << 29;    // inverse sense (never set by tar)
constexpr int MATCH_ANCHORED = 1 << 30;   // must match from the name's start

// The name elements, in command-line order.
enum name_element_kind {
  ELEMENT_NAME = 0,
  ELEMENT_CHDIR = 1,
  ELEMENT_FLAGS = 2,
};

struct directory_record;
struct tar_options;

// One entry of the name list.
struct name_entry {
  std::string text;              // name or pattern; empty: a bare -C
  int flags = 0;                 // matching flags
  bool from_command_line = false;
  int dir_index = 0;             // -C directory in force (0: the initial one)
  uint64_t found = 0;            // times matched
  directory_record *directory = nullptr;  // incremental dumps: the scan's result
  name_entry *parent = nullptr;
  std::vector<name_entry *> children;  // incremental dumps: the subdirectories, in scan order
  std::string normal_name;
  uint64_t order = 0;            // increases along the list (the match index)

 private:
  friend class name_list;
  std::list<name_entry>::iterator self;  // its place in the list, for removal
};

// Matching one pattern, with the flags above; true on a match.
bool exclude_fnmatch(const char *pattern, const char *name, int flags);
bool fnmatch_pattern_has_wildcards(const char *pattern, int flags);

// A directory descriptor that closes itself.
class dir_fd {
 public:
  dir_fd() = default;
  explicit dir_fd(int fd) : fd_(fd) {}
  dir_fd(dir_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  dir_fd &operator=(dir_fd &&o) noexcept;
  dir_fd(const dir_fd &) = delete;
  dir_fd &operator=(const dir_fd &) = delete;
  ~dir_fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Working directories of -C: chdir_arg registers DIR and returns its index
// (0 is the initial directory); chdir_do makes entry I the working directory,
// a relative one taken relative to the entry before it; chdir_count is the
// number of -C entries. Failures are fatal.
class working_dirs {
 public:
  int chdir_arg(const char *dir);
  void chdir_do(int i);
  int chdir_count() const { return table_.empty() ? 0 : (int)table_.size() - 1; }
  // How many times chdir_do has changed the working directory.
  unsigned changes() const { return changes_; }

 private:
  struct entry {
    std::string name;
    dir_fd fd;              // the saved directory
    std::string abspath;    // when no descriptor was left
    bool saved = false;
  };
  void save(entry &e);
  std::vector<entry> table_;
  int current_ = 0;
  unsigned changes_ = 0;
};

// The names of a run: the elements given (names, -C directories, matching
// flags) and the list of entries built from them, with their found counts.
class name_list {
 public:
  using iterator = std::list<name_entry>::iterator;

  // Matching follows OPTIONS: --same-order, --occurrence, --recursion, -K,
  // --unquote, -G/-g, -h, and the hint for names that look like patterns.
  explicit name_list(const tar_options &options) : options_(options) {}
  name_list(const name_list &) = delete;
  name_list &operator=(const name_list &) = delete;

  // Filling the element array from the decoded options. NAME must stay
  // alive for the whole run (an argument string).
  void name_add_name(const char *name, int flags);
  void name_add_dir(const char *dir);
  // -K NAME: the entry at the head of the list, literal and unanchored.
  void name_add_starting_file(const char *name);

  // The next name of the element array, with its -C changes made when
  // CHANGE_DIRS; null at the end. The text lives until the next call.
  const char *name_next(bool change_dirs);
  void name_gather();
  // Appends an entry with the current matching flags; a PARENT takes it as
  // its last child.
  name_entry *addname(const char *text, int dir_index, bool from_command_line,
                      name_entry *parent);
  // Takes ENTRY off the list and frees it.
  void remname(name_entry *entry);
  bool name_match(const char *name);
  name_entry *name_scan(const char *name);
  bool all_names_found(const tar_stat *info) const;
  void names_notfound();
  name_entry *name_from_list();
  void blank_name_list();
  // The cursor of name_from_list: the entry it returned last, or null.
  name_entry *keb_list_name() const { return cursor_; }
  // Did the entry match often enough (--occurrence)?
  bool name_entry_found(const name_entry *entry) const;

  // Puts the list in the order of ORDER (null entries left out); the
  // entries not in it are freed. Unsets the cursor.
  void reorder(const std::vector<name_entry *> &order);
  // Takes ENTRY off its parent's children.
  static void detach_from_parent(name_entry *entry);
  // Call after changing an entry's text or flags.
  void texts_changed() { drop_index(); }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  name_entry &front() { return entries_.front(); }
  name_entry &back() { return entries_.back(); }

  // Incremental dumps: names given individually that are not directories.
  void register_individual_file(const char *name);
  bool is_individual_file(const char *name) const { return individual_files_.count(name) != 0; }

  working_dirs &dirs() { return dirs_; }

  // Forgets the elements, the entries and the individual files (not the
  // working directories).
  void clear();

 private:
  struct element {
    name_element_kind kind;
    const char *text;  // ELEMENT_NAME, ELEMENT_CHDIR
    int flags;         // ELEMENT_FLAGS
  };
  // The literal entries of one combination of the flags that decide how a
  // literal matches.
  struct literal_group {
    int flags;
    // Text (case-folded with FNM_CASEFOLD): the entries holding it, in list order.
    std::unordered_map<std::string, std::vector<name_entry *>, string_hash, std::equal_to<>> table;
    // The lengths of the texts, so that most candidates cost no lookup.
    std::vector<bool> lengths;
  };
  struct match_index {
    bool built = false;
    std::vector<literal_group> groups;
    std::vector<name_entry *> patterns;  // in list order
  };

  const element *name_next_elt(bool change_dirs);
  void free_names();
  void regex_usage_warning(const char *name) const;
  literal_group *entry_group(const name_entry *p, bool create);
  void index_entry(name_entry *p);
  void unindex_entry(name_entry *p);
  void drop_index() { index_ = match_index{}; }
  void build_index();
  name_entry *namelist_match(const char *name);

  const tar_options &options_;
  std::vector<element> elements_;
  size_t element_index_ = 0;
  int recorded_flags_ = 0;  // flags of the last ELEMENT_FLAGS added
  int matching_flags_ = 0;  // flags of the last ELEMENT_FLAGS walked
  std::string name_buffer_;
  // --same-order: the directory index persists from one name to the next.
  int gather_dir_index_ = 0;
  bool gather_dir_set_ = false;

  std::list<name_entry> entries_;
  name_entry *cursor_ = nullptr;
  match_index index_;
  uint64_t next_order_ = 0;

  std::unordered_set<std::string> individual_files_;
  working_dirs dirs_;
};

// The patterns that --exclude-vcs and --exclude-backups add, with their flags.
struct exclude_table_row {
  const char *text;
  int flags;
};
extern const exclude_table_row exclude_vcs_patterns[19];
// Glob patterns, matched against the last component or any suffix after a
// "/": taken literally they would exclude nothing.
extern const exclude_table_row exclude_backup_patterns[3];

// The exclusion set: an ordered list of literal segments (hash sets) and
// pattern segments.
class exclude {
 public:
  void add(std::string_view pattern, int flags);
  // Adds, in order, each element of PATTERNS: anything with a text (a
  // string or a C string) and the matching flags.
  template <typename Patterns>
  void add_all(const Patterns &patterns) {
    for (const auto &p : patterns) add(std::string_view(p.text), p.flags);
  }
  // Is NAME excluded?
  bool excluded(const char *name) const;

 private:
  struct segment {
    bool literal;
    int flags;  // of the first pattern (literal segments)
    // Literal patterns, case-folded when the segment has FNM_CASEFOLD.
    std::unordered_set<std::string, string_hash, std::equal_to<>> table;
    std::vector<std::pair<std::string, int>> patterns;
  };
  static bool literal_matches(const segment &seg, std::string_view name);
  static bool pattern_matches(const segment &seg, const char *name);
  std::vector<segment> segments_;
};

// The length of the prefix of NAME holding N components (with their
// slashes), or -1 when NAME has fewer.
long stripped_prefix_len(const char *name, size_t n);
bool contains_dot_dot(const char *name);
// DIR "/" NAME.
std::string new_name(const char *dir, const char *name);
