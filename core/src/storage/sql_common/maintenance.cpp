/*
 * Performs periodic upkeep of the SQL store. It expires pending jobs in batched write transactions
 * and cascades to their dependents, deletes expired locks and old execution claims, and vacuums
 * `jobs` on PostgreSQL. It also provides the reads and claim updates used to recover running jobs:
 * timed-out jobs, claims held by workers outside a given set, and running jobs with no claim.
 * Reclaim and take-over draw a fresh random epoch and write it into the claim they move. Most
 * calls hold one pooled connection for their statements, without a transaction.
 */
#include "storage/sql_common/maintenance.h"

#include <unordered_map>
#include <unordered_set>

#include "common/checked.h"
#include "common/rng.h"
#include "model/row_conversions.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/sql_common/dispatch.h"
#include "storage/sql_common/job_control.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/lock_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlConnection;

uint64_t sql_expire_pending_jobs(const SqlStore& store, int64_t now) {
  // On SQLite the scan below walks every pending job; a job that comes due
  // for expiry after this look is found by the next pass.
  if (!store.is_postgres()) {
    PooledConnection conn = store.checkout();
    // A cheap read-only probe; when it finds nothing, no write transaction is opened.
    if (!conn->first<std::string>(st::select_jobs_expired_pending_probe(now))) return 0;
  }
  uint64_t total = 0;
  for (;;) {
    std::vector<std::string> ids;
    // Each batch is its own write transaction, so batches already committed stay expired if a
    // later one fails.
    const uint64_t n = in_write_tx(store, [&](SqlConnection& conn) {
      std::vector<Job> jobs =
          conn.load(st::select_jobs_expired_pending(store.dialect, now, kExpiryBatch), st::kJobRow);
      ids.reserve(jobs.size());
      for (const Job& job : jobs) ids.push_back(job.id);
      return sql_cancel_and_archive_jobs(conn, std::move(jobs), now, kExpired);
    });
    total = saturating_add(total, n);
    // Committed: their dependents can never run.
    sql_cascade_dependents_of(store, ids, kDependencyCancelled, NamespaceScope::any(), now);
    // A short batch means none remain; a full one loops for more.
    if (n < static_cast<uint64_t>(kExpiryBatch)) return total;
  }
}

uint64_t sql_reap_expired_locks(const SqlStore& store, int64_t now) {
  PooledConnection conn = store.checkout();
  return static_cast<uint64_t>(conn->execute(st::delete_distributed_locks_expired(store.dialect, now)));
}

uint64_t sql_purge_execution_claims(const SqlStore& store, int64_t cutoff) {
  PooledConnection conn = store.checkout();
  // Deletes the claims the statement selects by `cutoff`; the affected-row count is returned.
  return static_cast<uint64_t>(
      conn->execute(st::delete_execution_claims_claimed_before(store.dialect, cutoff)));
}

void sql_vacuum_jobs(const SqlStore& store) {
  // A no-op on SQLite.
  if (!store.is_postgres()) return;
  PooledConnection conn = store.checkout();
  // The server refuses a VACUUM that shares its round trip with other
  // statements (a pipeline): the checkout's own statements go first.
  conn->execute(sql::raw("SELECT 1", {}, false));
  // SKIP_LOCKED lets PostgreSQL skip the table instead of waiting when it cannot lock it at once.
  conn->execute(sql::raw("VACUUM (SKIP_LOCKED) jobs", {}, false));
}

std::vector<Job> sql_reap_timed_out_jobs(const SqlStore& store, int64_t now, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  // Only reads; it changes no row and leaves acting on the jobs to the caller.
  return conn->load(st::select_jobs_timed_out(store.dialect, now, scope), st::kJobListRow);
}

std::vector<std::pair<Job, std::string>> sql_recover_orphaned_jobs(const SqlStore& store,
                                                                   const std::vector<std::string>& live,
                                                                   const NamespaceScope& scope) {
  // An empty `live` returns before any query.
  if (live.empty()) return {};
  PooledConnection conn = store.checkout();
  const std::vector<st::ClaimHolderRow> claims =
      conn->load<st::ClaimHolderRow>(st::select_execution_claims_held_by_others(store.dialect, live));
  if (claims.empty()) return {};
  std::unordered_map<std::string, std::string> holders;
  std::vector<std::string> ids;
  ids.reserve(claims.size());
  for (const st::ClaimHolderRow& c : claims) {
    // Maps each claimed job to its holder so collect_orphan_rows can pair them. For a repeated job
    // id, the last holder is kept.
    holders[c.job_id] = c.worker_id;
    ids.push_back(c.job_id);
  }
  std::vector<Job> jobs;
  for (std::vector<std::string>& chunk : st::id_list_chunks(store.dialect, ids)) {
    // Only Running jobs within the scope come back, so a claimed job that has finished or lies
    // outside the scope drops out.
    std::vector<Job> part = conn->load(
        st::select_jobs_list_rows_by_ids_status(store.dialect, std::move(chunk), JobStatus::Running, scope),
        st::kJobListRow);
    for (Job& j : part) jobs.push_back(std::move(j));
  }
  return collect_orphan_rows(std::move(jobs), holders);
}

std::pair<bool, int64_t> sql_reclaim_execution(const SqlStore& store, std::string_view job_id,
                                               std::string_view holder, std::string_view new_owner,
                                               int64_t now) {
  // Drawn before the update and returned whether or not a row changed.
  const int64_t epoch = random_epoch();
  PooledConnection conn = store.checkout();
  const int64_t rows = conn->execute(
      st::update_execution_claims_reclaim(store.dialect, job_id, holder, new_owner, now, epoch));
  return {rows > 0, epoch};
}

std::optional<int64_t> sql_take_over_execution(const SqlStore& store, std::string_view job_id,
                                               std::string_view new_owner, int64_t deadline, int64_t now) {
  const int64_t epoch = random_epoch();
  {
    const sql::Statement move =
        st::update_execution_claims_take_over(store.dialect, job_id, new_owner, now, epoch, deadline);
    PooledConnection conn = store.checkout();
    if (conn->execute(move) > 0) return epoch;
  }
  // No claim to move (or another taker moved it first): a claim insert
  // decides between the takers of a job without one.
  return sql_claim_execution(store, job_id, new_owner, now);
}

std::vector<Job> sql_list_unclaimed_running_jobs(const SqlStore& store, int64_t cutoff,
                                                 const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  // The jobs read and the claim reads below are separate statements outside a transaction, so a
  // claim made in between may be missed.
  std::vector<Job> running =
      conn->load(st::select_jobs_running_started_before(store.dialect, cutoff, scope), st::kJobListRow);
  // Skips the claim queries when nothing qualifies.
  if (running.empty()) return running;
  std::vector<std::string> ids;
  ids.reserve(running.size());
  for (const Job& j : running) ids.push_back(j.id);
  std::unordered_set<std::string> claimed;
  for (std::vector<std::string>& chunk : st::id_list_chunks(store.dialect, ids)) {
    const sql::Statement stmt = st::select_execution_claims_job_ids(store.dialect, std::move(chunk));
    for (std::string& id : conn->load<std::string>(stmt)) claimed.insert(std::move(id));
  }
  // Only jobs with no claim row remain.
  std::erase_if(running, [&](const Job& j) { return claimed.count(j.id) != 0; });
  return running;
}

std::optional<ClaimOwnerRow> sql_get_execution_claim(const SqlStore& store,
                                                                 std::string_view job_id) {
  PooledConnection conn = store.checkout();
  // nullopt when the job has no claim.
  return conn->first<ClaimOwnerRow>(st::select_execution_claims_owner(store.dialect, job_id));
}

}  // namespace tarvel
