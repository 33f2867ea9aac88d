#include "storage/sql_common/outcomes.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/uuid.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/claim_check.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/sql_common/enqueue.h"
#include "storage/statements/circuit_breaker_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlConnection;

namespace {

// Jobs whose outcome reads travel in one round trip; a larger batch takes
// one round trip per chunk.
constexpr size_t kOutcomeReadChunk = 256;

bool holds(SqlConnection& conn, std::string_view job_id, const AttemptClaim& claim,
           const NamespaceScope& scope) {
  return sql_check_execution_claim(conn, job_id, claim, scope, ClaimCheckMode::Outcome, 0).held;
}

// Completes jobs inside the caller's transaction, in order: each job's
// claim check, then its running row of the namespace. Throws job_not_found
// for the first job without one (a job listed twice has none the second
// time: the first completion archived it); answers false at the first claim
// lost. Every job of a chunk of reads is judged before the chunk's first
// write; its archive moves then run statement by statement
// (sql_archive_jobs), and `archived(i, job)` follows them for each job. `also` go with the first round trip of reads, their rows to
// `also_rows` (read_checked_jobs). Once the jobs listed are done, `join`
// (when given) may append more to the three lists; their reads then travel
// with the writes held back for the jobs before them.
template <class Archived>
bool complete_all(SqlConnection& conn, std::vector<std::string_view>& ids,
                  std::vector<const std::optional<Bytes>*>& results, std::vector<const AttemptClaim*>& claims,
                  const NamespaceScope& scope, int64_t now, const Archived& archived,
                  std::span<const sql::Statement> also = {}, const sql::IndexedRowSink& also_rows = {},
                  const std::function<void()>& join = {}) {
  const auto running = [&](std::string_view id) {
    return st::select_jobs_row_by_id_status(conn.dialect(), id, JobStatus::Running, scope);
  };
  const auto all_running = [&](std::vector<std::string> list) {
    return st::select_jobs_rows_by_ids_status(conn.dialect(), std::move(list), JobStatus::Running, scope);
  };
  std::unordered_set<std::string_view> seen;
  for (size_t at = 0; at < ids.size();) {
    const size_t n = std::min(kOutcomeReadChunk, ids.size() - at);
    const std::span<const std::string_view> chunk(ids.data() + at, n);
    std::vector<CheckedJobRead> reads =
        at == 0 ? read_checked_jobs(conn, chunk, running, also, also_rows, all_running)
                : read_checked_jobs(conn, chunk, running, {}, {}, all_running);
    std::vector<Job> done;
    done.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      const size_t i = at + k;
      std::optional<Job>& job = reads[k].row;
      if (!job || !seen.insert(ids[i]).second) throw QueueError::job_not_found(std::string(ids[i]));
      if (!judge_claim_check(reads[k].check, *claims[i], scope).held) return false;
      job->status = JobStatus::Complete;
      job->completed_at = now;
      job->result = *results[i];
      done.push_back(std::move(*job));
    }
    // Every job of the chunk is judged before the first write: a lost
    // claim or a missing job rolls back the whole transaction anyway.
    sql_archive_jobs(conn, done);
    for (size_t k = 0; k < n; ++k) archived(at + k, done[k]);
    at += n;
    if (at == ids.size() && join) join();
  }
  return true;
}

AttemptWrite written(bool applied) {
  return applied ? AttemptWrite::Applied : AttemptWrite::ClaimLost;
}

}  // namespace

AttemptWrite sql_complete_job(const SqlStore& store, std::string_view job_id,
                              const std::optional<Bytes>& result, const AttemptClaim& claim,
                              const NamespaceScope& scope, int64_t now) {
  std::vector<std::string_view> ids{job_id};
  std::vector<const std::optional<Bytes>*> results{&result};
  std::vector<const AttemptClaim*> claims{&claim};
  return written(in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    return complete_all(conn, ids, results, claims, scope, now, [](size_t, const Job&) {});
  }));
}

AttemptWrite sql_complete_jobs_batch(const SqlStore& store, const std::vector<JobSuccess>& successes,
                                     const NamespaceScope& scope, int64_t now,
                                     const std::vector<std::string>* breaker_tasks,
                                     BreakerReads* breakers, const JoinSuccesses& join, size_t* completed) {
  if (breakers != nullptr) breakers->reset();
  if (completed != nullptr) *completed = 0;
  if (successes.empty()) return AttemptWrite::Applied;
  std::vector<sql::Statement> breaker_reads;
  std::vector<std::optional<CircuitBreakerState>> breaker_rows;
  if (breaker_tasks != nullptr && breakers != nullptr) {
    for (const std::string& task : *breaker_tasks) {
      breaker_reads.push_back(st::select_circuit_breakers_by_task(store.dialect, task));
    }
    breaker_rows.resize(breaker_reads.size());
  }
  const sql::IndexedRowSink breaker_row = [&](size_t i, const sql::RowView& row) {
    if (!breaker_rows[i]) breaker_rows[i] = sql::decode_record(row, st::kCircuitBreakerRow);
  };
  std::vector<std::string_view> ids;
  std::vector<const std::optional<Bytes>*> results;
  std::vector<const AttemptClaim*> claims;
  const auto add = [&](const JobSuccess& s) {
    ids.push_back(s.job_id);
    results.push_back(&s.result);
    claims.push_back(&s.claim);
  };
  for (const JobSuccess& s : successes) add(s);
  // The joined successes stay in place while the lists point into them.
  std::deque<JobSuccess> joined;
  int rounds = 0;
  std::function<void()> join_more;
  if (join) {
    join_more = [&] {
      if (rounds >= kJoinRounds || ids.size() >= kJoinedMost) return;
      ++rounds;
      for (JobSuccess& s : join()) add(joined.emplace_back(std::move(s)));
    };
  }
  const auto success_at = [&](size_t i) -> const JobSuccess& {
    return i < successes.size() ? successes[i] : joined[i - successes.size()];
  };
  // SQLite's transaction holds the file's write lock from its BEGIN: the
  // successes that came while it waited for the lock join at once, and are
  // read with the rest. Its reads cost no round trip, so there is nothing
  // to wait out later. PostgreSQL asks after each round trip of reads.
  const bool join_on_begin = !store.is_postgres();
  const AttemptWrite write = written(in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    if (join_on_begin && join_more) join_more();
    return complete_all(
        conn, ids, results, claims, scope, now,
        [&](size_t i, const Job& job) {
          const JobSuccess& s = success_at(i);
          conn.execute_deferred(st::insert_task_metrics(
              conn.dialect(), TaskMetricRow{new_uuid_v7(), s.task_name, s.job_id, s.wall_time_ns, 0, true,
                                                now, job.namespace_}));
        },
        breaker_reads, breaker_row, join_on_begin ? std::function<void()>() : join_more);
  }));
  if (write == AttemptWrite::Applied) {
    if (!breaker_reads.empty()) *breakers = std::move(breaker_rows);
    if (completed != nullptr) *completed = ids.size();
  }
  return write;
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
    // The check found the job Running on this attempt and holds its row
    // until the commit (the write lock on SQLite, FOR UPDATE on
    // PostgreSQL), so the update changes exactly that row: nobody reads its
    // count, and it travels with the claim release and the COMMIT.
    conn.execute_deferred(st::update_jobs_retry(store.dialect, job_id, retry_at, scope));
    conn.execute_deferred(st::delete_execution_claims_by_job_id(store.dialect, job_id));
    return true;
  }));
}

AttemptWrite sql_mark_job_cancelled(const SqlStore& store, std::string_view job_id, const AttemptClaim& claim,
                                    const NamespaceScope& scope, int64_t now) {
  const std::string_view ids[] = {job_id};
  const bool applied = in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    std::vector<CheckedJobRead> reads = read_checked_jobs(
        conn, ids, [&](std::string_view id) { return st::select_jobs_row_by_id(store.dialect, id); });
    if (!judge_claim_check(reads[0].check, claim, scope).held) return false;
    std::optional<Job>& job = reads[0].row;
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
      store.dialect, TaskMetricRow{new_uuid_v7(), std::string(task_name), std::string(job_id),
                                       wall_time_ns, memory_bytes, succeeded, now, scope.name()}));
}

}  // namespace tarvel
