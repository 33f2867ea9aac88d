#include "storage/sql_common/outcomes.h"

#include <string>

#include "common/error.h"
#include "common/uuid.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/claim_check.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/sql_common/enqueue.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlConnection;

namespace {

bool holds(SqlConnection& conn, std::string_view job_id, const AttemptClaim& claim,
           const NamespaceScope& scope) {
  return sql_check_execution_claim(conn, job_id, claim, scope, ClaimCheckMode::Outcome, 0).held;
}

// The completion of one job inside the caller's transaction: the claim check
// first (it locks the row on PostgreSQL, so the row read after it is the one
// archived), then the running job of the namespace. Answers the archived
// job, or nothing when the claim is lost; throws job_not_found when no
// running job of the namespace has the id.
std::optional<Job> complete_in(SqlConnection& conn, std::string_view job_id,
                               const std::optional<Bytes>& result, const AttemptClaim& claim,
                               const NamespaceScope& scope, int64_t now) {
  const bool held = holds(conn, job_id, claim, scope);
  std::optional<Job> job = conn.first(
      st::select_jobs_row_by_id_status(conn.dialect(), job_id, JobStatus::Running, scope), st::kJobRow);
  if (!job) throw QueueError::job_not_found(std::string(job_id));
  if (!held) return std::nullopt;
  job->status = JobStatus::Complete;
  job->completed_at = now;
  job->result = result;
  sql_archive_job(conn, *job);
  return job;
}

AttemptWrite written(bool applied) {
  return applied ? AttemptWrite::Applied : AttemptWrite::ClaimLost;
}

}  // namespace

AttemptWrite sql_complete_job(const SqlStore& store, std::string_view job_id,
                              const std::optional<Bytes>& result, const AttemptClaim& claim,
                              const NamespaceScope& scope, int64_t now) {
  return written(in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    return complete_in(conn, job_id, result, claim, scope, now).has_value();
  }));
}

AttemptWrite sql_complete_jobs_batch(const SqlStore& store, const std::vector<JobSuccess>& successes,
                                     const NamespaceScope& scope, int64_t now) {
  if (successes.empty()) return AttemptWrite::Applied;
  return written(in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    for (const JobSuccess& s : successes) {
      std::optional<Job> job = complete_in(conn, s.job_id, s.result, s.claim, scope, now);
      if (!job) return false;
      conn.execute_deferred(st::insert_task_metrics(
          conn.dialect(), st::TaskMetricRow{new_uuid_v7(), s.task_name, s.job_id, s.wall_time_ns, 0, true,
                                            now, job->namespace_}));
    }
    return true;
  }));
}

void sql_record_job_error(const SqlStore& store, std::string_view job_id, int32_t attempt,
                          std::string_view error, const NamespaceScope& scope, int64_t now) {
  if (!scope.is_any() && !sql_get_job(store, job_id, scope)) return;
  PooledConnection conn = store.checkout();
  conn->execute(st::insert_job_errors(
      store.dialect, JobError{new_uuid_v7(), std::string(job_id), attempt, std::string(error), now}));
}

AttemptWrite sql_retry_job(const SqlStore& store, std::string_view job_id, int64_t retry_at,
                           const AttemptClaim& claim, const NamespaceScope& scope) {
  return written(in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    if (!holds(conn, job_id, claim, scope)) return false;
    if (conn.execute(st::update_jobs_retry(store.dialect, job_id, retry_at, scope)) == 0) {
      // Unreachable while the check holds the row; kept as the statement's
      // own answer.
      throw QueueError::job_not_found(std::string(job_id));
    }
    conn.execute_deferred(st::delete_execution_claims_by_job_id(store.dialect, job_id));
    return true;
  }));
}

AttemptWrite sql_mark_job_cancelled(const SqlStore& store, std::string_view job_id, const AttemptClaim& claim,
                                    const NamespaceScope& scope, int64_t now) {
  const bool applied = in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    if (!holds(conn, job_id, claim, scope)) return false;
    std::optional<Job> job = conn.first(st::select_jobs_row_by_id(store.dialect, job_id), st::kJobRow);
    if (!job) return false;  // unreachable while the check holds the row
    job->status = JobStatus::Cancelled;
    job->completed_at = now;
    job->error = std::string(kCancelledByRequest);
    sql_archive_job(conn, *job);
    return true;
  });
  if (!applied) return AttemptWrite::ClaimLost;
  sql_cascade_dependents(store, job_id, kDependencyCancelled, scope, now);
  return AttemptWrite::Applied;
}

bool sql_check_attempt_fence(const SqlStore& store, std::string_view job_id, const AttemptClaim& claim,
                             const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  return !sql_check_execution_claim(*conn, job_id, claim, scope, ClaimCheckMode::Probe, 0).held;
}

void sql_record_task_metric(const SqlStore& store, std::string_view task_name, std::string_view job_id,
                            int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                            const NamespaceScope& scope, int64_t now) {
  PooledConnection conn = store.checkout();
  conn->execute(st::insert_task_metrics(
      store.dialect, st::TaskMetricRow{new_uuid_v7(), std::string(task_name), std::string(job_id),
                                       wall_time_ns, memory_bytes, succeeded, now, scope.name()}));
}

}  // namespace tarvel
