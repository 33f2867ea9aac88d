#include "storage/sql_common/archive.h"

#include <algorithm>
#include <span>
#include <variant>

#include "common/error.h"
#include "storage/statements/archive_statements.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_control_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel {

namespace st = statements;

namespace {

// SQLSTATE 40001: the transaction could not be serialised and may simply be
// run again.
bool is_serialization_failure(const QueueError& e) {
  if (e.kind() != QueueErrorKind::Storage) return false;
  const auto* fault = std::get_if<StorageFault>(&e.payload());
  return fault != nullptr && fault->sqlstate == "40001";
}

std::vector<std::vector<std::string>> chunks_of(const std::vector<std::string>& ids, size_t size) {
  std::vector<std::vector<std::string>> out;
  for (size_t at = 0; at < ids.size(); at += size) {
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                     ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + size)));
  }
  return out;
}

// Whether the job_steps table holds no row, read inside the caller's
// transaction.
bool sqlite_job_steps_empty(sql::SqlConnection& conn) {
  bool any = false;
  auto found = [&](const sql::RowView&) {
    any = true;
    return false;
  };
  conn.query(st::select_job_steps_any(conn.dialect()), found, true);
  return !any;
}

}  // namespace

void sql_archive_job(sql::SqlConnection& conn, const Job& job) {
  sql_archive_jobs(conn, std::span<const Job>(&job, 1));
}

void sql_archive_jobs(sql::SqlConnection& conn, std::span<const Job> jobs) {
  const sql::Dialect d = conn.dialect();
  // Nobody reads the counts: on PostgreSQL the statements travel with the
  // caller's next statement or its COMMIT, and a failure among them
  // surfaces there. Each statement runs for every job before the next one
  // starts: a statement kept prepared runs again while its program and the
  // pages its indexes lead to are still warm. Each job still sees its own
  // four in the order given.
  for (const Job& job : jobs) conn.execute_deferred(st::insert_archived_jobs(d, job));
  for (const Job& job : jobs) conn.execute_deferred(st::delete_jobs_by_id(d, job.id));
  // On SQLite the caller's transaction holds the file's write lock, so a
  // job_steps table found without rows stays so until the commit, and a
  // delete per job would find nothing: one read stands for them all (most
  // jobs record no step). PostgreSQL would wait a round trip for that read
  // where its deletes wait for none.
  if (d == sql::Dialect::Postgres || jobs.size() < 2 || !sqlite_job_steps_empty(conn)) {
    for (const Job& job : jobs) conn.execute_deferred(st::delete_job_steps_by_job_id(d, job.id));
  }
  for (const Job& job : jobs) conn.execute_deferred(st::delete_execution_claims_by_job_id(d, job.id));
}

uint64_t sql_archive_old_jobs(const SqlStore& store, int64_t cutoff) {
  const sql::Dialect d = store.dialect;
  for (int attempt = 1;; ++attempt) {
    PooledConnection conn = store.checkout();
    try {
      return sql::with_transaction(*conn, sql::TxBegin::Deferred, [&] {
        if (store.is_postgres()) conn->run_control("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        const int64_t copied = conn->execute(st::insert_archived_jobs_finished_before(d, cutoff));
        conn->execute(st::delete_job_steps_of_finished_before(d, cutoff));
        conn->execute(st::delete_execution_claims_of_finished_before(d, cutoff));
        conn->execute(st::delete_jobs_finished_before(d, cutoff));
        return static_cast<uint64_t>(copied);
      });
    } catch (const QueueError& e) {
      if (!is_serialization_failure(e) || attempt >= kArchiveAttempts) throw;
    }
  }
}

int64_t sql_delete_archived_jobs(sql::SqlConnection& conn, const std::vector<std::string>& ids,
                                 bool with_history) {
  if (ids.empty()) return 0;
  static_assert(kArchivedCascadeChunk <= st::kDependencyPurgeChunk);
  const sql::Dialect d = conn.dialect();
  const std::vector<std::vector<std::string>> chunks = chunks_of(ids, kArchivedCascadeChunk);
  for (const std::vector<std::string>& chunk : chunks) {
    conn.execute(st::delete_job_dependencies_by_job_ids(d, chunk));
    conn.execute(st::delete_replay_history_by_original_job_ids(d, chunk));
  }
  for (const std::vector<std::string>& chunk : chunks) {
    if (!with_history) break;
    conn.execute(st::delete_job_errors_by_job_ids(d, chunk));
    conn.execute(st::delete_task_logs_by_job_ids(d, chunk));
    conn.execute(st::delete_task_metrics_by_job_ids(d, chunk));
  }
  return conn.execute(st::delete_archived_jobs_by_ids(d, ids));
}

}  // namespace tarvel
