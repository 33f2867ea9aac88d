/*
 * Converts job statuses, topic modes and step kinds to and from their names, texts and stored
 * codes. It also builds a new job from enqueue options, validates debounced enqueues and pages
 * jobs newest first in memory. The status tables are indexed by the enum's integer code. The
 * parse_ functions match exactly and return nothing on a miss, while the *_from_text and
 * stored-code readers fall back to a default value.
 */
#include "storage/job.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"

namespace tarvel {

namespace {

// Indexed by status code; static_assert pins the count to the enum.
constexpr std::array<std::string_view, JOB_STATUS_COUNT> kVariantNames = {
    "Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"};
// Kept in the same code order as kVariantNames and the enum, so the index is the status code.
constexpr std::array<std::string_view, JOB_STATUS_COUNT> kHostTexts = {
    "pending", "running", "complete", "failed", "dead", "cancelled"};
// Ties the count to Cancelled's value: changing JOB_STATUS_COUNT without changing that code fails
// to compile.
static_assert(static_cast<int32_t>(JobStatus::Cancelled) == JOB_STATUS_COUNT - 1);

// Any code outside 0..JOB_STATUS_COUNT-1 maps to index 0 ("Pending"), so a table read never leaves
// its array.
size_t status_index(JobStatus status) {
  auto code = static_cast<int32_t>(status);
  // Every JobStatus value in the program comes from the constructors below,
  // which never produce a code outside the table.
  return (code >= 0 && code < JOB_STATUS_COUNT) ? static_cast<size_t>(code) : 0;
}

}  // namespace

std::string_view job_status_variant_name(JobStatus status) {
  return kVariantNames[status_index(status)];
}

std::string_view job_status_host_text(JobStatus status) { return kHostTexts[status_index(status)]; }

std::optional<JobStatus> parse_job_status_variant(std::string_view name) {
  // A linear scan over the six exact names, so "pending" in lower case returns nothing.
  for (int32_t code = 0; code < JOB_STATUS_COUNT; ++code) {
    if (kVariantNames[static_cast<size_t>(code)] == name) return static_cast<JobStatus>(code);
  }
  return std::nullopt;
}

std::optional<JobStatus> job_status_from_code(int64_t code) {
  // The range is checked before the cast. Example: 6 and -1 both give nothing, and 3 gives Failed.
  if (code < 0 || code >= JOB_STATUS_COUNT) return std::nullopt;
  return static_cast<JobStatus>(code);
}

JobStatus job_status_from_stored_code(int64_t code) {
  // Example: stored code 9 reads as Pending instead of failing the listing.
  return job_status_from_code(code).value_or(JobStatus::Pending);
}

std::string_view fmt_topic_mode(TopicMode mode) {
  // Any mode other than Log displays as "Fanout".
  return mode == TopicMode::Log ? "Log" : "Fanout";
}

TopicMode topic_mode_from_text(std::string_view text) {
  return text == "log" ? TopicMode::Log : TopicMode::Fanout;
}

std::string_view step_kind_variant_name(StepKind kind) {
  return kind == StepKind::Sleep ? "sleep" : "run";
}

std::optional<StepKind> parse_step_kind_variant(std::string_view name) {
  if (name == "run") return StepKind::Run;
  if (name == "sleep") return StepKind::Sleep;
  return std::nullopt;
}

StepKind step_kind_from_text(std::string_view text) {
  // Lenient, unlike parse_step_kind_variant. Example: "Sleep" reads as Run here but is refused
  // there.
  return text == "sleep" ? StepKind::Sleep : StepKind::Run;
}

Job new_job_from_options(EnqueueOptions options) {
  Job job;
  // The clock is read before the id is drawn, so created_at never follows
  // the time embedded in the id.
  job.created_at = now_millis();
  job.id = new_uuid_v7();
  job.queue = std::move(options.queue);
  job.task_name = std::move(options.task_name);
  job.payload = std::move(options.payload);
  job.status = JobStatus::Pending;
  job.priority = options.priority;
  job.scheduled_at = options.scheduled_at;
  job.retry_count = 0;
  job.max_retries = options.max_retries;
  job.timeout_ms = options.timeout_ms;
  job.unique_key = std::move(options.unique_key);
  job.metadata = std::move(options.metadata);
  job.notes = std::move(options.notes);
  job.cancel_requested = false;
  job.expires_at = options.expires_at;
  job.result_ttl_ms = options.result_ttl_ms;
  job.namespace_ = std::move(options.namespace_);
  // Only whether dependencies exist survives into the job, because the list itself is dropped with
  // the options.
  job.has_deps = !options.depends_on.empty();
  job.debounce_key = std::move(options.debounce_key);
  return job;
}

std::string validate_debounce_options(const EnqueueOptions& options,
                                      const DebounceOptions& debounce) {
  // The checks run in this fixed order, and only the first failure is thrown. Example: a window of
  // 0 with max_wait_ms -1 reports the window.
  if (!options.debounce_key || options.debounce_key->empty()) {
    throw QueueError::config("enqueue_debounced requires a non-empty debounce_key");
  }
  if (debounce.window_ms <= 0) {
    throw QueueError::config(
        fmt::format("debounce window_ms must be positive, got {}", debounce.window_ms));
  }
  // Equal values pass. Example: window 1000 with max_wait 1000 is accepted, while max_wait 999 is
  // refused.
  if (debounce.max_wait_ms < debounce.window_ms) {
    throw QueueError::config(fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})",
                                         debounce.max_wait_ms, debounce.window_ms));
  }
  // Zero is an accepted cap, and only a negative one is refused.
  if (debounce.max_pending && *debounce.max_pending < 0) {
    throw QueueError::config(fmt::format(
        "debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, "
        "not a negative cap",
        *debounce.max_pending));
  }
  return *options.debounce_key;
}

bool job_newer_first(const Job& a, const Job& b) {
  // A newer created_at sorts first. An equal instant falls back to the greater id.
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, with a proper prefix first: byte order.
  return a.id > b.id;
}

std::vector<Job> page_jobs_after_cursor(std::vector<Job> jobs,
                                        const std::optional<KeysetCursor>& cursor, int64_t limit) {
  // The sort is stable, so jobs equal in both created_at and id keep their input order.
  std::stable_sort(jobs.begin(), jobs.end(), job_newer_first);
  if (cursor) {
    std::erase_if(jobs, [&](const Job& job) {
      // Strictly after means older, or the same instant with a smaller id. Example: for cursor
      // (1000, "b"), (999, "z") and (1000, "a") are kept, while (1000, "b") and (1001, "a") are
      // dropped.
      bool after = job.created_at < cursor->millis ||
                   (job.created_at == cursor->millis && job.id < cursor->id);
      return !after;
    });
  }
  // A negative limit becomes 0 and yields an empty page. Example: limit -3 keeps nothing.
  auto keep = static_cast<uint64_t>(std::max<int64_t>(limit, 0));
  if (jobs.size() > keep) jobs.resize(static_cast<size_t>(keep));
  return jobs;
}

}  // namespace tarvel
