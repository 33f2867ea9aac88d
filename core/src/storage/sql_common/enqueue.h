// Job lookup and enqueue on the SQL stores, written once for SQLite and
// PostgreSQL.
//
// Every operation takes one pooled connection and runs one transaction
// (BEGIN IMMEDIATE on SQLite, BEGIN on PostgreSQL); nothing of a failed
// call stays. The new jobs are built before any storage access, so ids and
// created_at are fixed once per call, also across the retries of the unique
// and idempotent forms. Returned new jobs are the jobs as built, not read
// back; a slid debounced job and a live unique-key holder are read back.
//
// Refusals, as QueueError:
//   a dependency that is missing, dead, cancelled, archived without being
//   complete, or of another namespace: dependency_not_found with the text
//   "dependency not found or already dead/cancelled"; nothing is written
//   a debounced create over the queue's cap: queue_full (queue, count, cap)
//   a unique key contended on every attempt: unavailable ("enqueue_unique:
//   unique key contended across retries", "enqueue_unique_batch: ...")
//
// Where the dialects differ: PostgreSQL writes a batch as multi-row INSERTs
// of at most 50 jobs, SQLite as one INSERT per job inside a savepoint per
// group of 50; PostgreSQL serialises debounced enqueues of one key with a
// transaction-scoped advisory lock and row locks, SQLite through the write
// lock its immediate transaction takes at BEGIN.
//
// Thread safety: every function may be called from any thread; each call
// holds its own connection.
#pragma once

#include <optional>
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

// One job by id: the live row, else the archived one (then has_deps false,
// no debounce_key). With a namespace only a job of exactly that namespace is
// returned; a live job of another namespace hides nothing in the archive.
std::optional<Job> sql_get_job(const SqlStore& store, std::string_view id, const NamespaceScope& scope);

// A new job with its dependency rows.
Job sql_enqueue(const SqlStore& store, EnqueueOptions options, int64_t now);

// A new job, unless a live (pending or running) job already holds its unique
// key in its namespace: then that job, with existed = true.
std::pair<Job, bool> sql_enqueue_unique(const SqlStore& store, EnqueueOptions options, int64_t now);

// A debounced job: slides the oldest unclaimed pending job of the key (due
// at min(its created_at + max_wait_ms, now + window_ms)) and returns it as
// stored, or creates a new job due at now + window_ms. A create whose unique
// key a live job holds returns that job instead.
Job sql_enqueue_debounced(const SqlStore& store, EnqueueOptions options, const DebounceOptions& debounce,
                          int64_t now);

// Many new jobs, all or nothing, returned in input order. A dependency on a
// job of the same batch is accepted when both have the same namespace.
std::vector<Job> sql_enqueue_batch(const SqlStore& store, std::vector<EnqueueOptions> options, int64_t now);

// Many jobs, each under the unique-key rule of sql_enqueue_unique, all or
// nothing; per input, in order, the job and whether it already existed.
std::vector<std::pair<Job, bool>> sql_enqueue_batch_idempotent(const SqlStore& store,
                                                               std::vector<EnqueueOptions> options,
                                                               int64_t now);

// ---- steps shared by the enqueue operations (inside their transaction) ----------

// Whether a job of namespace `namespace_` may depend on `dependency_id`: a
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
