/*
 * Moves jobs into and out of the dead-letter table and serves its listings. The move runs its
 * fenced write through in_write_tx_unless_empty and read_checked_jobs, then cascades cancellation
 * to dependents only after a successful commit. The retry reads the entry on one connection,
 * releases it, then runs sql_retry_dead_tx, whose DELETE count decides between racing retries. The
 * other operations are single statements.
 */
#include "storage/sql_common/dead_letter.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/uuid.h"
#include "model/batch.h"
#include "model/dead_letter.h"
#include "model/enqueue_options.h"
#include "model/job_metadata.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/claim_check.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlConnection;

AttemptWrite sql_move_to_dead_letter(const SqlStore& store, const Job& job, std::string_view error,
                                     const std::optional<std::string>& marker, bool shed,
                                     const AttemptClaim& claim, int64_t now) {
  // Everything that reads the job's texts is done before a connection is
  // taken.
  const DeadJobEntry entry = dead_letter_entry_of(job, error, marker, shed, now);
  const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
  const bool moved = in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    const std::string_view ids[] = {job.id};
    // With a single id, read_checked_jobs takes its per-job layout, reading the row by id alone.
    std::vector<CheckedJobRead> reads = read_checked_jobs(
        conn, ids, [&](std::string_view id) { return st::select_jobs_row_by_id(store.dialect, id); });
    std::optional<Job>& stored = reads[0].row;
    // The check uses NamespaceScope::any(), so the move never fails on namespace. Returning false
    // leaves nothing written and becomes ClaimLost below.
    if (!judge_claim_check(reads[0].check, claim, NamespaceScope::any()).held) return false;
    conn.execute_deferred(st::insert_dead_letter(store.dialect, entry, pair));
    // A job row that is already gone still gets its dead-letter entry; only the archive step is
    // skipped.
    if (stored) {
      stored->status = JobStatus::Dead;
      stored->error = std::string(error);
      stored->completed_at = now;
      sql_archive_job(conn, *stored);
    }
    return true;
  });
  if (!moved) return AttemptWrite::ClaimLost;
  // Runs only after a successful move, taking its own connections, with the job's namespace as the
  // scope.
  sql_cascade_dependents(store, job.id, kDependencyFailed, job.namespace_, now);
  return AttemptWrite::Applied;
}

void sql_retry_dead_tx(const SqlStore& store, const Job& job, const std::optional<TopicSubscription>& pair,
                       std::string_view dead_letter_id) {
  in_write_tx(store, [&](SqlConnection& conn) {
    conn.execute(st::insert_jobs(store.dialect, new_job_row(job, pair)));
    if (conn.execute(st::delete_dead_letter_by_id(store.dialect, dead_letter_id)) == 0) {
      throw QueueError::job_not_found(std::string(dead_letter_id));
    }
  });
}

std::string sql_retry_dead(const SqlStore& store, std::string_view dead_letter_id,
                           const NamespaceScope& scope, int64_t now) {
  std::optional<DeadJobEntry> entry;
  {
    // The block returns the read connection before the write transaction takes one, so the call
    // never holds two connections at once.
    PooledConnection conn = store.checkout();
    entry = conn->first(st::select_dead_letter_detail_by_id(store.dialect, dead_letter_id),
                        st::kDeadLetterDetailRow);
  }
  // An entry outside the scope is reported as not found, the same as a missing id.
  if (!entry || !scope.admits(entry->namespace_)) {
    throw QueueError::job_not_found(std::string(dead_letter_id));
  }
  const Job job = dead_letter_retry_job(*entry, now);
  sql_retry_dead_tx(store, job, topic_subscription_from_metadata(job.notes), dead_letter_id);
  // The caller gets the id of the newly inserted job, not the dead-letter id.
  return job.id;
}

bool sql_delete_dead(const SqlStore& store, std::string_view dead_letter_id, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  return conn->execute(st::delete_dead_letter_by_filter(store.dialect, dead_letter_id, scope)) > 0;
}

std::vector<DeadJobEntry> sql_dead_letters(const SqlStore& store, int64_t limit, int64_t offset,
                                           const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  return conn->load(st::select_dead_letter_listing(store.dialect, scope, limit, offset),
                    st::kDeadLetterListRow);
}

std::vector<DeadJobEntry> sql_dead_letters_after(const SqlStore& store, int64_t limit,
                                                 const std::optional<KeysetCursor>& cursor,
                                                 const NamespaceScope& scope) {
  // Unlike sql_dead_letters, which passes any limit through, this returns empty for a zero or
  // negative limit.
  if (limit < 1) return {};
  PooledConnection conn = store.checkout();
  return conn->load(st::select_dead_letter_listing_after(store.dialect, scope, cursor, limit),
                    st::kDeadLetterListRow);
}

std::vector<DeadJobEntry> sql_dead_letters_by_task(const SqlStore& store, std::string_view task_name,
                                                   int64_t limit, int64_t offset,
                                                   const NamespaceScope& scope) {
  if (limit < 1) return {};
  PooledConnection conn = store.checkout();
  // A negative offset is clamped to 0, so offset -5 reads from the first entry.
  return conn->load(
      st::select_dead_letter_by_task(store.dialect, task_name, scope, limit, std::max<int64_t>(offset, 0)),
      st::kDeadLetterListRow);
}

uint64_t sql_purge_dead_by_task(const SqlStore& store, std::string_view task_name) {
  PooledConnection conn = store.checkout();
  // The affected-row count is reported as the number of entries purged.
  return static_cast<uint64_t>(conn->execute(st::delete_dead_letter_by_task_name(store.dialect, task_name)));
}

std::vector<DeadJobEntry> sql_list_dlq_retry_candidates(const SqlStore& store, int64_t cutoff,
                                                        int32_t max_attempts, std::vector<std::string> queues,
                                                        const NamespaceScope& scope, int64_t limit) {
  PooledConnection conn = store.checkout();
  // queues is moved into the statement, which binds it as one list.
  return conn->load(st::select_dead_letter_retry_candidates(store.dialect, cutoff, max_attempts,
                                                            std::move(queues), scope, limit),
                    st::kDeadLetterListRow);
}

}  // namespace tarvel
