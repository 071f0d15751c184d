/*
 * Checks how parse_datetime turns free-form date text into seconds and nanoseconds, given a fixed
 * current time instead of the real clock. Each test picks a local zone with use_tz, then hands a
 * table of texts and expected results to check; one test calls the parser directly to look at the
 * environment it leaves behind. The zone must be set before check runs, because texts without a
 * zone of their own are read in local time. TZ is state of the whole process, so the fixture saves
 * it before a test and puts it back afterwards.
 */
#include "support/parse_datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// One text and its expected outcome. The numbers are compared only when ok is true; rows that must
// be rejected carry 0, 0 as filler.
struct date_case {
  std::string_view text;  // a view, so that a row can hold a NUL
  time_t sec;
  long nsec;
  bool ok;
};

// Friday 2024-03-01 12:34:56.5 UTC.
constexpr struct timespec friday_noon = {1709296496, 500000000};

// Keeps the caller's TZ across a test. The tests are free to change or unset it, since TearDown
// restores either state.
class parse_datetime_test : public ::testing::Test {
protected:
  void SetUp() override
  {
    const char *tz = getenv("TZ");
    // Unset and set-but-empty are different states of TZ, so a flag records which one it was;
    // saved_tz_ alone could not tell them apart.
    had_tz_ = tz != nullptr;
    // Copied, because a later setenv may overwrite or move the string getenv points to.
    if (tz)
      saved_tz_ = tz;
  }
  void TearDown() override
  {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // Changing the variable is not enough: the C library keeps its own zone data, which tzset
    // rebuilds from TZ.
    tzset();
  }

  static void use_tz(const char *tz)
  {
    setenv("TZ", tz, 1);
    tzset();
  }

  // Takes the table by reference to array so that its length N is deduced. An ASSERT in here
  // returns from this function only: the rows after a wrong verdict are skipped, but a test with
  // several tables goes on to the next one.
  template <size_t N>
  static void check(const date_case (&cases)[N], const struct timespec &now)
  {
    for (const date_case &c : cases) {
      SCOPED_TRACE(std::string("text: \"").append(c.text) + "\"");
      // Arbitrary non-zero marks, so that a rejected text which still wrote to the result is
      // noticed.
      struct timespec got = {12345, 678};
      bool ok = parse_datetime(got, c.text, now);
      // Fatal, because the comparison below depends on the verdict: with the wrong one, the row's
      // numbers mean nothing.
      ASSERT_EQ(ok, c.ok);
      if (ok) {
        EXPECT_EQ(got.tv_sec, c.sec);
        EXPECT_EQ(got.tv_nsec, c.nsec);
      } else {
        EXPECT_EQ(got.tv_sec, 12345);  // untouched on failure
        EXPECT_EQ(got.tv_nsec, 678);
      }
    }
  }

private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(parse_datetime_test, iso_dates_times_and_zones)
{
  use_tz("UTC");
  // An offset is subtracted to reach UTC: 12:30 +05:30 is 07:00 UTC, 1709251200 + 25200 =
  // 1709276400. Two-digit years split between 68, read as 2068, and 69, read as 1969. 24:00 and
  // second 60 both roll into the next day's midnight, while 24:01 is out of range. A tenth digit
  // of the fraction is dropped.
  const date_case cases[] = {
      {"2024-03-01", 1709251200, 0, true},
      {"2024-03-01 12:30:00", 1709296200, 0, true},
      {"2024-03-01T12:30:00Z", 1709296200, 0, true},
      {"2024-03-01 12:30:00.123456789", 1709296200, 123456789, true},
      {"2024-03-01 12:30:00.5", 1709296200, 500000000, true},
      {"2024-03-01 12:30:00.1234567891", 1709296200, 123456789, true},
      {"2024-03-01 12:30:00 +0100", 1709292600, 0, true},
      {"2024-03-01T12:30:00+01:00", 1709292600, 0, true},
      {"2024-03-01 12:30 -05", 1709314200, 0, true},
      {"2024-03-01 12:30 +05:30", 1709276400, 0, true},
      {"2024-03-01 12:30 UTC", 1709296200, 0, true},
      {"2024-03-01 12:30 gmt", 1709296200, 0, true},
      {"2024-03-01 12:30 UTC+1", 1709292600, 0, true},
      {"2024-03-01 12:30 EST", 1709314200, 0, true},
      {"20240301", 1709251200, 0, true},
      {"20240301T123000", 1709296200, 0, true},
      {"2024-03-01 24:00", 1709337600, 0, true},
      {"2024-12-31 23:59:60", 1735689600, 0, true},
      // -1 is also what a failing conversion returns.
      {"1969-12-31 23:59:59", -1, 0, true},
      {"1970-01-01 00:00:00", 0, 0, true},
      {"68-01-01", 3092601600, 0, true},
      {"69-01-01", -31536000, 0, true},
      {"2024-02-29", 1709164800, 0, true},
      {"2023-02-29", 0, 0, false},
      {"2024-04-31", 0, 0, false},
      {"2024-13-01", 0, 0, false},
      {"2024-00-10", 0, 0, false},
      {"2024-03-01 25:00", 0, 0, false},
      {"2024-03-01 24:01", 0, 0, false},
      {"12:60", 0, 0, false},
      {"12:30:00:00", 0, 0, false},
      {"2024-03-01 12:30 +25", 0, 0, false},
      {"12:00 +123456", 0, 0, false},
      {"2024-03-01 +0100", 0, 0, false},  // an offset belongs to a time
  };
  check(cases, friday_noon);
}

TEST_F(parse_datetime_test, timestamps)
{
  use_tz("UTC");
  // Nanoseconds count forward from the second even before 1970, so @-1.5 is -2 seconds plus
  // 500000000 ns. A timestamp has to be the whole text, with no other item before or after it, and
  // a count too large for time_t is refused, not wrapped.
  const date_case cases[] = {
      {"@1700000000", 1700000000, 0, true},
      {"@1700000000.25", 1700000000, 250000000, true},
      {"@+5", 5, 0, true},
      {"@0", 0, 0, true},
      {"@-1.5", -2, 500000000, true},
      {"@-3", -3, 0, true},
      {"@", 0, 0, false},
      {"@1 +1 day", 0, 0, false},
      {"1 @5", 0, 0, false},
      {"@99999999999999999999", 0, 0, false},
  };
  check(cases, friday_noon);
}

TEST_F(parse_datetime_test, calendar_forms_and_clock_times)
{
  use_tz("UTC");
  // A date without a time means midnight and a time without a date means today; both drop the half
  // second of friday_noon. A missing year comes from the current time. The lone 2024 reads as
  // 20:24, so 1709251200 + 73440 = 1709324640. On the 12-hour clock 12am is 00:00 and 12pm is
  // 12:00, and hours outside 1 to 12 are rejected.
  const date_case cases[] = {
      {"1 Mar 2024", 1709251200, 0, true},
      {"March 1, 2024", 1709251200, 0, true},
      {"MARCH 1 2024", 1709251200, 0, true},
      {"mar 1 2024 10:00", 1709287200, 0, true},
      {"Mar. 1 2024", 1709251200, 0, true},
      {"1-Mar-2024", 1709251200, 0, true},
      {"1 Mar 24", 1709251200, 0, true},
      {"Mar 1", 1709251200, 0, true},
      {"Fri, 01 Mar 2024 10:00:00 +0000", 1709287200, 0, true},
      {"Fri Mar  1 10:00:00 2024", 1709287200, 0, true},
      {"3/1/2024", 1709251200, 0, true},
      {"3/1/24", 1709251200, 0, true},
      {"3/1", 1709251200, 0, true},
      {"2024/03/01", 1709251200, 0, true},
      {"10am", 1709287200, 0, true},
      {"10:30 pm", 1709332200, 0, true},
      {"12am", 1709251200, 0, true},
      {"12pm", 1709294400, 0, true},
      {"12:30 a.m.", 1709253000, 0, true},
      {"2024", 1709324640, 0, true},  // a lone number is a time of day
      {"13pm", 0, 0, false},
      {"0am", 0, 0, false},
      {"Mar", 0, 0, false},
      {"31 Feb 2024", 0, 0, false},
      {"3//4", 0, 0, false},
  };
  check(cases, friday_noon);
}

TEST_F(parse_datetime_test, weekdays)
{
  use_tz("UTC");
  // A bare weekday is the first such day from today on, at midnight: from Friday the 1st, monday
  // is the 4th. "next" and "last" move a full week when today is that day, so next friday is
  // 1709251200 + 604800 = 1709856000.
  const date_case cases[] = {
      {"monday", 1709510400, 0, true},
      {"friday", 1709251200, 0, true},  // today counts
      {"this friday", 1709251200, 0, true},
      {"next friday", 1709856000, 0, true},
      {"last friday", 1708646400, 0, true},
      {"Sun", 1709424000, 0, true},
      {"monday 10:00", 1709546400, 0, true},
      {"Thu, 1 Mar 2024", 1709251200, 0, true},  // a date wins over its weekday
      {"monday friday", 0, 0, false},
  };
  check(cases, friday_noon);
}

TEST_F(parse_datetime_test, relative_items)
{
  use_tz("UTC");
  // With only relative items the time of day and the half second survive; an explicit date or time
  // resets them. "ago" negates the run of items before it, so "1 day 2 hours ago" goes back 26
  // hours, or 93600 seconds. Months move by calendar: January 31 plus one month is February 31,
  // which in a leap year becomes March 2. Amounts that overflow are rejected.
  const date_case cases[] = {
      {"now", 1709296496, 500000000, true},
      {"today", 1709296496, 500000000, true},
      {"", 1709296496, 500000000, true},
      {"this week", 1709296496, 500000000, true},
      {"yesterday", 1709210096, 500000000, true},
      {"tomorrow", 1709382896, 500000000, true},
      {"2 days ago", 1709123696, 500000000, true},
      {"last week", 1708691696, 500000000, true},
      {"+3 hours", 1709307296, 500000000, true},
      {"-2 minutes", 1709296376, 500000000, true},
      {"- 2 minutes", 1709296376, 500000000, true},
      {"next month", 1711974896, 500000000, true},
      {"1 year", 1740832496, 500000000, true},
      {"fortnight", 1710506096, 500000000, true},
      {"3 fortnights ago", 1705667696, 500000000, true},
      {"1 day 2 hours ago", 1709202896, 500000000, true},
      {"2024-03-01 +2 days", 1709424000, 0, true},
      {"2024-03-01 -1 day", 1709164800, 0, true},
      {"yesterday 12:00", 1709208000, 0, true},
      {"2024-01-31 +1 month", 1709337600, 0, true},  // Feb 31 rolls over
      {"2024-03-01 12:00 +90 minutes", 1709299800, 0, true},
      {"2 days 12:00 ago", 0, 0, false},  // "ago" only reaches back to the time
      {"ago", 0, 0, false},
      {"next", 0, 0, false},
      {"1.5 days", 0, 0, false},
      {"9999999999 years", 0, 0, false},
      {"9223372036854775807 hours", 0, 0, false},
  };
  check(cases, friday_noon);
}

TEST_F(parse_datetime_test, rejects_nonsense_and_repeats)
{
  use_tz("UTC");
  // A text may hold one date, one time and one zone. A numeric offset fills the zone's place,
  // which is why "12:00 +01 UTC" fails.
  const date_case cases[] = {
      {"garbage", 0, 0, false},
      {"2024-03-01 foo", 0, 0, false},
      {"2024-03-01 2024-03-02", 0, 0, false},
      {"12:00 13:00", 0, 0, false},
      {"UTC UTC", 0, 0, false},
      {"12:00 +01 UTC", 0, 0, false},
      {"#", 0, 0, false},
      {"2024-03-01 12:30 \xc3\xa9", 0, 0, false},
  };
  check(cases, friday_noon);
}

// Central European time: summer time began 2024-03-31 02:00 local and
// ended 2024-10-27 03:00 local.
TEST_F(parse_datetime_test, local_time_across_daylight_saving)
{
  use_tz("Europe/Berlin");
  const struct timespec sunday_noon = {1711879200, 0};  // 2024-03-31 12:00 CEST
  // Day steps keep the wall clock and hour steps count elapsed time, so the two differ across a
  // change. October 26 12:00 plus one day spans 25 hours here: 10:00 UTC to 11:00 UTC the next
  // day.
  const date_case cases[] = {
      {"2024-03-01 12:30", 1709292600, 0, true},
      {"2024-07-01 12:00", 1719828000, 0, true},
      {"2024-07-01 12:00 UTC", 1719835200, 0, true},
      {"2024-03-31", 1711839600, 0, true},
      {"now", 1711879200, 0, true},
      {"yesterday", 1711796400, 0, true},     // same wall clock, 23 hours back
      {"24 hours ago", 1711792800, 0, true},  // elapsed time
      {"tomorrow", 1711965600, 0, true},
      {"2024-03-30 12:00 +1 day", 1711879200, 0, true},
      {"2024-10-26 12:00 +1 day", 1730026800, 0, true},
  };
  check(cases, sunday_noon);

  // 02:30 occurs twice that night, at 1729989000 in summer time and 3600 seconds later in standard
  // time. The wall clock alone cannot tell them apart, so "now" and "+0 days" must stay on the
  // second one, while "1 hour ago" lands on the first.
  const struct timespec repeated_hour = {1729992600, 0};  // the second 2024-10-27 02:30
  const date_case around_repeat[] = {
      {"now", 1729992600, 0, true},
      {"+0 days", 1729992600, 0, true},
      {"yesterday", 1729902600, 0, true},
      {"tomorrow", 1730079000, 0, true},
      {"1 hour ago", 1729989000, 0, true},
  };
  check(around_repeat, repeated_hour);
}

TEST_F(parse_datetime_test, local_time_with_posix_zone_rules)
{
  // The rule is spelled out in TZ itself: five hours behind UTC, with daylight time from the
  // second Sunday in March to the first Sunday in November. March 10 is the day of the change, so
  // midnight plus one day is only 23 hours later.
  use_tz("EST5EDT,M3.2.0,M11.1.0");
  const date_case cases[] = {
      {"2024-03-01", 1709269200, 0, true},
      {"2024-07-04", 1720065600, 0, true},
      {"2024-03-10 +1 day", 1710129600, 0, true},
      {"10:00", 1709305200, 0, true},  // today in local time
      {"2024-03-01 12:30 +0100", 1709292600, 0, true},
      {"now", 1709296496, 500000000, true},
  };
  check(cases, friday_noon);
}

TEST_F(parse_datetime_test, zone_prefix_sets_the_local_zone_for_the_text)
{
  use_tz("UTC");
  // The prefix replaces the local zone, and an explicit zone after the time still overrides it.
  // Naming EST also fixes the offset for day steps: March 9 12:00 EST plus one day is a full 24
  // hours, although New York changes its clocks in between. In the <+0330>-3:30 form the POSIX
  // sign is reversed, so noon there is 08:30 UTC. The row with a NUL gives its length, 19, because
  // a view built from the bare literal would end at the NUL.
  const date_case cases[] = {
      {"TZ=\"America/New_York\" 2024-06-01 12:00", 1717257600, 0, true},
      {"TZ=\"Asia/Tokyo\" 2024-01-01 12:00 UTC", 1704110400, 0, true},  // a zone wins
      {"TZ=\"Asia/Tokyo\" 2024-01-01 +1 day", 1704121200, 0, true},
      {"TZ=\"Asia/Tokyo\" yesterday", 1709210096, 500000000, true},
      {"  TZ=\"Europe/London\"2024-06-01 12:00", 1717239600, 0, true},
      {"TZ=\"\" 2024-06-01 12:00", 1717243200, 0, true},
      {"TZ=\"A\\\"B\" 2024-06-01 12:00", 1717243200, 0, true},
      {"TZ=\"<+0330>-3:30\" 2024-01-01 12:00", 1704097800, 0, true},
      {"TZ=\"America/New_York\" 2024-03-09 12:00 EST +1 day", 1710090000, 0, true},
      {"TZ=\"A\\B\" 2024-06-01", 0, 0, false},  // only \\ and \" are escapes
      {"TZ=\"UTC", 0, 0, false},
      {"TZ=\"UTC\\", 0, 0, false},
      {std::string_view("TZ=\"U\0C\" 2024-06-01", 19), 0, 0, false},
      {"TZ=\"UTC\" TZ=\"UTC\" 2024-06-01", 0, 0, false},
      {"2024-06-01 TZ=\"UTC\"", 0, 0, false},
      {"TZ=UTC 2024-06-01", 0, 0, false},
      {"tz=\"UTC\" 2024-06-01", 0, 0, false},
      {"TZ=\"Asia/Tokyo\" 2024-02-30", 0, 0, false},
  };
  check(cases, friday_noon);
}

TEST_F(parse_datetime_test, zone_prefix_restores_the_environment)
{
  struct timespec got;
  use_tz("Europe/Berlin");
  ASSERT_TRUE(parse_datetime(got, "TZ=\"Asia/Tokyo\" 2024-01-01", friday_noon));
  // The failing parse has to put TZ back too; the checks below run after one success and one
  // failure.
  EXPECT_FALSE(parse_datetime(got, "TZ=\"Asia/Tokyo\" garbage", friday_noon));
  EXPECT_STREQ(getenv("TZ"), "Europe/Berlin");
  // getenv shows only the variable. Parsing a local date shows that the library's zone data went
  // back as well.
  ASSERT_TRUE(parse_datetime(got, "2024-01-01", friday_noon));
  EXPECT_EQ(got.tv_sec, 1704063600);  // Berlin again, not Tokyo

  // Starting from an unset TZ, the parser must leave it unset again, not set to some value.
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(parse_datetime(got, "TZ=\"Asia/Tokyo\" 2024-01-01", friday_noon));
  EXPECT_EQ(got.tv_sec, 1704034800);
  EXPECT_EQ(getenv("TZ"), nullptr);
}

TEST_F(parse_datetime_test, zone_names_military_letters_and_dst)
{
  use_tz("UTC");
  // A letter is a whole-hour zone: A is UTC+1, N is UTC-1, Y is UTC-12. T doubles as the separator
  // between date and time, so it is a zone only after a time, and takes neither an offset nor DST.
  // An offset after a name adds to it: JST-0130 is 9 - 1:30 = 7:30 hours ahead, making noon 04:30
  // UTC. DST adds one hour, but only to a plain zone that is not already daylight time.
  const date_case cases[] = {
      {"2024-06-01 12:00 JST", 1717210800, 0, true},
      {"2024-06-01 12:00 BST", 1717239600, 0, true},
      {"2024-06-01 12:00 IST", 1717223400, 0, true},
      {"2024-06-01 12:00 NZDT", 1717196400, 0, true},
      {"2024-06-01 12:00 NST", 1717255800, 0, true},
      {"2024-06-01 12:00 JST-0130", 1717216200, 0, true},
      {"2024-06-01 12:00 A", 1717239600, 0, true},
      {"2024-06-01 12:00 m", 1717200000, 0, true},
      {"2024-06-01 12:00 N", 1717246800, 0, true},
      {"2024-06-01 12:00 Y", 1717286400, 0, true},
      {"2024-06-01 12:00 T", 1717268400, 0, true},
      {"2024-06-01 12:00 A+1", 1717236000, 0, true},
      {"2024-06-01 A", 1717196400, 0, true},
      {"2024-06-01 T 12:00", 1717243200, 0, true},
      {"12h", 1709265600, 0, true},  // noon in zone H, today
      {"2024-06-01 12:00 CET DST", 1717236000, 0, true},
      {"2024-06-01 12:00 UTC dst", 1717239600, 0, true},
      {"2024-06-01 12:00 A DST", 1717236000, 0, true},
      {"2024-06-01 12:00 J", 0, 0, false},
      {"2024-06-01 12:00 T+1", 0, 0, false},
      {"2024-06-01 12:00 T DST", 0, 0, false},
      {"2024-06-01 T", 0, 0, false},
      {"2024-06-01 12:00 EDT DST", 0, 0, false},  // already daylight time
      {"2024-06-01 12:00 +0100 DST", 0, 0, false},
      {"2024-06-01 12:00 UTC+1 DST", 0, 0, false},
      {"2024-06-01 12:00 DST", 0, 0, false},
      {"2024-06-01 12:00 CET DST DST", 0, 0, false},
      {"2024-06-01 12:00 XYZ", 0, 0, false},
  };
  check(cases, friday_noon);
}

// The abbreviations of the local zone mean local time with their
// daylight-saving flag, and win over the same name elsewhere.
TEST_F(parse_datetime_test, local_zone_names)
{
  // IST gave UTC+5:30 in the test above; here it is the local abbreviation, so noon is 10:00 UTC.
  use_tz("Asia/Jerusalem");
  const date_case jerusalem[] = {
      {"2024-01-01 12:00 IST", 1704103200, 0, true},
      {"2024-07-01 12:00 IDT", 1719824400, 0, true},
  };
  check(jerusalem, friday_noon);

  // Summer time covers January in the southern hemisphere, which swaps the months in which each
  // abbreviation is valid.
  use_tz("Australia/Sydney");
  const date_case sydney[] = {
      {"2024-01-01 12:00 AEDT", 1704070800, 0, true},
      {"2024-07-01 12:00 aest", 1719799200, 0, true},
      {"2024-01-01 12:00 AEST", 0, 0, false},  // not in force in January
      {"2024-01-01 12:00 AEDT+1", 0, 0, false},
      {"2024-10-06 02:30 AEDT", 0, 0, false},  // a skipped hour
  };
  check(sydney, friday_noon);

  use_tz("America/New_York");
  // EST in June keeps UTC-5, giving 17:00 UTC, unlike AEST in January above, which is refused.
  // Adding DST to EST means local daylight time, so it works in June and fails in January.
  const date_case new_york[] = {
      {"2024-06-01 12:00 EDT", 1717257600, 0, true},
      {"2024-06-01 12:00 EST DST", 1717257600, 0, true},
      {"2024-01-01 12:00 EST", 1704128400, 0, true},
      {"2024-06-01 12:00 EST", 1717261200, 0, true},  // a listed name keeps its offset
      {"2024-01-01 12:00 EST DST", 0, 0, false},
  };
  check(new_york, friday_noon);

  // Local time here has no daylight saving in 2024, so there is nothing for DST to match.
  use_tz("Asia/Hong_Kong");
  const date_case hong_kong[] = {
      {"2024-01-01 12:00 hkt", 1704081600, 0, true},
      {"2024-01-01 12:00 HKT DST", 0, 0, false},
  };
  check(hong_kong, friday_noon);
}

// 2024-03-01 22:00 in New York is already the 2nd in UTC and Tokyo.
TEST_F(parse_datetime_test, a_time_in_another_zone_is_on_the_local_day)
{
  use_tz("America/New_York");
  const struct timespec late_evening = {1709348400, 0};
  // The day is taken from the local zone first and the time is then read in the named one: 12:00
  // JST is March 1 in Tokyo, 03:00 UTC. With a TZ prefix Tokyo itself is local, where it is
  // already March 2, so the result is one day later.
  const date_case cases[] = {
      {"12:00 UTC", 1709294400, 0, true},
      {"12:00 JST", 1709262000, 0, true},
      {"12:00 +0900", 1709262000, 0, true},
      {"friday 12:00 UTC", 1709294400, 0, true},
      {"yesterday 12:00 JST", 1709175600, 0, true},
      {"now UTC", 1709348400, 0, true},  // a zone alone does not move the instant
      {"TZ=\"Asia/Tokyo\" 12:00", 1709348400, 0, true},
  };
  check(cases, late_evening);
}

TEST_F(parse_datetime_test, hyphenated_dates_comments_and_decimal_commas)
{
  use_tz("UTC");
  // Parenthesized text is skipped, nesting included, and an unclosed parenthesis swallows the rest
  // of the text. A comma is a decimal mark only after seconds or a timestamp, so "12:00,30" fails.
  // The month-first hyphenated form needs its year: "Jun-1" is rejected where "1-Jun" takes the
  // current one.
  const date_case cases[] = {
      {"Jun-1-2024", 1717200000, 0, true},
      {"jun-01-2024 10:00", 1717236000, 0, true},
      {"Jun-1-24", 1717200000, 0, true},
      {"1-Jun 2024", 1717200000, 0, true},
      {"1-Jun", 1717200000, 0, true},  // this year
      {"Sat, 1 Jun 2024 12:00:00 +0200 (CEST)", 1717236000, 0, true},
      {"2024-06-01 (a (b) c) 12:00", 1717243200, 0, true},
      {"2024-06-01(x)12:00", 1717243200, 0, true},
      {"2024-06-01 (unterminated", 1717200000, 0, true},
      {"2024-06-01 12:00:00,5", 1717243200, 500000000, true},
      {"@1,5", 1, 500000000, true},
      {"@-1,5", -2, 500000000, true},
      {"Mar 1,2024", 1709251200, 0, true},  // a comma between a day and a year separates
      {"Jun-1", 0, 0, false},
      {"Jun-32-2024", 0, 0, false},
      {"Jun-1-2024-5", 0, 0, false},
      {"2024-06-01 x)", 0, 0, false},
      {"12:00,30", 0, 0, false},
  };
  check(cases, friday_noon);
}

}  // namespace
