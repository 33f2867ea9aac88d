/*
 * Runs the periodic upkeep over live jobs on Redis: expiring overdue Pending jobs, and finding
 * Running jobs that have timed out, whose execution claim names an owner no longer live, or that
 * hold no claim at all. Every scan reads a status index without a guard and then rechecks each
 * loaded document, so entries whose job has moved on are dropped. Only the expiry writes: each
 * candidate is re-read and archived as Cancelled inside an optimistic write on its job key, then
 * its dependents are cancelled. The claim and lock operations are forwarded to the claims and
 * coordination functions.
 */
#include "storage/redis_ops/maintenance.h"

#include <unordered_set>

#include "common/checked.h"
#include "common/test_knob.h"
#include "model/job_json.h"
#include "storage/ops/job_control.h"
#include "storage/ops/maintenance.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis_ops/cascade.h"
#include "storage/redis_ops/claims.h"
#include "storage/redis_ops/coordination.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {

namespace {

constexpr int32_t kPendingCode = static_cast<int32_t>(JobStatus::Pending);
constexpr int32_t kRunningCode = static_cast<int32_t>(JobStatus::Running);

// An optional callback run with each expiry candidate's id after the unguarded scan and before its
// guarded write, the window in which another client can change the job.
TestKnob<std::function<void(std::string_view)>> g_expiry_knob;

std::vector<std::string> members(RedisConnection& conn, const std::string& key) {
  return conn.command({"SMEMBERS", key}).texts();
}

// The Running jobs of the caller's namespace whose document says Running.
std::vector<Job> running_jobs(const RedisStore& store, RedisConnection& conn, const NamespaceScope& scope) {
  std::vector<Job> jobs = redis_load_jobs(store, conn, members(conn, store.keys().jobs_status(kRunningCode)));
  // The status index alone is not trusted: a document no longer Running, or whose namespace the
  // scope does not admit, is dropped.
  std::erase_if(jobs, [&](const Job& job) { return job.status != JobStatus::Running || !scope.admits(job.namespace_); });
  return jobs;
}

// Expired only when strictly before now; a job without expires_at never expires.
bool expired_at(const Job& job, int64_t now) { return job.expires_at && *job.expires_at < now; }

// Timed out exactly when there is a deadline (timeout_ms > 0) and more than
// timeout_ms have passed since started_at; the difference saturates, so no
// sum wraps into a deadline already past.
bool timed_out(const Job& job, int64_t now) {
  if (!job.started_at || job.timeout_ms <= 0) return false;
  const std::optional<int64_t> elapsed = checked_sub<int64_t>(now, *job.started_at);
  // When now - started_at overflows, the sign of the true difference decides: now above started_at
  // means a gap beyond any int64 timeout, so timed out. For example, now = INT64_MAX and
  // started_at = -1 overflow and count as timed out.
  if (!elapsed) return now > *job.started_at;
  return *elapsed > job.timeout_ms;
}

// The owner a claim value names: everything before its last ':'.
std::string claim_owner(std::string_view value) {
  // For example, "w1:17" gives "w1", "a:b:c" gives "a:b", and a value with no ':' is its own
  // owner.
  const size_t colon = value.rfind(':');
  return std::string(colon == std::string_view::npos ? value : value.substr(0, colon));
}

}  // namespace

void set_redis_expiry_knob(std::function<void(std::string_view job_id)> knob) {
  g_expiry_knob.set(std::move(knob));
}

uint64_t redis_expire_pending_jobs(const RedisStore& store, int64_t now) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::vector<Job> candidates = redis_load_jobs(store, conn, members(conn, keys.jobs_status(kPendingCode)));
  std::erase_if(candidates, [&](const Job& job) { return !expired_at(job, now); });
  const std::function<void(std::string_view)> knob = g_expiry_knob.get();
  uint64_t expired = 0;
  // Each candidate gets its own optimistic write watching job:<id>. The closure reloads the job
  // and returns nothing when it is gone, no longer Pending or no longer expired, so a job changed
  // since the scan is left alone.
  for (const Job& candidate : candidates) {
    if (knob) knob(candidate.id);
    const std::string job_key = keys.job(candidate.id);
    const auto written = redis_optimistic_write(conn, {job_key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
      std::optional<Job> job = redis_load_job(store, c, candidate.id);
      if (!job || job->status != JobStatus::Pending || !expired_at(*job, now)) return std::nullopt;
      job->status = JobStatus::Cancelled;
      job->completed_at = now;
      job->error = std::string(kExpired);
      std::string document;
      serialize_job(*job, document);
      RedisCommands body;
      // Pending is passed as the previous status; the write commands clear jobs:status:0, :1 and
      // queue:<q>:pending regardless, so the move leaves no live index entry.
      redis_job_write_commands(store, body, *job, kPendingCode, document);
      return body;
    });
    // When the write reports nothing written, the job is neither counted nor are its dependents
    // touched.
    if (!written) continue;
    ++expired;
    // Dependents are cancelled after the commit, outside the transaction, in any namespace.
    redis_cancel_dependents(store, conn, candidate.id, kDependencyCancelled, NamespaceScope::any(), now);
  }
  return expired;
}

std::vector<Job> redis_reap_timed_out_jobs(const RedisStore& store, int64_t now, const NamespaceScope& scope) {
  RedisConnection conn = open_redis_connection(store);
  std::vector<Job> jobs = running_jobs(store, conn, scope);
  // Reads only: the timed-out Running jobs are returned for the caller to act on, and nothing is
  // changed here.
  std::erase_if(jobs, [&](const Job& job) { return !timed_out(job, now); });
  return jobs;
}

std::vector<std::pair<Job, std::string>> redis_recover_orphaned_jobs(const RedisStore& store,
                                                                     const std::vector<std::string>& live,
                                                                     const NamespaceScope& scope) {
  std::vector<std::pair<Job, std::string>> orphans;
  // An empty list of live owners yields no orphans, rather than treating every claimed job as
  // orphaned.
  if (live.empty()) return orphans;
  const std::unordered_set<std::string> live_set(live.begin(), live.end());
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  const std::vector<std::string> ids = members(conn, keys.jobs_status(kRunningCode));
  std::vector<std::string> claim_keys;
  claim_keys.reserve(ids.size());
  for (const std::string& id : ids) claim_keys.push_back(keys.exec_claim(id));
  const std::vector<std::optional<std::string>> claims = redis_get_texts(conn, claim_keys);
  std::vector<std::string> suspects;
  std::vector<std::string> owners;
  // A Running id with no claim value is skipped, and a claim whose owner is in `live` is kept. For
  // example, claim "w1:17" with live {"w2"} makes the job a suspect owned by "w1"; `suspects` and
  // `owners` stay index-aligned.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!claims[i]) continue;
    std::string owner = claim_owner(*claims[i]);
    if (live_set.contains(owner)) continue;
    suspects.push_back(keys.job(ids[i]));
    owners.push_back(std::move(owner));
  }
  // The suspects' documents are fetched together; a document gone since is skipped, and status and
  // namespace are rechecked on the decoded job.
  const std::vector<std::optional<std::string>> texts = redis_get_texts(conn, suspects);
  for (size_t i = 0; i < suspects.size(); ++i) {
    if (!texts[i]) continue;
    std::optional<Job> job = decode_document(*texts[i], Unreadable::Fail, job_from_json);
    if (job->status != JobStatus::Running || !scope.admits(job->namespace_)) continue;
    orphans.emplace_back(std::move(*job), std::move(owners[i]));
  }
  return orphans;
}

std::vector<Job> redis_list_unclaimed_running_jobs(const RedisStore& store, int64_t cutoff,
                                                   const NamespaceScope& scope) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  std::vector<Job> jobs = running_jobs(store, conn, scope);
  // Only jobs started strictly before the cutoff stay; a job without started_at is dropped.
  std::erase_if(jobs, [&](const Job& job) { return !job.started_at || *job.started_at >= cutoff; });
  if (jobs.empty()) return jobs;
  RedisCommands reads;
  // Two pipelined reads per job, in order, so job i's replies sit at 2i (EXISTS on its claim key)
  // and 2i+1 (its score in the claims-by-time index). With three jobs, job 1 reads replies 2 and
  // 3.
  for (const Job& job : jobs) {
    reads.add({"EXISTS", keys.exec_claim(job.id)});
    reads.add({"ZSCORE", keys.exec_claims_by_time(), job.id});
  }
  const std::vector<RedisReply> replies = conn.pipeline(reads);
  std::vector<Job> unclaimed;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const bool has_claim = replies[2 * i].integer() == 1;
    const bool indexed = !replies[2 * i + 1].is_nil();
    // A job counts as unclaimed only when neither its claim key nor its index entry exists.
    if (!has_claim && !indexed) unclaimed.push_back(std::move(jobs[i]));
  }
  return unclaimed;
}

uint64_t RedisMaintenanceOps::expire_pending_jobs(int64_t now) const {
  return redis_expire_pending_jobs(store_, now);
}

std::vector<Job> RedisMaintenanceOps::reap_timed_out_jobs(int64_t now, const NamespaceScope& scope) const {
  return redis_reap_timed_out_jobs(store_, now, scope);
}

std::vector<std::pair<Job, std::string>> RedisMaintenanceOps::recover_orphaned_jobs(
    const std::vector<std::string>& live, const NamespaceScope& scope) const {
  return redis_recover_orphaned_jobs(store_, live, scope);
}

std::vector<Job> RedisMaintenanceOps::list_unclaimed_running_jobs(int64_t cutoff,
                                                                  const NamespaceScope& scope) const {
  return redis_list_unclaimed_running_jobs(store_, cutoff, scope);
}

uint64_t RedisMaintenanceOps::reap_expired_locks(int64_t now) const {
  return redis_reap_expired_locks(store_, now);
}

uint64_t RedisMaintenanceOps::purge_execution_claims(int64_t cutoff) const {
  // The claim operations open a connection here because their functions take one; each call gets a
  // fresh connection.
  RedisConnection conn = open_redis_connection(store_);
  return redis_purge_execution_claims(store_, conn, cutoff);
}

std::pair<bool, int64_t> RedisMaintenanceOps::reclaim_execution(std::string_view job_id,
                                                                std::string_view holder,
                                                                std::string_view new_owner,
                                                                int64_t now) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_reclaim_execution(store_, conn, job_id, holder, new_owner, now);
}

std::optional<int64_t> RedisMaintenanceOps::take_over_execution(std::string_view job_id,
                                                                std::string_view new_owner, int64_t deadline,
                                                                int64_t now) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_take_over_execution(store_, conn, job_id, new_owner, deadline, now);
}

std::optional<ClaimOwnerRow> RedisMaintenanceOps::get_execution_claim(std::string_view job_id) const {
  RedisConnection conn = open_redis_connection(store_);
  return redis_get_execution_claim(store_, conn, job_id);
}

}  // namespace tarvel
