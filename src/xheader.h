// Pax extended headers: collecting the records of 'x' and 'g' members as
// they are read, and applying them to member records.
#pragma once

#include <cstdint>

#include "src/tar.h"

// Consumes HEADER (an 'x', 'X' or 'g' header, not yet consumed) and SIZE
// bytes of data after it. XHDR->buffer becomes the header block followed
// by the data; its terminating NUL ends the last record. The buffer grows
// with the bytes actually read, whatever SIZE claims; an archive that ends
// first is fatal ("Unexpected EOF in archive").
void xheader_read(xheader *xhdr, block *header, uint64_t size);

// Applies the extended-header records in effect for the member to ST.
void xheader_decode(tar_stat *st);

// Takes XHDR, read from a 'g' member, as the defaults of later members.
void xheader_decode_global(xheader *xhdr);

// Empties XHDR (keeping its capacity when that is small).
void xheader_destroy(xheader *xhdr);
