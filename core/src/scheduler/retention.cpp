/*
 * Turns retention inputs into per-table windows and cutoffs, reports them, and runs the purge.
 * Windows are resolved by resolve_retention_windows (a configuration, else the legacy TTL, else
 * the defaults) and become cutoffs through retention_cutoffs. The effective-retention document and
 * the dry-run report both write the windows through the same JSON record, so their window keys
 * match. run_retention_pass chains the steps in order: win the election lock, resolve the windows,
 * log the default notice at most once per flag, publish the document, then run the purge steps,
 * each isolated so that one failure does not stop the rest.
 */
#include "scheduler/retention.h"

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "scheduler/election.h"
#include "storage/storage_ops.h"

namespace tarvel {

// std::map iterates its names in ascending order, so when several entries are bad, the first bad
// name in sort order decides which error is thrown. A value of 86400 becomes 86400000 ms; a value
// of 0 gives a window of 0, which is on and puts the cutoff at now.
RetentionConfig parse_retention_windows(const std::map<std::string, int64_t>& windows) {
  RetentionConfig config;
  for (const auto& [table, seconds] : windows) {
    // The value is judged before the name, so a negative value under an
    // unknown name reports the value.
    if (seconds < 0) throw QueueError::config("retention windows must be non-negative");
    // Only values above INT64_MAX / 1000 seconds fail here, because their milliseconds would
    // overflow the signed 64-bit range.
    const std::optional<int64_t> millis = checked_seconds_to_millis(seconds);
    if (!millis) throw QueueError::config("retention window too large, would overflow");
    const std::optional<HistoryTable> known = history_table_named(table);
    if (!known) throw QueueError::config(fmt::format("unknown retention table '{}'", table));
    // Only tables named in the map get a window; the rest keep the default-constructed value,
    // which is off.
    config[*known] = millis;
  }
  return config;
}

// ---- windows ------------------------------------------------------------------------

namespace {

// The pass, its steps and the default notice log under this target; only the unparseable-document
// warning uses the retention target.
constexpr std::string_view kMaintenanceTarget = "tarvel_core::scheduler::maintenance";
constexpr std::string_view kRetentionTarget = "tarvel_core::scheduler::retention";

// Millisecond units shared by the default windows and by the duration and instant text.
constexpr int64_t kDayMs = 86400000;
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kSecondMs = 1000;

// A negative window counts as off, so -1 gives nothing while 0 stays on as a window of 0.
std::optional<int64_t> window_if_on(std::optional<int64_t> window) {
  if (window && *window >= 0) return window;
  return std::nullopt;
}

// Saturating subtraction keeps a huge window from wrapping: now 1000000 with window 600000 gives
// 400000, while a window near INT64_MAX pins the cutoff at the lowest value instead of
// overflowing.
std::optional<int64_t> cutoff_of(std::optional<int64_t> window, int64_t now) {
  if (!window || *window < 0) return std::nullopt;
  return saturating_sub(now, *window);
}

// Built once on first use as a function-local static; the field order here is the key order of the
// written JSON, and these keys are the ones a stored document must use to be read back.
const JsonRecord<RetentionConfig>& retention_config_record() {
  static const JsonRecord<RetentionConfig> record(
      "RetentionConfig", {
                             json_field<&RetentionConfig::archived_jobs>("archived_jobs_ttl_ms"),
                             json_field<&RetentionConfig::dead_letter>("dead_letter_ttl_ms"),
                             json_field<&RetentionConfig::task_logs>("task_logs_ttl_ms"),
                             json_field<&RetentionConfig::task_metrics>("task_metrics_ttl_ms"),
                             json_field<&RetentionConfig::job_errors>("job_errors_ttl_ms"),
                         });
  return record;
}

// The windows nest through retention_config_record, so the document's inner keys are the same as
// the dry-run report's.
const JsonRecord<EffectiveRetention>& effective_retention_record() {
  static const JsonRecord<EffectiveRetention> record(
      "EffectiveRetention",
      {
          json_field<&EffectiveRetention::enabled>("enabled"),
          json_field<&EffectiveRetention::defaulted>("defaulted"),
          json_field<&EffectiveRetention::namespace_>("namespace"),
          json_field<&EffectiveRetention::reported_at>("reported_at"),
          json_field<&EffectiveRetention::windows>("windows", retention_config_record()),
      });
  return record;
}

}  // namespace

// 7 * kDayMs is 604800000 ms; these products are far below the 64-bit limit.
RetentionConfig default_retention_windows() {
  return RetentionConfig{
      .archived_jobs = 7 * kDayMs,
      .dead_letter = 30 * kDayMs,
      .task_logs = 3 * kDayMs,
      .task_metrics = 7 * kDayMs,
      .job_errors = 7 * kDayMs,
  };
}

RetentionConfig resolve_retention_windows(const std::optional<RetentionConfig>& config,
                                          std::optional<int64_t> legacy_ttl_ms) {
  // A configuration wins outright, even an empty one (every window off), and the legacy TTL is
  // then ignored.
  if (config) {
    RetentionConfig windows;
    // Each table passes through window_if_on, so a negative configured window is stored as off
    // rather than kept as a negative number.
    for (HistoryTable table : kHistoryTables) windows[table] = window_if_on((*config)[table]);
    return windows;
  }
  if (legacy_ttl_ms) {
    const std::optional<int64_t> all = window_if_on(legacy_ttl_ms);
    // A legacy TTL of 3600000 gives all five tables one hour; a negative one turns all five off.
    return RetentionConfig{all, all, all, all, all};
  }
  return default_retention_windows();
}

bool any_retention_window_on(const RetentionConfig& w) {
  for (HistoryTable table : kHistoryTables) {
    // Any single on window, even one of 0, makes retention count as enabled.
    if (window_if_on(w[table])) return true;
  }
  return false;
}

RetentionCutoffs retention_cutoffs(const RetentionConfig& w, int64_t now) {
  RetentionCutoffs cutoffs;
  for (HistoryTable table : kHistoryTables) cutoffs[table] = cutoff_of(w[table], now);
  return cutoffs;
}

// ---- the effective-retention document ----------------------------------------------

std::string retention_namespace_text(const std::optional<std::string>& namespace_) {
  // An absent namespace and the literal namespace "default" give the same text, so they share one
  // settings key.
  return namespace_ ? *namespace_ : std::string("default");
}

std::string effective_retention_key(const std::optional<std::string>& namespace_) {
  // An absent namespace gives the key "retention:effective:default".
  return "retention:effective:" + retention_namespace_text(namespace_);
}

std::string effective_retention_to_json(const EffectiveRetention& document) {
  std::string out;
  write_json_record(out, effective_retention_record(), document);
  return out;
}

EffectiveRetention effective_retention_from_json(std::string_view text) {
  // The record reader also takes a positional array; the document is only
  // ever an object.
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Leading whitespace is skipped first, so " [..." is also refused as a sequence.
  if (first != std::string_view::npos && text[first] == '[') {
    throw JsonError("invalid type: sequence, expected struct EffectiveRetention");
  }
  return read_json_record(text, effective_retention_record());
}

void publish_effective_retention(const Storage& storage, const std::optional<std::string>& namespace_,
                                 const EffectiveRetention& document, int64_t now) {
  std::string text;
  try {
    text = effective_retention_to_json(document);
  } catch (const JsonError& e) {
    // The JsonError is rethrown as a QueueError so that callers deal with one error type; storage
    // errors from the next line propagate unchanged.
    throw e.to_queue_error();
  }
  storage_set_setting(storage, effective_retention_key(namespace_), text, now);
}

std::optional<std::string> load_effective_retention(const Storage& storage,
                                                    const std::optional<std::string>& namespace_) {
  const std::optional<std::string> stored = storage_get_setting(storage, effective_retention_key(namespace_));
  if (!stored) return std::nullopt;
  // The stored text is not returned as is: it is parsed and written again, which drops unknown
  // keys and normalises the layout.
  return reread_effective_retention(retention_namespace_text(namespace_), *stored);
}

std::optional<std::string> reread_effective_retention(std::string_view namespace_text,
                                                      std::string_view stored) {
  // Only JsonError is caught, so a parse failure becomes a warning and nothing, while other
  // exceptions reach the caller.
  try {
    return effective_retention_to_json(effective_retention_from_json(stored));
  } catch (const JsonError& e) {
    log_warn(kRetentionTarget, "published retention document for {} is unparseable: {}", namespace_text,
             e.what());
    return std::nullopt;
  }
}

// ---- the dry run and the notice ----------------------------------------------------

std::string build_retention_dry_run_report(const Storage& storage,
                                           const std::optional<RetentionConfig>& config,
                                           std::optional<int64_t> legacy_ttl_ms,
                                           const std::optional<std::string>& namespace_,
                                           int64_t reference_time) {
  // The same resolution and cutoffs as the retention pass, so the preview counts what a pass at
  // reference_time would see for these inputs.
  const RetentionConfig windows = resolve_retention_windows(config, legacy_ttl_ms);
  const RetentionCounts counts =
      storage_retention_counts(storage, retention_cutoffs(windows, reference_time), reference_time);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("enabled");
  w.bool_value(any_retention_window_on(windows));
  w.key("defaulted");
  w.bool_value(retention_defaulted(config, legacy_ttl_ms));
  w.key("namespace");
  w.string_value(retention_namespace_text(namespace_));
  w.key("reference_time");
  w.int_value(reference_time);
  w.key("windows");
  // The resolved windows, not the raw configuration, are written, so negative configured windows
  // appear as off.
  retention_config_record().write_from(w, &windows);
  w.key("counts");
  w.begin_object();
  // Counts are written in kHistoryTables order, keyed by each table's name.
  for (HistoryTable table : kHistoryTables) {
    w.key(history_table_name(table));
    w.uint_value(counts[table]);
  }
  w.end_object();
  w.key("total");
  // retention_total sums the five counts shown above.
  w.uint_value(retention_total(counts));
  w.end_object();
  return out;
}

std::string retention_duration_text(int64_t w) {
  // The largest unit that divides the window exactly is chosen: 5400000 is not whole days or
  // hours, but 5400000 % 60000 is 0, so it prints "90m".
  if (w % kDayMs == 0) return fmt::format("{}d", w / kDayMs);
  if (w % kHourMs == 0) return fmt::format("{}h", w / kHourMs);
  if (w % kMinuteMs == 0) return fmt::format("{}m", w / kMinuteMs);
  if (w % kSecondMs == 0) return fmt::format("{}s", w / kSecondMs);
  return fmt::format("{}ms", w);
}

std::string retention_instant_text(int64_t millis) {
  using namespace std::chrono;
  // Whole days first, so that no duration arithmetic below can overflow.
  const int64_t days = millis / kDayMs - (millis % kDayMs < 0 ? 1 : 0);
  // The day numbers of the first and last dates the date library's year type can hold; days
  // outside them fall back to the raw "{}ms" form.
  constexpr int64_t kFirstDay = date::sys_days{date::year::min() / 1 / 1}.time_since_epoch().count();
  constexpr int64_t kLastDay = date::sys_days{date::year::max() / 12 / 31}.time_since_epoch().count();
  if (days < kFirstDay || days > kLastDay) return fmt::format("{}ms", millis);
  const int64_t in_day = millis - days * kDayMs;  // [0, kDayMs)
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const int64_t seconds = in_day / kSecondMs;
  const int64_t ms = in_day % kSecondMs;
  const int year = static_cast<int>(ymd.year());
  // A negative year is printed as a minus sign followed by its absolute value padded to four
  // digits, so year -5 prints as -0005.
  std::string out = fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year < 0 ? "-" : "",
                                year < 0 ? -year : year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), seconds / 3600, seconds / 60 % 60,
                                seconds % 60);
  if (ms != 0) out += fmt::format(".{:03}", ms);
  return out + "+00:00";
}

std::string default_retention_notice(std::string_view namespace_text, const RetentionConfig& w, int64_t now) {
  std::string out = fmt::format(
      "retention is ON by default for namespace '{}': history is auto-deleted on the recommended windows "
      "below. Set explicit windows, or pass an empty retention config to disable.",
      namespace_text);
  // The notice lists the tables in the order of the retention pass.
  for (HistoryTable table : {HistoryTable::ArchivedJobs, HistoryTable::DeadLetter, HistoryTable::TaskMetrics,
                             HistoryTable::JobErrors, HistoryTable::TaskLogs}) {
    // Off windows are skipped, so a defaulted configuration with every window off would print only
    // the first line.
    const std::optional<int64_t> window = window_if_on(w[table]);
    if (!window) continue;
    out += fmt::format("\n  {}: delete after {} (cutoff {})", history_table_name(table),
                       retention_duration_text(*window), retention_instant_text(saturating_sub(now, *window)));
  }
  return out;
}

void log_default_retention_notice(std::string_view namespace_text, const RetentionConfig& windows,
                                  int64_t now) {
  // The level is checked first, so the notice text, with its date formatting, is only built when
  // warnings are written.
  if (!log_enabled(LogLevel::Warn)) return;
  log_write(LogLevel::Warn, kMaintenanceTarget, default_retention_notice(namespace_text, windows, now));
}

// ---- the retention pass -------------------------------------------------------------

namespace {

// Runs one step; a failure is logged with the step's name and counts 0.
template <class Op>
uint64_t run_purge_step(std::string_view name, Op&& op) {
  try {
    // Only std::exception is caught; anything else thrown from a step leaves the pass.
    return op();
  } catch (const std::exception& e) {
    log_warn(kMaintenanceTarget, "{} failed: {}", name, e.what());
    return 0;
  }
}

}  // namespace

void run_retention_pass(const Storage& storage, const RetentionSettings& settings, std::string_view owner_id,
                        int64_t now, std::atomic<bool>& notice_logged,
                        const TopicMessagePurge& purge_topic_messages) {
  try {
    // Losing the election is normal for every scheduler but one, so it returns without a log line;
    // only an error while taking the lock is logged.
    if (!extend_or_acquire_lock(storage, kRetentionLock, owner_id, kRetentionLockTtlMs, now)) return;
  } catch (const std::exception& e) {
    log_warn(kMaintenanceTarget, "retention election failed: {}", e.what());
    return;
  }

  // The windows are resolved again on every pass from the settings the scheduler was built with.
  const RetentionConfig windows = resolve_retention_windows(settings.retention, settings.result_ttl_ms);
  const bool defaulted = retention_defaulted(settings.retention, settings.result_ttl_ms);
  const std::string namespace_text = retention_namespace_text(settings.namespace_);
  // exchange(true) both reads and sets the flag in one step, so concurrent passes sharing the flag
  // log the notice only once.
  if (defaulted && !notice_logged.exchange(true)) log_default_retention_notice(namespace_text, windows, now);

  // A failure to publish is logged and the purge still runs, since the document only reports the
  // windows.
  try {
    publish_effective_retention(storage, settings.namespace_,
                                EffectiveRetention{.enabled = any_retention_window_on(windows),
                                                   .defaulted = defaulted,
                                                   .namespace_ = namespace_text,
                                                   .reported_at = now,
                                                   .windows = windows},
                                now);
  } catch (const std::exception& e) {
    log_warn(kMaintenanceTarget, "publishing the retention windows failed: {}", e.what());
  }

  const RetentionCutoffs cutoffs = retention_cutoffs(windows, now);
  // The completed and dead steps always run, with an optional cutoff, because rows carrying their
  // own result_ttl_ms expire even when the table's window is off.
  const uint64_t completed = run_purge_step("purge_completed_with_ttl", [&] {
    return storage_purge_completed_with_ttl(storage, cutoffs.archived_jobs, now);
  });
  const uint64_t dead = run_purge_step(
      "purge_dead_with_ttl", [&] { return storage_purge_dead_with_ttl(storage, cutoffs.dead_letter, now); });
  // Steps 3 to 5 touch the store only while their window is on.
  uint64_t errors = 0;
  if (cutoffs.job_errors) {
    errors = run_purge_step("purge_job_errors",
                            [&] { return storage_purge_job_errors(storage, *cutoffs.job_errors); });
  }
  uint64_t metrics = 0;
  if (cutoffs.task_metrics) {
    metrics = run_purge_step("purge_metrics",
                             [&] { return storage_purge_metrics(storage, *cutoffs.task_metrics); });
  }
  uint64_t logs = 0;
  if (cutoffs.task_logs) {
    logs = run_purge_step("purge_task_logs",
                          [&] { return storage_purge_task_logs(storage, *cutoffs.task_logs); });
  }
  uint64_t messages = 0;
  // An empty std::function skips the step, and it counts 0.
  if (purge_topic_messages) {
    messages = run_purge_step("purge_topic_messages",
                              [&] { return purge_topic_messages(storage, now, kTopicMessagePurgeLimit); });
  }

  uint64_t total = 0;
  // Saturating addition keeps the total from wrapping; the summary is logged only when some step
  // deleted rows.
  for (uint64_t n : {completed, dead, errors, metrics, logs, messages}) total = saturating_add(total, n);
  if (total > 0) {
    log_info(kMaintenanceTarget,
             "auto-cleanup: purged {} completed, {} dead, {} errors, {} metrics, {} logs, {} topic messages",
             completed, dead, errors, metrics, logs, messages);
  }
}

}  // namespace tarvel
