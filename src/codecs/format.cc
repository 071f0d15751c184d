#include "src/codecs/format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "src/diag/diag.h"

namespace {

constexpr char base_64_digits[64 + 1] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
signed char base64_map[256];
bool base64_ready = false;

// White space of the POSIX locale, whatever locale is in force.
bool isspace_c(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isodigit(unsigned char c) { return c >= '0' && c <= '7'; }

constexpr size_t offset_of_chksum = offsetof(common_header, chksum);

}  // namespace

void base64_init() {
  if (base64_ready) return;
  memset(base64_map, -1, sizeof base64_map);
  for (int i = 0; i < 64; i++) base64_map[(unsigned char)base_64_digits[i]] = i;
  base64_ready = true;
}

unsigned simple_checksum(const block *header) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(header->buffer);
  unsigned sum = 0;
  for (size_t i = 0; i < BLOCKSIZE; i++) sum += p[i];
  for (size_t i = 0; i < sizeof header->header.chksum; i++)
    sum -= p[offset_of_chksum + i];
  return sum + ' ' * sizeof header->header.chksum;
}

header_result tar_checksum(const block *header, bool silent) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(header->buffer);
  // Plain 32-bit sums over the block vectorize; the signed sum is needed
  // only for the rare header whose writer summed signed bytes.
  unsigned unsigned_sum = 0;
  for (size_t i = 0; i < BLOCKSIZE; i++) unsigned_sum += p[i];
  if (unsigned_sum == 0) return HR_ZERO_BLOCK;
  const unsigned char *field = p + offset_of_chksum;
  constexpr size_t field_size = sizeof header->header.chksum;
  for (size_t i = 0; i < field_size; i++) unsigned_sum -= field[i];
  unsigned_sum += ' ' * field_size;

  uint64_t recorded = from_header(header->header.chksum, nullptr, 0, 2147483647, true, silent);
  if (recorded == UINT64_MAX) return HR_FAILURE;
  if (recorded == unsigned_sum) return HR_SUCCESS;

  int signed_sum = 0;
  for (size_t i = 0; i < BLOCKSIZE; i++) signed_sum += static_cast<signed char>(p[i]);
  for (size_t i = 0; i < field_size; i++) signed_sum -= static_cast<signed char>(field[i]);
  signed_sum += ' ' * field_size;
  return int64_t(recorded) == signed_sum ? HR_SUCCESS : HR_FAILURE;
}

uint64_t from_header(const char *where0, size_t digs, const char *type, uint64_t minus_minval,
                     uint64_t maxval, bool octal_only, bool silent) {
  const char *where = where0;
  const char *lim = where + digs;
  bool negative = false;
  uint64_t value = 0;
  bool report = type && !silent;

  // Leading NUL, then blanks.
  if (where < lim && *where == '\0') where++;
  while (true) {
    if (where == lim) {
      if (report)
        ERROR((0, 0, "Blanks in header where numeric %s value expected", type));
      return UINT64_MAX;
    }
    if (!isspace_c(*where)) break;
    where++;
  }

  unsigned char c = *where;
  if (isodigit(c)) {
    const char *where1 = where;
    bool overflow = false;
    for (;;) {
      value += c - '0';
      if (where == lim - 1 || !isodigit(where[1])) {
        where++;
        break;
      }
      where++;
      c = *where;
      if (value > (UINT64_MAX >> 3)) overflow = true;
      value <<= 3;
    }

    // Writers that stored negative values in octal used the two's
    // complement of the digits available.
    if ((overflow || maxval < value) && '2' <= *where1 && type) {
      uint64_t neg = uint64_t(7 - ((*where1 - '0') | 4));
      bool neg_overflow = false;
      for (const char *q = where1 + 1; q < where; q++) {
        if (neg > (UINT64_MAX >> 3)) neg_overflow = true;
        neg = (neg << 3) + uint64_t(7 - (*q - '0'));
      }
      neg++;
      if (neg == 0) neg_overflow = true;
      if (!neg_overflow && neg <= minus_minval) {
        if (!silent)
          error(0, 0, "Archive octal value %.*s is out of %s range; assuming two's complement",
                int(where - where1), where1, type);
        negative = true;
        value = neg;
        overflow = false;
      } else if (neg_overflow) {
        overflow = true;
      }
    }
    if (overflow) {
      if (report)
        ERROR((0, 0, "Archive octal value %.*s is out of %s range", int(where - where1), where1,
               type));
      return UINT64_MAX;
    }
  } else if (octal_only) {
    // Only the trailing check remains.
  } else if (c == '-' || c == '+') {
    static bool warned_once;
    if (!warned_once) {
      warned_once = true;
      if (!silent) error(0, 0, "Archive contains obsolescent base-64 headers");
    }
    base64_init();
    negative = *where++ == '-';
    while (where != lim && base64_map[(unsigned char)*where] >= 0) {
      if (value > (UINT64_MAX >> 6)) {
        if (report) {
          std::string text(where0, digs);
          ERROR((0, 0, "Archive signed base-64 string %s is out of %s range", quote(text.c_str()),
                 type));
        }
        return UINT64_MAX;
      }
      value = (value << 6) | uint64_t(base64_map[(unsigned char)*where++]);
    }
  } else if (c == 0x80 || c == 0xff) {
    // Base-256, two's complement; the low six bits of the first byte are the
    // top of the number.
    negative = c == 0xff;
    value = negative ? (UINT64_MAX << 6) | (c & 0x3f) : (c & 0x3f);
    for (where++; where != lim; where++) {
      bool fits = negative ? int64_t(value) >= (INT64_MIN >> 8) : value <= (UINT64_MAX >> 8);
      if (!fits) {
        if (report) ERROR((0, 0, "Archive base-256 value is out of %s range", type));
        return UINT64_MAX;
      }
      value = (value << 8) | (unsigned char)*where;
    }
    if (negative) value = -value;
  }

  if (where != lim && *where && !isspace_c(*where)) {
    if (type) {
      const char *end = where0 + digs;
      while (end > where0 && end[-1] == '\0') end--;
      std::string text(where0, size_t(end - where0));
      const char *q = quote(text.c_str());
      if (!silent) ERROR((0, 0, "Archive contains %.*s where numeric %s value expected", 1000, q, type));
    }
    return UINT64_MAX;
  }

  if (negative ? value <= minus_minval : value <= maxval) return negative ? -value : value;

  if (report) {
    char minval_text[32], value_text[32], maxval_text[32];
    snprintf(minval_text, sizeof minval_text, "%s%" PRIu64, minus_minval ? "-" : "", minus_minval);
    snprintf(value_text, sizeof value_text, "%s%" PRIu64, negative ? "-" : "", value);
    snprintf(maxval_text, sizeof maxval_text, "%" PRIu64, maxval);
    ERROR((0, 0, "Archive value %s is out of %s range %s..%s", value_text, type, minval_text,
           maxval_text));
  }
  return UINT64_MAX;
}
