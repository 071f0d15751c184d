#include "src/ops/incremental_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/diag/diag.h"
#include "src/fs/misc.h"
#include "src/members/names.h"
#include "src/ops/incremen.h"
#include "src/options/options.h"

namespace {

// Scans the directory entry NAME and appends an entry for each of its
// subdirectories, below NAME in the hierarchy, scanning those in turn.
void add_hierarchy_to_namelist(name_list &names, incremental_dump &dump, name_entry *name,
                               dev_t device, bool cmdline) {
  name->directory = dump.scan_directory(name->text.c_str(), device, cmdline);
  const char *contents = directory_contents(name->directory);
  if (!contents) return;
  // A copy: scanning the subdirectories may replace this dumpdir.
  std::string buffer(contents, dumpdir_size(contents));
  std::string path = name->text;
  if (path.empty() || path.back() != '/') path.push_back('/');
  size_t dir_len = path.size();
  for (const char *p = buffer.c_str(); *p; p += strlen(p) + 1) {
    if (*p != 'D') continue;
    path.resize(dir_len);
    path.append(p + 1);
    name_entry *np = names.addname(path.c_str(), name->dir_index, false, name);
    add_hierarchy_to_namelist(names, dump, np, device, false);
  }
}

// Moves the children of FROM below TO, their names now beginning with
// TO's name instead of FROM's.
void rebase_child_list(name_list &names, name_entry *from, name_entry *to) {
  names.texts_changed();
  size_t old_len = from->text.size();
  for (name_entry *c : from->children) {
    c->text = to->text + c->text.substr(std::min(old_len, c->text.size()));
    rebase_directory(c->directory, from->text.c_str(), old_len, to->text.c_str(), to->text.size());
    c->parent = to;
  }
  to->children.insert(to->children.end(), from->children.begin(), from->children.end());
  from->children.clear();
}

// Scans every directory named, entering the directories below it.
void expand_directories(const tar_options &options, name_list &names, incremental_dump &dump) {
  // The entries that expansion appends are scanned by it, not again here.
  name_entry *last_given = &names.back();
  for (auto it = names.begin(), next = it; it != names.end(); it = next) {
    name_entry *name = &*it;
    next = name == last_given ? names.end() : std::next(it);
    if (name->found || name->directory) continue;
    if (name->flags & MATCH_WILDCARDS) continue;  // patterns name no file to scan
    names.dirs().chdir_do(name->dir_index);
    if (name->text.empty()) continue;
    struct stat st;
    if (deref_stat(options.dereference_option, name->text.c_str(), &st) != 0) {
      stat_diag(name->text.c_str());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      name->found++;
      add_hierarchy_to_namelist(names, dump, name, st.st_dev, true);
    }
  }
}

// Sorts the list by name and drops the duplicates: the same file named
// twice, or named and also met below a directory, is dumped once; the name
// the user gave is the one kept.
void sort_and_unify(name_list &names) {
  std::vector<name_entry *> entries;
  for (name_entry &p : names) entries.push_back(&p);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const name_entry *a, const name_entry *b) { return a->text < b->text; });

  std::unordered_map<std::string, size_t> kept;  // normal name: place in UNIQUE
  std::vector<name_entry *> unique;
  for (name_entry *p : entries) {
    p->found = 0;
    if (p->text.empty()) {  // a bare -C names no file
      unique.push_back(p);
      continue;
    }
    names.dirs().chdir_do(p->dir_index);
    p->normal_name = normalize_filename(p->text.c_str());
    auto [it, inserted] = kept.emplace(p->normal_name, unique.size());
    if (inserted) {
      unique.push_back(p);
      continue;
    }
    name_entry *prev = unique[it->second];
    if (!p->parent) {
      rebase_child_list(names, prev, p);
      unique[it->second] = nullptr;
      it->second = unique.size();
      unique.push_back(p);
      name_list::detach_from_parent(prev);
    } else {
      rebase_child_list(names, p, prev);
      name_list::detach_from_parent(p);
    }
  }
  names.reorder(unique);
}

}  // namespace

void collect_and_sort_names(const tar_options &options, name_list &names, incremental_dump &dump) {
  names.name_gather();
  if (names.empty()) names.addname(".", 0, false, nullptr);

  if (options.listed_incremental_option) {
    int n = names.dirs().chdir_count();
    if (n == 1 && names.front().dir_index == 0)
      USAGE_ERROR((0, 0, "Using -C option inside file list is not allowed with --listed-incremental"));
    else if (n > 1)
      USAGE_ERROR((0, 0, "Only one -C option is allowed with --listed-incremental"));
    dump.read_directory_file();
  }

  expand_directories(options, names, dump);
  sort_and_unify(names);

  if (options.listed_incremental_option) {
    for (name_entry &first : names) {
      if (first.text.empty()) continue;
      dump.append_incremental_renames(first.directory);
      break;
    }
  }
}
