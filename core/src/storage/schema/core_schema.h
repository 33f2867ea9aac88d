// The relational schema of the SQL stores (SQLite and PostgreSQL), as data.
//
// Format
// ======
//
// One schema serves both dialects. Column types are text, bytes, int32,
// int64, double and bool (ddl.h gives their names per dialect; SQLite writes
// int32 and int64 alike as integer). Instants are signed 64-bit Unix
// milliseconds; a column whose name ends in _ms is a duration in
// milliseconds. No column is auto-incrementing, UNIQUE, generated or CHECKed,
// and no table has a foreign key: job ids in other tables are plain text.
// Booleans are the dialect's boolean, except cancel_requested (an int32 0/1).
//
// Twenty-one core tables. Key columns are marked [key].
//
//   jobs               live jobs, one row per job [id]. status is the job
//                      status code (0 pending, 1 running, 2 complete,
//                      3 failed, 4 dead, 5 cancelled); higher priority is
//                      dequeued first. has_deps: the job was created with at
//                      least one row in job_dependencies naming it as job_id.
//                      namespace NULL is the unnamed namespace, distinct from
//                      the empty namespace ''. topic / subscription_name name
//                      the publication that created the job. debounce_key
//                      groups debounced enqueues.
//   archived_jobs      finished jobs moved out of jobs [id]; the first 22
//                      columns of jobs, then namespace.
//   job_errors         one row per failed attempt [id].
//   job_dependencies   one row per edge: job_id waits for depends_on_job_id [id].
//   execution_claims   at most one row per job, naming the worker that claimed
//                      its current execution [job_id]; epoch is a random
//                      non-negative 63-bit number per claim, NULL for claims
//                      made before the column existed.
//   dead_letter        one row per dead-lettered job, carrying the job's
//                      fields under the entry's own id [id]. shed marks the
//                      entries that load shedding made (errors beginning
//                      "codel:" or "rate_limit:"); origin_job_id and
//                      job_metadata keep where the entry came from.
//   replay_history     one row per replay of a job [id]; any number per job.
//   task_metrics       one row per measured task run [id].
//   task_logs          one row per log line a task wrote [id].
//   queue_state        pause state per queue name [queue_name].
//   rate_limits        one token bucket per key [key]; tokens is fractional,
//                      as of last_refill; refill_rate is tokens per second.
//   distributed_locks  one row per lock name [lock_name]; the lock lapses at
//                      expires_at.
//   circuit_breakers   one breaker per task [task_name]; state 0 closed,
//                      1 open, 2 half-open.
//   periodic_tasks     one cron schedule per name [name].
//   workers            one row per registered worker [worker_id].
//   dashboard_settings the key/value settings store [key]; it also holds the
//                      contract floor under "contract:min_sdk".
//   topic_subscriptions one row per subscription [topic, subscription_name];
//                      durable FALSE marks an ephemeral subscription, which
//                      has an owner_worker_id. mode is "fanout" or "log".
//   topic_messages     messages kept by log topics [id].
//   topics             declared topics [name]; mode defaults to "log".
//   topic_deliveries   delivery state of a log-topic message per
//                      subscription [topic, subscription_name, message_id].
//   job_steps          committed durable steps [id]; (job_id, seq) and
//                      (job_id, step_key) each occur at most once.
//
// Unique keys: among jobs with status 0 or 1 that carry a unique_key, a key
// occurs at most once per namespace, where NULL and '' are different
// namespaces (index idx_jobs_unique_key). A key is free again once the job
// holding it is in any other status.
//
// Dequeue order: the dequeue of a queue reads through the index of its order,
// idx_jobs_dequeue_oldest_first (queue, status, priority DESC, scheduled_at,
// id, namespace) or idx_jobs_dequeue_newest_first (queue, status, priority
// DESC, scheduled_at DESC, id DESC, namespace). The scan's equalities come
// first and its whole ORDER BY after them, so the Pending jobs of a queue
// lie in one run of entries in taking order and a scan stops after its
// LIMIT, however many jobs share one due instant and however many have left
// Pending. The namespace comes last: the scan tests it, and the due time, on
// the index entry before it reads the row. Both indexes cover every status,
// not Pending alone, because the statement binds its status: a planner
// cannot prove "status = 0" from a bound value (PostgreSQL not in a generic
// plan; SQLite only by preparing the statement again on every run).
//
// The bookkeeping table schema_migrations (version text [key], applied_at
// int64) holds one row per applied migration, written in the migration's own
// transaction; see migration.h and runner.h.
//
// How the schema came to be
// =========================
//
// Eighteen migrations build it, "0001_initial" to "0018_dequeue_order"
// (core_migrations.h). "0001_initial" creates the first seventeen tables,
// then adds, one ALTER TABLE each, the columns that databases made by earlier
// builds lack, so that every database ends with the same columns in the same
// order: on a fresh database a column marked added below follows the created
// ones in list order. The lists below are the final physical column order
// of each table on a fresh database.
//
// Invariant: a column's `since` is the migration that brings it; a table's
// CREATE TABLE holds exactly its columns with since == created_in and not
// added. Columns that several builds created and later builds add are
// declared once, with one definition that both statements use.
//
// "0018_dequeue_order" drops idx_jobs_dequeue (queue, status, priority DESC,
// scheduled_at) of 0001, a prefix of idx_jobs_dequeue_oldest_first that
// serves nothing the longer index does not. Kept beside the two, it looked
// as cheap to PostgreSQL's planner without statistics (a table filled since
// its last ANALYZE, where every guess is one matching row) and was chosen
// with a sort of every due Pending job of the queue. A build that knows only
// the first seventeen migrations runs on the schema of eighteen: the runner
// ignores versions it does not list, and its statements find the same order
// in the new indexes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/schema/ddl.h"

namespace tarvel::schema {

// The core tables: the seventeen of "0001_initial" in creation order, then
// topic_messages, topics, topic_deliveries and job_steps.
const std::vector<ddl::Table>& core_tables();

// The table of that name; throws std::out_of_range for an unknown name.
const ddl::Table& core_table(std::string_view name);

// A core index and the migration that creates it.
struct CoreIndex {
  uint8_t since;
  ddl::Index index;
};

// The indexes that the builder writes, in statement order within each
// migration. (The namespace-aware idx_jobs_unique_key of "0017" is a fixed
// text, not part of this list; the list holds 0001's version of that name.
// idx_jobs_dequeue stands as 0001 creates it; "0018" drops it.)
const std::vector<CoreIndex>& core_indexes();

const ddl::Index& core_index(std::string_view name);

// The added-column step of "0001_initial": (table, column), in statement order.
std::span<const std::pair<std::string_view, std::string_view>> initial_added_columns();

}  // namespace tarvel::schema
