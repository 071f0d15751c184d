// Reporting the leading prefixes removed from member names and link
// targets: each distinct prefix is reported once per run and per kind.
#pragma once

#include <string_view>

enum removed_prefix_kind {
  PREFIX_MEMBER_NAME = 0,
  PREFIX_HARD_LINK_TARGET = 1,
};

// Records PREFIX as removed for KIND. Returns true when it had not been
// recorded before, so the caller prints the message exactly once.
bool note_removed_prefix(removed_prefix_kind kind, std::string_view prefix);

// True when any prefix of either kind has been removed so far.
bool any_prefix_removed();
