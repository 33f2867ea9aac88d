#include "storage/sql_common/dead_letter.h"

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/uuid.h"
#include "model/batch.h"
#include "model/job_metadata.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/claim_check.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlConnection;

DeadJobEntry dead_letter_entry_of(const Job& job, std::string_view error,
                                  const std::optional<std::string>& marker, bool shed, int64_t failed_at) {
  DeadJobEntry e;
  e.id = new_uuid_v7();
  e.original_job_id = job.id;
  e.queue = job.queue;
  e.task_name = job.task_name;
  e.payload = job.payload;
  e.error = std::string(error);
  e.retry_count = job.retry_count;
  e.failed_at = failed_at;
  e.metadata = marker ? marker : job.metadata;
  e.notes = job.notes;
  e.priority = job.priority;
  e.max_retries = job.max_retries;
  e.timeout_ms = job.timeout_ms;
  e.result_ttl_ms = job.result_ttl_ms;
  e.namespace_ = job.namespace_;
  e.dlq_retry_count = dead_letter_retry_count_of(job.metadata);
  e.shed = shed;
  e.origin_job_id = origin_job_id_of(job);
  e.job_metadata = marker ? job.metadata : std::nullopt;
  return e;
}

AttemptWrite sql_move_to_dead_letter(const SqlStore& store, const Job& job, std::string_view error,
                                     const std::optional<std::string>& marker, bool shed,
                                     const AttemptClaim& claim, int64_t now) {
  // Everything that reads the job's texts is done before a connection is
  // taken.
  const DeadJobEntry entry = dead_letter_entry_of(job, error, marker, shed, now);
  const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
  const bool moved = in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    const std::string_view ids[] = {job.id};
    std::vector<CheckedJobRead> reads = read_checked_jobs(
        conn, ids, [&](std::string_view id) { return st::select_jobs_row_by_id(store.dialect, id); });
    std::optional<Job>& stored = reads[0].row;
    if (!judge_claim_check(reads[0].check, claim, NamespaceScope::any()).held) return false;
    conn.execute_deferred(st::insert_dead_letter(store.dialect, entry, pair));
    if (stored) {
      stored->status = JobStatus::Dead;
      stored->error = std::string(error);
      stored->completed_at = now;
      sql_archive_job(conn, *stored);
    }
    return true;
  });
  if (!moved) return AttemptWrite::ClaimLost;
  sql_cascade_dependents(store, job.id, kDependencyFailed, job.namespace_, now);
  return AttemptWrite::Applied;
}

void sql_retry_dead_tx(const SqlStore& store, const Job& job, const std::optional<TopicSubscription>& pair,
                       std::string_view dead_letter_id) {
  PooledConnection conn = store.checkout();
  sql::with_transaction(*conn, sql::TxBegin::Deferred, [&] {
    conn->execute(st::insert_jobs(store.dialect, new_job_row(job, pair)));
    if (conn->execute(st::delete_dead_letter_by_id(store.dialect, dead_letter_id)) == 0) {
      throw QueueError::job_not_found(std::string(dead_letter_id));
    }
  });
}

}  // namespace tarvel
