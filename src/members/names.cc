// Member selection: the name element array filled by the option parser, the
// name list built from it, and the exclusion set.
#include "src/members/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "src/diag/diag.h"
#include "src/driver/driver.h"
#include "src/ops/incremen.h"
#include "src/fs/misc.h"
#include "src/options/options.h"

name_entry *namelist;
name_entry *nametail;
name_entry *keb_list_name;
bool warn_regex_usage;
exclude *excluded;

namespace {

struct name_element {
  name_element_kind kind;
  const char *text;  // ELEMENT_NAME, ELEMENT_CHDIR
  int flags;         // ELEMENT_FLAGS
};

std::vector<name_element> name_array;
size_t name_index;
int recorded_flags;      // flags of the last ELEMENT_FLAGS added
int matching_flags;      // flags of the last ELEMENT_FLAGS walked
std::string name_buffer;

// --same-order: the directory index persists from one name to the next.
int gather_dir_index;
bool gather_dir_set;

std::unordered_set<std::string> individual_file_table;

constexpr int FNM_OPTIONS = FNM_PATHNAME | FNM_NOESCAPE | FNM_PERIOD | FNM_LEADING_DIR | FNM_CASEFOLD;

void drop_index();

void free_names() {
  for (name_entry *p = namelist; p;) {
    name_entry *next = p->next;
    delete p;
    p = next;
  }
  namelist = nametail = nullptr;
  keb_list_name = nullptr;
  drop_index();
}

// Walks the element array: the next name or directory change, its text in
// name_buffer; flag elements are absorbed on the way.
const name_element *name_next_elt(bool change_dirs) {
  while (name_index < name_array.size()) {
    const name_element *ep = &name_array[name_index++];
    if (ep->kind == ELEMENT_FLAGS) {
      matching_flags = ep->flags;
      continue;
    }
    name_buffer.assign(ep->text);
    while (name_buffer.size() > 1 && name_buffer.back() == '/') name_buffer.pop_back();
    if (ep->kind == ELEMENT_CHDIR && change_dirs) {
      chdir_do(chdir_arg(name_buffer.c_str()));
      continue;
    }
    if (unquote_option) {
      unquote_string(name_buffer.data());
      name_buffer.resize(strlen(name_buffer.c_str()));
    }
    if (incremental_option && ep->kind == ELEMENT_NAME) register_individual_file(name_buffer.c_str());
    return ep;
  }
  return nullptr;
}

// Case folding for FNM_CASEFOLD literals, character by character in the
// locale's encoding; bytes that do not decode fold as single bytes.
std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  mbstate_t in_state{};
  mbstate_t out_state{};
  size_t i = 0;
  while (i < s.size()) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &in_state);
    if (n == (size_t)-1 || n == (size_t)-2) {
      in_state = mbstate_t{};
      out += (char)tolower((unsigned char)s[i]);
      i++;
      continue;
    }
    if (n == 0) n = 1;  // an embedded NUL
    char buf[MB_LEN_MAX];
    size_t m = wcrtomb(buf, towlower(wc), &out_state);
    if (m == (size_t)-1) {
      out.append(s.data() + i, n);
      out_state = mbstate_t{};
    } else {
      out.append(buf, m);
    }
    i += n;
  }
  return out;
}

// Literal comparison of a pattern without wildcards; 0 on a match, as fnmatch.
int fnmatch_no_wildcards(const char *pattern, const char *name, int options) {
  std::string_view p = pattern;
  std::string_view n = name;
  std::string folded_p, folded_n;
  if (options & FNM_CASEFOLD) {
    folded_p = fold_case(p);
    folded_n = fold_case(n);
    p = folded_p;
    n = folded_n;
  }
  if (!(options & FNM_LEADING_DIR)) return p == n ? 0 : FNM_NOMATCH;
  // The name, or a directory at its start, equals the pattern.
  if (n.size() < p.size() || n.compare(0, p.size(), p) != 0) return FNM_NOMATCH;
  return n.size() == p.size() || n[p.size()] == '/' ? 0 : FNM_NOMATCH;
}

// ---- The match index ----
//
// Entries without wildcards are found by hash lookups of the member name's
// candidate texts (the name, its suffixes after a "/" unless anchored, and
// their leading directories with FNM_LEADING_DIR); only the patterns are
// tried one by one, and only those before the best literal hit, so the
// entry credited is still the first in list order.  Built on the first
// match; additions and removals keep it up to date, anything that reorders
// or renames entries drops it.

struct string_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The flags that decide how a literal entry matches.
constexpr int LITERAL_MATCH_FLAGS = MATCH_ANCHORED | FNM_LEADING_DIR | FNM_CASEFOLD;

struct literal_group {
  int flags;
  // Text (case-folded with FNM_CASEFOLD): the entries holding it, in list order.
  std::unordered_map<std::string, std::vector<name_entry *>, string_hash, std::equal_to<>> table;
  // The lengths of the texts, so that most candidates cost no lookup.
  std::vector<bool> lengths;
};

struct match_index {
  bool built = false;
  std::vector<literal_group> groups;  // one per combination of LITERAL_MATCH_FLAGS
  std::vector<name_entry *> patterns; // in list order
};

match_index namelist_index;
uint64_t next_order;

// The text an entry is found by, or false when it must go through fnmatch.
// With --wildcards a name without wildcards is literal too, unless an
// escape or case folding would make fnmatch differ from plain comparison.
bool literal_key(const name_entry *p, std::string *key) {
  if (p->flags & MATCH_WILDCARDS) {
    if (p->flags & FNM_CASEFOLD) return false;
    if (p->text.find_first_of((p->flags & FNM_NOESCAPE) ? "?*[]" : "?*[]\\") != std::string::npos)
      return false;
  }
  *key = p->flags & FNM_CASEFOLD ? fold_case(p->text) : p->text;
  return true;
}

// The group of the literal entry P, made when CREATE; null if there is none.
literal_group *entry_group(const name_entry *p, bool create) {
  int flags = p->flags & LITERAL_MATCH_FLAGS;
  for (literal_group &g : namelist_index.groups)
    if (g.flags == flags) return &g;
  if (!create) return nullptr;
  return &namelist_index.groups.emplace_back(literal_group{flags, {}, {}});
}

void index_entry(name_entry *p) {
  if (p->text.empty()) return;
  std::string key;
  if (literal_key(p, &key)) {
    literal_group *group = entry_group(p, true);
    if (group->lengths.size() <= key.size()) group->lengths.resize(key.size() + 1);
    group->lengths[key.size()] = true;
    group->table[std::move(key)].push_back(p);
  } else
    namelist_index.patterns.push_back(p);
}

void unindex_entry(name_entry *p) {
  if (p->text.empty()) return;
  std::string key;
  std::vector<name_entry *> *entries = &namelist_index.patterns;
  if (literal_key(p, &key)) {
    literal_group *group = entry_group(p, false);
    if (!group) return;
    auto it = group->table.find(key);
    if (it == group->table.end()) return;
    entries = &it->second;
  }
  entries->erase(std::remove(entries->begin(), entries->end(), p), entries->end());
}

void drop_index() {
  namelist_index = match_index{};
}

void build_index() {
  drop_index();
  for (name_entry *p = namelist; p; p = p->next) {
    p->order = next_order++;
    index_entry(p);
  }
  namelist_index.built = true;
}

// Keeps BEST the earliest of itself and the first entry holding KEY.
void literal_lookup(const literal_group &g, std::string_view key, name_entry **best) {
  if (key.size() >= g.lengths.size() || !g.lengths[key.size()]) return;
  auto it = g.table.find(key);
  if (it == g.table.end() || it->second.empty()) return;
  name_entry *p = it->second.front();
  if (!*best || p->order < (*best)->order) *best = p;
}

// The earliest literal entry of G matching NAME, or BEST if that is earlier.
void literal_group_match(const literal_group &g, const char *name, name_entry **best) {
  for (const char *s = name;;) {
    std::string folded;
    std::string_view candidate = s;
    if (g.flags & FNM_CASEFOLD) candidate = folded = fold_case(candidate);
    literal_lookup(g, candidate, best);
    if (g.flags & FNM_LEADING_DIR)
      for (size_t slash = candidate.find('/'); slash != std::string_view::npos;
           slash = candidate.find('/', slash + 1))
        literal_lookup(g, candidate.substr(0, slash), best);
    if (g.flags & MATCH_ANCHORED) return;
    // The next suffix that exclude_fnmatch would try.
    do {
      s = strchr(s, '/');
      if (!s) return;
      s++;
    } while (*s == '/');
  }
}

// The first entry whose pattern matches NAME.
name_entry *namelist_match(const char *name) {
  if (!namelist) return nullptr;
  if (!namelist_index.built) build_index();
  name_entry *best = nullptr;
  for (const literal_group &g : namelist_index.groups) literal_group_match(g, name, &best);
  for (name_entry *p : namelist_index.patterns) {
    if (best && p->order > best->order) break;
    if (exclude_fnmatch(p->text.c_str(), name, p->flags)) return p;
  }
  return best;
}

void regex_usage_warning(const char *name) {
  if (warn_regex_usage && fnmatch_pattern_has_wildcards(name, 0)) {
    error(0, 0, "Pattern matching characters used in file names");
    error(0, 0, "Use --wildcards to enable pattern matching, or --no-wildcards to suppress this "
                "warning");
  }
}

// Undoes the backslash escapes of a pattern that is matched literally, so
// "a\*b" excludes the name "a*b" as fnmatch would.
std::string unescape_pattern(const char *pattern) {
  std::string out;
  for (const char *p = pattern; *p; p++) {
    if (*p == '\\' && p[1]) p++;
    out += *p;
  }
  return out;
}

}  // namespace

// ---- The element array ----

void name_add_name(const char *name, int flags) {
  if (flags != recorded_flags) {
    name_array.push_back({ELEMENT_FLAGS, nullptr, flags});
    recorded_flags = flags;
  }
  name_array.push_back({ELEMENT_NAME, name, 0});
}

void name_add_dir(const char *dir) { name_array.push_back({ELEMENT_CHDIR, dir, 0}); }

void name_add_starting_file(const char *name) {
  int saved = matching_flags;
  matching_flags = 0;
  addname(name, 0, true, nullptr);
  matching_flags = saved;
}

void read_name_file(const char *file, char terminator, std::vector<std::string> *names,
                    bool *nul_terminated) {
  FILE *fp;
  bool is_stdin = strcmp(file, "-") == 0;
  if (is_stdin) {
    request_stdin("T");
    fp = stdin;
  } else {
    // A list that names itself, directly or through others, would never end.
    static std::set<std::pair<dev_t, ino_t>> files_read;
    struct stat st;
    if (stat(file, &st) != 0) stat_fatal(file);
    if (!files_read.insert({st.st_dev, st.st_ino}).second)
      FATAL_ERROR((0, 0, "%s: file list already read", quotearg_colon(file)));
    fp = fopen(file, "r");
    if (!fp) open_fatal(file);
  }

  std::string content;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) content.append(buf, n);
  if (ferror(fp)) read_fatal(file);
  if (!is_stdin) fclose(fp);

  size_t start = 0;
  *nul_terminated = terminator == '\0';
  if (terminator == '\n') {
    size_t nul = content.find('\0');
    if (nul != std::string::npos) {
      WARNOPT(WARN_FILENAME_WITH_NULS,
              (0, 0, "%s: file name read contains nul character", quotearg_colon(file)));
      // What was read before the NUL is one name; the rest is NUL-separated.
      if (nul > 0) names->push_back(content.substr(0, nul));
      start = nul + 1;
      terminator = '\0';
      *nul_terminated = true;
    }
  }
  while (start < content.size()) {
    size_t end = content.find(terminator, start);
    if (end == std::string::npos) end = content.size();
    if (end > start) names->push_back(content.substr(start, end - start));
    start = end + 1;
  }
}

// ---- The name list ----

void name_init() {
  name_buffer.reserve(102);
}

void name_term() {
  free_names();
  name_array.clear();
  name_array.shrink_to_fit();
  name_index = 0;
  recorded_flags = 0;
  matching_flags = 0;
  gather_dir_index = 0;
  gather_dir_set = false;
  name_buffer.clear();
  name_buffer.shrink_to_fit();
  individual_file_table.clear();
}

const char *name_next(bool change_dirs) {
  const name_element *ep = name_next_elt(change_dirs);
  return ep ? name_buffer.c_str() : nullptr;
}

name_entry *addname(const char *text, int dir_index, bool from_command_line, name_entry *parent) {
  name_entry *p = new name_entry;
  p->text = text ? text : "";
  p->flags = matching_flags;
  p->from_command_line = from_command_line;
  p->dir_index = dir_index;
  p->parent = parent;
  p->prev = nametail;
  if (nametail)
    nametail->next = p;
  else
    namelist = p;
  nametail = p;
  p->order = next_order++;
  if (namelist_index.built) index_entry(p);
  return p;
}

void remname(name_entry *p) {
  if (namelist_index.built) unindex_entry(p);
  if (p->prev)
    p->prev->next = p->next;
  else
    namelist = p->next;
  if (p->next)
    p->next->prev = p->prev;
  else
    nametail = p->prev;
  p->next = p->prev = nullptr;
}

void name_gather() {
  if (same_order_option) {
    // One name at a time, for archives whose members follow the name order.
    const name_element *ep;
    while ((ep = name_next_elt(false)) && ep->kind == ELEMENT_CHDIR) {
      gather_dir_index = chdir_arg(name_buffer.c_str());
      gather_dir_set = true;
    }
    if (ep) {
      free_names();
      addname(name_buffer.c_str(), gather_dir_index, true, nullptr);
    } else if (gather_dir_set) {
      addname("", gather_dir_index, true, nullptr);
    }
    return;
  }

  int dir_index = 0;
  int last_name_dir = 0;
  const name_element *ep;
  while ((ep = name_next_elt(false))) {
    if (ep->kind == ELEMENT_CHDIR) {
      dir_index = chdir_arg(name_buffer.c_str());
      continue;
    }
    addname(name_buffer.c_str(), dir_index, true, nullptr);
    last_name_dir = dir_index;
  }
  // A trailing -C still takes effect.
  if (dir_index != last_name_dir) addname("", dir_index, true, nullptr);
}

bool name_entry_found(const name_entry *p) {
  return occurrence_option == 0 ? p->found != 0 : p->found >= occurrence_option;
}

bool name_match(const char *file_name) {
  size_t length = strlen(file_name);
  while (true) {
    name_entry *cursor = namelist;
    if (!cursor) return true;

    if (cursor->text.empty()) {
      chdir_do(cursor->dir_index);
      free_names();
      return true;
    }

    cursor = namelist_match(file_name);
    if (cursor) {
      // Members below a matched directory count once.
      if (cursor->text.size() >= length || file_name[cursor->text.size()] != '/' ||
          !recursion_option || cursor->found == 0)
        cursor->found++;
      bool result = occurrence_option == 0 ? cursor->found != 0 : cursor->found == occurrence_option;
      chdir_do(cursor->dir_index);
      if (starting_file_option) free_names();
      return result;
    }

    if (!same_order_option || namelist->found == 0) return false;
    name_gather();
    if (namelist->found) return false;
  }
}

name_entry *name_scan(const char *file_name) {
  while (true) {
    name_entry *cursor = namelist_match(file_name);
    if (cursor) return cursor;
    if (!same_order_option || !namelist || namelist->found == 0) return nullptr;
    name_gather();
    if (namelist->found) return nullptr;
  }
}

bool all_names_found(tar_stat *info) {
  if (info->name.empty() || occurrence_option == 0 || info->trailing_slash) return false;
  size_t len = info->name.size();
  for (name_entry *p = namelist; p; p = p->next) {
    if (!p->text.empty() && !name_entry_found(p)) return false;
    // A matched directory may still match members below it.
    if (p->text.size() <= len && info->name[p->text.size()] == '/') return false;
  }
  return true;
}

void names_notfound() {
  for (name_entry *p = namelist; p; p = p->next) {
    if (p->text.empty() || name_entry_found(p)) continue;
    regex_usage_warning(p->text.c_str());
    if (p->found == 0)
      ERROR((0, 0, "%s: Not found in archive", quotearg_colon(p->text.c_str())));
    else
      ERROR((0, 0, "%s: Required occurrence not found in archive",
             quotearg_colon(p->text.c_str())));
  }
  free_names();

  if (same_order_option) {
    const char *name;
    while ((name = name_next(true))) {
      regex_usage_warning(name);
      ERROR((0, 0, "%s: Not found in archive", quotearg_colon(name)));
    }
  }
}

name_entry *name_from_list() {
  if (!keb_list_name) keb_list_name = namelist;
  while (keb_list_name && (keb_list_name->found || keb_list_name->text.empty()))
    keb_list_name = keb_list_name->next;
  if (!keb_list_name) return nullptr;
  keb_list_name->found++;
  chdir_do(keb_list_name->dir_index);
  return keb_list_name;
}

void blank_name_list() {
  keb_list_name = nullptr;
  for (name_entry *p = namelist; p; p = p->next) p->found = 0;
}

// ---- Names for incremental creation ----

namespace {

// Scans the directory entry NAME and appends an entry for each of its
// subdirectories, below NAME in the hierarchy, scanning those in turn.
void add_hierarchy_to_namelist(name_entry *name, dev_t device, bool cmdline) {
  name_fill_directory(name, device, cmdline);
  const char *contents = directory_contents(name->directory);
  if (!contents) return;
  // A copy: scanning the subdirectories may replace this dumpdir.
  std::string buffer(contents, dumpdir_size(contents));
  std::string path = name->text;
  if (path.empty() || path.back() != '/') path.push_back('/');
  size_t dir_len = path.size();
  name_entry *last_child = nullptr;
  for (const char *p = buffer.c_str(); *p; p += strlen(p) + 1) {
    if (*p != 'D') continue;
    path.resize(dir_len);
    path.append(p + 1);
    name_entry *np = addname(path.c_str(), name->dir_index, false, name);
    if (last_child)
      last_child->next_sibling = np;
    else
      name->first_child = np;
    last_child = np;
    add_hierarchy_to_namelist(np, device, false);
  }
}

// Puts the list in the order of ENTRIES (null ones left out) and relinks it.
void relink(std::vector<name_entry *> &entries) {
  drop_index();
  namelist = nametail = nullptr;
  for (name_entry *p : entries) {
    if (!p) continue;
    p->prev = nametail;
    p->next = nullptr;
    if (nametail)
      nametail->next = p;
    else
      namelist = p;
    nametail = p;
  }
}

// Moves the children of FROM below TO, their names now beginning with
// TO's name instead of FROM's.
void rebase_child_list(name_entry *from, name_entry *to) {
  drop_index();
  size_t old_len = from->text.size();
  name_entry *last = to->first_child;
  while (last && last->next_sibling) last = last->next_sibling;
  for (name_entry *c = from->first_child; c; c = c->next_sibling) {
    c->text = to->text + c->text.substr(std::min(old_len, c->text.size()));
    rebase_directory(c->directory, from->text.c_str(), old_len, to->text.c_str(), to->text.size());
    c->parent = to;
  }
  if (last)
    last->next_sibling = from->first_child;
  else
    to->first_child = from->first_child;
  from->first_child = nullptr;
}

// Frees ENTRY, which is off the list, and takes it off its parent's children.
void drop_entry(name_entry *entry) {
  if (entry->parent) {
    name_entry **link = &entry->parent->first_child;
    while (*link && *link != entry) link = &(*link)->next_sibling;
    if (*link) *link = entry->next_sibling;
  }
  delete entry;
}

}  // namespace

void collect_and_sort_names() {
  name_gather();
  if (!namelist) addname(".", 0, false, nullptr);

  if (listed_incremental_option) {
    int n = chdir_count();
    if (n == 1 && namelist->dir_index == 0)
      USAGE_ERROR((0, 0, "Using -C option inside file list is not allowed with --listed-incremental"));
    else if (n > 1)
      USAGE_ERROR((0, 0, "Only one -C option is allowed with --listed-incremental"));
    read_directory_file();
  }

  // The entries that expansion appends are scanned by it, not again here.
  name_entry *last_given = nametail;
  for (name_entry *name = namelist, *next; name; name = next) {
    next = name == last_given ? nullptr : name->next;
    if (name->found || name->directory) continue;
    if (name->flags & MATCH_WILDCARDS) continue;  // patterns name no file to scan
    chdir_do(name->dir_index);
    if (name->text.empty()) continue;
    struct stat st;
    if (deref_stat(dereference_option, name->text.c_str(), &st) != 0) {
      stat_diag(name->text.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      name->found++;
      add_hierarchy_to_namelist(name, st.st_dev, true);
    }
  }

  std::vector<name_entry *> entries;
  for (name_entry *p = namelist; p; p = p->next) entries.push_back(p);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const name_entry *a, const name_entry *b) { return a->text < b->text; });

  // The same file named twice, or named and also met below a directory,
  // is dumped once; the name the user gave is the one kept.
  std::unordered_map<std::string, size_t> kept;  // normal name: place in UNIQUE
  std::vector<name_entry *> unique;
  for (name_entry *p : entries) {
    p->found = 0;
    if (p->text.empty()) {  // a bare -C names no file
      unique.push_back(p);
      continue;
    }
    chdir_do(p->dir_index);
    p->normal_name = normalize_filename(p->text.c_str());
    auto [it, inserted] = kept.emplace(p->normal_name, unique.size());
    if (inserted) {
      unique.push_back(p);
      continue;
    }
    name_entry *prev = unique[it->second];
    if (!p->parent) {
      rebase_child_list(prev, p);
      unique[it->second] = nullptr;
      it->second = unique.size();
      unique.push_back(p);
      drop_entry(prev);
    } else {
      rebase_child_list(p, prev);
      drop_entry(p);
    }
  }
  relink(unique);

  if (listed_incremental_option) {
    name_entry *first = namelist;
    while (first && first->text.empty()) first = first->next;
    if (first) append_incremental_renames(first->directory);
  }
}

// ---- Pattern matching ----

bool exclude_fnmatch(const char *pattern, const char *name, int flags) {
  int options = flags & FNM_OPTIONS;
  auto match = [&](const char *s) {
    return (flags & MATCH_WILDCARDS ? fnmatch(pattern, s, options)
                                    : fnmatch_no_wildcards(pattern, s, options)) == 0;
  };
  if (match(name)) return true;
  if (!(flags & MATCH_ANCHORED))
    for (const char *p = name; *p; p++)
      if (*p == '/' && p[1] != '/' && match(p + 1)) return true;
  return false;
}

bool fnmatch_pattern_has_wildcards(const char *pattern, int flags) {
  for (const char *p = pattern; *p; p++) {
    switch (*p) {
      case '\\':
        if (flags & FNM_NOESCAPE) break;
        if (!*++p) return false;
        break;
      case '?':
      case '*':
      case '[':
      case ']':
        return true;
      default:
        break;
    }
  }
  return false;
}

// ---- The exclusion set ----

namespace {

struct exclude_segment {
  bool literal;
  int flags;  // of the first pattern (literal segments)
  // Literal patterns, case-folded when the segment has FNM_CASEFOLD.
  std::unordered_set<std::string, string_hash, std::equal_to<>> table;
  std::vector<std::pair<std::string, int>> patterns;
};

constexpr int LITERAL_SEGMENT_FLAGS = MATCH_ANCHORED | MATCH_INCLUDE | FNM_LEADING_DIR | FNM_CASEFOLD;

bool literal_lookup(const exclude_segment &seg, std::string_view s) {
  if (seg.flags & FNM_CASEFOLD) return seg.table.count(fold_case(s)) != 0;
  return seg.table.find(s) != seg.table.end();
}

// One lookup per suffix after a "/" (unless anchored) and, with
// FNM_LEADING_DIR, per leading directory of each.
bool literal_segment_matches(const exclude_segment &seg, std::string_view name) {
  std::string_view candidate = name;
  while (true) {
    if (literal_lookup(seg, candidate)) return true;
    if (seg.flags & FNM_LEADING_DIR) {
      std::string_view dir = candidate;
      size_t slash;
      while ((slash = dir.rfind('/')) != std::string_view::npos) {
        dir = dir.substr(0, slash);
        if (literal_lookup(seg, dir)) return true;
      }
    }
    if (seg.flags & MATCH_ANCHORED) return false;
    size_t slash = candidate.find('/');
    if (slash == std::string_view::npos) return false;
    candidate.remove_prefix(slash + 1);
  }
}

bool pattern_segment_matches(const exclude_segment &seg, const char *name) {
  for (const auto &[pattern, flags] : seg.patterns)
    if (exclude_fnmatch(pattern.c_str(), name, flags)) return true;
  return false;
}

}  // namespace

struct exclude {
  std::vector<exclude_segment> segments;
};

exclude *new_exclude() { return new exclude; }

void free_exclude(exclude *ex) { delete ex; }

void add_exclude(exclude *ex, const char *pattern, int flags) {
  if ((flags & MATCH_WILDCARDS) && fnmatch_pattern_has_wildcards(pattern, flags)) {
    if (ex->segments.empty() || ex->segments.back().literal ||
        ((ex->segments.back().flags ^ flags) & MATCH_INCLUDE))
      ex->segments.push_back({false, flags, {}, {}});
    ex->segments.back().patterns.emplace_back(pattern, flags);
    return;
  }
  if (ex->segments.empty() || !ex->segments.back().literal ||
      ((ex->segments.back().flags ^ flags) & LITERAL_SEGMENT_FLAGS))
    ex->segments.push_back({true, flags, {}, {}});
  std::string text = (flags & (MATCH_WILDCARDS | FNM_NOESCAPE)) == MATCH_WILDCARDS
                         ? unescape_pattern(pattern)
                         : std::string(pattern);
  if (flags & FNM_CASEFOLD) text = fold_case(text);
  ex->segments.back().table.insert(std::move(text));
}

bool add_exclude_file(void (*add)(exclude *, const char *, int), exclude *ex, const char *file,
                      int flags, char terminator) {
  bool is_stdin = strcmp(file, "-") == 0;
  FILE *fp = is_stdin ? stdin : fopen(file, "r");
  if (!fp) return false;
  std::string content;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) content.append(buf, n);
  int saved_errno = ferror(fp) ? errno : 0;
  if (!is_stdin && fclose(fp) != 0 && !saved_errno) saved_errno = errno;

  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find(terminator, start);
    if (end == std::string::npos) end = content.size();
    std::string pattern = content.substr(start, end - start);
    // The terminator is white space, so trailing white space goes with it.
    while (!pattern.empty() && isspace((unsigned char)pattern.back())) pattern.pop_back();
    if (!pattern.empty()) add(ex, pattern.c_str(), flags);
    start = end + 1;
  }
  if (saved_errno) {
    errno = saved_errno;
    return false;
  }
  return true;
}

bool excluded_file_name(const exclude *ex, const char *name) {
  if (!ex || ex->segments.empty()) return false;
  for (const exclude_segment &seg : ex->segments) {
    bool matched = seg.literal ? literal_segment_matches(seg, name)
                               : pattern_segment_matches(seg, name);
    if (matched) return !(seg.flags & MATCH_INCLUDE);
  }
  return (ex->segments.front().flags & MATCH_INCLUDE) != 0;
}

bool excluded_name(const char *name, tar_stat *) { return excluded_file_name(excluded, name); }

void add_exclude_vcs() {
  static constexpr const char *vcs_names[] = {
      "CVS",      ".cvsignore", "RCS",          "SCCS",         ".svn",          ".git",
      ".gitignore", ".arch-ids", "{arch}",      "=RELEASE-ID",  "=meta-update",  "=update",
      ".bzr",     ".bzrignore", ".bzrtags",     ".hg",          ".hgignore",     ".hgtags",
      "_darcs",
  };
  if (!excluded) excluded = new_exclude();
  for (const char *name : vcs_names) add_exclude(excluded, name, 0);
}

void add_exclude_backups() {
  // Glob patterns, matched against the last component or any suffix after a
  // "/": taken literally they would exclude nothing.
  static constexpr const char *backup_patterns[] = {".#*", "*~", "#*#"};
  if (!excluded) excluded = new_exclude();
  for (const char *pattern : backup_patterns) add_exclude(excluded, pattern, MATCH_WILDCARDS);
}

// ---- Small utilities ----

void register_individual_file(const char *name) {
  struct stat st;
  if ((dereference_option ? stat(name, &st) : lstat(name, &st)) == 0 && !S_ISDIR(st.st_mode))
    individual_file_table.insert(name);
}

bool is_individual_file(const char *name) { return individual_file_table.count(name) != 0; }

long stripped_prefix_len(const char *name, size_t n) {
  const char *p = name;
  while (*p == '/') p++;
  for (; *p; p++) {
    if (*p == '/') {
      if (n == 1) return p - name + 1;
      while (p[1] == '/') p++;
      n--;
    }
  }
  return -1;
}

bool contains_dot_dot(const char *name) {
  const char *p = name;
  while (true) {
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) return true;
    p = strchr(p, '/');
    if (!p) return false;
    p++;
  }
}

std::string new_name(const char *dir, const char *name) {
  std::string s = dir;
  if (!s.empty() && s.back() != '/') s += '/';
  s += name;
  return s;
}

// ---- Working directories of -C ----

namespace {

struct wd_entry {
  std::string name;
  int fd = -1;            // descriptor of the saved directory
  std::string abspath;    // when no descriptor was left
  bool saved = false;
};

std::vector<wd_entry> wd_table;
int wd_current;

void save_wd(wd_entry &e) {
  e.saved = true;
  e.fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (e.fd >= 0) return;
  if (errno != EMFILE && errno != ENFILE && errno != EACCES)
    FATAL_ERROR((0, errno, "Cannot save working directory"));
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) FATAL_ERROR((0, errno, "Cannot save working directory"));
  e.abspath = cwd;
  free(cwd);
}

}  // namespace

int chdir_arg(const char *dir) {
  if (wd_table.empty()) wd_table.push_back({".", -1, "", false});
  while (dir[0] == '.' && dir[1] == '/') {
    dir += 2;
    while (*dir == '/') dir++;
  }
  if (!*dir || strcmp(dir, ".") == 0) return (int)wd_table.size() - 1;
  wd_table.push_back({dir, -1, "", false});
  return (int)wd_table.size() - 1;
}

void chdir_do(int i) {
  if (i == wd_current) return;
  if (wd_table.empty()) wd_table.push_back({".", -1, "", false});
  wd_entry &prev = wd_table[wd_current];
  if (!prev.saved) save_wd(prev);
  wd_entry &e = wd_table[i];
  if (e.saved) {
    if ((e.fd >= 0 ? fchdir(e.fd) : chdir(e.abspath.c_str())) != 0)
      FATAL_ERROR((0, errno, "Cannot change working directory"));
  } else {
    // A relative -C is taken relative to the one before it.
    if (i > 0 && e.name[0] != '/') chdir_do(i - 1);
    if (chdir(e.name.c_str()) != 0) chdir_fatal(e.name.c_str());
  }
  wd_current = i;
}

int chdir_count() {
  return wd_table.empty() ? 0 : (int)wd_table.size() - 1;
}

