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

#include "src/diag/diag.h"
#include "src/options/options.h"
#include "support/unquote.h"

namespace {

// Turns the names, match flags and -C directories of the command line into a list of entries,
// matches archive members against it, and decides separately which names are excluded. The option
// parser appends elements; name_gather turns them into entries, all together or one at a time with
// same_order_option. name_match then counts hits per entry and enters the entry's directory, and
// names_notfound reports what stayed unmatched and empties the list. Lookups use a hash index
// built on first use, which must follow every change to the entries. The exclusion set keeps its
// own ordered segments.
constexpr int FNM_OPTIONS = FNM_PATHNAME | FNM_NOESCAPE | FNM_PERIOD | FNM_LEADING_DIR | FNM_CASEFOLD;

// Case folding for FNM_CASEFOLD literals, character by character in the
// locale's encoding; bytes that do not decode fold as single bytes.
std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Reading and writing each need their own conversion state. The folded text can differ in length
  // from S, so an offset into one must not be used in the other.
  mbstate_t in_state{};
  mbstate_t out_state{};
  size_t i = 0;
  while (i < s.size()) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, s.data() + i, s.size() - i, &in_state);
    if (n == (size_t)-1 || n == (size_t)-2) {
      in_state = mbstate_t{};
      // A malformed or incomplete sequence uses up just one byte, and decoding starts afresh at
      // the next, so one bad byte does not stop the rest from being folded.
      out += (char)tolower((unsigned char)s[i]);
      i++;
      continue;
    }
    // mbrtowc returns 0 for a NUL; without the correction the loop would stay at this byte for
    // good.
    if (n == 0) n = 1;  // an embedded NUL
    char buf[MB_LEN_MAX];
    size_t m = wcrtomb(buf, towlower(wc), &out_state);
    // A lower-case form that the locale cannot encode leaves the original bytes in place. The
    // failed call leaves the output state undefined, hence the reset.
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
  // The character after the prefix must be a slash: pattern "a/b" matches "a/b/c" but not "a/bc".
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

// The flags that decide how a literal entry matches.
constexpr int LITERAL_MATCH_FLAGS = MATCH_ANCHORED | FNM_LEADING_DIR | FNM_CASEFOLD;

// The text an entry is found by, or false when it must go through fnmatch.
// With --wildcards a name without wildcards is literal too, unless an
// escape or case folding would make fnmatch differ from plain comparison.
bool literal_key(const name_entry *p, std::string *key) {
  // Entries rejected here are tried with fnmatch instead. A backslash counts as special unless
  // FNM_NOESCAPE makes it an ordinary character.
  if (p->flags & MATCH_WILDCARDS) {
    if (p->flags & FNM_CASEFOLD) return false;
    if (p->text.find_first_of((p->flags & FNM_NOESCAPE) ? "?*[]" : "?*[]\\") != std::string::npos)
      return false;
  }
  *key = p->flags & FNM_CASEFOLD ? fold_case(p->text) : p->text;
  return true;
}

// Undoes the backslash escapes of a pattern that is matched literally, so
// "a\*b" excludes the name "a*b" as fnmatch would.
std::string unescape_pattern(const char *pattern) {
  std::string out;
  for (const char *p = pattern; *p; p++) {
    // A backslash at the very end has nothing to escape and is kept as text.
    if (*p == '\\' && p[1]) p++;
    out += *p;
  }
  return out;
}

}  // namespace

// ---- The match index ----

name_list::literal_group *name_list::entry_group(const name_entry *p, bool create) {
  // Entries that agree in these three flags share one table, because the flags decide which
  // candidate texts are looked up and whether they are folded. Without CREATE the result can be
  // null.
  int flags = p->flags & LITERAL_MATCH_FLAGS;
  for (literal_group &g : index_.groups)
    if (g.flags == flags) return &g;
  if (!create) return nullptr;
  return &index_.groups.emplace_back(literal_group{flags, {}, {}});
}

void name_list::index_entry(name_entry *p) {
  // An entry with empty text only carries a directory change, so it must never be found by name.
  if (p->text.empty()) return;
  std::string key;
  if (literal_key(p, &key)) {
    literal_group *group = entry_group(p, true);
    // The lengths table lets a lookup reject a text before hashing it. For "usr/bin" it grows to
    // at least 8 slots and slot 7 is set, so a candidate of an unused length costs one test.
    if (group->lengths.size() <= key.size()) group->lengths.resize(key.size() + 1);
    group->lengths[key.size()] = true;
    group->table[std::move(key)].push_back(p);
  } else
    index_.patterns.push_back(p);
}

void name_list::unindex_entry(name_entry *p) {
  // The key is worked out again from the text and flags, so neither may have changed since the
  // entry was indexed; otherwise its pointer would stay behind in the index.
  if (p->text.empty()) return;
  std::string key;
  std::vector<name_entry *> *entries = &index_.patterns;
  if (literal_key(p, &key)) {
    literal_group *group = entry_group(p, false);
    if (!group) return;
    auto it = group->table.find(key);
    if (it == group->table.end()) return;
    entries = &it->second;
  }
  // The length slot stays set and an emptied list stays in the table. That costs at most a
  // needless lookup, and literal_lookup checks for the empty list.
  entries->erase(std::remove(entries->begin(), entries->end(), p), entries->end());
}

void name_list::build_index() {
  drop_index();
  for (name_entry &p : entries_) {
    // Fresh numbers are given in list order, since a reordering leaves the old ones out of step.
    // The counter is not reset, so entries added later still rank behind these.
    p.order = next_order_++;
    index_entry(&p);
  }
  index_.built = true;
}

namespace {

// Keeps BEST the earliest of itself and the first entry holding KEY.
template <typename Group>
void literal_lookup(const Group &g, std::string_view key, name_entry **best) {
  if (key.size() >= g.lengths.size() || !g.lengths[key.size()]) return;
  auto it = g.table.find(key);
  if (it == g.table.end() || it->second.empty()) return;
  // Entries are indexed in rising order, so the front one is the earliest with this text, also
  // when a name was given twice.
  name_entry *p = it->second.front();
  if (!*best || p->order < (*best)->order) *best = p;
}

// The earliest literal entry of G matching NAME, or BEST if that is earlier.
template <typename Group>
void literal_group_match(const Group &g, const char *name, name_entry **best) {
  for (const char *s = name;;) {
    std::string folded;
    std::string_view candidate = s;
    // FOLDED has to live as long as CANDIDATE, which becomes a view into it.
    if (g.flags & FNM_CASEFOLD) candidate = folded = fold_case(candidate);
    literal_lookup(g, candidate, best);
    // For "usr/lib/x" this adds "usr" and "usr/lib" to the full name. If not anchored, later
    // rounds try "lib/x", "lib" and "x".
    if (g.flags & FNM_LEADING_DIR)
      for (size_t slash = candidate.find('/'); slash != std::string_view::npos;
           slash = candidate.find('/', slash + 1))
        literal_lookup(g, candidate.substr(0, slash), best);
    if (g.flags & MATCH_ANCHORED) return;
    // The next suffix that exclude_fnmatch would try.
    do {
      // In a run of slashes only the text after the last one is a candidate: "a//b" goes from
      // "a//b" straight to "b".
      s = strchr(s, '/');
      if (!s) return;
      s++;
    } while (*s == '/');
  }
}

}  // namespace

// The first entry whose pattern matches NAME.
name_entry *name_list::namelist_match(const char *name) {
  if (entries_.empty()) return nullptr;
  if (!index_.built) build_index();
  name_entry *best = nullptr;
  for (const literal_group &g : index_.groups) literal_group_match(g, name, &best);
  // Patterns are stored in rising order, so the first that matches is the earliest. With a literal
  // hit of order 5, a pattern of order 2 is still tried, but one of order 7 ends the loop.
  for (name_entry *p : index_.patterns) {
    if (best && p->order > best->order) break;
    if (exclude_fnmatch(p->text.c_str(), name, p->flags)) return p;
  }
  return best;
}

// ---- The element array ----

void name_list::name_add_name(const char *name, int flags) {
  // Flags are recorded only when they change and hold for all names after them. Both the recorded
  // and the walking flags must therefore start from the same value, as clear() ensures.
  if (flags != recorded_flags_) {
    elements_.push_back({ELEMENT_FLAGS, nullptr, flags});
    recorded_flags_ = flags;
  }
  elements_.push_back({ELEMENT_NAME, name, 0});
}

void name_list::name_add_dir(const char *dir) { elements_.push_back({ELEMENT_CHDIR, dir, 0}); }

void name_list::name_add_starting_file(const char *name) {
  // With the flags at 0 the starting file is compared literally and case matters, whatever
  // matching options were in force; it may still match after a slash.
  int saved = matching_flags_;
  matching_flags_ = 0;
  addname(name, 0, true, nullptr);
  matching_flags_ = saved;
}

// Walks the element array: the next name or directory change, its text in
// name_buffer_; flag elements are absorbed on the way.
const name_list::element *name_list::name_next_elt(bool change_dirs) {
  // The position is kept between calls, so each element is handed out once. With CHANGE_DIRS a -C
  // is carried out here and never returned; without it the caller gets the element and must deal
  // with the directory.
  while (element_index_ < elements_.size()) {
    const element *ep = &elements_[element_index_++];
    if (ep->kind == ELEMENT_FLAGS) {
      matching_flags_ = ep->flags;
      continue;
    }
    // The buffer is overwritten by each call, so a caller that needs the text longer must copy it.
    // Trailing slashes are dropped, as in "dir//" to "dir", but "/" keeps its one character.
    name_buffer_.assign(ep->text);
    while (name_buffer_.size() > 1 && name_buffer_.back() == '/') name_buffer_.pop_back();
    if (ep->kind == ELEMENT_CHDIR && change_dirs) {
      dirs_.chdir_do(dirs_.chdir_arg(name_buffer_.c_str()));
      continue;
    }
    if (options_.unquote_option) {
      unquote_string(name_buffer_.data());
      // Unquoting works in place and can shorten the text, so the string's size is brought back to
      // the terminating NUL.
      name_buffer_.resize(strlen(name_buffer_.c_str()));
    }
    if (options_.incremental_option && ep->kind == ELEMENT_NAME)
      register_individual_file(name_buffer_.c_str());
    return ep;
  }
  return nullptr;
}

const char *name_list::name_next(bool change_dirs) {
  const element *ep = name_next_elt(change_dirs);
  return ep ? name_buffer_.c_str() : nullptr;
}

// ---- The name list ----

void name_list::free_names() {
  // The index and the cursor point into the entries, so they are dropped along with them.
  entries_.clear();
  cursor_ = nullptr;
  drop_index();
}

void name_list::clear() {
  free_names();
  elements_.clear();
  elements_.shrink_to_fit();
  element_index_ = 0;
  recorded_flags_ = 0;
  matching_flags_ = 0;
  gather_dir_index_ = 0;
  gather_dir_set_ = false;
  name_buffer_.clear();
  name_buffer_.shrink_to_fit();
  individual_files_.clear();
}

// Entries live in a linked list, so their addresses stay valid while others come and go; the
// index, the cursor and the parents' child lists rely on that. A null TEXT becomes an empty one.
name_entry *name_list::addname(const char *text, int dir_index, bool from_command_line,
                               name_entry *parent) {
  name_entry &p = entries_.emplace_back();
  p.self = std::prev(entries_.end());
  p.text = text ? text : "";
  p.flags = matching_flags_;
  p.from_command_line = from_command_line;
  p.dir_index = dir_index;
  p.parent = parent;
  if (parent) parent->children.push_back(&p);
  p.order = next_order_++;
  // Indexing comes last because it reads the text, flags and order set above. Before the first
  // match there is no index, and build_index will pick the entry up.
  if (index_.built) index_entry(&p);
  return &p;
}

void name_list::remname(name_entry *p) {
  // The index must let go of the entry while its text can still be read. Parent and child links
  // are left alone, so a linked entry needs detach_from_parent first, or the parent keeps a
  // dangling pointer.
  if (index_.built) unindex_entry(p);
  if (cursor_ == p) cursor_ = nullptr;
  entries_.erase(p->self);
}

void name_list::detach_from_parent(name_entry *entry) {
  if (!entry->parent) return;
  std::vector<name_entry *> &siblings = entry->parent->children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), entry), siblings.end());
  entry->parent = nullptr;
}

// Puts the entries in the sequence of ORDER by moving list nodes, so pointers to the kept ones
// stay valid. Null items are skipped and entries not named are destroyed. An entry may be named
// only once, since after its move it no longer belongs to the source list.
void name_list::reorder(const std::vector<name_entry *> &order) {
  drop_index();
  cursor_ = nullptr;
  std::list<name_entry> kept;
  for (name_entry *p : order)
    if (p) kept.splice(kept.end(), entries_, p->self);
  entries_.swap(kept);  // the entries left behind go with KEPT
}

void name_list::name_gather() {
  if (options_.same_order_option) {
    // One name at a time, for archives whose members follow the name order.
    const element *ep;
    while ((ep = name_next_elt(false)) && ep->kind == ELEMENT_CHDIR) {
      // The directory is remembered across calls, because a -C holds for all names after it and
      // later calls may meet names without a new one.
      gather_dir_index_ = dirs_.chdir_arg(name_buffer_.c_str());
      gather_dir_set_ = true;
    }
    if (ep) {
      // The previous name is discarded before the next is added, so the list holds just the name
      // now being looked for.
      free_names();
      addname(name_buffer_.c_str(), gather_dir_index_, true, nullptr);
    } else if (gather_dir_set_) {
      // When -C comes without a name, the empty entry carries the directory to name_match.
      addname("", gather_dir_index_, true, nullptr);
    }
    return;
  }

  int dir_index = 0;
  // Tells whether a -C follows the last name. With "-C a x -C b", x gets directory 1 and the walk
  // ends at 2, so an empty entry for directory 2 is added.
  int last_name_dir = 0;
  const element *ep;
  while ((ep = name_next_elt(false))) {
    if (ep->kind == ELEMENT_CHDIR) {
      dir_index = dirs_.chdir_arg(name_buffer_.c_str());
      continue;
    }
    addname(name_buffer_.c_str(), dir_index, true, nullptr);
    last_name_dir = dir_index;
  }
  // A trailing -C still takes effect.
  if (dir_index != last_name_dir) addname("", dir_index, true, nullptr);
}

bool name_list::name_entry_found(const name_entry *p) const {
  uint64_t occurrence = options_.occurrence_option;
  // Without an occurrence number one hit is enough. With one, at least that many are needed,
  // whereas name_match accepts exactly that hit.
  return occurrence == 0 ? p->found != 0 : p->found >= occurrence;
}

bool name_list::name_match(const char *file_name) {
  size_t length = strlen(file_name);
  while (true) {
    // An empty list selects every member.
    if (entries_.empty()) return true;

    name_entry &head = entries_.front();
    if (head.text.empty()) {
      // An empty entry at the head means no name restricts the run: its directory is entered once,
      // and clearing the list makes every later member match at once.
      dirs_.chdir_do(head.dir_index);
      free_names();
      return true;
    }

    name_entry *cursor = namelist_match(file_name);
    if (cursor) {
      // Members below a matched directory count once.
      if (cursor->text.size() >= length || file_name[cursor->text.size()] != '/' ||
          !options_.recursion_option || cursor->found == 0)
        cursor->found++;
      // The count decides which copy is taken. For entry "dir" and occurrence 1, "dir/a" raises
      // the count to 1, and "dir/b" leaves it there, so both are accepted. A second "dir" makes it
      // 2 and is refused.
      uint64_t occurrence = options_.occurrence_option;
      bool result = occurrence == 0 ? cursor->found != 0 : cursor->found == occurrence;
      dirs_.chdir_do(cursor->dir_index);
      // Once the starting file is met the list is emptied, so all members after it match. The
      // result and the directory are taken from the entry beforehand, since this destroys it.
      if (options_.starting_file_option) free_names();
      return result;
    }

    // In same-order mode the next name is fetched only after the current one has been found; until
    // then a member that does not match is simply not wanted.
    if (!options_.same_order_option || entries_.front().found == 0) return false;
    name_gather();
    // If the head still has hits, no new name replaced it and the names are used up. Without this
    // test the loop would not end.
    if (entries_.front().found) return false;
  }
}

name_entry *name_list::name_scan(const char *file_name) {
  while (true) {
    // Unlike name_match, this neither counts the hit nor changes directory, so it can be asked
    // repeatedly about the same name.
    name_entry *cursor = namelist_match(file_name);
    if (cursor) return cursor;
    if (!options_.same_order_option || entries_.empty() || entries_.front().found == 0)
      return nullptr;
    name_gather();
    if (entries_.front().found) return nullptr;
  }
}

bool name_list::all_names_found(const tar_stat *info) const {
  // Without an occurrence number reading can never stop early, as a later member might match
  // again. A name with a trailing slash may have members below it still to come.
  if (info->name.empty() || options_.occurrence_option == 0 || info->trailing_slash) return false;
  size_t len = info->name.size();
  for (const name_entry &p : entries_) {
    if (!p.text.empty() && !name_entry_found(&p)) return false;
    // A matched directory may still match members below it.
    if (p.text.size() <= len && info->name[p.text.size()] == '/') return false;
  }
  return true;
}

void name_list::regex_usage_warning(const char *name) const {
  // Flags of 0 make a backslash an escape here, so "a\*b" brings no warning while "a*b" does.
  if (options_.warn_regex_usage && fnmatch_pattern_has_wildcards(name, 0)) {
    error(0, 0, "Pattern matching characters used in file names");
    error(0, 0, "Use --wildcards to enable pattern matching, or --no-wildcards to suppress this "
                "warning");
  }
}

void name_list::names_notfound() {
  for (const name_entry &p : entries_) {
    if (p.text.empty() || name_entry_found(&p)) continue;
    regex_usage_warning(p.text.c_str());
    if (p.found == 0)
      ERROR((0, 0, "%s: Not found in archive", quotearg_colon(p.text.c_str())));
    else
      ERROR((0, 0, "%s: Required occurrence not found in archive",
             quotearg_colon(p.text.c_str())));
  }
  // Ends the use of the list: name_match would now accept everything.
  free_names();

  if (options_.same_order_option) {
    const char *name;
    // Names still in the element array were never gathered, so no member was compared with them
    // and each is reported as missing.
    while ((name = name_next(true))) {
      regex_usage_warning(name);
      ERROR((0, 0, "%s: Not found in archive", quotearg_colon(name)));
    }
  }
}

name_entry *name_list::name_from_list() {
  // The search resumes at the last entry returned, or at the start when there is none. That entry
  // has been counted and is skipped, so each name is handed out once until blank_name_list clears
  // the counts.
  iterator it = cursor_ ? cursor_->self : entries_.begin();
  while (it != entries_.end() && (it->found || it->text.empty())) ++it;
  if (it == entries_.end()) {
    cursor_ = nullptr;
    return nullptr;
  }
  cursor_ = &*it;
  cursor_->found++;
  dirs_.chdir_do(cursor_->dir_index);
  return cursor_;
}

void name_list::blank_name_list() {
  cursor_ = nullptr;
  for (name_entry &p : entries_) p.found = 0;
}

void name_list::register_individual_file(const char *name) {
  struct stat st;
  int rc = options_.dereference_option ? stat(name, &st) : lstat(name, &st);
  // Directories and names that cannot be examined are left out, so absence from the set does not
  // prove that a name is a directory.
  if (rc == 0 && !S_ISDIR(st.st_mode))
    individual_files_.insert(name);
}

// ---- Pattern matching ----

bool exclude_fnmatch(const char *pattern, const char *name, int flags) {
  // FLAGS mixes fnmatch's bits with MATCH_ bits; only the former may be passed on to fnmatch.
  int options = flags & FNM_OPTIONS;
  auto match = [&](const char *s) {
    return (flags & MATCH_WILDCARDS ? fnmatch(pattern, s, options)
                                    : fnmatch_no_wildcards(pattern, s, options)) == 0;
  };
  // The whole name is tried first, then, unless anchored, what follows each slash: "*.o" is
  // compared with "src/a.o" and then with "a.o".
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
        // Steps over the escaped character so that it does not count as a wildcard. A backslash at
        // the end escapes nothing and ends the scan.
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

// Literal texts in one segment share one table and one verdict, so they must agree in all of these
// flags; a difference starts a new segment.
constexpr int LITERAL_SEGMENT_FLAGS = MATCH_ANCHORED | MATCH_INCLUDE | FNM_LEADING_DIR | FNM_CASEFOLD;

template <typename Table>
bool literal_lookup(const Table &table, int flags, std::string_view s) {
  if (flags & FNM_CASEFOLD) return table.count(fold_case(s)) != 0;
  return table.find(s) != table.end();
}

}  // namespace

// One lookup per suffix after a "/" (unless anchored) and, with
// FNM_LEADING_DIR, per leading directory of each.
bool exclude::literal_matches(const segment &seg, std::string_view name) {
  std::string_view candidate = name;
  while (true) {
    if (literal_lookup(seg.table, seg.flags, candidate)) return true;
    if (seg.flags & FNM_LEADING_DIR) {
      // Leading directories are tried from the longest down. Unanchored, "a/b/c" gives "a/b/c",
      // "a/b", "a", then "b/c", "b" and finally "c".
      std::string_view dir = candidate;
      size_t slash;
      while ((slash = dir.rfind('/')) != std::string_view::npos) {
        dir = dir.substr(0, slash);
        if (literal_lookup(seg.table, seg.flags, dir)) return true;
      }
    }
    if (seg.flags & MATCH_ANCHORED) return false;
    size_t slash = candidate.find('/');
    if (slash == std::string_view::npos) return false;
    candidate.remove_prefix(slash + 1);
  }
}

bool exclude::pattern_matches(const segment &seg, const char *name) {
  // Each pattern is matched with its own flags; those of the segment serve only for the verdict.
  for (const auto &[pattern, flags] : seg.patterns)
    if (exclude_fnmatch(pattern.c_str(), name, flags)) return true;
  return false;
}

void exclude::add(std::string_view pattern_view, int flags) {
  std::string pattern(pattern_view);
  if ((flags & MATCH_WILDCARDS) && fnmatch_pattern_has_wildcards(pattern.c_str(), flags)) {
    // Only the last segment can be extended, which keeps the order in which patterns were added.
    // Patterns with different matching flags may share it, but not exclusions and inclusions.
    if (segments_.empty() || segments_.back().literal ||
        ((segments_.back().flags ^ flags) & MATCH_INCLUDE))
      segments_.push_back({false, flags, {}, {}});
    segments_.back().patterns.emplace_back(std::move(pattern), flags);
    return;
  }
  if (segments_.empty() || !segments_.back().literal ||
      ((segments_.back().flags ^ flags) & LITERAL_SEGMENT_FLAGS))
    segments_.push_back({true, flags, {}, {}});
  // A backslash is an escape only when wildcards are on and FNM_NOESCAPE is off. Otherwise the
  // pattern is stored as written.
  std::string text = (flags & (MATCH_WILDCARDS | FNM_NOESCAPE)) == MATCH_WILDCARDS
                         ? unescape_pattern(pattern.c_str())
                         : std::move(pattern);
  // The table must hold folded text, since literal_lookup folds the name before searching.
  if (flags & FNM_CASEFOLD) text = fold_case(text);
  segments_.back().table.insert(std::move(text));
}

bool exclude::excluded(const char *name) const {
  if (segments_.empty()) return false;
  for (const segment &seg : segments_) {
    bool matched = seg.literal ? literal_matches(seg, name) : pattern_matches(seg, name);
    // The first segment that matches decides, so an earlier inclusion wins over a later exclusion.
    if (matched) return !(seg.flags & MATCH_INCLUDE);
  }
  // When nothing matches, the first segment sets the default: if it is an inclusion, only what is
  // listed is wanted and the name is excluded.
  return (segments_.front().flags & MATCH_INCLUDE) != 0;
}

const exclude_table_row exclude_vcs_patterns[19] = {
    {"CVS", 0},          {".cvsignore", 0},   {"RCS", 0},     {"SCCS", 0},    {".svn", 0},
    {".git", 0},         {".gitignore", 0},   {".arch-ids", 0}, {"{arch}", 0}, {"=RELEASE-ID", 0},
    {"=meta-update", 0}, {"=update", 0},      {".bzr", 0},    {".bzrignore", 0}, {".bzrtags", 0},
    {".hg", 0},          {".hgignore", 0},    {".hgtags", 0}, {"_darcs", 0},
};

// These need MATCH_WILDCARDS, because exclude::add stores a pattern without it as plain text.
const exclude_table_row exclude_backup_patterns[3] = {
    {".#*", MATCH_WILDCARDS}, {"*~", MATCH_WILDCARDS}, {"#*#", MATCH_WILDCARDS}};

// ---- Small utilities ----

long stripped_prefix_len(const char *name, size_t n) {
  const char *p = name;
  while (*p == '/') p++;
  for (; *p; p++) {
    if (*p == '/') {
      // Returns the offset just past the Nth slash, not counting leading ones: "a/b/c" with N = 2
      // gives 4, leaving "c". A name with too few slashes gives -1.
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
    // Only a whole component counts: "a/../b" and ".." are found, "..a" and "a.." are not.
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) return true;
    p = strchr(p, '/');
    if (!p) return false;
    p++;
  }
}

std::string new_name(const char *dir, const char *name) {
  std::string s = dir;
  // No slash is added after an empty DIR, which would turn a relative name into an absolute one.
  if (!s.empty() && s.back() != '/') s += '/';
  s += name;
  return s;
}

// ---- Working directories of -C ----

dir_fd &dir_fd::operator=(dir_fd &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

dir_fd::~dir_fd() {
  if (fd_ >= 0) close(fd_);
}

// Records the process's present directory under E, so it must be called while E is the current
// entry.
void working_dirs::save(entry &e) {
  e.saved = true;
  e.fd = dir_fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (e.fd.get() >= 0) return;
  // These failures still allow a return by path, so the absolute path is kept instead of a
  // descriptor; others end the run.
  if (errno != EMFILE && errno != ENFILE && errno != EACCES)
    FATAL_ERROR((0, errno, "Cannot save working directory"));
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) FATAL_ERROR((0, errno, "Cannot save working directory"));
  e.abspath = cwd;
  free(cwd);
}

int working_dirs::chdir_arg(const char *dir) {
  // Entry 0 stands for the starting directory, so the first real -C gets index 1.
  if (table_.empty()) table_.push_back({".", {}, "", false});
  while (dir[0] == '.' && dir[1] == '/') {
    dir += 2;
    while (*dir == '/') dir++;
  }
  // An argument that amounts to "." changes nothing and shares the index of the latest entry.
  if (!*dir || strcmp(dir, ".") == 0) return (int)table_.size() - 1;
  table_.push_back({dir, {}, "", false});
  return (int)table_.size() - 1;
}

void working_dirs::chdir_do(int i) {
  if (i == current_) return;
  if (table_.empty()) table_.push_back({".", {}, "", false});
  entry &prev = table_[current_];
  // The directory being left is saved first, since relative names could not lead back to it.
  if (!prev.saved) save(prev);
  entry &e = table_[i];
  if (e.saved) {
    if ((e.fd.get() >= 0 ? fchdir(e.fd.get()) : chdir(e.abspath.c_str())) != 0)
      FATAL_ERROR((0, errno, "Cannot change working directory"));
  } else {
    // A relative -C is taken relative to the one before it.
    if (i > 0 && e.name[0] != '/') chdir_do(i - 1);
    // Going from 0 straight to 2 with "-C a -C b" first enters a through the nested call, then b
    // from there.
    if (chdir(e.name.c_str()) != 0) chdir_fatal(e.name.c_str());
  }
  current_ = i;
  // The nested call counts its own move, so that example adds two.
  changes_++;
}
