#include "storage/sql_common/archive.h"

#include <variant>

#include "common/error.h"
#include "storage/statements/archive_statements.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"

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

}  // namespace

void sql_archive_job(sql::SqlConnection& conn, const Job& job) {
  const sql::Dialect d = conn.dialect();
  conn.execute(st::insert_archived_jobs(d, job));
  conn.execute(st::delete_jobs_by_id(d, job.id));
  conn.execute(st::delete_job_steps_by_job_id(d, job.id));
  conn.execute(st::delete_execution_claims_by_job_id(d, job.id));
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

}  // namespace tarvel
