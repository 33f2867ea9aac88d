/*
 * Turns the listing methods' host arguments into core values, refusing bad ones with ValueError.
 */
#include "queue/page_args.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "binding/errors.h"

namespace tarvel::py {

namespace {

// Seven texts for six statuses: "completed" also maps to Complete, though the error text names
// only "complete".
constexpr std::array<std::pair<std::string_view, JobStatus>, 7> kStatusTexts = {{
    {"pending", JobStatus::Pending},
    {"running", JobStatus::Running},
    {"complete", JobStatus::Complete},
    {"completed", JobStatus::Complete},
    {"failed", JobStatus::Failed},
    {"dead", JobStatus::Dead},
    {"cancelled", JobStatus::Cancelled},
}};

}  // namespace

// First exact match wins, case-sensitive: "Pending" or " pending" is refused.
std::optional<JobStatus> parse_job_status_filter(const std::optional<std::string>& status) {
  if (!status) return std::nullopt;
  for (const auto& [text, code] : kStatusTexts) {
    if (text == *status) return code;
  }
  throw HostError(
      PyExc_ValueError,
      fmt::format("Invalid status: {}. Use: pending, running, complete, failed, dead, cancelled", *status));
}

std::optional<KeysetCursor> parse_cursor_arg(const std::optional<std::string>& after) {
  if (!after) return std::nullopt;
  return refusals_as_value_error([&] { return decode_page_cursor(*after); });
}

// Zero passes both checks; only negatives are refused.
void check_limit_offset(int64_t limit, int64_t offset) {
  if (limit < 0 || offset < 0) throw HostError(PyExc_ValueError, "limit and offset must be non-negative");
}

void check_limit(int64_t limit) {
  if (limit < 0) throw HostError(PyExc_ValueError, "limit must be non-negative");
}

}  // namespace tarvel::py
