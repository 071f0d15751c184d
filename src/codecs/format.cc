#include "src/codecs/format.h"

#include <cinttypes>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <cstdio>
#include <cstring>
#include <string>

#include "src/diag/diag.h"

namespace {

// The value of each digit of the old base-64 form, -1 for other bytes.
struct base64_table {
  signed char digit[256];
  constexpr base64_table() : digit() {
    constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (signed char &d : digit) d = -1;
    for (int i = 0; i < 64; i++) digit[static_cast<unsigned char>(digits[i])] = char(i);
  }
};
constexpr base64_table base64_map;

// White space of the POSIX locale, whatever locale is in force.
bool isspace_c(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isodigit(unsigned char c) { return c >= '0' && c <= '7'; }

constexpr size_t offset_of_chksum = offsetof(common_header, chksum);

// The sum of the block's bytes taken unsigned, the checksum field counted
// as spaces. Every header read or written is summed: eight bytes at a
// time where the processor sums them in one instruction.
unsigned unsigned_checksum(const unsigned char *p) {
  unsigned sum = 0;
#ifdef __SSE2__
  __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  for (size_t i = 0; i < BLOCKSIZE; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    total = _mm_add_epi64(total, _mm_sad_epu8(bytes, zero));
  }
  sum = unsigned(_mm_cvtsi128_si32(total)) + unsigned(_mm_cvtsi128_si32(_mm_srli_si128(total, 8)));
#else
  for (size_t i = 0; i < BLOCKSIZE; i++) sum += p[i];
#endif
  for (size_t i = 0; i < sizeof(common_header::chksum); i++) sum -= p[offset_of_chksum + i];
  return sum + ' ' * sizeof(common_header::chksum);
}

}  // namespace

unsigned simple_checksum(const block *header) {
  return unsigned_checksum(reinterpret_cast<const unsigned char *>(header->buffer));
}

header_result tar_checksum(const block *header, bool silent) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(header->buffer);
  // The signed sum is needed only for the rare header whose writer summed
  // signed bytes.
  const unsigned char *field = p + offset_of_chksum;
  constexpr size_t field_size = sizeof header->header.chksum;
  unsigned unsigned_sum = unsigned_checksum(p);
  // A block of zeros sums to the spaces the field counts as.
  if (unsigned_sum == ' ' * field_size) {
    bool zero = true;
    for (size_t i = 0; i < field_size; i++) zero = zero && !field[i];
    if (zero) return HR_ZERO_BLOCK;
  }

  uint64_t recorded = from_header(header->header.chksum, nullptr, 0, 2147483647, true, silent);
  if (recorded == UINT64_MAX) return HR_FAILURE;
  if (recorded == unsigned_sum) return HR_SUCCESS;

  int signed_sum = 0;
  for (size_t i = 0; i < BLOCKSIZE; i++) signed_sum += static_cast<signed char>(p[i]);
  for (size_t i = 0; i < field_size; i++) signed_sum -= static_cast<signed char>(field[i]);
  signed_sum += ' ' * field_size;
  return int64_t(recorded) == signed_sum ? HR_SUCCESS : HR_FAILURE;
}

// Reading numeric fields.

namespace {

// One numeric field being decoded: its bytes, what to call its type in
// messages (null: never report) and whether to keep quiet.
struct numeric_field {
  const char *start;
  const char *lim;
  const char *type;
  bool silent;
  bool report() const { return type && !silent; }
};

// The decoded number: its magnitude and sign.
struct signed_value {
  uint64_t magnitude = 0;
  bool negative = false;
};

// Moves *WHERE past a leading NUL and the blanks after it; false, after
// reporting, when nothing else is left.
bool skip_blanks(const numeric_field &f, const char **where) {
  const char *p = *where;
  if (p < f.lim && *p == '\0') p++;
  for (; p < f.lim; p++)
    if (!isspace_c(*p)) {
      *where = p;
      return true;
    }
  if (f.report()) ERROR((0, 0, "Blanks in header where numeric %s value expected", f.type));
  return false;
}

// Octal digits from *WHERE. Writers that stored negative values in octal
// used the two's complement of the digits available: a value beyond MAXVAL
// whose first digit is 2 or more is taken so when its complement fits.
bool parse_octal(const numeric_field &f, const char **where, uint64_t minus_minval,
                 uint64_t maxval, signed_value *v) {
  const char *digits = *where;
  const char *p = digits;
  bool overflow = false;
  uint64_t value = 0;
  for (; p < f.lim && isodigit(*p); p++) {
    if (value > (UINT64_MAX >> 3)) overflow = true;
    value = (value << 3) + uint64_t(*p - '0');
  }
  *where = p;
  v->magnitude = value;
  if ((overflow || maxval < value) && '2' <= *digits && f.type) {
    uint64_t neg = uint64_t(7 - ((*digits - '0') | 4));
    bool neg_overflow = false;
    for (const char *q = digits + 1; q < p; q++) {
      if (neg > (UINT64_MAX >> 3)) neg_overflow = true;
      neg = (neg << 3) + uint64_t(7 - (*q - '0'));
    }
    neg++;
    if (neg == 0) neg_overflow = true;
    if (!neg_overflow && neg <= minus_minval) {
      if (!f.silent)
        error(0, 0, "Archive octal value %.*s is out of %s range; assuming two's complement",
              int(p - digits), digits, f.type);
      *v = {neg, true};
      return true;
    }
    if (neg_overflow) overflow = true;
  }
  if (overflow && f.report())
    ERROR((0, 0, "Archive octal value %.*s is out of %s range", int(p - digits), digits, f.type));
  return !overflow;
}

// The obsolescent form: a sign, then base-64 digits.
bool parse_base64(const numeric_field &f, const char **where, signed_value *v) {
  // A silent read leaves the warning to the read that reports.
  if (!diagnostics.base64_warned && !f.silent) {
    diagnostics.base64_warned = true;
    error(0, 0, "Archive contains obsolescent base-64 headers");
  }
  const char *p = *where;
  v->negative = *p++ == '-';
  uint64_t value = 0;
  for (; p != f.lim && base64_map.digit[(unsigned char)*p] >= 0; p++) {
    if (value > (UINT64_MAX >> 6)) {
      if (f.report()) {
        std::string text(f.start, size_t(f.lim - f.start));
        ERROR((0, 0, "Archive signed base-64 string %s is out of %s range", quote(text.c_str()),
               f.type));
      }
      return false;
    }
    value = (value << 6) | uint64_t(base64_map.digit[(unsigned char)*p]);
  }
  *where = p;
  v->magnitude = value;
  return true;
}

// Base-256, two's complement over the whole field; the low six bits of the
// marker byte are the top of the number.
bool parse_base256(const numeric_field &f, const char **where, signed_value *v) {
  const char *p = *where;
  unsigned char c = *p;
  bool negative = c == 0xff;
  uint64_t value = negative ? (UINT64_MAX << 6) | (c & 0x3f) : (c & 0x3f);
  for (p++; p != f.lim; p++) {
    bool fits = negative ? int64_t(value) >= (INT64_MIN >> 8) : value <= (UINT64_MAX >> 8);
    if (!fits) {
      if (f.report()) ERROR((0, 0, "Archive base-256 value is out of %s range", f.type));
      return false;
    }
    value = (value << 8) | (unsigned char)*p;
  }
  *where = p;
  *v = {negative ? -value : value, negative};
  return true;
}

// What follows the number may only be a NUL or a blank.
bool check_trailing(const numeric_field &f, const char *where) {
  if (where == f.lim || !*where || isspace_c(*where)) return true;
  if (f.report()) {
    const char *end = f.lim;
    while (end > f.start && end[-1] == '\0') end--;
    std::string text(f.start, size_t(end - f.start));
    ERROR((0, 0, "Archive contains %.*s where numeric %s value expected", 1000,
           quote(text.c_str()), f.type));
  }
  return false;
}

bool check_range(const numeric_field &f, const signed_value &v, uint64_t minus_minval,
                 uint64_t maxval) {
  if (v.negative ? v.magnitude <= minus_minval : v.magnitude <= maxval) return true;
  if (f.report()) {
    char minval_text[32], value_text[32], maxval_text[32];
    snprintf(minval_text, sizeof minval_text, "%s%" PRIu64, minus_minval ? "-" : "", minus_minval);
    snprintf(value_text, sizeof value_text, "%s%" PRIu64, v.negative ? "-" : "", v.magnitude);
    snprintf(maxval_text, sizeof maxval_text, "%" PRIu64, maxval);
    ERROR((0, 0, "Archive value %s is out of %s range %s..%s", value_text, f.type, minval_text,
           maxval_text));
  }
  return false;
}

}  // namespace

uint64_t from_header(const char *where, size_t width, const char *type, uint64_t minus_minval,
                     uint64_t maxval, bool octal_only, bool silent) {
  const numeric_field f{where, where + width, type, silent};
  if (!skip_blanks(f, &where)) return UINT64_MAX;
  signed_value v;
  unsigned char c = *where;
  bool ok = true;
  if (isodigit(c))
    ok = parse_octal(f, &where, minus_minval, maxval, &v);
  else if (octal_only)
    ;  // only the trailing check remains
  else if (c == '-' || c == '+')
    ok = parse_base64(f, &where, &v);
  else if (c == 0x80 || c == 0xff)
    ok = parse_base256(f, &where, &v);
  if (!ok || !check_trailing(f, where) || !check_range(f, v, minus_minval, maxval))
    return UINT64_MAX;
  return v.negative ? -v.magnitude : v.magnitude;
}

uid_t uid_from_header(const char *field, size_t width) {
  return uid_t(from_header(field, width, "uid_t", uint64_t(1) << 31, INT32_MAX, false, false));
}

gid_t gid_from_header(const char *field, size_t width) {
  return gid_t(from_header(field, width, "gid_t", uint64_t(1) << 31, INT32_MAX, false, false));
}

time_t time_from_header(const char *field, size_t width) {
  static_assert(sizeof(time_t) == 8, "time_t limits below assume 64 bits");
  return time_t(from_header(field, width, "time_t", uint64_t(1) << 63, INT64_MAX, false, false));
}

unsigned major_from_header(const char *field, size_t width) {
  return unsigned(from_header(field, width, "major_t", 0, UINT32_MAX, false, false));
}

unsigned minor_from_header(const char *field, size_t width) {
  return unsigned(from_header(field, width, "minor_t", 0, UINT32_MAX, false, false));
}

size_t size_from_header(const char *field, size_t width) {
  return size_t(from_header(field, width, "size_t", 0, SIZE_MAX, false, false));
}

off_t off_from_header(const char *field, size_t width, bool silent) {
  return off_t(from_header(field, width, "off_t", 0, INT64_MAX, false, silent));
}

uintmax_t uintmax_from_header(const char *field, size_t width) {
  return from_header(field, width, "uintmax_t", 0, UINTMAX_MAX, false, false);
}

// The header permission bits map one for one to the system's.
static_assert(S_ISUID == 04000 && S_ISGID == 02000 && S_ISVTX == 01000);
static_assert(S_IRWXU == 0700 && S_IRWXG == 070 && S_IRWXO == 07);

mode_t mode_from_header(const char *field, size_t width, bool *hbits) {
  constexpr mode_t permission_bits = 07777;
  uint64_t u = from_header(field, width, "mode_t", 0, UINT64_MAX, false, false);
  *hbits = (u & ~uint64_t(permission_bits)) != 0;
  return mode_t(u & permission_bits);
}

// Writing numeric fields.

namespace {

// Decimal text of a value given as a sign and a magnitude.
void decimal(bool negative, uint64_t magnitude, char *buf, size_t size) {
  snprintf(buf, size, "%s%" PRIu64, negative ? "-" : "", magnitude);
}

}  // namespace

// Octal values that do not fit, base-256 and the range report.
bool number_to_chars_wide(bool negative, uint64_t value, char *where, size_t size,
                          const char *type, bool base256) {
  size_t digits = size - 1;
  if (!negative && value <= max_octal(digits)) {
    where[digits] = '\0';
    for (size_t i = digits; i-- > 0;) {
      where[i] = char('0' + (value & 7));
      value >>= 3;
    }
    return true;
  }

  // Base-256: a marker byte, then SIZE-1 bytes of two's complement. Every
  // value of the writers' types fits (at most 32 bits in 8-byte fields).
  uint64_t magnitude = negative ? ~value : value;
  bool fits = digits >= 8 || magnitude < (uint64_t(1) << (8 * digits));
  if (base256 && fits) {
    where[0] = char(negative ? 0xFF : 0x80);
    for (size_t i = size; i-- > 1;) {
      where[i] = char(value & 0xFF);
      value = negative ? (value >> 8) | (uint64_t(0xFF) << 56) : value >> 8;
    }
    return true;
  }

  char value_text[32], max_text[32];
  decimal(negative, negative ? -value : value, value_text, sizeof value_text);
  decimal(false, max_octal(digits), max_text, sizeof max_text);
  ERROR((0, 0, "value %s out of %s range %s..%s", value_text, type, "0", max_text));
  return false;
}

