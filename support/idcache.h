// User and group names and ids, looked up in the system databases once and
// then answered from a cache (hits and misses alike), so that a run over
// many members owned by a few users makes a few lookups.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/string_hash.h"

class id_cache {
 public:
  // The name of UID, or "" when the database has none. The text stays
  // valid as long as the cache.
  const char *uid_to_uname(uid_t uid);
  const char *gid_to_gname(gid_t gid);

  // Looks NAME up; true and *UID set when the user exists.
  bool uname_to_uid(const char *name, uid_t *uid);
  bool gname_to_gid(const char *name, gid_t *gid);

 private:
  template <typename Id>
  struct tables {
    std::unordered_map<Id, std::string> names;  // "" for an id with no entry
    std::unordered_map<std::string, std::optional<Id>, string_hash, std::equal_to<>> ids;
    // The entry of the name looked up last: members mostly share owners,
    // and a comparison costs less than a hash.
    const std::pair<const std::string, std::optional<Id>> *last_id = nullptr;
  };
  template <typename Id, typename Lookup>
  bool name_to_id(tables<Id> &t, const char *name, Id *id, Lookup lookup);
  tables<uid_t> users_;
  tables<gid_t> groups_;
};
