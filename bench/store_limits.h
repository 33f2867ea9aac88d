/* What each SQL store does with its own client and nothing else: the jobs
 * row an enqueue writes (all 27 columns, the values of enqueue_bench's
 * request), inserted by a prepared statement that is only rebound; and on
 * SQLite the rows a worker's drain writes (store_cost_bench).
 *
 *   sqlite_insert_loop  sqlite3 on a migrated store file with the store's
 *                       pragmas (journal_mode WAL, busy_timeout 5000,
 *                       journal_size_limit 67108864, synchronous NORMAL);
 *                       with batch 1 each row is one autocommit INSERT,
 *                       otherwise BEGIN, `batch` INSERTs, COMMIT.
 *   pg_insert_loop      libpq on a migrated store schema; with batch 1 each
 *                       row is one autocommit INSERT (one round trip),
 *                       otherwise one multi-row INSERT of `batch` rows.
 *
 * Both insert `jobs` rows with ids that follow `first_id` and answer the
 * seconds taken, or a negative number with the failure in `error`.
 *
 *   sqlite_drain_loop   sqlite3 on a store file holding `jobs` due pending
 *                       jobs of `queue` (no namespace, due by `now`): takes
 *                       them out `batch` at a time with only the row writes
 *                       a job's life needs, each statement prepared once:
 *                       take (the due ids in dequeue order; per job UPDATE
 *                       to running and INSERT its execution_claims row),
 *                       then complete (per job INSERT its archived_jobs row
 *                       from its jobs row, DELETE the job and its claim,
 *                       INSERT a task_metrics row). In `shape`:
 *                         kDrainSplit      two transactions per batch on one
 *                                          connection;
 *                         kDrainSplitPair  two transactions per batch, the
 *                                          takes on one connection and the
 *                                          completions on another, as a
 *                                          worker's poller and result loop
 *                                          write (each commit voids the
 *                                          other connection's page cache);
 *                         kDrainJoined     one transaction per batch on one
 *                                          connection, completing the batch
 *                                          taken before and taking the next.
 *                       Every write is checked (one row each) and the tables
 *                       afterwards (no job or claim of the queue left). The
 *                       log is not copied back during the drain (a worker
 *                       does that on a thread of its own) but after it,
 *                       outside the clock.
 *                       Answers the seconds from the first take to the last
 *                       commit. */
#ifndef TARVEL_BENCH_STORE_LIMITS_H
#define TARVEL_BENCH_STORE_LIMITS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

double sqlite_insert_loop(const char* path, int jobs, int batch, long first_id, char* error,
                          size_t error_size);
enum DrainShape { kDrainSplit, kDrainSplitPair, kDrainJoined };
double sqlite_drain_loop(const char* path, const char* queue, int jobs, int batch, long long now,
                         enum DrainShape shape, char* error, size_t error_size);
double pg_insert_loop(const char* conninfo, const char* schema, int jobs, int batch, long first_id,
                      char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
