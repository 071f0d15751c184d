/*
 * Answers from a map, and asks the system database only when the key is absent, storing the
 * outcome either way. The two directions fill separate maps, so finding a name for an id does not
 * prime the reverse lookup.
 */
#include "support/idcache.h"

#include <grp.h>
#include <pwd.h>

const char *id_cache::uid_to_uname(uid_t uid) {
  auto it = users_.names.find(uid);
  if (it == users_.names.end()) {
    struct passwd *pw = getpwuid(uid);
    // The name is copied into the map because a later getpwuid call may overwrite the record it
    // returned.
    it = users_.names.emplace(uid, pw ? pw->pw_name : "").first;
  }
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

bool id_cache::uname_to_uid(const char *name, uid_t *uid) {
  auto it = users_.ids.find(std::string_view(name));
  if (it == users_.ids.end()) {
    struct passwd *pw = getpwnam(name);
    std::optional<uid_t> id;
    if (pw) id = pw->pw_uid;
    it = users_.ids.emplace(name, id).first;
  }
  // An empty optional is a remembered miss; *UID is left untouched.
  if (!it->second) return false;
  *uid = *it->second;
  return true;
}

bool id_cache::gname_to_gid(const char *name, gid_t *gid) {
  auto it = groups_.ids.find(std::string_view(name));
  if (it == groups_.ids.end()) {
    struct group *gr = getgrnam(name);
    std::optional<gid_t> id;
    if (gr) id = gr->gr_gid;
    it = groups_.ids.emplace(name, id).first;
  }
  if (!it->second) return false;
  *gid = *it->second;
  return true;
}
