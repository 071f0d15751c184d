#include "support/idcache.h"

#include <grp.h>
#include <pwd.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct string_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename Id>
struct id_cache {
  std::unordered_map<Id, std::string> names;  // "" for an id with no entry
  std::unordered_map<std::string, std::optional<Id>, string_hash, std::equal_to<>> ids;
};

id_cache<uid_t> users;
id_cache<gid_t> groups;

}  // namespace

const char *uid_to_uname(uid_t uid) {
  auto it = users.names.find(uid);
  if (it == users.names.end()) {
    struct passwd *pw = getpwuid(uid);
    it = users.names.emplace(uid, pw ? pw->pw_name : "").first;
  }
  return it->second.c_str();
}

const char *gid_to_gname(gid_t gid) {
  auto it = groups.names.find(gid);
  if (it == groups.names.end()) {
    struct group *gr = getgrgid(gid);
    it = groups.names.emplace(gid, gr ? gr->gr_name : "").first;
  }
  return it->second.c_str();
}

bool uname_to_uid(const char *name, uid_t *uid) {
  auto it = users.ids.find(std::string_view(name));
  if (it == users.ids.end()) {
    struct passwd *pw = getpwnam(name);
    std::optional<uid_t> id;
    if (pw) id = pw->pw_uid;
    it = users.ids.emplace(name, id).first;
  }
  if (!it->second) return false;
  *uid = *it->second;
  return true;
}

bool gname_to_gid(const char *name, gid_t *gid) {
  auto it = groups.ids.find(std::string_view(name));
  if (it == groups.ids.end()) {
    struct group *gr = getgrnam(name);
    std::optional<gid_t> id;
    if (gr) id = gr->gr_gid;
    it = groups.ids.emplace(name, id).first;
  }
  if (!it->second) return false;
  *gid = *it->second;
  return true;
}
