// Cron expressions: the parser and the next-run search of periodic schedules.
//
// Grammar. An expression is six fields, or seven, separated by blanks (spaces
// or tabs; blanks before the first and after the last field are ignored):
//
//   field        values          names
//   seconds      0-59
//   minutes      0-59
//   hours        0-23
//   day of month 1-31
//   month        1-12            JAN-DEC
//   day of week  0-7             SUN-SAT (0 and 7 are both Sunday)
//   year         1970-2199       (optional seventh field)
//
// Each field is a comma list of elements, and each element is one of
//   *        every value of the field
//   a        one value
//   a-b      the values a to b, a not above b
//   */n      every n-th value from the field's first, n from 1 to the
//            field's count of values (60 for seconds, 8 for day of week)
//   a/n      every n-th value from a to the field's last
//   a-b/n    every n-th value from a to b
// where a and b are decimal numbers or, in the month and day-of-week fields,
// three-letter names in any case. `?` stands alone for `*` in the two day
// fields. A day matches when it matches both day fields, except when both are
// restricted (neither is a lone `*` or `?`): then a day matching either one
// matches (the classic rule, so "0 0 0 13 * FRI" fires on every 13th and
// every Friday). A missing year field means every year.
//
// Shortcuts, the whole expression in any case: @yearly and @annually
// (0 0 0 1 1 *), @monthly (0 0 0 1 * *), @weekly (0 0 0 * * 0), @daily and
// @midnight (0 0 0 * * *), @hourly (0 0 * * * *).
//
// Every instant an expression selects is a whole second. A refused expression
// has a message naming the problem, for example "expected 6 or 7 fields, got
// 5", "value 61 out of range 0-59 in the seconds field" or "unknown shortcut
// '@often'", which the caller sees inside "invalid cron expression '{}': {}".
//
// Next run. The next run after an instant `after` (Unix milliseconds) is the
// first selected instant strictly later than it. Instants before 1970 read as
// the last millisecond before it, so the earliest answer is 0. The search
// ends with the year 2199 (in the schedule's zone): an expression with no
// selected instant from `after` to then has no next run. It steps field by
// field (year, month, day, hour, minute, second), never second by second, so
// an expression that never fires (30 February, only past years) is answered
// after at most one pass over the remaining days.
//
// Time zones. In a zone the fields are read as that zone's wall clock. A
// local time that a daylight-saving change skips fires at the end of the gap
// (every skipped time of one gap fires once, together); a local time that a
// change repeats fires once, at its first occurrence. Zones come from the
// system's IANA tz database, read where the process runs; nothing is fetched.
// Offsets are those of the zone files' transition tables, whose trailing
// rule is not read: past a zone's last listed transition (in 2037 for the
// usual files) it keeps the offset that transition set.
//
// Every function here is pure and safe to call from any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace tarvel {

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2199;

// A parsed expression: the set of values each field selects.
// Invariant: every set holds at least one value within its field's range.
struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;                          // bits 1..31
  std::bitset<13> months;                                 // bits 1..12
  std::bitset<7> days_of_week;                            // bit 0 is Sunday; a written 7 sets bit 0
  std::bitset<kCronLastYear - kCronFirstYear + 1> years;  // bit i is 1970 + i
  // False for a lone `*` or `?`: the field then takes no part in the
  // either-day-field rule.
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;

  bool operator==(const CronSchedule&) const = default;
};

// Parses an expression of the grammar above. Throws QueueError::config with
// "invalid cron expression '{}': {}" (the expression, the parser's message).
CronSchedule parse_cron(std::string_view expression);

// The first instant the schedule selects strictly after `after_millis`, in
// Unix milliseconds, reading the fields in `zone` (UTC when null); nullopt
// when there is none up to the end of 2199.
std::optional<int64_t> next_run_after(const CronSchedule& schedule, int64_t after_millis,
                                      const date::time_zone* zone = nullptr);

// The zone of an IANA name in the system's tz database. Throws
// QueueError::config with "invalid timezone '{}'" for a name it does not hold.
const date::time_zone& find_time_zone(std::string_view name);

// The next run of an expression read in UTC. Throws QueueError::config with
// "invalid cron expression '{}': {}", or "no next run time for '{}'" (the
// expression) when it has none.
int64_t next_cron_run_utc(std::string_view expression, int64_t after_millis);

// As next_cron_run_utc, reading the fields in the zone of that name. The name
// is checked first: an unknown one throws "invalid timezone '{}'" whatever
// the expression.
int64_t next_cron_run_in_timezone(std::string_view expression, int64_t after_millis,
                                  std::string_view zone_name);

}  // namespace tarvel
