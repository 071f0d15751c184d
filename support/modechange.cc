#include "support/modechange.h"

#include <sys/stat.h>

namespace {

constexpr mode_t all_bits = 07777;
constexpr mode_t setid_bits = S_ISUID | S_ISGID;
constexpr mode_t read_bits = S_IRUSR | S_IRGRP | S_IROTH;
constexpr mode_t write_bits = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t exec_bits = S_IXUSR | S_IXGRP | S_IXOTH;

// The sticky bit goes with "o", as the set-id bits go with "u" and "g".
mode_t who_bits(char c)
{
  switch (c) {
  case 'u': return S_ISUID | S_IRWXU;
  case 'g': return S_ISGID | S_IRWXG;
  case 'o': return S_ISVTX | S_IRWXO;
  case 'a': return all_bits;
  default: return 0;
  }
}

constexpr mode_t no_perm = ~mode_t{0};

// The bits of a permission letter; "X" is none by itself.
mode_t perm_bits(char c)
{
  switch (c) {
  case 'r': return read_bits;
  case 'w': return write_bits;
  case 'x': return exec_bits;
  case 'X': return 0;
  case 's': return setid_bits;
  case 't': return S_ISVTX;
  default: return no_perm;
  }
}

bool is_op(char c) { return c == '=' || c == '+' || c == '-'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Reads octal digits at TEXT[I]; false when there is more than 07777.
bool read_octal(std::string_view text, size_t &i, mode_t &value, size_t &digits)
{
  value = 0;
  digits = 0;
  for (; i < text.size() && is_octal(text[i]); i++, digits++) {
    value = value * 8 + (text[i] - '0');
    if (value > all_bits)
      return false;
  }
  return true;
}

// Spreads each permission present in BITS (of any class) over all classes.
mode_t spread(mode_t bits)
{
  return (bits & read_bits ? read_bits : 0) | (bits & write_bits ? write_bits : 0) |
         (bits & exec_bits ? exec_bits : 0);
}

}  // namespace

std::optional<std::vector<mode_change>> mode_compile(std::string_view text)
{
  std::vector<mode_change> changes;
  size_t i = 0;
  const size_t n = text.size();

  if (n > 0 && is_octal(text[0])) {
    mode_t value;
    size_t digits;
    if (!read_octal(text, i, value, digits) || i != n)
      return std::nullopt;
    // Up to four digits keep a directory's set-id bits unless they are set;
    // a fifth (leading zero) names them all.
    mode_t mentioned = digits >= 5 ? all_bits : (value & setid_bits) | (all_bits & ~setid_bits);
    changes.push_back({MODE_OP_SET, MODE_ORDINARY_CHANGE, false, all_bits, value, mentioned});
    return changes;
  }

  for (;;) {
    mode_t who = 0;
    for (; i < n && who_bits(text[i]); i++)
      who |= who_bits(text[i]);
    if (i == n || !is_op(text[i]))
      return std::nullopt;

    while (i < n && is_op(text[i])) {
      mode_change c = {static_cast<mode_op>(text[i++]), MODE_ORDINARY_CHANGE, who == 0,
                       who ? who : all_bits, 0, 0};
      if (i < n && is_octal(text[i])) {
        size_t digits;
        if (who || !read_octal(text, i, c.value, digits) || (i < n && text[i] != ','))
          return std::nullopt;
        c.use_umask = false;
        c.mentioned = c.op == MODE_OP_SET ? all_bits : c.value;
      } else if (i < n && (text[i] == 'u' || text[i] == 'g' || text[i] == 'o')) {
        c.kind = MODE_COPY_EXISTING;
        c.value = who_bits(text[i++]) & 0777;
        c.mentioned = c.affected & 0777;
      } else {
        for (; i < n && perm_bits(text[i]) != no_perm; i++) {
          if (text[i] == 'X')
            c.kind = MODE_X_IF_ANY_X;
          else
            c.value |= perm_bits(text[i]);
        }
        c.mentioned = c.affected & (c.value | (c.kind == MODE_X_IF_ANY_X ? exec_bits : 0));
      }
      changes.push_back(c);
    }

    if (i == n)
      return changes;
    if (text[i] != ',')
      return std::nullopt;
    i++;
  }
}

mode_t mode_adjust(mode_t oldmode, bool is_dir, mode_t umask_value,
                   const std::vector<mode_change> &changes)
{
  mode_t mode = oldmode & all_bits;
  for (const mode_change &c : changes) {
    // Set-id bits on a directory govern what is created inside it, so they
    // survive a change that does not name them.
    mode_t kept = is_dir ? setid_bits & ~c.mentioned : 0;
    mode_t value = c.value;
    switch (c.kind) {
    case MODE_ORDINARY_CHANGE:
      break;
    case MODE_X_IF_ANY_X:
      if (is_dir || (mode & exec_bits))
        value |= exec_bits;
      break;
    case MODE_COPY_EXISTING:
      value = spread(mode & c.value);
      break;
    }
    value &= c.affected & ~kept;
    if (c.use_umask)
      value &= ~umask_value;
    switch (c.op) {
    case MODE_OP_SET:
      mode = (mode & ~(c.affected & ~kept)) | value;
      break;
    case MODE_OP_ADD:
      mode |= value;
      break;
    case MODE_OP_REMOVE:
      mode &= ~value;
      break;
    }
  }
  return mode;
}

// Every operation depends on the old bits in its own way ("X", copies), so
// trying all 4096 of them is the simple exact answer; callers ask once.
bool mode_is_absolute(const std::vector<mode_change> &changes, bool is_dir, mode_t umask_value)
{
  mode_t first = mode_adjust(0, is_dir, umask_value, changes);
  for (mode_t old = 1; old <= all_bits; old++)
    if (mode_adjust(old, is_dir, umask_value, changes) != first)
      return false;
  return true;
}
