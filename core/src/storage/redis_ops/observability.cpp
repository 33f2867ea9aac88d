/*
 * Stores and reads task logs, task metrics and replay history in Redis, each record a JSON
 * document under its own key with its id in indexes: sorted sets scored by time for logs and
 * metrics, a list per replayed job for replays. Reads walk an index in batches, load the named
 * documents, then filter by namespace and sort in memory. Purges hand purge_sweep a batch step,
 * purge_history_batch, which takes the oldest ids at or before the cutoff, reads their documents
 * to find the per-task or per-job index, and deletes everything in one pipeline.
 * RedisObservabilityOps forwards each method to the matching free function with its store.
 */
#include "storage/redis_ops/observability.h"

#include <algorithm>
#include <functional>
#include <tuple>

#include "common/number_text.h"
#include "common/uuid.h"
#include "model/log_entry_json.h"
#include "model/metric_json.h"
#include "model/replay_json.h"
#include "storage/ops/purges.h"
#include "storage/redis/documents.h"
#include "storage/redis/walkers.h"
#include "storage/redis_ops/job_history.h"
#include "storage/redis_ops/purges.h"

namespace tarvel {

namespace {

// Scores pass through double because sorted-set scores are doubles; writes (ZADD) and range bounds
// use this same text, so a bound equal to a record's time matches that record.
std::string score_text(int64_t at) { return f64_to_string(static_cast<double>(at)); }

// The keys of `ids` built by `key_of`, in order.
template <typename KeyOf>
std::vector<std::string> keys_of(const std::vector<std::string>& ids, KeyOf&& key_of) {
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  // Keys keep the order of `ids`, so purge_history_batch can pair keys[i] with ids[i] and
  // texts[i].
  for (const std::string& id : ids) keys.push_back(key_of(id));
  return keys;
}

// The documents named by the members of a sorted set whose scores lie in
// `range`, in score order, every one read (unreadable ones fail the call).
template <typename KeyOf, typename Decode>
auto load_range(RedisConnection& conn, std::string_view index, const ScoreRange& range, KeyOf&& key_of,
                Decode&& decode) {
  // The element type is whatever `decode` returns for one document, so the same helper yields
  // TaskMetricRow or TaskLogRow vectors.
  std::vector<std::invoke_result_t<Decode&, std::string_view>> out;
  // Batches of kRedisLoadBatch ids arrive in score order and are appended as loaded, so `out`
  // stays in score order across batches.
  redis_walk_score_range(conn, index, range, kRedisLoadBatch, RangeWalk::Advance,
                         [&](const std::vector<std::string>& ids) {
                           for (auto& doc : redis_load_documents(conn, keys_of(ids, key_of), Unreadable::Fail, decode))
                             out.push_back(std::move(doc));
                           // Never stops early: the whole range is read.
                           return Walk::Continue;
                         });
  return out;
}

// One batch of a history purge: up to kPurgeBatchSize ids of `all_index` at
// or before the cutoff; their documents are read, then one pipeline deletes
// each document and its all-index entry and, for a document that reads, the
// entry of the per-owner index `side_index` names for it. Returns the ids of
// the batch.
uint64_t purge_history_batch(RedisConnection& conn, const std::string& all_index, int64_t cutoff,
                             const std::function<std::string(std::string_view id)>& document_key,
                             const std::function<std::optional<std::string>(std::string_view text)>& side_index) {
  // Lowest scores first, up to and including the cutoff. The offset is always 0 because each batch
  // removes its ids from `all_index`, so the next call sees the following ones.
  const RedisReply reply = conn.command({"ZRANGEBYSCORE", all_index, "-inf", score_text(cutoff), "LIMIT", "0",
                                         std::to_string(kPurgeBatchSize)});
  std::vector<std::string> ids;
  for (const RedisReply& m : reply.array()) ids.push_back(m.string());
  // An empty range yields 0.
  if (ids.empty()) return 0;
  const std::vector<std::string> keys = keys_of(ids, document_key);
  // texts[i] belongs to keys[i]; an empty entry means no document was read, so its per-owner index
  // cannot be found.
  const std::vector<std::optional<std::string>> texts = redis_get_texts(conn, keys);
  RedisCommands removal;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (texts[i]) {
      // side_index decodes with Unreadable::Skip, so a document that does not decode gives no side
      // entry and its per-task or per-job entry stays behind.
      if (const std::optional<std::string> side = side_index(*texts[i])) removal.add({"ZREM", *side, ids[i]});
    }
    // The document and its all-index entry are removed whether or not the document read, so the
    // index always shrinks and the next batch moves on.
    removal.add({"DEL", keys[i]});
    removal.add({"ZREM", all_index, ids[i]});
  }
  // A plain pipeline, not a transaction: each command takes effect on its own.
  conn.pipeline(removal);
  // Counts ids in the batch, not documents deleted: a batch of 3 ids with one document already
  // gone still returns 3.
  return ids.size();
}

uint64_t count_at_or_before(const RedisStore& store, const std::string& all_index, int64_t cutoff) {
  RedisConnection conn = open_redis_connection(store);
  // Same inclusive bound as purge_history_batch, so the count matches what a purge would take
  // while nothing else changes.
  return static_cast<uint64_t>(conn.command({"ZCOUNT", all_index, "-inf", score_text(cutoff)}).integer());
}

}  // namespace

// ---- metrics --------------------------------------------------------------------------------

std::vector<TaskMetricRow> redis_get_metrics(const RedisStore& store, const std::optional<std::string>& task_name,
                                             int64_t since, const NamespaceScope& scope) {
  const RedisKeys keys = store.keys();
  // With a task name only that task's index is read; otherwise the all-metrics index.
  const std::string index = task_name ? keys.metrics_by_task(*task_name) : keys.metrics_all();
  RedisConnection conn = open_redis_connection(store);
  // The lower bound is inclusive: a metric recorded exactly at `since` is returned.
  std::vector<TaskMetricRow> metrics = load_range(
      conn, index, ScoreRange{score_text(since), "+inf"}, [&](std::string_view id) { return keys.metric(id); },
      metric_entry_from_json);
  // Filtering after loading means a document outside the scope is still read, and fails the call
  // if unreadable.
  std::erase_if(metrics, [&](const TaskMetricRow& m) { return !scope.admits(m.namespace_); });
  // Stable, so equal recorded_at keep the index order, which for equal scores is ascending member
  // (id) order.
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const TaskMetricRow& a, const TaskMetricRow& b) { return a.recorded_at > b.recorded_at; });
  return metrics;
}

uint64_t redis_purge_metrics(const RedisStore& store, int64_t cutoff) {
  const RedisKeys keys = store.keys();
  const std::string all = keys.metrics_all();
  RedisConnection conn = open_redis_connection(store);
  const auto document_key = [&](std::string_view id) { return keys.metric(id); };
  const auto by_task = [&](std::string_view text) -> std::optional<std::string> {
    // Skip rather than Fail: an undecodable document must not stop the purge.
    const std::optional<TaskMetricRow> metric = decode_document(text, Unreadable::Skip, metric_entry_from_json);
    if (!metric) return std::nullopt;
    return keys.metrics_by_task(metric->task_name);
  };
  // The one connection is reused by every batch purge_sweep runs.
  return purge_sweep([&](int64_t at) { return purge_history_batch(conn, all, at, document_key, by_task); },
                     cutoff, kRedisPurgeLogTarget);
}

uint64_t redis_count_metrics_before(const RedisStore& store, int64_t cutoff) {
  return count_at_or_before(store, store.keys().metrics_all(), cutoff);
}

// ---- replay history -------------------------------------------------------------------------

void redis_record_replay_history(const RedisStore& store, std::string_view original_job_id,
                                 std::string_view replay_job_id, const std::optional<Bytes>& original_result,
                                 const std::optional<Bytes>& replay_result,
                                 const std::optional<std::string>& original_error,
                                 const std::optional<std::string>& replay_error, int64_t now) {
  // A fresh UUIDv7 id per record; entries are never updated afterwards.
  const ReplayHistoryEntry entry{new_uuid_v7(),  std::string(original_job_id), std::string(replay_job_id),
                                 now,            original_result,              replay_result,
                                 original_error, replay_error};
  std::string document;
  serialize_replay_history_entry(entry, document);
  const RedisKeys keys = store.keys();
  RedisCommands commands;
  commands.add({"SET", keys.replay(entry.id), document});
  // RPUSH appends, so the list holds replay ids in recording order.
  commands.add({"RPUSH", keys.replay_by_original(original_job_id), entry.id});
  RedisConnection conn = open_redis_connection(store);
  conn.pipeline(commands);
}

std::vector<ReplayHistoryEntry> redis_get_replay_history(const RedisStore& store, std::string_view job_id) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::vector<std::string> ids;
  // 0 to -1 reads the whole list.
  const RedisReply listed = conn.command({"LRANGE", keys.replay_by_original(job_id), "0", "-1"});
  for (const RedisReply& m : listed.array()) ids.push_back(m.string());
  std::vector<ReplayHistoryEntry> history =
      redis_load_documents(conn, keys_of(ids, [&](std::string_view id) { return keys.replay(id); }),
                           Unreadable::Fail, replay_history_entry_from_json);
  // Sorted on (replayed_at, id) descending: two replays at time 10 come out with the larger id
  // first, both before any at time 9.
  std::sort(history.begin(), history.end(), [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) {
    return std::tie(a.replayed_at, a.id) > std::tie(b.replayed_at, b.id);
  });
  return history;
}

// ---- task logs ------------------------------------------------------------------------------

void redis_write_task_log(const RedisStore& store, std::string_view job_id, std::string_view task_name,
                          std::string_view level, std::string_view message, const std::optional<std::string>& extra,
                          const NamespaceScope& scope, int64_t now) {
  // The line carries scope.name() as its namespace, which later reads test with scope.admits.
  const TaskLogRow line{new_uuid_v7(),        std::string(job_id), std::string(task_name), std::string(level),
                        std::string(message), extra,               now,                    scope.name()};
  std::string document;
  serialize_log_entry(line, document);
  const RedisKeys keys = store.keys();
  // One score text for both indexes, so the per-job and all-index entries sort alike.
  const std::string score = score_text(now);
  RedisCommands commands;
  commands.add({"SET", keys.log(line.id), document});
  commands.add({"ZADD", keys.logs_by_job(job_id), score, line.id});
  commands.add({"ZADD", keys.logs_all(), score, line.id});
  RedisConnection conn = open_redis_connection(store);
  conn.pipeline(commands);
}

std::vector<TaskLogRow> redis_get_task_logs(const RedisStore& store, std::string_view job_id,
                                            const NamespaceScope& scope) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::vector<TaskLogRow> lines = load_range(
      conn, keys.logs_by_job(job_id), ScoreRange{}, [&](std::string_view id) { return keys.log(id); },
      log_entry_from_json);
  std::erase_if(lines, [&](const TaskLogRow& l) { return !scope.admits(l.namespace_); });
  // Ascending and stable: equal logged_at keep index order, ascending by id.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TaskLogRow& a, const TaskLogRow& b) { return a.logged_at < b.logged_at; });
  return lines;
}

std::vector<TaskLogRow> redis_query_task_logs(const RedisStore& store, const std::optional<std::string>& task_name,
                                              const std::optional<std::string>& level, int64_t since,
                                              int64_t limit, const NamespaceScope& scope) {
  // Answers at once, before any connection is opened.
  if (limit == 0) return {};
  const RedisKeys keys = store.keys();
  const auto log_key = [&](std::string_view id) { return keys.log(id); };
  RedisConnection conn = open_redis_connection(store);
  // With no filter every line passes, so Redis can apply the limit itself.
  if (!task_name && !level && scope.is_any()) {
    const std::string index = keys.logs_all();
    const std::string from = score_text(since);
    const std::string count = std::to_string(limit);
    // Reverse range from +inf down to `since` (inclusive) gives newest first, equal scores in
    // descending member order.
    std::vector<std::string_view> args{"ZREVRANGEBYSCORE", index, "+inf", from};
    // A negative limit omits LIMIT and reads every id; limit 5 adds LIMIT 0 5.
    if (limit > 0) args.insert(args.end(), {"LIMIT", "0", count});
    std::vector<std::string> ids;
    const RedisReply newest = conn.command(args);
    for (const RedisReply& m : newest.array()) ids.push_back(m.string());
    // Documents come back in the order of `ids`, keeping newest first.
    return redis_load_documents(conn, keys_of(ids, log_key), Unreadable::Fail, log_entry_from_json);
  }
  std::vector<TaskLogRow> out;
  const auto passes = [&](const TaskLogRow& l) {
    return (!task_name || l.task_name == *task_name) && (!level || l.level == *level) && scope.admits(l.namespace_);
  };
  // Filters apply in memory, so the index is walked in pages of kPurgeBatchSize and each page is
  // loaded whole before filtering.
  redis_walk_score_range(conn, keys.logs_all(), ScoreRange{score_text(since), "+inf", true}, kPurgeBatchSize,
                         RangeWalk::Advance, [&](const std::vector<std::string>& ids) {
                           std::vector<TaskLogRow> page =
                               redis_load_documents(conn, keys_of(ids, log_key), Unreadable::Fail, log_entry_from_json);
                           for (TaskLogRow& line : page) {
                             if (!passes(line)) continue;
                             out.push_back(std::move(line));
                             // Stops as soon as `limit` lines passed: with limit 3 and a page of 5
                             // passing lines, the last 2 are dropped. A negative limit never stops
                             // the walk.
                             if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) return Walk::Stop;
                           }
                           return Walk::Continue;
                         });
  return out;
}

uint64_t redis_purge_task_logs(const RedisStore& store, int64_t cutoff) {
  const RedisKeys keys = store.keys();
  const std::string all = keys.logs_all();
  RedisConnection conn = open_redis_connection(store);
  const auto document_key = [&](std::string_view id) { return keys.log(id); };
  const auto by_job = [&](std::string_view text) -> std::optional<std::string> {
    // Skip, as in the metrics purge, so the by-job entry of an undecodable line stays.
    const std::optional<TaskLogRow> line = decode_document(text, Unreadable::Skip, log_entry_from_json);
    if (!line) return std::nullopt;
    return keys.logs_by_job(line->job_id);
  };
  // The one connection serves every batch.
  return purge_sweep([&](int64_t at) { return purge_history_batch(conn, all, at, document_key, by_job); }, cutoff,
                     kRedisPurgeLogTarget);
}

uint64_t redis_count_task_logs_before(const RedisStore& store, int64_t cutoff) {
  // Counts logs:all at or before the cutoff, inclusive like the purge.
  return count_at_or_before(store, store.keys().logs_all(), cutoff);
}

// ---- the family -----------------------------------------------------------------------------

void RedisObservabilityOps::write_task_log(std::string_view job_id, std::string_view task_name,
                                           std::string_view level, std::string_view message,
                                           const std::optional<std::string>& extra, const NamespaceScope& scope,
                                           int64_t now) const {
  // Each method of the family forwards to its free function with the store it holds.
  redis_write_task_log(store_, job_id, task_name, level, message, extra, scope, now);
}

std::vector<TaskLogRow> RedisObservabilityOps::get_task_logs(std::string_view job_id,
                                                             const NamespaceScope& scope) const {
  return redis_get_task_logs(store_, job_id, scope);
}

std::vector<TaskLogRow> RedisObservabilityOps::query_task_logs(const std::optional<std::string>& task_name,
                                                               const std::optional<std::string>& level,
                                                               int64_t since, int64_t limit,
                                                               const NamespaceScope& scope) const {
  return redis_query_task_logs(store_, task_name, level, since, limit, scope);
}

std::vector<TaskMetricRow> RedisObservabilityOps::get_metrics(const std::optional<std::string>& task_name,
                                                              int64_t since, const NamespaceScope& scope) const {
  return redis_get_metrics(store_, task_name, since, scope);
}

std::vector<JobError> RedisObservabilityOps::get_job_errors(std::string_view job_id,
                                                            const NamespaceScope& scope) const {
  // A job's errors come from job_history's reader.
  return redis_get_job_errors(store_, job_id, scope);
}

void RedisObservabilityOps::record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                                                  const std::optional<Bytes>& original_result,
                                                  const std::optional<Bytes>& replay_result,
                                                  const std::optional<std::string>& original_error,
                                                  const std::optional<std::string>& replay_error,
                                                  int64_t now) const {
  redis_record_replay_history(store_, original_job_id, replay_job_id, original_result, replay_result,
                              original_error, replay_error, now);
}

std::vector<ReplayHistoryEntry> RedisObservabilityOps::get_replay_history(std::string_view original_job_id) const {
  return redis_get_replay_history(store_, original_job_id);
}

}  // namespace tarvel
