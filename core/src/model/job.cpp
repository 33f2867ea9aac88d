#include "model/job.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace tarvel {

namespace {

// Indexed by status code; static_assert pins the count to the enum.
constexpr std::array<std::string_view, kJobStatusCount> kVariantNames = {"Pending", "Running", "Complete",
                                                                         "Failed",  "Dead",    "Cancelled"};
constexpr std::array<std::string_view, kJobStatusCount> kHostTexts = {"pending", "running", "complete",
                                                                      "failed",  "dead",    "cancelled"};
static_assert(static_cast<int32_t>(JobStatus::Cancelled) == kJobStatusCount - 1);

size_t status_index(JobStatus status) {
  auto code = static_cast<int32_t>(status);
  // Every JobStatus value in the program comes from the constructors below,
  // which never produce a code outside the table.
  return (code >= 0 && code < kJobStatusCount) ? static_cast<size_t>(code) : 0;
}

}  // namespace

std::string_view job_status_variant_name(JobStatus status) {
  return kVariantNames[status_index(status)];
}

std::string_view job_status_host_text(JobStatus status) {
  return kHostTexts[status_index(status)];
}

std::optional<JobStatus> parse_job_status_variant(std::string_view name) {
  for (int32_t code = 0; code < kJobStatusCount; ++code) {
    if (kVariantNames[static_cast<size_t>(code)] == name) return static_cast<JobStatus>(code);
  }
  return std::nullopt;
}

std::optional<JobStatus> job_status_from_code(int64_t code) {
  if (code < 0 || code >= kJobStatusCount) return std::nullopt;
  return static_cast<JobStatus>(code);
}

JobStatus job_status_from_stored_code(int64_t code) {
  return job_status_from_code(code).value_or(JobStatus::Pending);
}

std::string page_cursor_text(int64_t millis, std::string_view id) {
  return fmt::format("{}:{}", millis, id);
}

KeysetCursor decode_page_cursor(std::string_view text) {
  auto refuse = [&] { return QueueError::unavailable(fmt::format("invalid cursor: {}", text)); };
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) throw refuse();
  std::string_view number = text.substr(0, colon);
  // from_chars takes a leading "-" but no "+"; a "+" is allowed only before
  // a digit, so "+-1" and a lone "+" stay refused.
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-') throw refuse();
  }
  int64_t millis = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, millis);
  if (number.empty() || ec != std::errc() || ptr != end || millis < 0) throw refuse();
  return KeysetCursor{millis, std::string(text.substr(colon + 1))};
}

bool job_newer_first(const Job& a, const Job& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, with a proper prefix first: byte order.
  return a.id > b.id;
}

std::vector<Job> page_jobs_after_cursor(std::vector<Job> jobs, const std::optional<KeysetCursor>& cursor,
                                        int64_t limit) {
  std::stable_sort(jobs.begin(), jobs.end(), job_newer_first);
  if (cursor) {
    std::erase_if(jobs, [&](const Job& job) {
      bool after =
          job.created_at < cursor->millis || (job.created_at == cursor->millis && job.id < cursor->id);
      return !after;
    });
  }
  auto keep = static_cast<uint64_t>(std::max<int64_t>(limit, 0));
  if (jobs.size() > keep) jobs.resize(static_cast<size_t>(keep));
  return jobs;
}

}  // namespace tarvel
