// Member selection: the names given on the command line and in name files,
// their matching against member names, and the exclusion set.
#pragma once

#include <fnmatch.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/codecs/tar.h"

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

// One entry of the name list.
struct name_entry {
  name_entry *next = nullptr;
  name_entry *prev = nullptr;
  std::string text;              // name or pattern; empty: a bare -C
  int flags = 0;                 // matching flags
  bool from_command_line = false;
  int dir_index = 0;             // -C directory in force (0: the initial one)
  uint64_t found = 0;            // times matched
  directory_record *directory = nullptr;  // incremental dumps: the scan's result
  name_entry *parent = nullptr;
  name_entry *first_child = nullptr;
  name_entry *next_sibling = nullptr;
  std::string normal_name;
  uint64_t order = 0;            // increases along the list (the match index)
};

extern name_entry *namelist;     // head of the name list
extern name_entry *nametail;
extern name_entry *keb_list_name;  // cursor of name_from_list
// Warn about unmatched names that look like patterns (no --wildcards or
// --no-wildcards was given).
extern bool warn_regex_usage;

// Filling the element array while options are parsed. NAME must stay alive
// for the whole run (an argument string).
void name_add_name(const char *name, int flags);
void name_add_dir(const char *dir);
// -K NAME: the entry at the head of the list, literal and unanchored.
void name_add_starting_file(const char *name);

// Reads the names of the name file FILE ("-": standard input, claimed for
// -T), ended by TERMINATOR. Appends them to NAMES. *NUL_TERMINATED says
// whether they were read NUL-terminated (by request, or because the file
// held a NUL byte), in which case none of them is an option. Failures are
// fatal.
void read_name_file(const char *file, char terminator, std::vector<std::string> *names,
                    bool *nul_terminated);

void name_init();
void name_term();

// The next name of the element array, with its -C changes made when
// CHANGE_DIRS; null at the end. The text lives until the next call.
const char *name_next(bool change_dirs);
void name_gather();
name_entry *addname(const char *text, int dir_index, bool from_command_line, name_entry *parent);
void remname(name_entry *entry);
bool name_match(const char *name);
name_entry *name_scan(const char *name);
bool all_names_found(tar_stat *info);
void names_notfound();
name_entry *name_from_list();
void blank_name_list();
// Incremental creation: the name list sorted, without duplicates, with
// every directory below the names scanned and entered; with
// --listed-incremental the snapshot is read first.
void collect_and_sort_names();

// Did the entry match often enough (--occurrence)?
bool name_entry_found(const name_entry *entry);

// Matching one pattern, with the flags above; true on a match.
bool exclude_fnmatch(const char *pattern, const char *name, int flags);
bool fnmatch_pattern_has_wildcards(const char *pattern, int flags);

// The exclusion set: an ordered list of literal segments (hash sets) and
// pattern segments.
struct exclude;
exclude *new_exclude();
void free_exclude(exclude *ex);
void add_exclude(exclude *ex, const char *pattern, int flags);
// Adds each line of FILE ("-": standard input) through ADD. Returns false
// with errno set when the file cannot be opened, read or closed.
bool add_exclude_file(void (*add)(exclude *, const char *, int), exclude *ex, const char *file,
                      int flags, char terminator);
bool excluded_file_name(const exclude *ex, const char *name);

extern exclude *excluded;        // --exclude, -X, --exclude-vcs, --exclude-backups
// The patterns that --exclude-vcs and --exclude-backups add.
void add_exclude_vcs();
void add_exclude_backups();
bool excluded_name(const char *name, tar_stat *st = nullptr);

// Incremental dumps: names given individually that are not directories.
void register_individual_file(const char *name);
bool is_individual_file(const char *name);

// The length of the prefix of NAME holding N components (with their
// slashes), or -1 when NAME has fewer.
long stripped_prefix_len(const char *name, size_t n);
bool contains_dot_dot(const char *name);
// DIR "/" NAME.
std::string new_name(const char *dir, const char *name);

// Working directories of -C: chdir_arg registers DIR and returns its index
// (0 is the initial directory); chdir_do makes entry I the working directory,
// a relative one taken relative to the entry before it; chdir_count is the
// number of -C entries.
int chdir_arg(const char *dir);
void chdir_do(int i);
int chdir_count();
// transitional: unquote_string moved to support/unquote.h.
#include "support/unquote.h"
