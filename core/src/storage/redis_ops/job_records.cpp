/*
 * Loads and stores job documents in Redis and keeps their indexes in step. A live job lives at
 * job:<id> and an archived one at its archived key. The loaders read the live copy first and fall
 * back to the archived one, clearing debounce_key on archived copies. Status lookups ask the
 * status sets inside MULTI/EXEC before reading any document. The writers only append commands to a
 * caller's RedisCommands: the archive move, the return to Pending and the subscription backlog
 * updates. redis_store_job and redis_write_pending_job send those commands as one transaction. The
 * single-id and visiting lookups skip any id that redis_id_names_key flags, without building a key
 * from it.
 */
#include "storage/redis_ops/job_records.h"

#include <algorithm>
#include <array>
#include <functional>

#include "common/error.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/time.h"
#include "model/batch.h"
#include "model/job_json.h"
#include "model/job_metadata.h"
#include "storage/ops/enqueue.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/scripts.h"

namespace tarvel {

namespace {

// The log target of the backlog reindex warning below.
constexpr std::string_view kPubsubLogTarget = "tarvel_core::storage::redis_backend::pubsub";

// Integer codes of the two live statuses, used to name their status-set keys.
constexpr int32_t kPendingCode = static_cast<int32_t>(JobStatus::Pending);
constexpr int32_t kRunningCode = static_cast<int32_t>(JobStatus::Running);

// A view of the caller's namespace string; it is valid only while ns lives.
std::optional<std::string_view> ns_view(const std::optional<std::string>& ns) {
  if (!ns) return std::nullopt;
  return std::string_view(*ns);
}

std::optional<Job> load_at(RedisConnection& conn, const std::string& key) {
  // A nil reply (missing key) gives nullopt, while a document that does not decode throws through
  // Unreadable::Fail.
  std::optional<std::string> text = conn.command({"GET", key}).string_or_nil();
  if (!text) return std::nullopt;
  return decode_document(*text, Unreadable::Fail, job_from_json);
}

// Every sorted-set score written here goes through this, so all of them share one text form.
std::string score_text(int64_t value) {
  return f64_to_string(static_cast<double>(value));
}

std::string serialized(const Job& job) {
  std::string document;
  serialize_job(job, document);
  return document;
}

}  // namespace

std::string redis_unique_key(const RedisStore& store, const std::optional<std::string>& ns,
                             std::string_view unique_key) {
  return store.keys().jobs_unique(ns_view(ns), unique_key);
}

std::string redis_debounce_key(const RedisStore& store, const std::optional<std::string>& ns,
                               std::string_view debounce_key) {
  return store.keys().jobs_debounce(ns_view(ns), debounce_key);
}

std::optional<std::string> redis_job_debounce_key(const RedisStore& store, const Job& job) {
  // A job without a debounce_key has no debounce set; the write builders then skip the ZADD/ZREM
  // on it.
  if (!job.debounce_key) return std::nullopt;
  return redis_debounce_key(store, job.namespace_, *job.debounce_key);
}

std::optional<Job> redis_load_job(const RedisStore& store, RedisConnection& conn, std::string_view id) {
  // An id that names a store key is treated as missing, with no read.
  if (redis_id_names_key(id)) return std::nullopt;
  return load_at(conn, store.keys().job(id));
}

std::optional<Job> redis_load_archived_job(const RedisStore& store, RedisConnection& conn,
                                           std::string_view id) {
  if (redis_id_names_key(id)) return std::nullopt;
  std::optional<Job> job = load_at(conn, store.keys().archived(id));
  // The archive move removes the id from its debounce set (see redis_job_write_commands), and an
  // archived copy is returned without the key to match.
  if (job) job->debounce_key.reset();
  return job;
}

std::vector<std::string> redis_job_keys(const RedisKeys& keys, std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Keys are in the order of ids, so reply i belongs to ids[i]; unlike the single loaders, no id
  // is checked with redis_id_names_key here.
  for (const std::string& id : ids) out.push_back(keys.job(id));
  return out;
}

std::vector<std::string> redis_archived_keys(const RedisKeys& keys, std::span<const std::string> ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(keys.archived(id));
  return out;
}

std::vector<Job> redis_load_jobs(const RedisStore& store, RedisConnection& conn, const std::vector<std::string>& ids) {
  return redis_load_documents(conn, redis_job_keys(store.keys(), ids), Unreadable::Fail, job_from_json);
}

std::vector<Job> redis_load_archived_jobs(const RedisStore& store, RedisConnection& conn,
                                          const std::vector<std::string>& ids) {
  std::vector<Job> jobs =
      redis_load_documents(conn, redis_archived_keys(store.keys(), ids), Unreadable::Fail, job_from_json);
  for (Job& job : jobs) job.debounce_key.reset();
  return jobs;
}

namespace {

// Visits the stored text of each of `ids` in place (valid only during the
// call): its live document, then, for the ids whose live key holds nothing
// or whose live text `visit` turned down (it answers false), the archived
// one. Two pipelined reads at most, each in batches of kRedisVisitBatch. An
// id naming a store key is never visited, and no key is built from it.
void visit_job_texts(const RedisStore& store, RedisConnection& conn, std::span<const std::string> ids,
                     const std::function<bool(size_t, std::string_view, bool)>& visit) {
  const RedisKeys keys = store.keys();
  std::vector<size_t> positions;
  std::vector<std::string> documents;
  // positions maps a reply index back to an index into ids, because skipped ids shift later
  // replies; e.g. ids [a, k, b] with k flagged give positions [0, 2].
  for (size_t i = 0; i < ids.size(); ++i) {
    if (redis_id_names_key(ids[i])) continue;
    positions.push_back(i);
    documents.push_back(keys.job(ids[i]));
  }
  std::vector<size_t> not_live;
  redis_visit_texts(conn, documents, [&](size_t at, std::optional<std::string_view> text) {
    // A live text that visit refuses also goes to the archived read, so a mismatched live document
    // does not hide the archived copy.
    if (!text || !visit(positions[at], *text, true)) not_live.push_back(positions[at]);
  });
  // When every id was answered live, the second read is skipped.
  if (not_live.empty()) return;
  documents.clear();
  for (size_t i : not_live) documents.push_back(keys.archived(ids[i]));
  redis_visit_texts(conn, documents, [&](size_t at, std::optional<std::string_view> text) {
    // visit's answer on an archived text is ignored; an id with neither key is never visited.
    if (text) visit(not_live[at], *text, false);
  });
}

}  // namespace

std::vector<std::optional<RedisJobText>> redis_load_job_texts(const RedisStore& store, RedisConnection& conn,
                                                              std::span<const std::string> ids) {
  std::vector<std::optional<RedisJobText>> out(ids.size());
  visit_job_texts(store, conn, ids, [&](size_t i, std::string_view text, bool live) {
    // Copied, because the view ends with the callback; live records which key answered, so the
    // decoder knows whether to clear debounce_key.
    out[i] = RedisJobText{std::string(text), live};
    return true;
  });
  return out;
}

Job redis_decode_job_text(const RedisJobText& text) {
  // With Unreadable::Fail, a text that does not read throws rather than yielding nothing, so the
  // dereference sees a value.
  Job job = *decode_document(text.text, Unreadable::Fail, job_from_json);
  if (!text.live) job.debounce_key.reset();
  return job;
}

Job redis_get_live_job(const RedisStore& store, std::string_view id) {
  // Only the live document is consulted; a flagged id, a missing id and an archived job all throw
  // job_not_found.
  if (redis_id_names_key(id)) throw QueueError::job_not_found(std::string(id));
  RedisConnection conn = open_redis_connection(store);
  std::optional<Job> job = redis_load_job(store, conn, id);
  if (!job) throw QueueError::job_not_found(std::string(id));
  return std::move(*job);
}

Job redis_get_job_in_namespace(const RedisStore& store, std::string_view id,
                               const std::optional<std::string>& ns) {
  Job job = redis_get_live_job(store, id);
  // With ns given, a job of any other namespace, including none, throws the same error as a
  // missing one.
  if (ns && job.namespace_ != ns) throw QueueError::job_not_found(std::string(id));
  return job;
}

std::optional<Job> redis_get_job(const RedisStore& store, std::string_view id, const NamespaceScope& scope) {
  if (redis_id_names_key(id)) return std::nullopt;
  RedisConnection conn = open_redis_connection(store);
  std::optional<Job> job = redis_load_job(store, conn, id);
  // The archived key is read only when there is no live document, so the live copy wins.
  if (!job) job = redis_load_archived_job(store, conn, id);
  // A job outside the scope answers nullopt, just like a missing one; its archived copy is not
  // tried.
  if (job && !scope.admits(job->namespace_)) return std::nullopt;
  return job;
}

std::vector<std::optional<Job>> redis_get_jobs(const RedisStore& store, std::span<const std::string> ids,
                                               const NamespaceScope& scope) {
  std::vector<std::optional<Job>> found(ids.size());
  // When every id is flagged, no connection is opened and every slot stays nullopt.
  if (std::ranges::all_of(ids, [](const std::string& id) { return redis_id_names_key(id); })) return found;
  RedisConnection conn = open_redis_connection(store);
  // Each document is decoded where the reply lies, into its id's place. A
  // document filed under another id answers nothing for it.
  visit_job_texts(store, conn, ids, [&](size_t i, std::string_view text, bool live) {
    std::optional<Job> job = decode_document(text, Unreadable::Fail, job_from_json);
    // Returning false sends this id on to the archived read.
    if (job->id != ids[i]) return false;
    if (!live) job->debounce_key.reset();
    // A live job outside the scope hides its archived copy.
    if (scope.admits(job->namespace_)) found[i] = std::move(job);
    return true;
  });
  return found;
}

namespace {

// A status set and the status of the jobs it holds.
struct StatusSet {
  std::string key;
  JobStatus status;
};

// Answers in `found` the ids at `positions` that one of `sets` holds, each
// with the status of the first set holding it. Every set is asked at one
// instant (MULTI/EXEC): a job moves between the sets (a retry takes a
// Running job back to Pending), and asked one set at a time it could be
// missed in all of them.
void statuses_from_sets(RedisConnection& conn, std::span<const std::string> ids, std::span<const size_t> positions,
                        std::span<const StatusSet> sets, std::vector<std::optional<JobStatus>>& found) {
  // Nothing to ask: no transaction is sent.
  if (positions.empty()) return;
  RedisCommands reads;
  std::vector<std::string_view> args;
  // For each batch of up to kRedisVisitBatch positions, one SMISMEMBER per set in sets order, so
  // reply r covers batch r / sets.size() and set r % sets.size(); with 2 sets, reply 2 is batch 1,
  // set 0.
  for (size_t from = 0; from < positions.size(); from += kRedisVisitBatch) {
    const size_t to = std::min(positions.size(), from + kRedisVisitBatch);
    for (const StatusSet& set : sets) {
      args.assign({"SMISMEMBER", set.key});
      for (size_t at = from; at < to; ++at) args.push_back(ids[positions[at]]);
      reads.add(args);
    }
  }
  // A refused transaction (nullopt) or a reply count that does not match throws instead of leaving
  // statuses half answered.
  const std::optional<std::vector<RedisReply>> replies = conn.transaction(reads);
  if (!replies || replies->size() != reads.size()) {
    throw QueueError::redis("unexpected reply: the status sets' transaction did not answer");
  }
  for (size_t r = 0; r < replies->size(); ++r) {
    const size_t from = r / sets.size() * kRedisVisitBatch;
    const std::vector<RedisReply>& members = (*replies)[r].array();
    for (size_t j = 0; j < members.size() && from + j < positions.size(); ++j) {
      std::optional<JobStatus>& status = found[positions[from + j]];
      // The first set in sets order that holds the id wins, since a status already found is never
      // overwritten; integer 1 means member.
      if (!status && members[j].integer() == 1) status = sets[r % sets.size()].status;
    }
  }
}

}  // namespace

std::vector<std::optional<JobStatus>> redis_get_job_statuses(const RedisStore& store,
                                                             std::span<const std::string> ids,
                                                             const NamespaceScope& scope) {
  // The status sets hold the jobs of every namespace: within one, only the
  // documents tell which jobs it sees.
  if (!scope.is_any()) return statuses_of_jobs(redis_get_jobs(store, ids, scope));
  std::vector<std::optional<JobStatus>> found(ids.size());
  std::vector<size_t> asked;
  for (size_t i = 0; i < ids.size(); ++i) {
    // Flagged ids are never asked and stay nullopt.
    if (!redis_id_names_key(ids[i])) asked.push_back(i);
  }
  if (asked.empty()) return found;
  {
    const RedisKeys keys = store.keys();
    RedisConnection conn = open_redis_connection(store);
    // First the two sets of the jobs still to run, which hold most of the
    // ids asked while jobs are watched for their ends.
    const StatusSet open[] = {{keys.jobs_status(kPendingCode), JobStatus::Pending},
                              {keys.jobs_status(kRunningCode), JobStatus::Running}};
    statuses_from_sets(conn, ids, asked, open, found);
    // Then the others, the live ones first as the loaders read them.
    std::erase_if(asked, [&](size_t i) { return found[i].has_value(); });
    std::vector<StatusSet> ended;
    // Live ended sets come before archived ones, so an id present in both takes its status from
    // the live set.
    for (const JobStatus status : {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead, JobStatus::Cancelled}) {
      ended.push_back({keys.jobs_status(static_cast<int32_t>(status)), status});
    }
    for (const JobStatus status : {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead, JobStatus::Cancelled}) {
      ended.push_back({keys.archived_status(static_cast<int32_t>(status)), status});
    }
    statuses_from_sets(conn, ids, asked, ended, found);
  }
  // An id in no set is a job gone, or one taken back to run between the
  // two reads: its document answers.
  std::erase_if(asked, [&](size_t i) { return found[i].has_value(); });
  if (asked.empty()) return found;
  std::vector<std::string> rest;
  for (size_t i : asked) rest.push_back(ids[i]);
  // Runs after the block has closed the first connection; redis_get_jobs opens its own, with the
  // scope here being any namespace.
  const std::vector<std::optional<Job>> jobs = redis_get_jobs(store, rest, scope);
  for (size_t k = 0; k < asked.size(); ++k) {
    // An id with no document at all stays nullopt.
    if (jobs[k]) found[asked[k]] = jobs[k]->status;
  }
  return found;
}

void redis_job_write_commands(const RedisStore& store, RedisCommands& body, const Job& job,
                              int32_t previous_status, std::string_view document) {
  const RedisKeys keys = store.keys();
  const std::string& id = job.id;
  // base, completed_at or else now, scores archived:all and is where the result TTL starts.
  const int64_t base = job.completed_at.value_or(now_millis());

  body.add({"DEL", keys.job(id)});
  // Both live statuses, whatever the caller read: an id must never stay in
  // a live status set without its document.
  body.add({"SREM", keys.jobs_status(kPendingCode), id});
  body.add({"SREM", keys.jobs_status(kRunningCode), id});
  // An ended previous status is cleared too; the live ones were already removed above.
  if (previous_status != kPendingCode && previous_status != kRunningCode) {
    body.add({"SREM", keys.jobs_status(previous_status), id});
  }
  body.add({"SREM", keys.jobs_by_queue(job.queue), id});
  body.add({"SREM", keys.jobs_by_task(job.task_name), id});
  body.add({"ZREM", keys.jobs_all(), id});
  body.add({"ZREM", keys.queue_pending(job.queue), id});
  if (std::optional<std::string> debounce = redis_job_debounce_key(store, job)) {
    body.add({"ZREM", *debounce, id});
  }
  // The steps and the execution claim belong to the live job and leave with it.
  body.add({"DEL", keys.job_steps(id)});
  body.add({"DEL", keys.exec_claim(id)});
  body.add({"ZREM", keys.exec_claims_by_time(), id});

  const int32_t status = static_cast<int32_t>(job.status);
  // The caller's serialized text of job is stored as given, not serialized again.
  body.add({"SET", keys.archived(id), document});
  body.add({"SADD", keys.archived_status(status), id});
  body.add({"SADD", keys.archived_by_queue(job.queue), id});
  body.add({"ZADD", keys.archived_all(), score_text(base), id});
  int64_t expiry = 0;
  // The expiry entry is written only when result_ttl_ms is set and base + ttl fits in int64_t;
  // e.g. base 1000 with ttl 500 scores 1500, while an overflow leaves the copy out of
  // archived_expiry.
  if (job.result_ttl_ms && !__builtin_add_overflow(base, *job.result_ttl_ms, &expiry)) {
    body.add({"ZADD", keys.archived_expiry(), score_text(expiry), id});
  }
  // The backlog sets follow the job's ended status.
  redis_backlog_index_commands(store, body, job, job.status);
}

void redis_store_job(const RedisStore& store, RedisConnection& conn, const Job& job,
                     int32_t previous_status) {
  const std::string document = serialized(job);
  RedisCommands body;
  redis_job_write_commands(store, body, job, previous_status, document);
  // All commands go in one MULTI/EXEC; a refused transaction throws.
  if (!conn.transaction(body)) throw QueueError::redis("the archive move was refused by the server");
}

void redis_write_pending_commands(const RedisStore& store, RedisCommands& body, const Job& job,
                                  int32_t previous_status, bool release_claim, std::string_view document) {
  const RedisKeys keys = store.keys();
  const std::string& id = job.id;
  body.add({"SET", keys.job(id), document});
  // The status sets move only when the job was not already Pending; the ZADD onto the pending
  // queue always runs and sets the score again.
  if (previous_status != kPendingCode) {
    body.add({"SREM", keys.jobs_status(previous_status), id});
    body.add({"SADD", keys.jobs_status(kPendingCode), id});
  }
  body.add({"ZADD", keys.queue_pending(job.queue),
            score_text(pending_order_score(job.priority, job.scheduled_at)), id});
  if (std::optional<std::string> debounce = redis_job_debounce_key(store, job)) {
    // The debounce set is scored by created_at.
    body.add({"ZADD", *debounce, score_text(job.created_at), id});
  }
  // Passing false keeps the execution claim in place.
  if (release_claim) {
    body.add({"DEL", keys.exec_claim(id)});
    body.add({"ZREM", keys.exec_claims_by_time(), id});
  }
  redis_backlog_index_commands(store, body, job, JobStatus::Pending);
}

void redis_write_pending_job(const RedisStore& store, RedisConnection& conn, const Job& job,
                             int32_t previous_status, bool release_claim) {
  const std::string document = serialized(job);
  RedisCommands body;
  redis_write_pending_commands(store, body, job, previous_status, release_claim, document);
  if (!conn.transaction(body)) throw QueueError::redis("the return to Pending was refused by the server");
}

void redis_delete_archived_job(const RedisStore& store, RedisConnection& conn, const Job& job,
                               bool with_errors) {
  const RedisKeys keys = store.keys();
  const std::string& id = job.id;
  RedisCommands commands;
  commands.add({"DEL", keys.archived(id)});
  commands.add({"SREM", keys.archived_status(static_cast<int32_t>(job.status)), id});
  commands.add({"SREM", keys.archived_by_queue(job.queue), id});
  commands.add({"ZREM", keys.archived_all(), id});
  commands.add({"ZREM", keys.archived_expiry(), id});
  commands.add({"DEL", keys.job_depends_on(id)});
  commands.add({"DEL", keys.job_dependents(id)});
  // Without with_errors, the job's error list is kept.
  if (with_errors) commands.add({"DEL", keys.job_errors(id)});
  // The index removals are pipelined, not transactional; the unique key is released afterwards in
  // a separate round trip through its script.
  conn.pipeline(commands);
  if (job.unique_key) redis_release_unique_key(store, conn, job.namespace_, *job.unique_key, id);
}

void redis_release_unique_key(const RedisStore& store, RedisConnection& conn,
                              const std::optional<std::string>& ns, std::string_view unique_key,
                              std::string_view job_id) {
  run_script(conn, unique_release_script(), {redis_unique_key(store, ns, unique_key)}, {job_id});
}

void redis_backlog_index_commands(const RedisStore& store, RedisCommands& body, const Job& job,
                                  JobStatus status) {
  // Only jobs whose notes carry a topic subscription have backlog sets; for any other job nothing
  // is added.
  const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
  if (!pair) return;
  const RedisKeys keys = store.keys();
  const std::string pending = keys.sub_pending(pair->topic, pair->subscription);
  const std::string running = keys.sub_running(pair->topic, pair->subscription);
  const std::string dead = keys.sub_dead(pair->topic, pair->subscription);
  const std::string& id = job.id;
  switch (status) {
    case JobStatus::Pending:
      body.add({"SREM", running, id});
      // The pending backlog is scored by created_at.
      body.add({"ZADD", pending, score_text(job.created_at), id});
      return;
    case JobStatus::Running:
      body.add({"ZREM", pending, id});
      body.add({"SADD", running, id});
      return;
    case JobStatus::Dead:
      body.add({"ZREM", pending, id});
      body.add({"SREM", running, id});
      // Only Dead goes to a set of its own; the other ended statuses just leave pending and
      // running.
      body.add({"SADD", dead, id});
      return;
    case JobStatus::Complete:
    case JobStatus::Failed:
    case JobStatus::Cancelled:
      body.add({"ZREM", pending, id});
      body.add({"SREM", running, id});
      return;
  }
}

void redis_reindex_subscription_backlog(const RedisStore& store, RedisConnection& conn, const Job& job,
                                        JobStatus status) {
  RedisCommands commands;
  redis_backlog_index_commands(store, commands, job, status);
  // A job without a subscription sends nothing.
  if (commands.empty()) return;
  try {
    conn.pipeline(commands);
  } catch (const QueueError& e) {
    // A QueueError is logged as a warning and not rethrown, so the caller's own write stands.
    log_warn(kPubsubLogTarget, "pub/sub backlog reindex failed (metrics only): {}", e.what());
  }
}

}  // namespace tarvel
