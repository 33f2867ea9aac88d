// The SQL stores' side of EnqueueOps (storage/ops/enqueue.h), written once
// for SQLite and PostgreSQL.
//
// Every enqueue builds its new jobs first, then writes them in one write
// transaction (BEGIN IMMEDIATE on SQLite, BEGIN on PostgreSQL) on one pooled
// connection; the unique, debounced and idempotent forms run up to three
// such transactions, one after another, while other writers take a unique
// key between the lookup and the insert. A slid debounced job and a live
// unique-key holder are the rows as read in that transaction.
//
// Where the dialects differ: PostgreSQL writes a batch as multi-row INSERTs
// of at most 50 jobs, SQLite as one INSERT per job inside a savepoint per
// group of 50; PostgreSQL serialises debounced enqueues of one key with a
// transaction-scoped advisory lock and row locks, SQLite through the write
// lock its immediate transaction takes at BEGIN; PostgreSQL share-locks a
// live dependency (dependency_accepted).
//
// Thread safety: every function may be called from any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/enqueue_options.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/ops/enqueue.h"
#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// EnqueueOps::get_job: the `jobs` row, else the `archived_jobs` row, read on
// one connection without a transaction.
std::optional<Job> sql_get_job(const SqlStore& store, std::string_view id, const NamespaceScope& scope);

// EnqueueOps::get_jobs: the `jobs` rows of the ids, then the `archived_jobs`
// rows of those not live, each in id_list_chunks pieces (one read each on
// PostgreSQL), on one connection without a transaction.
std::vector<std::optional<Job>> sql_get_jobs(const SqlStore& store, std::span<const std::string> ids,
                                             const NamespaceScope& scope);

// EnqueueOps::get_job_statuses: as sql_get_jobs, reading only each row's id,
// status and namespace.
std::vector<std::optional<JobStatus>> sql_get_job_statuses(const SqlStore& store, std::span<const std::string> ids,
                                                           const NamespaceScope& scope);

// EnqueueOps::enqueue: the dependency checks (dependency_accepted), then
// insert_new_job.
Job sql_enqueue(const SqlStore& store, EnqueueOptions options, int64_t now);

// EnqueueOps::enqueue_unique: the holder's lookup
// (find_live_job_by_unique_key), the dependency checks and
// insert_new_unique_job. A key taken meanwhile rolls the transaction back;
// the holder is then looked up on a fresh connection, and the next attempt
// runs when none is visible.
std::pair<Job, bool> sql_enqueue_unique(const SqlStore& store, EnqueueOptions options, int64_t now);

// EnqueueOps::enqueue_debounced. Per attempt: find_debounce_target, and the
// slide as one UPDATE and its read-back; else the unique holder's lookup,
// the dependency checks, the queue's Pending count (every namespace)
// against max_pending, and the insert. A unique key taken meanwhile rolls
// back and tries again (the debounce lock does not cover writers of the key
// that are not debounced); the last attempt inserts plainly, so a key still
// taken fails as that insert's storage error.
Job sql_enqueue_debounced(const SqlStore& store, EnqueueOptions options, const DebounceOptions& debounce,
                          int64_t now);

// EnqueueOps::enqueue_batch: every dependency checked before any row is
// written (ids of the batch answered from memory), then the rows in groups
// (kJobsInsertGroup) and the edges.
std::vector<Job> sql_enqueue_batch(const SqlStore& store, std::vector<EnqueueOptions> options, int64_t now);

// EnqueueOps::enqueue_batch_idempotent: each job's lookup, checks and insert
// in turn, in one transaction per attempt; a key taken meanwhile rolls the
// whole batch back, and the next attempt's lookups find the holder.
std::vector<std::pair<Job, bool>> sql_enqueue_batch_idempotent(const SqlStore& store,
                                                               std::vector<EnqueueOptions> options,
                                                               int64_t now);

// ---- steps shared by the enqueue operations (inside their transaction) ----------

// Whether a job of the namespace `scope` may depend on `dependency_id`: a
// live job that is not dead or cancelled, or an archived complete job, of
// the same namespace (absent equals absent). On PostgreSQL a live dependency
// stays share-locked until the caller's transaction ends, so it cannot be
// cancelled or archived between this check and the edge the caller writes.
bool dependency_accepted(sql::SqlConnection& conn, std::string_view dependency_id,
                         const NamespaceScope& scope);

// Inserts the job (topic and subscription taken from its notes), then one
// job_dependencies row per distinct listed id, in first-seen order. Inside a
// transaction the rows may travel with the next statement
// (SqlConnection::execute_deferred), so a failure can surface from the COMMIT.
void insert_new_job(sql::SqlConnection& conn, const Job& job, const std::vector<std::string>& depends_on);

// As insert_new_job for a job with a unique key: when another live job took
// the key since the lookup, answers KeyTaken and writes no dependency rows.
sql::WriteOutcome insert_new_unique_job(sql::SqlConnection& conn, const Job& job,
                                        const std::vector<std::string>& depends_on);

// The live job holding a unique key in a namespace (exact rule).
std::optional<Job> find_live_job_by_unique_key(sql::SqlConnection& conn, std::string_view unique_key,
                                               const NamespaceScope& scope);

// The oldest unclaimed pending job of a debounce key in a namespace (exact
// rule), among the eight oldest. On PostgreSQL it first takes the key's
// advisory lock and locks the rows it reads.
std::optional<Job> find_debounce_target(sql::SqlConnection& conn, const NamespaceScope& scope,
                                        std::string_view debounce_key);

}  // namespace tarvel
