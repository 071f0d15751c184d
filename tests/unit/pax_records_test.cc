/*
 * Checks that pax extended header records survive a round trip and that bad ones are refused with
 * the right message. parse_all drives the reader over a text until it stops and collects stderr
 * alongside, so one helper serves both the hand-written records and those produced by the writer.
 * The value tests call the time and number decoders directly. Reporting an error sets
 * diagnostics.exit_status, which the tests share, so those that provoke errors zero it before a
 * case and again at the end.
 */
#include "src/codecs/pax_records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "src/diag/diag.h"

namespace {

using records = std::vector<std::pair<std::string, std::string>>;

// Every record of TEXT, as the reader takes them, and what was reported.
records parse_all(std::string_view text, std::string *err, bool quiet = false) {
  // Both the end of the text and a bad record end the loop, so records read before a bad one are
  // still returned; unless quiet is set, err tells the two apart. TEXT is passed by value, so only
  // this copy of the view moves forward.
  records got;
  pax_record r;
  testing::internal::CaptureStderr();
  while (pax_record_next(&text, &r, quiet)) got.emplace_back(r.keyword, r.value);
  *err = testing::internal::GetCapturedStderr();
  return got;
}

// want holds what was read before the error, so a failing row can still list records: "6 k=v", a
// newline and a stray x yield k=v and then the message.
struct record_case {
  std::string input;
  records want;
  const char *message;  // substring of stderr, "" for silence
};

// LEN covers the whole record from its first blank or digit to the newline: 8 for "8 a=bcd" plus
// newline. In "3 k=v" it covers just "3 k", so the '=' lies outside and is not found.
TEST(PaxRecords, Parse) {
  const record_case cases[] = {
      {"8 a=bcd\n12 path=x y\n", {{"a", "bcd"}, {"path", "x y"}}, ""},
      // The value may hold '=' and newlines; only LEN finds the end.
      {"11 k=a=b\nc\n", {{"k", "a=b\nc"}}, ""},
      {"6 k==\n", {{"k", "="}}, ""},
      // LEN counts the blanks in front of it too.
      {"  \t9 k=v\n", {{"k", "v"}}, ""},
      {std::string("6 k=v\n\0garbage", 15), {{"k", "v"}}, ""},
      {"", {}, ""},
      {"6 k=v\nx", {{"k", "v"}}, "Malformed extended header: missing length"},
      {"99 k=v\n", {}, "Extended header length 99 is out of range"},
      {"99999999999999999999999 k=v\n", {}, "Extended header length is out of allowed range"},
      {"5k=v\n", {}, "Malformed extended header: missing blank after length"},
      {"6 kvv\n", {}, "Malformed extended header: missing equal sign"},
      {"6 k=vv", {}, "Malformed extended header: missing newline"},
      // A length short of the '=' leaves the keyword without one.
      {"3 k=v\n", {}, "Malformed extended header: missing equal sign"},
      {"0 k=v\n", {}, "Malformed extended header: missing equal sign"},
  };
  for (const record_case &c : cases) {
    SCOPED_TRACE(c.input);
    diagnostics.exit_status = 0;
    std::string err;
    EXPECT_EQ(parse_all(c.input, &err), c.want);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(diagnostics.exit_status, 2);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(diagnostics.exit_status, 0);
    }
    // The quiet run replaces err, so the check sees only what quiet let through.
    parse_all(c.input, &err, true);
    EXPECT_EQ(err, "");
  }
  // A failing row sets 2, which later tests in this process would inherit.
  diagnostics.exit_status = 0;
}

// The length counts its own digits, across each change of digit count.
TEST(PaxRecords, WrittenRecordsParseBack) {
  // A record here has four bytes besides value and digits. A value of 4 gives 8 + 1 = 9, but 5
  // gives 9 + 2 = 11, as a total of 10 would need a second digit; likewise 93 gives 99 and 94
  // gives 101.
  for (size_t value_len : {0, 4, 5, 6, 93, 94, 95, 994, 995, 996}) {
    SCOPED_TRACE(value_len);
    std::string value(value_len, 'v');
    std::string text;
    pax_record_append(&text, "k", value);
    EXPECT_EQ(pax_record_length(1, value_len), text.size());
    std::string err;
    EXPECT_EQ(parse_all(text, &err), (records{{"k", value}}));
    EXPECT_EQ(err, "");
  }
  std::string text;
  pax_record_append(&text, "a", "");
  EXPECT_EQ(text, "5 a=\n");
  text.clear();
  pax_record_append(&text, "a", "xxxxx");
  EXPECT_EQ(text, "11 a=xxxxx\n");
}

// want is compared only when ok is set; message is then empty.
struct time_case {
  const char *input;
  bool ok;
  timespec want;
  const char *message;
};

// Fractions round down, not toward zero, so tv_nsec stays in 0..999999999: -1.1 becomes -2 s plus
// 900000000 ns. That is also why the smallest second followed by .1 is out of range, as it would
// need one second less.
TEST(PaxValues, Time) {
  const time_case cases[] = {
      {"1", true, {1, 0}, ""},
      {"1.5", true, {1, 500000000}, ""},
      {"1.0000000019", true, {1, 1}, ""},
      {"-1.1", true, {-2, 900000000}, ""},
      {"-0.0000000001", true, {-1, 999999999}, ""},
      {"-9223372036854775808", true, {INT64_MIN, 0}, ""},
      {"9223372036854775807.999999999", true, {INT64_MAX, 999999999}, ""},
      {"", false, {}, "Malformed extended header: invalid mtime="},
      {".5", false, {}, "Malformed extended header: invalid mtime=.5"},
      {"1.5x", false, {}, "Malformed extended header: invalid mtime=1.5x"},
      {"9223372036854775808", false, {},
       "Extended header mtime=9223372036854775808 is out of range "
       "-9223372036854775808..9223372036854775807"},
      {"-9223372036854775808.1", false, {}, "is out of range"},
  };
  for (const time_case &c : cases) {
    SCOPED_TRACE(c.input);
    diagnostics.exit_status = 0;
    // No row expects 7, so it shows whether a failed decode wrote to the result.
    timespec got{7, 7};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pax_decode_time(&got, c.input, strlen(c.input), "mtime"), c.ok);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      EXPECT_EQ(got.tv_sec, c.want.tv_sec);
      EXPECT_EQ(got.tv_nsec, c.want.tv_nsec);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(got.tv_sec, 7);  // left alone
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(diagnostics.exit_status, 2);
    }
  }
  diagnostics.exit_status = 0;
}

// The limit of 200 passed below is inclusive. A sign or a trailing blank is a syntax error rather
// than a range error, while a number too long for uintmax_t still counts as out of range.
TEST(PaxValues, Number) {
  struct {
    const char *input;
    bool ok;
    uintmax_t want;
    const char *message;
  } cases[] = {
      {"200", true, 200, ""},
      {"0", true, 0, ""},
      {"201", false, 0, "Extended header uid=201 is out of range 0..200"},
      {"99999999999999999999999", false, 0, "is out of range 0..200"},
      {"", false, 0, "Malformed extended header: invalid uid="},
      {"-1", false, 0, "Malformed extended header: invalid uid=-1"},
      {"12 ", false, 0, "Malformed extended header: invalid uid=12 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    diagnostics.exit_status = 0;
    uintmax_t got = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pax_decode_num(&got, c.input, strlen(c.input), 200, "uid"), c.ok);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.ok ? c.want : 7);
    if (*c.message) EXPECT_NE(err.find(c.message), std::string::npos) << err;
    else EXPECT_EQ(err, "");
  }
  diagnostics.exit_status = 0;
}

}  // namespace
