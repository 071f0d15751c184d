/*
 * Splits a buffer of pax extended header records into keyword and value views, builds such
 * records, and decodes their decimal numbers and times. A reader passes the same view to
 * pax_record_next again and again: success moves it past one record, failure leaves it unmoved, so
 * a loop has to stop on false. Record parsing is bounded by the end of the view, but the value
 * decoders run until a byte that is not a digit, and print the value as a C string, so they need
 * the NUL after it.
 */
#include "src/codecs/pax_records.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "src/diag/diag.h"

namespace {

constexpr long BILLION = 1000000000;
constexpr int LOG10_BILLION = 9;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t decimal_digits(uint64_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    d++;
  }
  return d;
}

// The digits of LEN at *P, within END: false, after reporting, when they
// do not fit or promise more than MAX_LEN bytes.
bool scan_length(const char **p, const char *end, size_t max_len, size_t *len, bool quiet) {
  const char *start = *p;
  const char *q = start;
  bool fits = true;
  size_t n = 0;
  for (; q < end && is_digit(*q); q++) {
    unsigned d = unsigned(*q - '0');
    if (n > (SIZE_MAX - d) / 10)
      fits = false;
    else
      n = n * 10 + d;
  }
  *p = q;
  if (!fits) {
    if (!quiet) ERROR((0, 0, "Extended header length is out of allowed range"));
    return false;
  }
  // The caller computes the record's end from this length, so the limit keeps that pointer inside
  // the buffer.
  if (n > max_len) {
    if (!quiet)
      ERROR((0, 0, "Extended header length %.*s is out of range", int(q - start), start));
    return false;
  }
  *len = n;
  return true;
}

}  // namespace

bool pax_record_next(std::string_view *rest, pax_record *record, bool quiet) {
  const char *start = rest->data();
  const char *end = start + rest->size();
  const char *p = start;
  while (p < end && is_blank(*p)) p++;
  if (p == end || !is_digit(*p)) {
    if (p < end && *p && !quiet) ERROR((0, 0, "Malformed extended header: missing length"));
    return false;
  }
  size_t len;
  if (!scan_length(&p, end, size_t(end - start), &len, quiet)) return false;

  const char *len_lim = p;
  const char *next = start + len;
  while (p < end && is_blank(*p)) p++;
  if (p == len_lim) {
    if (!quiet) ERROR((0, 0, "Malformed extended header: missing blank after length"));
    return false;
  }
  // A length too small to reach past its own digits and blank puts next at or before p; the test
  // keeps the subtraction from wrapping to a huge size.
  const char *eq = p < next ? static_cast<const char *>(memchr(p, '=', size_t(next - p))) : nullptr;
  if (!eq) {
    if (!quiet) ERROR((0, 0, "Malformed extended header: missing equal sign"));
    return false;
  }
  // An equal sign was found before next, so next[-1] is inside the record. As that byte must be a
  // newline, the equal sign lies before it and the value's size below cannot go negative.
  if (next[-1] != '\n') {
    if (!quiet) ERROR((0, 0, "Malformed extended header: missing newline"));
    return false;
  }
  record->keyword = std::string_view(p, size_t(eq - p));
  record->value = std::string_view(eq + 1, size_t(next - 1 - (eq + 1)));
  *rest = std::string_view(next, size_t(end - next));
  return true;
}

// The length counts its own digits, so grow the digit count until it
// stops changing.
uint64_t pax_record_length(size_t keyword_len, size_t value_len) {
  // The 3 is the blank, the equal sign and the newline. With 95 bytes of keyword and value, 98 has
  // two digits, 98 + 2 = 100 has three, and 98 + 3 = 101 still has three: the length is 101.
  uint64_t len = uint64_t(keyword_len) + value_len + 3;
  size_t digits = 0;
  for (;;) {
    size_t d = decimal_digits(len + digits);
    if (d == digits) return len + digits;
    digits = d;
  }
}

void pax_record_append(std::string *out, std::string_view keyword, std::string_view value) {
  char digits[24];
  snprintf(digits, sizeof digits, "%" PRIu64, pax_record_length(keyword.size(), value.size()));
  out->append(digits).append(1, ' ').append(keyword).append(1, '=').append(value).append(1, '\n');
}

void pax_report_invalid(const char *keyword, const char *arg) {
  ERROR((0, 0, "Malformed extended header: invalid %s=%s", keyword, arg));
}

void pax_report_out_of_range(const char *keyword, const char *arg, const char *min,
                             uintmax_t max) {
  char max_text[24];
  snprintf(max_text, sizeof max_text, "%" PRIuMAX, max);
  ERROR((0, 0, "Extended header %s=%s is out of range %s..%s", keyword, arg, min, max_text));
}

void pax_report_excess(const char *keyword, const char *arg) {
  ERROR((0, 0, "Malformed extended header: excess %s=%s", keyword, arg));
}

bool pax_scan_decimal(const char **p, uintmax_t *u) {
  bool fits = true;
  *u = 0;
  for (; **p >= '0' && **p <= '9'; ++*p) {
    unsigned d = unsigned(**p - '0');
    // Tests before multiplying, so nothing wraps. After an overflow the loop only consumes digits,
    // which lets callers tell a number out of range from bad syntax.
    if (*u > (UINTMAX_MAX - d) / 10)
      fits = false;
    else if (fits)
      *u = *u * 10 + d;
  }
  return fits;
}

bool pax_decode_num(uintmax_t *num, const char *arg, size_t size, uintmax_t maxval,
                    const char *keyword) {
  const char *p = arg;
  uintmax_t u;
  bool fits = is_digit(*p) && pax_scan_decimal(&p, &u);
  // Syntax is judged before range; this also returns before u is read when no digit set it.
  if (!is_digit(*arg) || p != arg + size) {
    pax_report_invalid(keyword, arg);
    return false;
  }
  if (!fits || u > maxval) {
    pax_report_out_of_range(keyword, arg, "0", maxval);
    return false;
  }
  *num = u;
  return true;
}

bool pax_decode_time(timespec *ts, const char *arg, size_t size, const char *keyword) {
  const char *p = arg;
  bool negative = *p == '-';
  if (negative) p++;
  uintmax_t s = 0;
  bool fits = is_digit(*p) && pax_scan_decimal(&p, &s);
  // Indexes past the sign, so a digit is required before the point: "-.5" is invalid, while "5."
  // passes.
  bool valid = is_digit(arg[negative]);
  long ns = 0;
  bool trailing_nonzero = false;
  if (valid && *p == '.') {
    int digits = 0;
    for (p++; is_digit(*p); p++) {
      if (digits < LOG10_BILLION) {
        ns = 10 * ns + (*p - '0');
        digits++;
      } else if (*p != '0') {
        trailing_nonzero = true;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5, then 500000000.
    for (; digits < LOG10_BILLION; digits++) ns *= 10;
  }
  if (!valid || p != arg + size) {
    pax_report_invalid(keyword, arg);
    return false;
  }

  char min_text[24];
  snprintf(min_text, sizeof min_text, "%" PRIdMAX, intmax_t(INT64_MIN));
  static_assert(sizeof(time_t) == sizeof(int64_t));
  uintmax_t limit = negative ? uintmax_t(INT64_MAX) + 1 : uintmax_t(INT64_MAX);
  if (!fits || s > limit) {
    pax_report_out_of_range(keyword, arg, min_text, INT64_MAX);
    return false;
  }
  // Subtracting 1 before negating lets a magnitude of 2^63 reach INT64_MIN without signed
  // overflow.
  time_t sec = negative ? time_t(-int64_t(s - 1) - 1) : time_t(s);
  if (negative) {
    // Dropped nonzero digits count as one more nanosecond, to round down: -1.0000000001 becomes -2
    // s plus 999999999 ns.
    ns += trailing_nonzero;
    if (ns != 0) {
      if (sec == INT64_MIN) {
        pax_report_out_of_range(keyword, arg, min_text, INT64_MAX);
        return false;
      }
      sec--;
      ns = BILLION - ns;
    }
  }
  ts->tv_sec = sec;
  ts->tv_nsec = ns;
  return true;
}
