/*
 * Answers id-to-name and name-to-id questions from one set of maps for users and one for groups,
 * asking the system databases only when a key is first seen. Misses are stored too, as an empty
 * string or an empty optional.
 */
#include "support/idcache.h"

#include <grp.h>
#include <pwd.h>

const char *id_cache::uid_to_uname(uid_t uid) {
  auto it = users_.names.find(uid);
  if (it == users_.names.end()) {
    struct passwd *pw = getpwuid(uid);
    it = users_.names.emplace(uid, pw ? pw->pw_name : "").first;
  }
  // Points into the map's own copy, since a later getpwuid call may overwrite the record it
  // returned.
  return it->second.c_str();
}

const char *id_cache::gid_to_gname(gid_t gid) {
  auto it = groups_.names.find(gid);
  if (it == groups_.names.end()) {
    struct group *gr = getgrgid(gid);
    it = groups_.names.emplace(gid, gr ? gr->gr_name : "").first;
  }
  return it->second.c_str();
}

template <typename Id, typename Lookup>
bool id_cache::name_to_id(tables<Id> &t, const char *name, Id *id, Lookup lookup) {
  if (!t.last_id || t.last_id->first != name) {
    auto it = t.ids.find(std::string_view(name));
    if (it == t.ids.end()) it = t.ids.emplace(name, lookup(name)).first;
    // Rehashing does not move unordered_map elements and no entry is erased, so this pointer
    // survives later insertions.
    t.last_id = &*it;
  }
  // A remembered miss leaves *id untouched.
  if (!t.last_id->second) return false;
  *id = *t.last_id->second;
  return true;
}

bool id_cache::uname_to_uid(const char *name, uid_t *uid) {
  return name_to_id(users_, name, uid, [](const char *n) -> std::optional<uid_t> {
    struct passwd *pw = getpwnam(n);
    if (!pw) return std::nullopt;
    return pw->pw_uid;
  });
}

bool id_cache::gname_to_gid(const char *name, gid_t *gid) {
  return name_to_id(groups_, name, gid, [](const char *n) -> std::optional<gid_t> {
    struct group *gr = getgrnam(n);
    if (!gr) return std::nullopt;
    return gr->gr_gid;
  });
}
