/*
 * Writes and reads what Redis keeps of a job's attempts: task metrics, per-job error lists, and
 * the sweep of old errors. Each writer comes in two forms: one appends commands to a caller's
 * RedisCommands, and one sends those same commands as a pipeline on a connection of its own. The
 * purge and the count share the SCAN of error-list keys and sweep_errors, so for the same lists
 * and cutoff they arrive at the same number. The purge rewrites each list inside
 * redis_optimistic_write on that list's key. Namespace visibility comes from redis_get_job, which
 * checks the live copy and then the archived one.
 */
#include "storage/redis_ops/job_history.h"

#include <algorithm>
#include <string>

#include "common/number_text.h"
#include "common/uuid.h"
#include "model/job_json.h"
#include "model/metric_json.h"
#include "storage/redis/documents.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/walkers.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {

namespace {

// COUNT hint for SCAN: roughly how many keys Redis examines per step, not a cap on how many keys
// are found.
constexpr int64_t kErrorScanCount = 100;

// What a purge makes of one list: the elements that stay, and how many were
// removed for age.
struct ErrorListSweep {
  // Views into the caller's elements vector; a sweep is valid only while that vector lives.
  std::vector<std::string_view> staying;
  uint64_t removed = 0;
  // Set for any element that leaves, including an unreadable one that removed does not count; e.g.
  // [unreadable, failed_at 50, failed_at 200] with cutoff 100 gives one staying, removed 1,
  // changed true.
  bool changed = false;
};

ErrorListSweep sweep_errors(const std::vector<std::string>& elements, int64_t cutoff) {
  ErrorListSweep out;
  for (const std::string& text : elements) {
    // Unreadable::Skip yields nothing for an element that does not decode instead of throwing,
    // which lets the purge drop it.
    const std::optional<JobError> error = decode_document(text, Unreadable::Skip, job_error_from_json);
    if (!error) {
      out.changed = true;
    } else if (error->failed_at < cutoff) {
      out.changed = true;
      ++out.removed;
    } else {
      out.staying.push_back(text);
    }
  }
  return out;
}

std::vector<std::string> list_elements(RedisConnection& conn, std::string_view key) {
  std::vector<std::string> out;
  // LRANGE 0 -1 reads the whole list; a missing key answers an empty array, so the result is
  // empty.
  const RedisReply reply = conn.command({"LRANGE", key, "0", "-1"});
  for (const RedisReply& r : reply.array()) out.push_back(r.string());
  return out;
}

std::vector<std::string> error_list_keys(const RedisStore& store, RedisConnection& conn) {
  std::vector<std::string> keys;
  // All SCAN batches are gathered before any list is read.
  redis_scan_keys(conn, store.keys().job_errors_pattern(), kErrorScanCount,
                  [&](const std::vector<std::string>& batch) {
                    keys.insert(keys.end(), batch.begin(), batch.end());
                    return Walk::Continue;
                  });
  return keys;
}

// With a namespace, whether a live or archived job of exactly it has the id.
bool job_visible(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope) {
  // Without a namespace no read is made at all; with one, an archived job counts as well as a live
  // one.
  return scope.is_any() || redis_get_job(store, job_id, scope).has_value();
}

}  // namespace

void redis_task_metric_commands(const RedisStore& store, RedisCommands& body, std::string_view task_name,
                                std::string_view job_id, int64_t wall_time_ns, int64_t memory_bytes,
                                bool succeeded, const std::optional<std::string>& ns, int64_t now) {
  // Each call draws a fresh id, so two calls for the same job write two separate entries.
  const TaskMetricRow metric{new_uuid_v7(),  std::string(task_name), std::string(job_id), wall_time_ns,
                             memory_bytes,   succeeded,              now,                 ns};
  std::string document;
  serialize_metric_entry(metric, document);
  const RedisKeys keys = store.keys();
  // recorded_at, as double text, scores both indexes, so either can be ranged by time.
  const std::string score = f64_to_string(static_cast<double>(now));
  body.add({"SET", keys.metric(metric.id), document});
  body.add({"ZADD", keys.metrics_all(), score, metric.id});
  body.add({"ZADD", keys.metrics_by_task(task_name), score, metric.id});
}

void redis_record_task_metric(const RedisStore& store, std::string_view task_name, std::string_view job_id,
                              int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                              const std::optional<std::string>& ns, int64_t now) {
  RedisCommands commands;
  redis_task_metric_commands(store, commands, task_name, job_id, wall_time_ns, memory_bytes, succeeded, ns,
                             now);
  RedisConnection conn = open_redis_connection(store);
  // A pipeline, not MULTI/EXEC: the three writes travel together but are not sent as a
  // transaction.
  conn.pipeline(commands);
}

void redis_job_error_commands(const RedisStore& store, RedisCommands& body, std::string_view job_id,
                              int32_t attempt, std::string_view error, int64_t now) {
  std::string document;
  serialize_job_error(JobError{new_uuid_v7(), std::string(job_id), attempt, std::string(error), now}, document);
  // RPUSH creates the list on the first error and appends each later one at the tail, so oldest
  // stays first.
  body.add({"RPUSH", store.keys().job_errors(job_id), document});
}

void redis_record_job_error(const RedisStore& store, std::string_view job_id, int32_t attempt,
                            std::string_view error, const NamespaceScope& scope, int64_t now) {
  // An id not visible in the scope is dropped silently, with no error.
  if (!job_visible(store, job_id, scope)) return;
  RedisCommands body;
  redis_job_error_commands(store, body, job_id, attempt, error, now);
  RedisConnection conn = open_redis_connection(store);
  conn.pipeline(body);
}

std::vector<JobError> redis_get_job_errors(const RedisStore& store, std::string_view job_id,
                                           const NamespaceScope& scope) {
  if (!job_visible(store, job_id, scope)) return {};
  RedisConnection conn = open_redis_connection(store);
  std::vector<JobError> errors =
      decode_documents(list_elements(conn, store.keys().job_errors(job_id)), Unreadable::Fail, job_error_from_json);
  // e.g. elements with attempts 2, 1, 2 in list order come out as 1, 2, 2, the two attempt-2
  // entries in the order recorded.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const JobError& a, const JobError& b) { return a.attempt < b.attempt; });
  return errors;
}

uint64_t redis_purge_job_errors(const RedisStore& store, int64_t cutoff) {
  RedisConnection conn = open_redis_connection(store);
  uint64_t total = 0;
  for (const std::string& key : error_list_keys(store, conn)) {
    uint64_t removed = 0;
    redis_optimistic_write(conn, {key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
      const std::vector<std::string> elements = list_elements(c, key);
      const ErrorListSweep sweep = sweep_errors(elements, cutoff);
      // The callback runs again after each aborted attempt; resetting here keeps a count from an
      // aborted pass from being added when the final pass finds nothing to change.
      removed = 0;
      // A list that loses nothing is not rewritten.
      if (!sweep.changed) return std::nullopt;
      removed = sweep.removed;
      RedisCommands rewrite;
      // DEL followed by RPUSH of the stored text rebuilds the list in its original order; when
      // nothing stays, the DEL alone removes the key.
      rewrite.add({"DEL", key});
      if (!sweep.staying.empty()) {
        std::vector<std::string_view> push{"RPUSH", key};
        push.insert(push.end(), sweep.staying.begin(), sweep.staying.end());
        rewrite.add(push);
      }
      return rewrite;
    });
    total += removed;
  }
  return total;
}

uint64_t redis_count_job_errors_before(const RedisStore& store, int64_t cutoff) {
  RedisConnection conn = open_redis_connection(store);
  uint64_t total = 0;
  for (const std::string& key : error_list_keys(store, conn)) {
    // The same read and classification as the purge, with no WATCH and no write.
    total += sweep_errors(list_elements(conn, key), cutoff).removed;
  }
  return total;
}

}  // namespace tarvel
