// The bytes of an archive header: checksums and the numeric fields, read and
// written. Pure functions on the bytes given; reports go through diag.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "src/codecs/tar.h"

// Checksums.

// Classifies a block: HR_ZERO_BLOCK, HR_FAILURE or HR_SUCCESS. A header
// verifies when its checksum field equals the unsigned or the signed byte sum.
header_result tar_checksum(const block *header, bool silent);

// Computes the checksum a writer stores: the unsigned sum with the chksum
// field counted as eight blanks.
unsigned simple_checksum(const block *header);

// Reading numeric fields.

// Decodes one numeric field of WIDTH bytes (octal, base-256 or base-64).
// TYPE names the type in messages (null: never report). MINUS_MINVAL is the
// magnitude of the smallest allowed value, MAXVAL the largest. Returns the
// value as two's complement in 64 bits, or UINT64_MAX (-1) when invalid.
uint64_t from_header(const char *where, size_t width, const char *type,
                     uint64_t minus_minval, uint64_t maxval, bool octal_only,
                     bool silent);

template <size_t N>
uint64_t from_header(const char (&field)[N], const char *type,
                     uint64_t minus_minval, uint64_t maxval, bool octal_only,
                     bool silent) {
  return from_header(field, N, type, minus_minval, maxval, octal_only, silent);
}

// Typed readers of numeric fields: each reports a bad field and returns -1
// in its type.
uid_t uid_from_header(const char *field, size_t width);
gid_t gid_from_header(const char *field, size_t width);
time_t time_from_header(const char *field, size_t width);
unsigned major_from_header(const char *field, size_t width);
unsigned minor_from_header(const char *field, size_t width);
size_t size_from_header(const char *field, size_t width);
// SILENT: a size whose value may come from elsewhere, reported later.
off_t off_from_header(const char *field, size_t width, bool silent = false);
uintmax_t uintmax_from_header(const char *field, size_t width);
// The permission bits; *HBITS tells whether the field had bits above 07777.
mode_t mode_from_header(const char *field, size_t width, bool *hbits);

template <size_t N> uid_t uid_from_header(const char (&f)[N]) { return uid_from_header(f, N); }
template <size_t N> gid_t gid_from_header(const char (&f)[N]) { return gid_from_header(f, N); }
template <size_t N> time_t time_from_header(const char (&f)[N]) { return time_from_header(f, N); }
template <size_t N> unsigned major_from_header(const char (&f)[N]) { return major_from_header(f, N); }
template <size_t N> unsigned minor_from_header(const char (&f)[N]) { return minor_from_header(f, N); }
template <size_t N> size_t size_from_header(const char (&f)[N]) { return size_from_header(f, N); }
template <size_t N> off_t off_from_header(const char (&f)[N], bool silent = false) {
  return off_from_header(f, N, silent);
}
template <size_t N> uintmax_t uintmax_from_header(const char (&f)[N]) {
  return uintmax_from_header(f, N);
}
template <size_t N> mode_t mode_from_header(const char (&f)[N], bool *hbits) {
  return mode_from_header(f, N, hbits);
}

// Writing numeric fields.

// Largest value of DIGITS octal digits.
constexpr uint64_t max_octal(size_t digits) {
  return digits >= 22 ? UINT64_MAX : (uint64_t(1) << (3 * digits)) - 1;
}

// Stores a number in the SIZE-byte field at WHERE: octal in SIZE-1 digits
// and a NUL when it fits, else base-256 when BASE256 allows it. VALUE holds
// the number in two's complement when NEGATIVE. Anything else is reported
// ("value %s out of %s range %s..%s", TYPE naming the type), the field is
// left alone and the result is false.
bool number_to_chars_wide(bool negative, uint64_t value, char *where, size_t size,
                          const char *type, bool base256);
// The octal case is inline: every header writes a dozen such fields.
inline bool number_to_chars(bool negative, uint64_t value, char *where, size_t size,
                            const char *type, bool base256) {
  size_t digits = size - 1;
  // Wider fields (which no header has) take the general path.
  if (!negative && digits < 22 && (value >> (3 * digits)) == 0) {
    where[digits] = '\0';
    for (size_t i = digits; i-- > 0;) {
      where[i] = char('0' + (value & 7));
      value >>= 3;
    }
    return true;
  }
  return number_to_chars_wide(negative, value, where, size, type, base256);
}

template <typename T>
bool typed_to_chars(T value, char *where, size_t size, const char *type, bool base256) {
  bool negative = false;
  if constexpr (std::is_signed_v<T>) negative = value < 0;
  return number_to_chars(negative, uint64_t(int64_t(value)), where, size, type, base256);
}

template <typename T, size_t N>
bool typed_to_chars(T value, char (&field)[N], const char *type, bool base256) {
  return typed_to_chars(value, field, N, type, base256);
}

// Text fields. tar_copy_str copies at most N bytes and stops after a NUL,
// so a text of N bytes or more fills the field without one; string_to_chars
// always ends the field with a NUL, keeping at most N-1 bytes.
inline void tar_copy_str(char *dst, const char *src, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!(dst[i] = src[i])) break;
}
inline void string_to_chars(const char *src, char *dst, size_t n) {
  tar_copy_str(dst, src, n);
  dst[n - 1] = '\0';
}

template <size_t N> void string_to_chars(const char *src, char (&field)[N]) {
  string_to_chars(src, field, N);
}
