// The records of a pax extended header: "LEN KEYWORD=VALUE\n", LEN counting
// every byte of the record, and the grammar of their numeric values. The
// keywords themselves and what they mean for a member are the members
// layer's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// One record found in a buffer; both views point into it.
struct pax_record {
  std::string_view keyword;
  std::string_view value;
};

// Parses the record at the start of *REST: true with *RECORD filled in and
// *REST moved past it; false at the end of the records (a NUL byte or the
// end of *REST) or at a malformed record, which is reported unless QUIET
// ("Malformed extended header: missing length", ...).
bool pax_record_next(std::string_view *rest, pax_record *record, bool quiet);

// The length of the record of a keyword and a value of these sizes, its
// own digits included.
uint64_t pax_record_length(size_t keyword_len, size_t value_len);

// Appends the record KEYWORD=VALUE to *OUT.
void pax_record_append(std::string *out, std::string_view keyword, std::string_view value);

// Values. ARG is the value of KEYWORD, SIZE bytes followed by a NUL; each
// decoder reports a bad value ("Malformed extended header: invalid %s=%s",
// "Extended header %s=%s is out of range %s..%s") and returns false.

// A decimal number of at most MAXVAL.
bool pax_decode_num(uintmax_t *num, const char *arg, size_t size, uintmax_t maxval,
                    const char *keyword);

// [-]DIGITS[.DIGITS], kept to the nanosecond and rounded towards minus
// infinity, so that -1.1 is -2 s plus 900000000 ns.
bool pax_decode_time(timespec *ts, const char *arg, size_t size, const char *keyword);

// Accumulates the decimal digits at *P into *U; false when they overflow
// (the digits are consumed all the same).
bool pax_scan_decimal(const char **p, uintmax_t *u);

// The reports of the value decoders, for decoders of the members layer.
void pax_report_invalid(const char *keyword, const char *arg);
void pax_report_out_of_range(const char *keyword, const char *arg, const char *min,
                             uintmax_t max);
void pax_report_excess(const char *keyword, const char *arg);
