/* What each SQL store does with its own client and nothing else: the jobs
 * row an enqueue writes (all 27 columns, the values of enqueue_bench's
 * request), inserted by a prepared statement that is only rebound.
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
 * seconds taken, or a negative number with the failure in `error`. */
#ifndef TARVEL_BENCH_STORE_LIMITS_H
#define TARVEL_BENCH_STORE_LIMITS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

double sqlite_insert_loop(const char* path, int jobs, int batch, long first_id, char* error,
                          size_t error_size);
double pg_insert_loop(const char* conninfo, const char* schema, int jobs, int batch, long first_id,
                      char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
