/*
 * Cancels, requeues, flags, reschedules and reports progress of single Redis jobs, and
 * bulk-cancels the Pending jobs listed in a task or queue index. Every single-job change reads
 * job:<id>, builds the new document and writes only if that document is still the one read. It
 * does this either through redis_optimistic_write, which watches the key and runs the write
 * commands, or through until_unchanged, whose compare-and-write scripts get the read text as the
 * expected old value and answer 2 when it differs, so the read is redone. Cancels cascade to
 * dependents after the write, and a requeue reindexes the subscription backlog afterwards.
 * RedisJobControlOps forwards each method to the free function of the same name with its store.
 */
#include "storage/redis_ops/job_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/checked.h"
#include "common/error.h"
#include "common/log.h"
#include "common/number_text.h"
#include "common/test_knob.h"
#include "model/job_json.h"
#include "storage/ops/job_control.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/archive.h"
#include "storage/redis_ops/cascade.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {
namespace {

// Log target for a dependency cascade that fails after a bulk walk has already failed.
constexpr std::string_view kLogTarget = "tarvel_core::storage";

// Integer status codes, used both to name jobs_status index keys and to tell the write helpers
// which status index a job leaves.
constexpr int32_t kPendingCode = static_cast<int32_t>(JobStatus::Pending);
constexpr int32_t kRunningCode = static_cast<int32_t>(JobStatus::Running);

// Test knob called with the job id inside the bulk cancel's watched round, after the Pending check
// and before the write, so a test can change the job in between and see the write refused.
TestKnob<std::function<void(std::string_view)>> g_bulk_cancel_knob;

void run_bulk_cancel_knob(std::string_view job_id) {
  if (auto knob = g_bulk_cancel_knob.get()) knob(job_id);
}

std::string document_of(const Job& job) {
  std::string out;
  serialize_job(job, out);
  return out;
}

// What a compare-and-write script answered.
enum class Written { No = 0, Yes = 1, Changed = 2 };

// The live document of a job as read now: its text and the job.
struct LiveRead {
  std::string text;
  Job job;
};

// Absent key gives nullopt; the decode is told to fail on an unreadable document rather than skip
// it. The raw text is kept because the compare scripts are given it as the expected current value.
std::optional<LiveRead> read_live(RedisConnection& conn, const std::string& job_key) {
  std::optional<std::string> text = conn.command({"GET", job_key}).string_or_nil();
  if (!text) return std::nullopt;
  Job job = *decode_document(*text, Unreadable::Fail, job_from_json);
  return LiveRead{std::move(*text), std::move(job)};
}

// Reads job:<id> and lets `decide` write; reads again as long as the write
// found the document changed since the read. `decide` answers nullopt to
// end without writing (the result is then nullopt too).
std::optional<bool> until_unchanged(RedisConnection& conn, const std::string& job_key,
                                    const std::function<std::optional<Written>(const std::optional<LiveRead>&)>& decide) {
  // Each attempt rereads and lets `decide` write; only a Changed answer loops, so Yes and No end
  // at once as true and false. After kRedisWatchAttempts Changed answers in a row, a
  // QueueError::redis is thrown.
  for (int attempt = 0; attempt < kRedisWatchAttempts; ++attempt) {
    const std::optional<Written> written = decide(read_live(conn, job_key));
    if (!written) return std::nullopt;
    if (*written != Written::Changed) return *written == Written::Yes;
  }
  throw QueueError::redis(fmt::format("gave up after {} attempts: {} changed under every one of them",
                                      kRedisWatchAttempts, job_key));
}

// A non-integer reply, or any integer other than 1 or 2, counts as No; for example 0 ends
// until_unchanged with false and no retry.
Written script_answer(const ScriptReply& reply) {
  if (reply.kind() != ScriptReply::Kind::Integer) return Written::No;
  switch (reply.integer()) {
    case 1:
      return Written::Yes;
    case 2:
      return Written::Changed;
    default:
      return Written::No;
  }
}

// Opens its own connection for one SMEMBERS; a missing set reads as an empty list.
std::vector<std::string> members(const RedisStore& store, const std::string& key) {
  return open_redis_connection(store).command({"SMEMBERS", key}).texts();
}

// Archives a job as Cancelled with `reason` at `now`, only while job:<id>
// is still a Pending document when read again under WATCH. True when it was
// archived.
bool cancel_while_pending(const RedisStore& store, RedisConnection& conn, std::string_view job_id,
                          std::string_view reason, int64_t now) {
  const std::string job_key = store.keys().job(job_id);
  // The Pending test is repeated here under the watch because the caller's batched read may
  // already be stale; only this read decides, and an early nullopt writes nothing.
  const auto written = redis_optimistic_write(conn, {job_key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    std::optional<LiveRead> read = read_live(c, job_key);
    if (!read || read->job.status != JobStatus::Pending) return std::nullopt;
    run_bulk_cancel_knob(job_id);
    Job& job = read->job;
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(reason);
    RedisCommands body;
    // Pending is passed as the previous status so the write moves the job out of the Pending index
    // while it archives it as Cancelled.
    redis_job_write_commands(store, body, job, kPendingCode, document_of(job));
    return body;
  });
  return written.has_value();
}

// Revoke and purge over the ids of `index` (see the header).
uint64_t cancel_pending_of(const RedisStore& store, const std::string& index, std::string_view reason,
                           int64_t now) {
  // Reads the index once, loads documents in chunks, pre-filters Pending jobs, then cancels each
  // candidate in its own watched round and cascades once over all of them. For example, five ids
  // with three Pending, one of which starts running before its round, give a count of 2.
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::vector<std::string> cancelled;
  auto cascade = [&] {
    redis_cancel_dependents_of(store, conn, cancelled, kDependencyCancelled, NamespaceScope::any(), now);
  };
  try {
    const std::vector<std::string> ids = conn.command({"SMEMBERS", index}).texts();
    const std::vector<std::string> job_keys = redis_job_keys(keys, ids);
    // Chunks of kRedisLoadBatch ids: an index 2.5 times that size takes three reads, the last one
    // half full.
    for (size_t from = 0; from < ids.size(); from += kRedisLoadBatch) {
      const size_t n = std::min(kRedisLoadBatch, ids.size() - from);
      const std::vector<std::optional<std::string>> texts =
          redis_get_texts(conn, std::span<const std::string>(job_keys.data() + from, n));
      for (size_t i = 0; i < n; ++i) {
        // The index can still hold an id whose document has gone since SMEMBERS; such an id is
        // skipped.
        if (!texts[i]) continue;
        // A job not Pending here is skipped without a watched round; cancel_while_pending checks
        // again anyway.
        if (decode_document(*texts[i], Unreadable::Fail, job_from_json)->status != JobStatus::Pending) continue;
        const std::string& id = ids[from + i];
        if (cancel_while_pending(store, conn, id, reason, now)) cancelled.push_back(id);
      }
    }
  } catch (const QueueError&) {
    // The jobs cancelled so far stay cancelled; their dependents must not be
    // left waiting on them. The walk's own error is the one thrown.
    try {
      cascade();
    } catch (const QueueError& e) {
      log_error(kLogTarget, "dependency cascade after a failed {} walk failed: {}", reason, e.what());
    }
    throw;
  }
  // The cascade runs after the whole walk, over every job cancelled, in all namespaces, with
  // kDependencyCancelled as the reason.
  cascade();
  return cancelled.size();
}

}  // namespace

void set_redis_bulk_cancel_knob(std::function<void(std::string_view job_id)> knob) {
  g_bulk_cancel_knob.set(std::move(knob));
}

uint64_t redis_revoke_task(const RedisStore& store, std::string_view task_name, int64_t now) {
  return cancel_pending_of(store, store.keys().jobs_by_task(task_name), kRevokedReason, now);
}

uint64_t redis_purge_queue(const RedisStore& store, std::string_view queue, int64_t now) {
  return cancel_pending_of(store, store.keys().jobs_by_queue(queue), kPurgedReason, now);
}

// An id for which redis_id_names_key holds is answered false before any server call.
bool redis_is_cancel_requested(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope) {
  if (redis_id_names_key(job_id)) return false;
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  RedisCommands reads;
  // Both reads go in one pipelined round trip: read[0] is the flag, and read[1] is either an
  // EXISTS count or the document text.
  reads.add({"SISMEMBER", keys.jobs_cancel_requested(), job_id});
  // Without a namespace only the job's being live matters.
  reads.add({scope.is_any() ? "EXISTS" : "GET", keys.job(job_id)});
  const std::vector<RedisReply> read = conn.pipeline(reads);
  // Without the flag the job is not asked about further; with it, the job must still be live.
  if (read[0].integer() != 1) return false;
  if (scope.is_any()) return read[1].integer() == 1;
  const std::optional<std::string> document = read[1].string_or_nil();
  if (!document) return false;
  // A named scope needs the document, since the job's namespace is only in its text.
  return scope.admits(decode_document(*document, Unreadable::Fail, job_from_json)->namespace_);
}

std::vector<std::string> redis_cancel_requested_among(const RedisStore& store,
                                                      std::span<const std::string> job_ids) {
  std::vector<std::string> flagged;
  if (job_ids.empty()) return flagged;
  const RedisKeys keys = store.keys();
  const std::string set = keys.jobs_cancel_requested();
  // One SMISMEMBER asks about every id; its reply array follows the order of job_ids, and the loop
  // stops at the shorter of the two.
  std::vector<std::string_view> asked = {"SMISMEMBER", set};
  asked.insert(asked.end(), job_ids.begin(), job_ids.end());
  RedisConnection conn = open_redis_connection(store);
  const RedisReply in_set = conn.command(asked);
  std::vector<std::string_view> candidates;
  for (size_t i = 0; i < job_ids.size() && i < in_set.array().size(); ++i) {
    if (in_set.array()[i].integer() == 1) candidates.push_back(job_ids[i]);
  }
  if (candidates.empty()) return flagged;
  // The set outlives a job's archive move: only a live job's flag counts.
  RedisCommands exists;
  // Only flagged ids are checked for liveness. For example, ids a, b, c with a and c flagged and c
  // archived give [a], in input order.
  for (std::string_view id : candidates) exists.add({"EXISTS", keys.job(id)});
  const std::vector<RedisReply> live = conn.pipeline(exists);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (live[i].integer() == 1) flagged.emplace_back(candidates[i]);
  }
  return flagged;
}

// Only a Pending job the scope admits is cancelled; a Running job is left alone and answered
// false, and is flagged through request_cancel instead.
bool redis_cancel_job(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope, int64_t now) {
  if (redis_id_names_key(job_id)) return false;
  const std::string job_key = store.keys().job(job_id);
  RedisConnection conn = open_redis_connection(store);
  // An archived job is never Pending: the live document alone decides.
  const auto written = redis_optimistic_write(conn, {job_key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    std::optional<LiveRead> read = read_live(c, job_key);
    if (!read || read->job.status != JobStatus::Pending || !scope.admits(read->job.namespace_)) {
      return std::nullopt;
    }
    Job& job = read->job;
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    RedisCommands body;
    redis_job_write_commands(store, body, job, kPendingCode, document_of(job));
    return body;
  });
  if (!written) return false;
  // The cascade runs after the EXEC, with the caller's scope, so a failure in it leaves the job
  // itself cancelled.
  redis_cancel_dependents(store, conn, job_id, kDependencyCancelled, scope, now);
  return true;
}

// Moves a Running job back to Pending at `now` without any namespace check, clearing start,
// completion, error and the cancel flag. The script also gets the claim keys so the execution
// claim goes with it.
bool redis_requeue_job(const RedisStore& store, std::string_view job_id, int64_t now) {
  if (redis_id_names_key(job_id)) return false;
  const RedisKeys keys = store.keys();
  const std::string job_key = keys.job(job_id);
  const std::string running = keys.jobs_status(kRunningCode);
  const std::string pending = keys.jobs_status(kPendingCode);
  const std::string cancel_requested = keys.jobs_cancel_requested();
  const std::string claim = keys.exec_claim(job_id);
  const std::string claims_by_time = keys.exec_claims_by_time();
  RedisConnection conn = open_redis_connection(store);
  std::optional<Job> requeued;
  const std::optional<bool> done = until_unchanged(conn, job_key, [&](const std::optional<LiveRead>& read) -> std::optional<Written> {
    if (!read || read->job.status != JobStatus::Running) return std::nullopt;
    Job job = read->job;
    job.status = JobStatus::Pending;
    job.scheduled_at = now;
    job.started_at.reset();
    job.completed_at.reset();
    job.error.reset();
    job.cancel_requested = false;
    const std::string document = document_of(job);
    const std::string queue_pending = keys.queue_pending(job.queue);
    // The queue score is derived from priority and the new scheduled_at, so a requeued job is
    // ordered as if scheduled now.
    const std::string score = f64_to_string(static_cast<double>(pending_order_score(job.priority, job.scheduled_at)));
    const std::string created_at = i64_to_string(job.created_at);
    const std::optional<std::string> debounce = redis_job_debounce_key(store, job);
    std::vector<std::string_view> script_keys = {job_key, running, pending, queue_pending,
                                                 cancel_requested, claim, claims_by_time};
    // The debounce key is appended only when the job has one, so the script sees six or seven
    // keys.
    if (debounce) script_keys.push_back(*debounce);
    const std::string_view args[] = {job_id, document, read->text, score, created_at};
    const Written written = script_answer(run_script(conn, redis_requeue_script(), script_keys, args));
    // `requeued` is set only on Yes; on Changed the lambda runs again from a fresh read and
    // replaces it.
    if (written == Written::Yes) requeued = std::move(job);
    return written;
  });
  // Missing or non-Running (nullopt) and a No answer both give false; when done is true,
  // `requeued` holds the job that was written.
  if (!done.value_or(false)) return false;
  // The backlog reindex runs after the script, outside its atomic step, with the job as written.
  redis_reindex_subscription_backlog(store, conn, *requeued, JobStatus::Pending);
  return true;
}

bool redis_request_cancel(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope) {
  if (redis_id_names_key(job_id)) return false;
  const RedisKeys keys = store.keys();
  const std::string job_key = keys.job(job_id);
  const std::string running = keys.jobs_status(kRunningCode);
  const std::string cancel_requested = keys.jobs_cancel_requested();
  RedisConnection conn = open_redis_connection(store);
  // Only a Running job in scope gets cancel_requested set in its document; the script also gets
  // the running index and the flag set. Pending or missing jobs answer false.
  return until_unchanged(conn, job_key, [&](const std::optional<LiveRead>& read) -> std::optional<Written> {
           if (!read || read->job.status != JobStatus::Running || !scope.admits(read->job.namespace_)) {
             return std::nullopt;
           }
           Job job = read->job;
           job.cancel_requested = true;
           const std::string document = document_of(job);
           return script_answer(run_script(conn, redis_request_cancel_script(),
                                           {job_key, running, cancel_requested}, {job_id, document, read->text}));
         })
      .value_or(false);
}

void redis_update_progress(const RedisStore& store, std::string_view job_id, int64_t progress,
                           const NamespaceScope& scope) {
  // The range is checked before any server call, which makes the int32 cast below fit.
  check_progress_range(progress);
  // Any status is accepted; a missing job, one outside the scope, or a No answer all throw
  // job_not_found.
  if (redis_id_names_key(job_id)) throw QueueError::job_not_found(std::string(job_id));
  const std::string job_key = store.keys().job(job_id);
  RedisConnection conn = open_redis_connection(store);
  const std::optional<bool> done = until_unchanged(conn, job_key, [&](const std::optional<LiveRead>& read) -> std::optional<Written> {
    if (!read || !scope.admits(read->job.namespace_)) return std::nullopt;
    Job job = read->job;
    job.progress = static_cast<int32_t>(progress);
    const std::string document = document_of(job);
    return script_answer(run_script(conn, redis_progress_script(), {job_key}, {document, read->text}));
  });
  if (!done.value_or(false)) throw QueueError::job_not_found(std::string(job_id));
}

std::vector<std::string> redis_get_dependencies(const RedisStore& store, std::string_view job_id,
                                                const NamespaceScope& scope) {
  // With the any scope the job's existence is not checked; with a named scope, a job it cannot see
  // yields an empty list instead of its edges.
  if (!scope.is_any() && !redis_get_job(store, job_id, scope)) return {};
  return members(store, store.keys().job_depends_on(job_id));
}

std::vector<std::string> redis_get_dependents(const RedisStore& store, std::string_view job_id,
                                              const NamespaceScope& scope) {
  if (!scope.is_any() && !redis_get_job(store, job_id, scope)) return {};
  return members(store, store.keys().job_dependents(job_id));
}

// Sets a job of any status to Pending at run_at. The previous status is passed so the job leaves
// the right index, and the execution claim is kept.
void redis_reschedule_job(const RedisStore& store, std::string_view job_id, int64_t run_at,
                          const NamespaceScope& scope) {
  if (redis_id_names_key(job_id)) throw QueueError::job_not_found(std::string(job_id));
  const std::string job_key = store.keys().job(job_id);
  RedisConnection conn = open_redis_connection(store);
  bool found = false;
  redis_optimistic_write(conn, {job_key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    std::optional<LiveRead> read = read_live(c, job_key);
    // `found` reflects the last read of the round, so a job that vanished on a retry is reported
    // as not found.
    found = read && scope.admits(read->job.namespace_);
    if (!found) return std::nullopt;
    Job& job = read->job;
    const int32_t previous = static_cast<int32_t>(job.status);
    job.status = JobStatus::Pending;
    job.scheduled_at = run_at;
    job.started_at.reset();
    job.completed_at.reset();
    job.error.reset();
    RedisCommands body;
    redis_write_pending_commands(store, body, job, previous, /*release_claim=*/false, document_of(job));
    return body;
  });
  if (!found) throw QueueError::job_not_found(std::string(job_id));
}

bool RedisJobControlOps::cancel_job(std::string_view job_id, const NamespaceScope& scope, int64_t now) const {
  return redis_cancel_job(store_, job_id, scope, now);
}

bool RedisJobControlOps::requeue_job(std::string_view job_id, int64_t now) const {
  return redis_requeue_job(store_, job_id, now);
}

bool RedisJobControlOps::request_cancel(std::string_view job_id, const NamespaceScope& scope) const {
  return redis_request_cancel(store_, job_id, scope);
}

std::vector<std::string> RedisJobControlOps::cancel_requested_among(std::span<const std::string> job_ids) const {
  return redis_cancel_requested_among(store_, job_ids);
}

bool RedisJobControlOps::is_cancel_requested(std::string_view job_id, const NamespaceScope& scope) const {
  return redis_is_cancel_requested(store_, job_id, scope);
}

void RedisJobControlOps::update_progress(std::string_view job_id, int64_t progress,
                                         const NamespaceScope& scope) const {
  redis_update_progress(store_, job_id, progress, scope);
}

std::vector<std::string> RedisJobControlOps::get_dependencies(std::string_view job_id,
                                                              const NamespaceScope& scope) const {
  return redis_get_dependencies(store_, job_id, scope);
}

std::vector<std::string> RedisJobControlOps::get_dependents(std::string_view job_id,
                                                            const NamespaceScope& scope) const {
  return redis_get_dependents(store_, job_id, scope);
}

uint64_t RedisJobControlOps::revoke_task(std::string_view task_name, int64_t now) const {
  return redis_revoke_task(store_, task_name, now);
}

uint64_t RedisJobControlOps::purge_queue(std::string_view queue, int64_t now) const {
  return redis_purge_queue(store_, queue, now);
}

// Forwards the cutoff to the archive operations; no namespace scope applies here.
uint64_t RedisJobControlOps::archive_old_jobs(int64_t cutoff) const {
  return redis_archive_old_jobs(store_, cutoff);
}

}  // namespace tarvel
