#ifndef SUPPORT_PARSE_DATETIME_H
#define SUPPORT_PARSE_DATETIME_H

#include <ctime>
#include <string_view>

// Parses the free-form date TEXT into RESULT, relative to NOW.
//
// Accepted items, in any order and each at most once (relative items add up):
//   calendar dates   2024-03-01, 20240301, 3/1/2024, 3/1, 2024/03/01,
//                    1 Mar 2024, March 1, 2024, 1-Mar-2024, Mar-1-2024, Mar 1
//   times of day     12:30, 12:30:00.25, 12:30:00,25, 10am, 10:30 p.m.,
//                    2024-03-01T123000
//   time zones       UTC, GMT, Z, EST, CEST, JST, BST, ... and the military
//                    letters A to Z; +0100, +01:00, -05 after a time or a
//                    zone name (UTC+2); "DST" after a standard-time name
//                    (CET DST); the abbreviations of the local zone, which
//                    mean local time in standard or daylight-saving time
//                    (where that does not hold on the date, a listed name
//                    keeps its fixed offset and any other fails)
//   weekdays         friday, next fri, last monday (ignored with a date)
//   relative items   2 days ago, last week, +3 hours, next month, fortnight,
//                    now, today, yesterday, tomorrow
//   @SECONDS         @1700000000, @-1.5 (alone only)
//   (comments)       skipped, and may nest
// A leading TZ="ZONE" (with \\ and \" as escapes) reads the rest in that
// zone of the system's time-zone database, as if TZ were set to it; the
// environment is left as it was.
// A date without a time means midnight; a time without a date means today,
// as the local calendar has it even for a time in another zone.  Dates
// without a zone are local time as TZ says.  Day, month and year offsets
// move the calendar date and keep the time of day, so they step over a
// daylight-saving change; hours, minutes and seconds are elapsed time.
// An empty text means NOW.  Not thread-safe: the zone prefix sets TZ.
//
// Returns false, leaving RESULT alone, when the text is not understood,
// names an impossible date or time, or the result does not fit time_t.
bool parse_datetime(struct timespec &result, std::string_view text,
                    const struct timespec &now);

#endif
