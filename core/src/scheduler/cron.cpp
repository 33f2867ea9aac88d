#include "scheduler/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarvel {
namespace {

// ---------------------------------------------------------------------------
// Parsing

enum class FieldNames { None, Months, Weekdays };

struct FieldInfo {
  const char* name;
  int min;
  int max;
  FieldNames names;
};

constexpr FieldInfo kSecondsField{"seconds", 0, 59, FieldNames::None};
constexpr FieldInfo kMinutesField{"minutes", 0, 59, FieldNames::None};
constexpr FieldInfo kHoursField{"hours", 0, 23, FieldNames::None};
constexpr FieldInfo kDayOfMonthField{"day of month", 1, 31, FieldNames::None};
constexpr FieldInfo kMonthField{"month", 1, 12, FieldNames::Months};
constexpr FieldInfo kDayOfWeekField{"day of week", 0, 7, FieldNames::Weekdays};
constexpr FieldInfo kYearField{"year", kCronFirstYear, kCronLastYear, FieldNames::None};

// The widest field is the year; every field's values fit one set this wide,
// indexed from the field's first value.
constexpr int kWidestField = kCronLastYear - kCronFirstYear + 1;
using FieldSet = std::bitset<kWidestField>;

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct Shortcut {
  std::string_view name;
  std::string_view expansion;
};

constexpr std::array<Shortcut, 7> kShortcuts = {{
    {"@yearly", "0 0 0 1 1 *"},
    {"@annually", "0 0 0 1 1 *"},
    {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"},
    {"@daily", "0 0 0 * * *"},
    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
}};

// Numbers beyond this are out of every field's range; reading stops growing
// there so that a long run of digits cannot overflow.
constexpr int kNumberCeiling = 1000000;
static_assert(kNumberCeiling > kCronLastYear);

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<int> read_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + (c - '0'), kNumberCeiling);
  }
  return value;
}

class Parser {
 public:
  explicit Parser(std::string_view expression) : expression_(expression) {}

  CronSchedule parse() {
    std::string_view text = expression_;
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '@') return Parser(expand_shortcut(text)).parse();

    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < text.size()) {
      size_t end = i;
      while (end < text.size() && !is_blank(text[end])) ++end;
      fields.push_back(text.substr(i, end - i));
      while (end < text.size() && is_blank(text[end])) ++end;
      i = end;
    }
    if (fields.size() != 6 && fields.size() != 7) {
      fail(fmt::format("expected 6 or 7 fields, got {}", fields.size()));
    }

    CronSchedule schedule;
    copy_bits(schedule.seconds, field(fields[0], kSecondsField), kSecondsField);
    copy_bits(schedule.minutes, field(fields[1], kMinutesField), kMinutesField);
    copy_bits(schedule.hours, field(fields[2], kHoursField), kHoursField);
    copy_bits(schedule.days_of_month, field(fields[3], kDayOfMonthField), kDayOfMonthField);
    copy_bits(schedule.months, field(fields[4], kMonthField), kMonthField);
    const FieldSet weekdays = field(fields[5], kDayOfWeekField);
    for (int day = 0; day <= 7; ++day) {
      if (weekdays[day]) schedule.days_of_week.set(day % 7);
    }
    if (fields.size() == 7) {
      copy_bits(schedule.years, field(fields[6], kYearField), kYearField, kCronFirstYear);
    } else {
      schedule.years.set();
    }
    schedule.day_of_month_restricted = !is_unrestricted_day(fields[3]);
    schedule.day_of_week_restricted = !is_unrestricted_day(fields[5]);
    return schedule;
  }

 private:
  [[noreturn]] void fail(std::string_view message) const {
    throw QueueError::config(fmt::format("invalid cron expression '{}': {}", expression_, message));
  }

  std::string_view expand_shortcut(std::string_view text) const {
    for (const Shortcut& shortcut : kShortcuts) {
      if (equals_ignoring_case(text, shortcut.name)) return shortcut.expansion;
    }
    fail(fmt::format("unknown shortcut '{}'", text));
  }

  static bool is_unrestricted_day(std::string_view text) { return text == "*" || text == "?"; }

  // Sets bit `value - first_bit` of `out` for each value of the field.
  template <size_t N>
  static void copy_bits(std::bitset<N>& out, const FieldSet& values, const FieldInfo& field_info,
                        int first_bit = 0) {
    for (int value = field_info.min; value <= field_info.max; ++value) {
      if (values[value - field_info.min]) out.set(value - first_bit);
    }
  }

  // The bit of each value a field selects, indexed from the field's first
  // value.
  FieldSet field(std::string_view text, const FieldInfo& field_info) const {
    const bool day_field = &field_info == &kDayOfMonthField || &field_info == &kDayOfWeekField;
    if (text == "?") {
      if (!day_field) fail(fmt::format("'?' is not allowed in the {} field", field_info.name));
      return element("*", field_info);
    }
    FieldSet values;
    for (std::string_view part : split(text, ',')) {
      if (part.empty()) fail(fmt::format("empty list element in the {} field", field_info.name));
      if (part == "?") {
        if (!day_field) fail(fmt::format("'?' is not allowed in the {} field", field_info.name));
        fail(fmt::format("'?' must stand alone in the {} field", field_info.name));
      }
      values |= element(part, field_info);
    }
    return values;
  }

  FieldSet element(std::string_view text, const FieldInfo& field_info) const {
    std::string_view base = text;
    int step = 1;
    bool stepped = false;
    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
      base = text.substr(0, slash);
      const std::string_view step_text = text.substr(slash + 1);
      const std::optional<int> n = read_number(step_text);
      if (!n) fail(fmt::format("invalid step '{}' in the {} field", step_text, field_info.name));
      const int count = field_info.max - field_info.min + 1;
      if (*n < 1 || *n > count) {
        fail(fmt::format("step {} out of range 1-{} in the {} field", step_text, count, field_info.name));
      }
      step = *n;
      stepped = true;
    }

    int first = field_info.min;
    int last = field_info.max;
    if (base == "?") fail(fmt::format("'?' must stand alone in the {} field", field_info.name));
    if (base != "*") {
      if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
        const std::string_view low = base.substr(0, dash);
        const std::string_view high = base.substr(dash + 1);
        if (low.empty() || high.empty() || high.find('-') != std::string_view::npos) {
          fail(fmt::format("invalid range '{}' in the {} field", base, field_info.name));
        }
        first = value(low, field_info);
        last = value(high, field_info);
        if (first > last) {
          fail(fmt::format("reversed range {} in the {} field", base, field_info.name));
        }
      } else {
        first = value(base, field_info);
        last = stepped ? field_info.max : first;
      }
    }

    FieldSet values;
    for (int v = first; v <= last; v += step) values.set(v - field_info.min);
    return values;
  }

  int value(std::string_view text, const FieldInfo& field_info) const {
    if (const std::optional<int> n = read_number(text)) {
      if (*n < field_info.min || *n > field_info.max) {
        fail(fmt::format("value {} out of range {}-{} in the {} field", text, field_info.min, field_info.max,
                         field_info.name));
      }
      return *n;
    }
    if (field_info.names == FieldNames::Months) {
      for (size_t i = 0; i < kMonthNames.size(); ++i) {
        if (equals_ignoring_case(text, kMonthNames[i])) return static_cast<int>(i) + 1;
      }
    } else if (field_info.names == FieldNames::Weekdays) {
      for (size_t i = 0; i < kWeekdayNames.size(); ++i) {
        if (equals_ignoring_case(text, kWeekdayNames[i])) return static_cast<int>(i);
      }
    }
    fail(fmt::format("invalid value '{}' in the {} field", text, field_info.name));
  }

  std::string_view expression_;
};

// ---------------------------------------------------------------------------
// Searching

// A wall-clock date and time, compared field by field.
struct Civil {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

Civil civil_of(date::local_seconds t) {
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const int64_t seconds = (t - day).count();
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(seconds / 3600),
          static_cast<int>(seconds / 60 % 60),
          static_cast<int>(seconds % 60)};
}

date::local_seconds local_of(const Civil& c) {
  const date::local_days day{date::year{c.year} / c.month / c.day};
  return day + std::chrono::hours{c.hour} + std::chrono::minutes{c.minute} + std::chrono::seconds{c.second};
}

int days_in_month(int year, int month) {
  const date::year_month_day_last last{date::year{year} / date::month{static_cast<unsigned>(month)} /
                                       date::last};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

int weekday_of(int year, int month, int day) {
  const date::sys_days days{date::year{year} / month / day};
  return static_cast<int>(date::weekday{days}.c_encoding());
}

// The first value at or above `from` that a field selects.
template <size_t N>
std::optional<int> next_value(const std::bitset<N>& values, int from) {
  for (int v = std::max(from, 0); v < static_cast<int>(N); ++v) {
    if (values[v]) return v;
  }
  return std::nullopt;
}

bool year_matches(const CronSchedule& s, int year) {
  // A wall clock can read 1969 at the start of the search (a zone west of
  // Greenwich on 1970-01-01 UTC); only an unrestricted year field takes it.
  if (year < kCronFirstYear) return s.years.all();
  return year <= kCronLastYear && s.years[year - kCronFirstYear];
}

bool day_matches(const CronSchedule& s, int year, int month, int day) {
  const bool by_month_day = s.days_of_month[day];
  const bool by_weekday = s.days_of_week[weekday_of(year, month, day)];
  if (s.day_of_month_restricted && s.day_of_week_restricted) return by_month_day || by_weekday;
  // An unrestricted field selects every value, so this is the other field alone.
  return by_month_day && by_weekday;
}

// The first wall-clock time at or after `c` that the schedule selects, or
// nullopt past the end of kCronLastYear.
//
// Each step either returns or moves `c` strictly forward: a field without a
// match at or after its current value carries into the next larger field and
// resets the smaller ones. Days are the only field walked one by one, so the
// search costs at most one step per remaining day up to the end of the range.
std::optional<Civil> first_match_from(const CronSchedule& s, Civil c) {
  while (c.year <= kCronLastYear) {
    if (!year_matches(s, c.year)) {
      int next = std::max(c.year + 1, kCronFirstYear);
      while (next <= kCronLastYear && !s.years[next - kCronFirstYear]) ++next;
      c = {next, 1, 1, 0, 0, 0};
      continue;
    }
    if (c.month > 12 || !s.months[c.month]) {
      const std::optional<int> month = c.month > 12 ? std::nullopt : next_value(s.months, c.month);
      c = month ? Civil{c.year, *month, 1, 0, 0, 0} : Civil{c.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    if (c.day > days_in_month(c.year, c.month)) {
      c = {c.year, c.month + 1, 1, 0, 0, 0};
      continue;
    }
    if (!day_matches(s, c.year, c.month, c.day)) {
      c = {c.year, c.month, c.day + 1, 0, 0, 0};
      continue;
    }
    const std::optional<int> hour = next_value(s.hours, c.hour);
    if (!hour) {
      c = {c.year, c.month, c.day + 1, 0, 0, 0};
      continue;
    }
    if (*hour != c.hour) c = {c.year, c.month, c.day, *hour, 0, 0};
    const std::optional<int> minute = next_value(s.minutes, c.minute);
    if (!minute) {
      c = {c.year, c.month, c.day, c.hour + 1, 0, 0};
      continue;
    }
    if (*minute != c.minute) c = {c.year, c.month, c.day, c.hour, *minute, 0};
    const std::optional<int> second = next_value(s.seconds, c.second);
    if (!second) {
      c = {c.year, c.month, c.day, c.hour, c.minute + 1, 0};
      continue;
    }
    c.second = *second;
    return c;
  }
  return std::nullopt;
}

// 2200-01-02T00:00:00Z: a later instant is in 2200 on every zone's wall
// clock (offsets stay within a day), so nothing can follow it.
constexpr int64_t kSearchEndSeconds = 7258204800;

}  // namespace

CronSchedule parse_cron(std::string_view expression) {
  return Parser(expression).parse();
}

std::optional<int64_t> next_run_after(const CronSchedule& schedule, int64_t after_millis,
                                      const date::time_zone* zone) {
  // Selected instants are whole seconds, so "strictly after" is "at or after
  // the next whole second". Every instant before 1970 reads as -1.
  const int64_t first_second = after_millis < 0 ? 0 : after_millis / 1000 + 1;
  if (first_second > kSearchEndSeconds) return std::nullopt;
  const date::sys_seconds from{std::chrono::seconds{first_second}};

  date::local_seconds start =
      zone != nullptr ? zone->to_local(from) : date::local_seconds{from.time_since_epoch()};
  // Wall-clock times map to instants in order (skipped ones to the end of
  // their gap, repeated ones to their first occurrence), so the first match
  // from the wall-clock reading of `from` is the answer, with one exception:
  // when `from` lies in the second pass of a repeated hour, the matches left
  // in that hour map back before `from` and the search resumes after it.
  while (true) {
    const std::optional<Civil> match = first_match_from(schedule, civil_of(start));
    if (!match) return std::nullopt;
    const date::local_seconds local = local_of(*match);
    if (zone == nullptr) return local.time_since_epoch().count() * 1000;

    const date::local_info info = zone->get_info(local);
    date::sys_seconds instant;
    date::local_seconds resume = local + std::chrono::seconds{1};
    switch (info.result) {
      case date::local_info::unique:
        instant = date::sys_seconds{(local - info.first.offset).time_since_epoch()};
        break;
      case date::local_info::nonexistent:
        instant = info.second.begin;
        break;
      case date::local_info::ambiguous: {
        instant = date::sys_seconds{(local - info.first.offset).time_since_epoch()};
        const date::local_seconds repeat_end{(info.first.end + info.first.offset).time_since_epoch()};
        resume = std::max(resume, repeat_end);
        break;
      }
    }
    if (instant >= from) return instant.time_since_epoch().count() * 1000;
    start = resume;
  }
}

const date::time_zone& find_time_zone(std::string_view name) {
  try {
    return *date::locate_zone(name);
  } catch (const std::exception&) {
    throw QueueError::config(fmt::format("invalid timezone '{}'", name));
  }
}

int64_t next_cron_run_utc(std::string_view expression, int64_t after_millis) {
  const std::optional<int64_t> next = next_run_after(parse_cron(expression), after_millis);
  if (!next) throw QueueError::config(fmt::format("no next run time for '{}'", expression));
  return *next;
}

int64_t next_cron_run_in_timezone(std::string_view expression, int64_t after_millis,
                                  std::string_view zone_name) {
  const date::time_zone& zone = find_time_zone(zone_name);
  const std::optional<int64_t> next = next_run_after(parse_cron(expression), after_millis, &zone);
  if (!next) throw QueueError::config(fmt::format("no next run time for '{}'", expression));
  return *next;
}

}  // namespace tarvel
