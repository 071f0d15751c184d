// User and group names and ids, looked up in the system databases once and
// then answered from a cache (hits and misses alike), so that a run over
// many members owned by a few users makes a few lookups.
#pragma once

#include <sys/types.h>

// The name of UID, or "" when the database has none. The text stays valid
// for the whole run.
const char *uid_to_uname(uid_t uid);
const char *gid_to_gname(gid_t gid);

// Looks NAME up; true and *UID set when the user exists.
bool uname_to_uid(const char *name, uid_t *uid);
bool gname_to_gid(const char *name, gid_t *gid);
