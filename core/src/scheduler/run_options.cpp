/*
 * Parses per-task and per-queue run options from text and JSON: rate strings like "100/m", the
 * on_excess choice, and a JSON object of queue settings. parse_rate_text splits on one slash,
 * reads the count with parse_decimal after Unicode-aware trimming, and maps the unit to seconds.
 * parse_queue_configs is lenient: bad JSON gives empty settings and bad fields are skipped, while
 * the task-option parsers throw QueueError::config.
 */
#include "scheduler/run_options.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/error.h"
#include "common/utf8.h"

namespace tarvel {
namespace {

// These are the Unicode White_Space code points, including U+2000 to U+200A via the default
// branch.
bool is_white_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The length of the white-space character at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  uint32_t cp = 0;
  // A byte that does not start a valid UTF-8 sequence gives n of 0 and ends the trim.
  const size_t n = utf8_sequence(s, i, &cp);
  return n != 0 && is_white_space(cp) ? n : 0;
}

std::string_view trim(std::string_view s) {
  for (size_t n; !s.empty() && (n = space_at(s, 0)) != 0;) s.remove_prefix(n);
  // From the end: step back over continuation bytes to a sequence's start.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t n = space_at(s, start);
    // The sequence found must end exactly at the string's end; otherwise the last character is not
    // white space and trimming stops.
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

// Only a is lowered, and only ASCII letters, so b must already be lowercase; every caller passes a
// lowercase literal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The decimal float form: [+-] (inf | infinity | nan) in any case, or
// [+-] digits [. digits] [(e|E) [+-] digits] with a digit on either side
// of the point.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  // The sign is removed here because std::from_chars refuses a leading '+'; it is applied again at
  // the end.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::string_view mantissa = s, exponent;
  bool negative_exponent = false;
  const size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    mantissa = s.substr(0, e);
    exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative_exponent = exponent[0] == '-';
      exponent.remove_prefix(1);
    }
    // An exponent must have at least one digit after its optional sign, so "1e" and "1e+" are
    // refused.
    if (exponent.empty() || !all_digits(exponent)) return std::nullopt;
  }
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // A digit is needed on one side of the point: ".5" and "5." pass, while "." and "" are refused.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  double value = 0;
  // The form is checked above; from_chars reads it without a locale. An
  // exponent out of range answers result_out_of_range with no value: read
  // it as the overflow or underflow it is.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // A negative exponent out of range is read as underflow to 0; a positive one, such as 1e999,
    // as infinity.
    value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{} || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> unit_seconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second") return 1.0;
  if (unit == "m" || unit == "min" || unit == "minute") return 60.0;
  if (unit == "h" || unit == "hr" || unit == "hour") return 3600.0;
  return std::nullopt;
}

}  // namespace

std::optional<RateSpec> parse_rate_text(std::string_view text) {
  const size_t slash = text.find('/');
  // Exactly one slash is allowed, so "1/2/m" and "100" are both refused.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  const std::optional<double> count = parse_decimal(trim(text.substr(0, slash)));
  const std::optional<double> seconds = unit_seconds(trim(text.substr(slash + 1)));
  if (!count || !seconds) return std::nullopt;
  // Only NaN and negative counts are refused; infinity passes. "100/m" gives count 100 and 100 /
  // 60, about 1.667 per second.
  if (std::isnan(*count) || *count < 0) return std::nullopt;
  return RateSpec{*count, *count / *seconds};
}

std::optional<RateSpec> parse_task_rate_option(const std::optional<std::string>& text, std::string_view option,
                                               std::string_view task_name) {
  if (!text) return std::nullopt;
  if (std::optional<RateSpec> rate = parse_rate_text(*text)) return rate;
  throw QueueError::config(
      fmt::format("invalid {} {} for task {}: expected a rate like \"100/m\"", option, *text, task_name));
}

bool parse_on_excess(const std::optional<std::string>& text, std::string_view task_name) {
  // The match is exact and case-sensitive: "Drop" throws, while an absent value means defer.
  if (!text || *text == "defer") return false;
  if (*text == "drop") return true;
  throw QueueError::config(
      fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"", *text, task_name));
}

std::optional<CodelSettings> parse_queue_codel_settings(const JsonValue& value) {
  const JsonObject* object = value.if_object();
  if (!object) return std::nullopt;
  const JsonValue* target = object->find("codel_target_ms");
  const JsonValue* interval = object->find("codel_interval_ms");
  if (!target || !interval) return std::nullopt;
  const std::optional<int64_t> t = target->as_i64();
  const std::optional<int64_t> i = interval->as_i64();
  // Both settings must be present, integer and positive; otherwise the queue gets no CoDel
  // settings, with no error.
  if (!t || !i || *t <= 0 || *i <= 0) return std::nullopt;
  return CodelSettings{*t, *i};
}

QueueRunSettings parse_queue_configs(std::string_view json_text) {
  QueueRunSettings out;
  JsonValue root;
  try {
    root = parse_json_value(json_text);
  } catch (const JsonError&) {
    // Unparseable JSON yields empty settings rather than an error, and so does a root that is not
    // an object.
    return out;
  }
  const JsonObject* queues = root.if_object();
  if (!queues) return out;
  for (const JsonMember& member : *queues) {
    QueueSettings settings;
    if (const JsonObject* fields = member.value.if_object()) {
      if (const JsonValue* rate = fields->find("rate_limit")) {
        if (const std::string* text = rate->if_string()) {
          // A rate string that does not parse is silently ignored, leaving the queue without a
          // rate limit.
          if (std::optional<RateSpec> spec = parse_rate_text(*text)) settings.rate_limit = spec->bucket();
        }
      }
      if (const JsonValue* cap = fields->find("max_concurrent")) {
        const std::optional<uint64_t> n = cap->as_u64();
        // A value above the 32-bit unsigned range is ignored; 3000000000 is held at 2147483647.
        if (n && *n <= std::numeric_limits<uint32_t>::max()) {
          // The cap is unsigned 32-bit; the scheduler keeps a signed count,
          // so the few values above its range are held at its maximum.
          settings.max_concurrent = static_cast<int32_t>(std::min<uint64_t>(*n, std::numeric_limits<int32_t>::max()));
        }
      }
      if (const JsonValue* order = fields->find("dispatch_order")) {
        // Only the exact string "lifo" selects newest-first order; any other value leaves the
        // default.
        if (const std::string* text = order->if_string(); text && *text == "lifo") {
          out.newest_first.insert(member.name);
        }
      }
      if (std::optional<CodelSettings> codel = parse_queue_codel_settings(member.value)) {
        out.codel.emplace_back(member.name, *codel);
      }
    }
    // Every member is listed, even one whose value is not an object, which gets default settings.
    out.queues.emplace_back(member.name, settings);
  }
  return out;
}

}  // namespace tarvel
