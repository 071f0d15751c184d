#ifndef SUPPORT_MODECHANGE_H
#define SUPPORT_MODECHANGE_H

#include <sys/types.h>

#include <optional>
#include <string_view>
#include <vector>

enum mode_op : char {
  MODE_OP_SET = '=',
  MODE_OP_ADD = '+',
  MODE_OP_REMOVE = '-',
};

enum mode_change_kind {
  MODE_ORDINARY_CHANGE,  // the bits in value
  MODE_X_IF_ANY_X,       // value, plus execute if a directory or executable for someone ("X")
  MODE_COPY_EXISTING,    // the current bits of one class, spread over all ("g=u")
};

// One operation of a compiled change, applied in order.
struct mode_change {
  mode_op op;
  mode_change_kind kind;
  bool use_umask;    // no who-letters: bits set in the umask are left alone
  mode_t affected;   // bits of the who-letters (all of 07777 without any)
  mode_t value;      // bits to set or clear; for a copy, the class copied from
  mode_t mentioned;  // bits named explicitly: a directory's set-id bits change only if named
};

// Compiles TEXT as chmod takes it: an octal number up to 07777, or a
// comma-separated list of [ugoa]*([=+-]([rwxXst]*|[ugo]|OCTAL))+ clauses
// (OCTAL only without who-letters).  Returns nothing when the text is invalid.
std::optional<std::vector<mode_change>> mode_compile(std::string_view text);

// Applies CHANGES to the permission bits of OLDMODE, of a directory when
// IS_DIR, with UMASK_VALUE for clauses without who-letters.  Returns the new
// permission bits (07777 only).
mode_t mode_adjust(mode_t oldmode, bool is_dir, mode_t umask_value,
                   const std::vector<mode_change> &changes);

// True when CHANGES give a file of that kind the same permission bits
// whatever bits it had before ("0644" for a file; not "644" for a
// directory, whose set-id bits are kept).
bool mode_is_absolute(const std::vector<mode_change> &changes, bool is_dir,
                      mode_t umask_value);

#endif
