// Retention: how long each history table keeps its rows, the document that
// tells every process sharing a store which windows are in force, the
// preview of what a purge would delete, and the retention pass that the
// scheduler's maintenance runs on its cleanup passes.
//
// A window is on when present (and not negative); rows older than its
// cutoff, now minus the window (saturating), go. Archived jobs and dead
// letters that carry their own result_ttl_ms expire by it instead, whether
// their table's window is on or not.
//
// Retention is store-wide: the scheduler that wins the "tarvel:retention"
// election purges every namespace with its own windows, and publishes the
// effective-retention document under its own namespace only.
//
// The effective-retention document, stored as the setting
// "retention:effective:{namespace or default}", compact JSON, keys in order:
//   {"enabled":bool,"defaulted":bool,"namespace":text,"reported_at":i64,
//    "windows":{"archived_jobs_ttl_ms":i64|null,"dead_letter_ttl_ms":...,
//               "task_logs_ttl_ms":...,"task_metrics_ttl_ms":...,
//               "job_errors_ttl_ms":...}}
// Read back, the five outer keys are required, once each, with their JSON
// types (reported_at an integer in the signed 64-bit range); the windows
// keys are optional (missing or null: off); any key given twice, or text
// after the closing brace, makes the document unparseable; other keys are
// skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/history_tables.h"
#include "storage/storage.h"

namespace tarvel {

// Explicit retention windows in milliseconds, one per table. A window is on
// only when present. A queue without a configuration at all leaves the
// choice of windows to the core's defaults.
using RetentionConfig = RetentionWindows;

// Reads windows given as seconds per table name. Per entry, in the map's
// order, throws QueueError::config with the text: "retention windows must be
// non-negative" for a negative value, "retention window too large, would
// overflow" for a value whose milliseconds leave the signed 64-bit range,
// then "unknown retention table '{}'" for a name outside the five tables.
// An empty map gives a configuration with every window off.
RetentionConfig parse_retention_windows(const std::map<std::string, int64_t>& windows);

// ---- windows ------------------------------------------------------------------------

// The built-in windows: archived jobs 7 days, dead letters 30 days, task
// logs 3 days, task metrics and job errors 7 days.
RetentionConfig default_retention_windows();

// The windows a queue uses: a configuration, when given, alone (a negative
// window is off; the legacy TTL is ignored); else a legacy TTL for all five
// (all off when negative); else the defaults.
RetentionConfig resolve_retention_windows(const std::optional<RetentionConfig>& config,
                                          std::optional<int64_t> legacy_ttl_ms);

// True when the windows are the defaults: neither input given.
inline bool retention_defaulted(const std::optional<RetentionConfig>& config,
                                std::optional<int64_t> legacy_ttl_ms) {
  return !config && !legacy_ttl_ms;
}

// True when at least one resolved window is on.
bool any_retention_window_on(const RetentionConfig& windows);

// now minus each window that is on, saturating; none for a window off.
RetentionCutoffs retention_cutoffs(const RetentionConfig& windows, int64_t now);

// ---- the effective-retention document ----------------------------------------------

struct EffectiveRetention {
  bool enabled = false;
  bool defaulted = false;
  std::string namespace_;
  int64_t reported_at = 0;
  RetentionConfig windows;

  bool operator==(const EffectiveRetention&) const = default;
};

// The namespace as retention names it: the queue's, or "default".
std::string retention_namespace_text(const std::optional<std::string>& namespace_);

// "retention:effective:" followed by the namespace text.
std::string effective_retention_key(const std::optional<std::string>& namespace_);

std::string effective_retention_to_json(const EffectiveRetention& document);

// Throws JsonError (its message says why) for an unparseable document.
EffectiveRetention effective_retention_from_json(std::string_view text);

// Stores the document under the namespace's key, replacing any earlier one;
// a storage failure throws.
void publish_effective_retention(const Storage& storage, const std::optional<std::string>& namespace_,
                                 const EffectiveRetention& document, int64_t now);

// A stored document of the namespace named `namespace_text`, written again
// from its parsed fields (compact, keys in order, unknown keys dropped), or
// nothing when it does not parse, which is logged as a warning under
// tarvel_core::scheduler::retention: "published retention document for {}
// is unparseable: {}" with the namespace text and the reader's message.
std::optional<std::string> reread_effective_retention(std::string_view namespace_text,
                                                      std::string_view stored);

// The namespace's published document, written again from its parsed fields
// (compact, keys in order, unknown keys dropped); nothing when none is
// stored or it does not parse, the latter logged once as a warning under
// tarvel_core::scheduler::retention: "published retention document for {}
// is unparseable: {}". A storage failure throws.
std::optional<std::string> load_effective_retention(const Storage& storage,
                                                    const std::optional<std::string>& namespace_);

// ---- the dry run and the notice ----------------------------------------------------

// The preview of what retention would delete at `reference_time`, across
// every namespace of the store, as compact JSON:
//   {"enabled":..,"defaulted":..,"namespace":..,"reference_time":..,
//    "windows":{..},"counts":{"archived_jobs":..,"dead_letter":..,
//    "task_logs":..,"task_metrics":..,"job_errors":..},"total":..}
// A storage failure throws; nothing partial is returned.
std::string build_retention_dry_run_report(const Storage& storage,
                                           const std::optional<RetentionConfig>& config,
                                           std::optional<int64_t> legacy_ttl_ms,
                                           const std::optional<std::string>& namespace_,
                                           int64_t reference_time);

// A window as the notice shows it: whole days "{}d", else whole hours "{}h",
// minutes "{}m", seconds "{}s", else "{}ms"; 0 is "0d".
std::string retention_duration_text(int64_t window_ms);

// An instant as RFC 3339 in UTC ("2023-11-07T22:13:20+00:00", with ".mmm"
// only when the milliseconds are not zero); an instant outside the years
// -32767 to 32767 as "{}ms".
std::string retention_instant_text(int64_t millis);

// The whole notice text: one line naming the namespace, then
// "\n  {table}: delete after {duration} (cutoff {instant})" per window that
// is on, in the order archived_jobs, dead_letter, task_metrics, job_errors,
// task_logs.
std::string default_retention_notice(std::string_view namespace_text, const RetentionConfig& windows,
                                     int64_t now);

// Logs the notice at warning level under tarvel_core::scheduler::maintenance.
void log_default_retention_notice(std::string_view namespace_text, const RetentionConfig& windows,
                                  int64_t now);

// ---- the retention pass -------------------------------------------------------------

inline constexpr std::string_view kRetentionLock = "tarvel:retention";
inline constexpr int64_t kRetentionLockTtlMs = 300000;
// Most topic messages one pass removes.
inline constexpr int64_t kTopicMessagePurgeLimit = 10000;

// The retention inputs of a scheduler, as its queue was built.
struct RetentionSettings {
  std::optional<RetentionConfig> retention;  // the queue's `retention`, if given
  std::optional<int64_t> result_ttl_ms;      // the queue's `result_ttl`: the legacy TTL
  std::optional<std::string> namespace_;
};

// The last step of the pass: removes expired messages of log topics, at most
// `limit`, and returns how many went; throws on a storage failure. Empty:
// the step counts 0.
using TopicMessagePurge = std::function<uint64_t(const Storage& storage, int64_t now, int64_t limit)>;

// One retention pass of the scheduler `owner_id`, at `now`:
//   1. extend or acquire "tarvel:retention" (ttl 300000 ms); on failure log
//      "retention election failed: {}"; not held: return, silently. The
//      lock is never released: the holder renews it at its next pass.
//   2. resolve the windows; with the default windows log the notice when
//      `notice_logged` was still false (it is set, once per scheduler).
//   3. publish the effective-retention document for the namespace (failure
//      logged "publishing the retention windows failed: {}", the pass goes
//      on).
//   4. the six steps, in order: "purge_completed_with_ttl",
//      "purge_dead_with_ttl", then, each only when its window is on,
//      "purge_job_errors", "purge_metrics", "purge_task_logs", and last
//      "purge_topic_messages" (now, kTopicMessagePurgeLimit). A failing step
//      logs "{} failed: {}" with its name and counts 0; the next one runs.
//   5. when anything went, logs at info level "auto-cleanup: purged {}
//      completed, {} dead, {} errors, {} metrics, {} logs, {} topic
//      messages".
// Records go to tarvel_core::scheduler::maintenance (the sweep cap warning
// to its own target). Never throws.
void run_retention_pass(const Storage& storage, const RetentionSettings& settings, std::string_view owner_id,
                        int64_t now, std::atomic<bool>& notice_logged,
                        const TopicMessagePurge& purge_topic_messages);

}  // namespace tarvel
