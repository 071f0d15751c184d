// The bytes of an archive header: checksum and numeric field decoding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/codecs/tar.h"

// Classifies a block: HR_ZERO_BLOCK, HR_FAILURE or HR_SUCCESS. A header
// verifies when its checksum field equals the unsigned or the signed byte sum.
header_result tar_checksum(const block *header, bool silent);

// Builds the decoding table of the old base-64 numeric form; idempotent.
void base64_init();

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

// Computes the checksum a writer stores: the unsigned sum with the chksum
// field counted as eight blanks.
unsigned simple_checksum(const block *header);
