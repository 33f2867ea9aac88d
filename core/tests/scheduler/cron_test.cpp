/*
 * Tests the cron parser and its next-run search through the public calls parse_cron,
 * next_run_after, next_cron_run_utc and next_cron_run_in_timezone. Expected instants are built
 * with utc() in Unix milliseconds, and refusals are compared by their full text through refusal().
 * Table tests pin exact runs for fields, names, shortcuts, time zones and daylight-saving changes.
 * Two seeded random tests check that the field-by-field search agrees with a plain
 * second-by-second scan, and that arbitrary text either parses or is refused with the expression's
 * prefix.
 */
#include "scheduler/cron.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvel {
namespace {

// The extremes of the input range: kMin must read as just before the epoch, and kMax must yield no
// next run.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Unix milliseconds of a UTC date and time.
int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  // Builds the UTC calendar day, adds the time of day as a duration and divides by one millisecond
  // to get a count; utc(1970, 1, 1, 0, 0, 1) gives 1000.
  const date::sys_days day{date::year{y} / date::month{mo} / date::day{d}};
  return (day.time_since_epoch() + std::chrono::hours{h} + std::chrono::minutes{mi} +
          std::chrono::seconds{s}) /
         std::chrono::milliseconds{1};
}

// The text of the QueueError a call throws, or a marker when it throws none.
template <typename F>
std::string refusal(F&& call) {
  // Only QueueError is caught here, so any other exception escapes and fails the test on its own.
  try {
    call();
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Config);
    // what() includes the "config error: " prefix, which is why every expected message starts with
    // it.
    return e.what();
  }
  // A string no real message equals, so a comparison against the expected refusal fails and prints
  // what happened.
  return "<accepted>";
}

// after and expected are Unix milliseconds; the search must return the first matching instant
// strictly after `after`.
struct NextRunCase {
  const char* expression;
  int64_t after;
  int64_t expected;
};

// A null zone selects the UTC entry point; any other value is passed by name to the time-zone
// entry point.
void expect_next_runs(const std::vector<NextRunCase>& cases, const char* zone = nullptr) {
  for (const NextRunCase& c : cases) {
    // The trace names the expression, the start and the zone, so a failing row in a long table can
    // be found.
    SCOPED_TRACE(::testing::Message() << "'" << c.expression << "' after " << c.after << (zone ? " in " : "")
                                    << (zone ? zone : ""));
    const int64_t next = zone ? next_cron_run_in_timezone(c.expression, c.after, zone)
                              : next_cron_run_utc(c.expression, c.after);
    EXPECT_EQ(next, c.expected);
  }
}

// 1700000000 s is 800 s past the hour that began at 1699999200 s, so the next top of the hour is
// 1700002800000; starting exactly there gives the hour after, because the result must be strictly
// later.
TEST(CronNextRun, StrictlyAfterWholeSecondsFromTheEpoch) {
  expect_next_runs({
      {"0 0 * * * *", 1700000000000, 1700002800000},
      {"0 0 * * * *", 1700002800000, 1700006400000},
      {"*/5 * * * * *", 1000, 5000},
      {"*/5 * * * * *", 999, 5000},
      {"*/5 * * * * *", 4999, 5000},
      {"*/5 * * * * *", 5000, 10000},
      {"*/5 * * * * *", -1, 0},
      // Every instant before 1970 reads as the millisecond before it.
      {"*/5 * * * * *", -86400000, 0},
      {"*/5 * * * * *", kMin, 0},
      {"* * * * * *", 0, 1000},
      // Carries through every field at once.
      {"* * * * * *", utc(2024, 12, 31, 23, 59, 59), utc(2025, 1, 1)},
  });
}

TEST(CronNextRun, NamesRangesStepsListsAndYears) {
  // With a start of 10 and a step of 25 the minutes field selects 10 and 35, so after 00:35 the
  // next run is 01:10. The years 2024-2199/50 select 2024, 2074, 2124 and 2174, and 2024 has
  // already passed June 1.
  expect_next_runs({
      // Months and weekdays by name in any case; March has no weekday left,
      // April to December are not selected, so the year carries.
      {"0 0 12 * JAN-MAR mon-fri", utc(2024, 3, 29, 12), utc(2025, 1, 1, 12)},
      {"0 15,45 8-10/2 * * *", utc(2024, 5, 1, 8, 45), utc(2024, 5, 1, 10, 15)},
      {"30 */20 * * * *", utc(2024, 5, 1, 0, 40, 30), utc(2024, 5, 1, 1, 0, 30)},
      {"0 10/25 * * * *", utc(2024, 5, 1, 0, 35), utc(2024, 5, 1, 1, 10)},
      {"0 0 0 1 Jul,DEC *", utc(2024, 7, 1), utc(2024, 12, 1)},
      {"0 0 0 29 2 ?", utc(2024, 3, 1), utc(2028, 2, 29)},
      // 2024-09-10 is a Tuesday. 7, 0 and SUN are all Sunday.
      {"0 0 0 * * 7", utc(2024, 9, 10), utc(2024, 9, 15)},
      {"0 0 0 * * 0", utc(2024, 9, 10), utc(2024, 9, 15)},
      {"0 0 0 * * 5-7", utc(2024, 9, 14), utc(2024, 9, 15)},
      // One day field restricted: that field alone decides.
      {"0 0 0 ? * MON", utc(2024, 9, 10), utc(2024, 9, 16)},
      {"0 0 0 * * MON", utc(2024, 9, 10), utc(2024, 9, 16)},
      {"0 0 0 13 * ?", utc(2024, 9, 10), utc(2024, 9, 13)},
      {"0 0 0 13 * *", utc(2024, 9, 10), utc(2024, 9, 13)},
      // Both restricted: a day matching either fires (even a stepped field).
      {"0 0 0 13 * MON", utc(2024, 9, 10), utc(2024, 9, 13)},
      {"0 0 0 13 * MON", utc(2024, 9, 13), utc(2024, 9, 16)},
      {"0 0 0 */10 * MON", utc(2024, 9, 11), utc(2024, 9, 16)},
      // The year field.
      {"0 0 0 1 1 ? 2030", utc(2024, 6, 1), utc(2030, 1, 1)},
      {"0 0 0 1 1 ? 2024-2199/50", utc(2024, 6, 1), utc(2074, 1, 1)},
      {"0 0 0 1 1 * 2025,1999", utc(2024, 6, 1), utc(2025, 1, 1)},
      {"59 59 23 31 12 ? 2199", utc(2024, 6, 1), utc(2199, 12, 31, 23, 59, 59)},
      {"* * * * * * *", utc(2199, 12, 31, 23, 59, 58), utc(2199, 12, 31, 23, 59, 59)},
  });
}

TEST(CronNextRun, Shortcuts) {
  // 2024-09-10 is a Tuesday, so @weekly lands on Sunday the 15th and @monthly on October 1.
  const int64_t tuesday = utc(2024, 9, 10, 10, 20, 30);
  expect_next_runs({
      {"@yearly", tuesday, utc(2025, 1, 1)},
      {"@annually", tuesday, utc(2025, 1, 1)},
      {"@monthly", tuesday, utc(2024, 10, 1)},
      {"@weekly", tuesday, utc(2024, 9, 15)},
      {"@daily", tuesday, utc(2024, 9, 11)},
      {"@midnight", tuesday, utc(2024, 9, 11)},
      {"@hourly", tuesday, utc(2024, 9, 10, 11)},
      {" @Hourly\t", tuesday, utc(2024, 9, 10, 11)},
  });
}

// Each pair must parse to equal schedules, so equality covers the selected values and the two
// restriction flags. A step with a start runs to the field's maximum (10/20 gives 10, 30 and 50),
// and weekday 7 folds into 0.
TEST(CronParse, SpellingsOfOneSchedule) {
  const struct {
    const char* a;
    const char* b;
  } cases[] = {
      {"*/15 * * * * *", "0,15,30,45 * * * * *"},
      {"10/20 * * * * *", "10,30,50 * * * * *"},
      {"0 0 8-18/5 * * *", "0 0 8,13,18 * * *"},
      {"0 0 0 * * 7", "0 0 0 * * sun"},
      {"0 0 0 * * 7,0", "0 0 0 * * 0"},
      {"0 0 0 * feb-Apr *", "0 0 0 * 2,3,4 *"},
      {"0 0 0 ? * ?", "0 0 0 * * *"},
      {"0 0 0 * * * *", "0 0 0 * * *"},
      {" \t0  0\t0 * * *  ", "0 0 0 * * *"},
      {"00 05 * * * *", "0 5 * * * *"},
      {"@hourly", "0 0 * * * *"},
      {"@DAILY", "0 0 0 * * *"},
      {"@weekly", "0 0 0 * * 0"},
      {"@annually", "0 0 0 1 1 *"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cron(c.a), parse_cron(c.b)) << c.a << " vs " << c.b;
  }
  // A stepped day field counts as restricted, unlike a bare "*" or "?".
  const CronSchedule both = parse_cron("0 0 0 */2 * MON");
  EXPECT_TRUE(both.day_of_month_restricted && both.day_of_week_restricted);
  const CronSchedule neither = parse_cron("0 0 0 ? * *");
  EXPECT_FALSE(neither.day_of_month_restricted || neither.day_of_week_restricted);
}

TEST(CronParse, RefusalsNameTheProblem) {
  // Goes through next_cron_run_utc rather than parse_cron, showing that the run search reports
  // parse errors with the same text.
  EXPECT_EQ(refusal([] { next_cron_run_utc("* * * * *", 0); }),
            "config error: invalid cron expression '* * * * *': expected 6 or 7 fields, got 5");
  const struct {
    const char* expression;
    const char* message;
  } cases[] = {
      {"", "expected 6 or 7 fields, got 0"},
      {"  \t ", "expected 6 or 7 fields, got 0"},
      {"* * * * * * * *", "expected 6 or 7 fields, got 8"},
      {"61 * * * * *", "value 61 out of range 0-59 in the seconds field"},
      {"0 60 * * * *", "value 60 out of range 0-59 in the minutes field"},
      {"0 0 24 * * *", "value 24 out of range 0-23 in the hours field"},
      {"0 0 0 0 * *", "value 0 out of range 1-31 in the day of month field"},
      {"0 0 0 32 * *", "value 32 out of range 1-31 in the day of month field"},
      {"0 0 0 * 13 *", "value 13 out of range 1-12 in the month field"},
      {"0 0 0 * * 8", "value 8 out of range 0-7 in the day of week field"},
      {"0 0 0 * * * 1969", "value 1969 out of range 1970-2199 in the year field"},
      {"0 0 0 * * * 2200", "value 2200 out of range 1970-2199 in the year field"},
      {"99999999999999999999 * * * * *", "value 99999999999999999999 out of range 0-59 in the seconds field"},
      {"0 0 1-99 * * *", "value 99 out of range 0-23 in the hours field"},
      {"@often", "unknown shortcut '@often'"},
      {"@", "unknown shortcut '@'"},
      {"@daily 5", "unknown shortcut '@daily 5'"},
      {"*/0 * * * * *", "step 0 out of range 1-60 in the seconds field"},
      {"0 0 0 * * */9", "step 9 out of range 1-8 in the day of week field"},
      {"*/ * * * * *", "invalid step '' in the seconds field"},
      {"*/x * * * * *", "invalid step 'x' in the seconds field"},
      {"1/2/3 * * * * *", "invalid step '2/3' in the seconds field"},
      {"5-1 * * * * *", "reversed range 5-1 in the seconds field"},
      {"0 0 0 * * FRI-SUN", "reversed range FRI-SUN in the day of week field"},
      {"1- * * * * *", "invalid range '1-' in the seconds field"},
      {"-1 * * * * *", "invalid range '-1' in the seconds field"},
      {"1-2-3 * * * * *", "invalid range '1-2-3' in the seconds field"},
      {"1,,2 * * * * *", "empty list element in the seconds field"},
      {"1, * * * * *", "empty list element in the seconds field"},
      {"x * * * * *", "invalid value 'x' in the seconds field"},
      {"*-5 * * * * *", "invalid value '*' in the seconds field"},
      {"0 0 0 * MON *", "invalid value 'MON' in the month field"},
      {"0 0 0 * * JAN", "invalid value 'JAN' in the day of week field"},
      {"0 0 0 * * MONDAY", "invalid value 'MONDAY' in the day of week field"},
      {"0 0 0 JAN * *", "invalid value 'JAN' in the day of month field"},
      {"? * * * * *", "'?' is not allowed in the seconds field"},
      {"0 0 0 * * * ?", "'?' is not allowed in the year field"},
      {"0 0 0 ?,1 * *", "'?' must stand alone in the day of month field"},
      {"0 0 0 * * ?/2", "'?' must stand alone in the day of week field"},
      {"0 0 0 * * *\n", "invalid value '*\n' in the day of week field"},
  };
  // Every message is prefixed with the expression exactly as given, including its whitespace.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { parse_cron(c.expression); }),
              std::string("config error: invalid cron expression '") + c.expression + "': " + c.message);
  }
}

// These never match a real date in 1970-2199: February 30, the 31st of thirty-day months, a year
// already past, and February 29 of 2100, which is not a leap year.
TEST(CronNextRun, NeverFiringExpressionsHaveNoNextRun) {
  const char* never[] = {
      "0 0 0 30 2 ?",
      "0 0 0 31 4,6,9,11 ?",
      "0 0 0 1 1 ? 1999",
      "0 0 0 29 2 ? 2100",  // not a leap year
      "0 0 0 30 FEB ? 1970-2199",
  };
  for (const char* expression : never) {
    const std::string text = std::string("config error: no next run time for '") + expression + "'";
    // Both entry points turn "no run" into the same Config refusal, while next_run_after below
    // reports it as an empty optional.
    EXPECT_EQ(refusal([&] { next_cron_run_utc(expression, utc(2024, 1, 1)); }), text);
    EXPECT_EQ(refusal([&] { next_cron_run_in_timezone(expression, utc(2024, 1, 1), "Pacific/Kiritimati"); }),
              text);
  }
  // The search ends with 2199.
  EXPECT_EQ(next_run_after(parse_cron("* * * * * *"), utc(2199, 12, 31, 23, 59, 59)), std::nullopt);
  EXPECT_EQ(next_run_after(parse_cron("* * * * * *"), kMax), std::nullopt);
  // find_time_zone returns a reference, and next_run_after takes the zone by address.
  EXPECT_EQ(next_run_after(parse_cron("* * * * * *"), kMax, &find_time_zone("Asia/Tokyo")), std::nullopt);
}

TEST(CronTimeZone, UnknownZoneIsReportedBeforeTheExpression) {
  // A five-field expression with an unknown zone still reports the zone, so the zone is looked up
  // first; a valid zone lets the expression error through.
  EXPECT_EQ(refusal([] { next_cron_run_in_timezone("0 0 * * * *", 0, "Mars/Base"); }),
            "config error: invalid timezone 'Mars/Base'");
  EXPECT_EQ(refusal([] { next_cron_run_in_timezone("* * * * *", 0, "Mars/Base"); }),
            "config error: invalid timezone 'Mars/Base'");
  EXPECT_EQ(refusal([] { find_time_zone(""); }), "config error: invalid timezone ''");
  EXPECT_EQ(refusal([] { next_cron_run_in_timezone("* * * * *", 0, "Europe/Berlin"); }),
            "config error: invalid cron expression '* * * * *': expected 6 or 7 fields, got 5");
}

TEST(CronTimeZone, FieldsReadAsTheZonesWallClock) {
  // Berlin is UTC+1 in January and UTC+2 in July, so 09:00 local is 08:00Z and then 07:00Z. Sunday
  // 12:00Z is already 14:00 Sunday in Berlin, and Monday 00:30 local is 22:30Z the same day.
  expect_next_runs(
      {
          {"0 0 9 * * *", utc(2024, 1, 15), utc(2024, 1, 15, 8)},
          {"0 0 9 * * *", utc(2024, 7, 15), utc(2024, 7, 15, 7)},
          // The local day, not the UTC day, decides the weekday.
          {"0 30 0 * * MON", utc(2024, 9, 15, 12), utc(2024, 9, 15, 22, 30)},
      },
      "Europe/Berlin");
  // New York is UTC-5 in January, so local midnight on New Year's Day is 05:00Z.
  expect_next_runs({{"0 0 0 1 1 *", utc(2024, 6, 1), utc(2025, 1, 1, 5)}}, "America/New_York");
  // At the epoch New York's wall clock still reads 1969: an unrestricted year
  // field takes it, a restricted one starts with 1970.
  expect_next_runs({{"0 0 * * * *", -1, 0}, {"0 0 0 1 1 ? 1970", -1, utc(1970, 1, 1, 5)}},
                   "America/New_York");
}

TEST(CronTimeZone, DaylightSavingGapsFireAtTheirEndAndRepeatsOnce) {
  // Berlin: 2024-03-31 02:00 CET jumps to 03:00 CEST (01:00Z); 2024-10-27
  // 03:00 CEST falls back to 02:00 CET (01:00Z), so 02:00-02:59 repeats.
  expect_next_runs(
      {
          {"0 30 2 * * *", utc(2024, 3, 30, 12), utc(2024, 3, 31, 1)},
          {"0 30 2 * * *", utc(2024, 3, 31, 1), utc(2024, 4, 1, 0, 30)},
          {"0 30 2 * * *", utc(2024, 10, 26, 12), utc(2024, 10, 27, 0, 30)},
          {"0 30 2 * * *", utc(2024, 10, 27, 0, 30), utc(2024, 10, 28, 1, 30)},
          // Every skipped time of one gap fires once, together.
          {"0 */10 2 * * *", utc(2024, 3, 30, 12), utc(2024, 3, 31, 1)},
          {"0 */10 2 * * *", utc(2024, 3, 31, 1), utc(2024, 4, 1, 0)},
          // The repeated hour fires in its first pass only, also when the
          // search starts inside the second pass.
          {"0 */15 * * * *", utc(2024, 10, 27, 0, 50), utc(2024, 10, 27, 2)},
          {"0 */15 * * * *", utc(2024, 10, 27, 1, 5), utc(2024, 10, 27, 2)},
          {"0 45 2 * * *", utc(2024, 10, 27, 1, 10), utc(2024, 10, 28, 1, 45)},
          {"0 0 3 * * *", utc(2024, 10, 26, 12), utc(2024, 10, 27, 2)},
      },
      "Europe/Berlin");
}

// A plain scan of every second, day by day, from `from_second` for `days`
// days: the reference the field-by-field search must agree with.
std::optional<int64_t> scan_for_next(const CronSchedule& s, int64_t from_second, int days) {
  // The scan runs on UTC days only, starting at the day that contains from_second.
  const date::sys_days first_day =
      date::floor<date::days>(date::sys_seconds{std::chrono::seconds{from_second}});
  for (int offset = 0; offset < days; ++offset) {
    const date::sys_days day = first_day + date::days{offset};
    const date::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    // The years bitset is indexed from kCronFirstYear; days after kCronLastYear can never match.
    if (year > kCronLastYear || !s.years[year - kCronFirstYear]) continue;
    if (!s.months[static_cast<unsigned>(ymd.month())]) continue;
    const bool by_month_day = s.days_of_month[static_cast<unsigned>(ymd.day())];
    // c_encoding numbers Sunday 0 to Saturday 6, the index a parsed weekday 7 is folded onto.
    const bool by_weekday = s.days_of_week[date::weekday{day}.c_encoding()];
    const bool either = s.day_of_month_restricted && s.day_of_week_restricted;
    // When both day fields are restricted a day matching either one passes; otherwise the day must
    // satisfy both.
    if (either ? !(by_month_day || by_weekday) : !(by_month_day && by_weekday)) continue;
    const int64_t base = day.time_since_epoch() / std::chrono::seconds{1};
    for (int second = 0; second < 86400; ++second) {
      // Only the first day can hold seconds before from_second; these are skipped.
      if (base + second < from_second) continue;
      // The second of the day splits into its fields; 3725 gives hour 1, minute 2, second 5.
      if (s.hours[second / 3600] && s.minutes[second / 60 % 60] && s.seconds[second % 60]) {
        return (base + second) * 1000;
      }
    }
  }
  return std::nullopt;
}

// A random element of a field: a value, a range or a step, sometimes a list.
std::string random_field(std::mt19937_64& rng, int min, int max) {
  // Both bounds are inclusive, and b is drawn from a up, so generated ranges are never reversed.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto element = [&]() -> std::string {
    const int a = pick(min, max);
    const int b = pick(a, max);
    switch (pick(0, 5)) {
      case 0:
        return "*";
      case 1:
        return std::to_string(a);
      case 2:
        return std::to_string(a) + "-" + std::to_string(b);
      case 3:
        // Steps stay within 1 to the field's width, the limit the parser enforces; the stepped
        // range below also caps its step at 10.
        return "*/" + std::to_string(pick(1, max - min + 1));
      case 4:
        return std::to_string(a) + "/" + std::to_string(pick(1, max - min + 1));
      default:
        return std::to_string(a) + "-" + std::to_string(b) + "/" +
               std::to_string(pick(1, std::min(10, max - min + 1)));
    }
  };
  std::string field = element();
  // Appends zero to two further elements to form a list.
  for (int n = pick(0, 2); n > 0; --n) field += "," + element();
  return field;
}

TEST(CronNextRun, FieldSearchAgreesWithAPlainScan) {
  // A fixed seed makes each failing expression reproducible from its trace.
  std::mt19937_64 rng(20240910);
  constexpr int kWindowDays = 400;
  for (int round = 0; round < 400; ++round) {
    std::string expression =
        random_field(rng, 0, 59) + " " + random_field(rng, 0, 59) + " " + random_field(rng, 0, 23) + " ";
    // A day field is "?" one time in four, and the year field is present one time in three, within
    // 2020-2030.
    expression += (rng() % 4 == 0 ? "?" : random_field(rng, 1, 31)) + " ";
    expression += random_field(rng, 1, 12) + " ";
    expression += rng() % 4 == 0 ? "?" : random_field(rng, 0, 7);
    if (rng() % 3 == 0) expression += " " + random_field(rng, 2020, 2030);
    const int64_t after = std::uniform_int_distribution<int64_t>(utc(2020, 1, 1), utc(2030, 1, 1))(rng);
    SCOPED_TRACE(::testing::Message() << "'" << expression << "' after " << after);

    const CronSchedule schedule = parse_cron(expression);
    const std::optional<int64_t> next = next_run_after(schedule, after);
    // Strictly after in whole seconds: after = 5000 gives 6 s and after = 4999 gives 5 s, so 5000
    // ms is still found.
    const int64_t from_second = after / 1000 + 1;
    const std::optional<int64_t> scanned = scan_for_next(schedule, from_second, kWindowDays);
    // The scan covers only 400 days, so when it finds nothing the search may still return a later
    // run.
    if (scanned) {
      EXPECT_EQ(next, scanned);
    } else if (next) {
      // That run must lie no earlier than 399 days past from_second, which is at or before the end
      // of the scanned window.
      EXPECT_GE(*next, (from_second + int64_t{kWindowDays - 1} * 86400) * 1000);
    }
  }
}

TEST(CronParse, GarbageIsRefusedWithAMessage) {
  std::mt19937_64 rng(14);
  const std::string alphabet = "0123456789*/-,?@ \tJANFEBSUNMONjanmon";
  for (int round = 0; round < 6000; ++round) {
    // Lengths run from 0 to 39; even rounds use arbitrary bytes, NUL included, and odd rounds draw
    // from cron-like characters so that more inputs parse.
    std::string text(rng() % 40, '\0');
    for (char& c : text) {
      c = round % 2 == 0 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    }
    try {
      const CronSchedule schedule = parse_cron(text);
      // The start is a random 64-bit value, so negative and very large instants are searched too.
      const std::optional<int64_t> next = next_run_after(schedule, static_cast<int64_t>(rng()));
      if (next) {
        // Any run that is found must fall on a whole second.
        EXPECT_EQ(*next % 1000, 0) << text;
      }
    } catch (const QueueError& e) {
      const std::string prefix = "config error: invalid cron expression '" + text + "': ";
      // message(), not what(): the text may hold NUL bytes.
      const std::string& what = e.message();
      // ASSERT stops the test at the first message that does not repeat the expression, while the
      // next check requires a reason after the prefix.
      ASSERT_EQ(what.compare(0, prefix.size(), prefix), 0) << ::testing::PrintToString(what);
      EXPECT_GT(what.size(), prefix.size()) << what;
    }
  }
}

}  // namespace
}  // namespace tarvel
