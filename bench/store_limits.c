/* The stores' own clients doing the rows of an enqueue and of a drain: see store_limits.h. */
#include "store_limits.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* kColumns is the count of names in kColumnList and of placeholders in both inserts; kIdSize is 36
   id characters plus the terminating NUL. */
enum { kColumns = 27, kPayload = 64, kIdSize = 37 };

static const char kColumnList[] =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
    "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, "
    "metadata, notes, cancel_requested, expires_at, result_ttl_ms, has_deps, namespace, topic, "
    "subscription_name, debounce_key";

/* Monotonic seconds, used only for the durations the loops return. */
static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Wall-clock milliseconds, used for the timestamps stored in rows and to seed claim epochs and
   metric ids. */
static long long millis_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A 36-character id in the layout of a UUID, increasing with n as the
 * store's time-ordered ids do. */
static void format_id(char* out, long n) {
  /* The last group is n in twelve zero-padded decimal digits, e.g. n = 42 gives
     00000000-0000-7000-8000-000000000042. Ids therefore sort as text in the order of n while n has
     at most twelve digits. */
  snprintf(out, kIdSize, "00000000-0000-7000-8000-%012ld", n);
}

/* ---- SQLite ---------------------------------------------------------------- */

static int sqlite_run(sqlite3* db, const char* sql, char* error, size_t error_size) {
  /* SQLite allocates the message; it is copied into error and then freed, and sqlite3_free of NULL
     does nothing. */
  char* message = NULL;
  if (sqlite3_exec(db, sql, NULL, NULL, &message) != SQLITE_OK) {
    snprintf(error, error_size, "%s: %s", sql, message ? message : "failed");
    sqlite3_free(message);
    return -1;
  }
  return 0;
}

double sqlite_insert_loop(const char* path, int jobs, int batch, long first_id, char* error,
                          size_t error_size) {
  static const char* const kPragmas[] = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000",
                                         "PRAGMA journal_size_limit = 67108864",
                                         "PRAGMA synchronous = NORMAL"};
  sqlite3* db = NULL;
  sqlite3_stmt* insert = NULL;
  double result = -1;
  char sql[1024];
  /* Without SQLITE_OPEN_CREATE the file and its jobs table must already exist. */
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
    snprintf(error, error_size, "open %s: %s", path, sqlite3_errmsg(db));
    goto done;
  }
  sqlite3_busy_timeout(db, 5000);
  for (size_t i = 0; i < sizeof kPragmas / sizeof kPragmas[0]; ++i) {
    if (sqlite_run(db, kPragmas[i], error, error_size) != 0) goto done;
  }
  snprintf(sql, sizeof sql,
           "INSERT INTO jobs (%s) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
           "?, ?, ?, ?, ?, ?, ?, ?)",
           kColumnList);
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &insert, NULL) != SQLITE_OK) {
    snprintf(error, error_size, "prepare: %s", sqlite3_errmsg(db));
    goto done;
  }
  const double start = seconds_now();
  for (int done = 0; done < jobs; done += batch) {
    /* The last group may be short: jobs 10 at batch 4 gives groups of 4, 4 and 2. */
    const int n = jobs - done < batch ? jobs - done : batch;
    if (batch > 1 && sqlite_run(db, "BEGIN", error, error_size) != 0) goto done;
    for (int k = 0; k < n; ++k) {
      /* Ids run from first_id to first_id + jobs - 1, one per row. */
      const long i = first_id + done + k;
      char id[kIdSize];
      uint8_t payload[kPayload];
      format_id(id, i);
      /* Every payload byte is the low eight bits of i, e.g. i = 300 gives 44. */
      memset(payload, (int)(uint8_t)i, sizeof payload);
      /* Created and scheduled at the moment of insertion, so each row is already due. */
      const long long now = millis_now();
      /* SQLITE_STATIC is enough for id and payload because the step runs before those buffers
         leave scope. */
      sqlite3_bind_text(insert, 1, id, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, "default", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, "bench.task", -1, SQLITE_STATIC);
      sqlite3_bind_blob(insert, 4, payload, sizeof payload, SQLITE_STATIC);
      sqlite3_bind_int(insert, 5, 0);
      sqlite3_bind_int(insert, 6, 0);
      sqlite3_bind_int64(insert, 7, now);
      sqlite3_bind_int64(insert, 8, now);
      sqlite3_bind_null(insert, 9);
      sqlite3_bind_null(insert, 10);
      sqlite3_bind_int(insert, 11, 0);
      sqlite3_bind_int(insert, 12, 3);
      sqlite3_bind_null(insert, 13);
      sqlite3_bind_null(insert, 14);
      sqlite3_bind_int64(insert, 15, 300000);
      /* Columns 16 to 19 are unique_key, progress, metadata and notes, all NULL. */
      for (int c = 16; c <= 19; ++c) sqlite3_bind_null(insert, c);
      sqlite3_bind_int(insert, 20, 0);
      sqlite3_bind_null(insert, 21);
      sqlite3_bind_null(insert, 22);
      sqlite3_bind_int(insert, 23, 0);
      /* Columns 24 to 27 (namespace, topic, subscription_name, debounce_key) stay NULL; a NULL
         namespace is what the drain's take selects. */
      for (int c = 24; c <= kColumns; ++c) sqlite3_bind_null(insert, c);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        snprintf(error, error_size, "insert: %s", sqlite3_errmsg(db));
        goto done;
      }
      sqlite3_reset(insert);
    }
    if (batch > 1 && sqlite_run(db, "COMMIT", error, error_size) != 0) goto done;
  }
  result = seconds_now() - start;
done:
  /* Every exit passes here; finalizing a NULL statement does nothing, and result stays -1 unless
     the loop finished. */
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
  return result;
}

/* The drain: a connection with the statements of both halves. */
enum { kDrainStatements = 7, kMaxDrainBatch = 1000 };

/* One connection with its seven prepared statements, indexed by the enum below in the order of
   kDrainSql. */
struct DrainConn {
  sqlite3* db;
  sqlite3_stmt* s[kDrainStatements];
};

enum { kTake, kMarkRunning, kClaim, kArchive, kDeleteJob, kDeleteClaim, kMetric };

/* The take picks due queued rows (status 0) outside any namespace, highest priority first, then
   oldest, then lowest id, capped at ?3. Marking running only matches a row still queued, and
   archiving only matches a running one. */
static const char* const kDrainSql[kDrainStatements] = {
    "SELECT id, task_name FROM jobs WHERE queue = ?1 AND status = 0 AND scheduled_at <= ?2 "
    "AND namespace IS NULL ORDER BY priority DESC, scheduled_at ASC, id ASC LIMIT ?3",
    "UPDATE jobs SET status = 1, started_at = ?2 WHERE id = ?1 AND status = 0",
    "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (?1, 'bench-worker', ?2, ?3)",
    "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
    "started_at, completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, "
    "metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace) SELECT id, queue, task_name, "
    "payload, 2, priority, created_at, scheduled_at, started_at, ?2, retry_count, max_retries, x'80054e2e', "
    "error, timeout_ms, unique_key, progress, metadata, notes, cancel_requested, expires_at, result_ttl_ms, "
    "namespace FROM jobs WHERE id = ?1 AND status = 1",
    "DELETE FROM jobs WHERE id = ?1",
    "DELETE FROM execution_claims WHERE job_id = ?1",
    "INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, succeeded, recorded_at, "
    "namespace) VALUES (?1, ?2, ?3, 20000, 0, 1, ?4, NULL)",
};

/* Copies of a taken row's id and task name, since column text is gone once the take statement
   steps again or resets. */
struct Taken {
  char id[64];
  char task[128];
};

static int drain_open(struct DrainConn* c, const char* path, char* error, size_t error_size) {
  static const char* const kPragmas[] = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000",
                                         "PRAGMA journal_size_limit = 67108864",
                                         "PRAGMA synchronous = NORMAL"};
  /* On failure the handle may still be set; the caller's cleanup closes it because it checks
     conns[i].db. */
  if (sqlite3_open_v2(path, &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
    snprintf(error, error_size, "open %s: %s", path, sqlite3_errmsg(c->db));
    return -1;
  }
  sqlite3_busy_timeout(c->db, 5000);
  for (size_t i = 0; i < sizeof kPragmas / sizeof kPragmas[0]; ++i) {
    if (sqlite_run(c->db, kPragmas[i], error, error_size) != 0) return -1;
  }
  /* The log is copied back after the clock stops, as a worker copies it
   * back on a thread of its own rather than inside its commits. */
  sqlite3_wal_autocheckpoint(c->db, 0);
  for (int i = 0; i < kDrainStatements; ++i) {
    /* Persistent preparation, since every statement is run once per job for the whole drain. */
    if (sqlite3_prepare_v3(c->db, kDrainSql[i], -1, SQLITE_PREPARE_PERSISTENT, &c->s[i], NULL) != SQLITE_OK) {
      snprintf(error, error_size, "prepare: %s", sqlite3_errmsg(c->db));
      return -1;
    }
  }
  return 0;
}

static void drain_close(struct DrainConn* c) {
  for (int i = 0; i < kDrainStatements; ++i) sqlite3_finalize(c->s[i]);
  sqlite3_close_v2(c->db);
}

/* Runs a prepared write and checks that it changed exactly one row. */
static int drain_write(struct DrainConn* c, int which, char* error, size_t error_size) {
  sqlite3_stmt* s = c->s[which];
  const int rc = sqlite3_step(s);
  /* Reset comes first so the statement is ready to rebind on either outcome; sqlite3_changes still
     reports the finished write. A guarded UPDATE or INSERT...SELECT that matched no row changes
     zero rows and fails the drain. */
  sqlite3_reset(s);
  if (rc != SQLITE_DONE || sqlite3_changes(c->db) != 1) {
    snprintf(error, error_size, "%s: %s", kDrainSql[which],
             rc != SQLITE_DONE ? sqlite3_errmsg(c->db) : "not one row");
    return -1;
  }
  return 0;
}

/* Takes up to `batch` due jobs into `out`; answers how many, or -1. */
static int drain_take(struct DrainConn* c, const char* queue, int batch, long long now, struct Taken* out,
                      char* error, size_t error_size) {
  sqlite3_stmt* take = c->s[kTake];
  sqlite3_bind_text(take, 1, queue, -1, SQLITE_STATIC);
  sqlite3_bind_int64(take, 2, now);
  sqlite3_bind_int(take, 3, batch);
  int k = 0, rc;
  /* out has room for all rows because LIMIT ?3 caps them at batch, and the drain loop keeps batch
     within kMaxDrainBatch. */
  while ((rc = sqlite3_step(take)) == SQLITE_ROW) {
    /* A text longer than the field is cut by snprintf rather than overrunning it. */
    snprintf(out[k].id, sizeof out[k].id, "%s", (const char*)sqlite3_column_text(take, 0));
    snprintf(out[k].task, sizeof out[k].task, "%s", (const char*)sqlite3_column_text(take, 1));
    ++k;
  }
  sqlite3_reset(take);
  if (rc != SQLITE_DONE) {
    snprintf(error, error_size, "take: %s", sqlite3_errmsg(c->db));
    return -1;
  }
  /* The marks and claims run only after the select is reset, one row each, inside the caller's
     transaction. */
  for (int i = 0; i < k; ++i) {
    sqlite3_bind_text(c->s[kMarkRunning], 1, out[i].id, -1, SQLITE_STATIC);
    sqlite3_bind_int64(c->s[kMarkRunning], 2, now);
    if (drain_write(c, kMarkRunning, error, error_size) != 0) return -1;
    sqlite3_bind_text(c->s[kClaim], 1, out[i].id, -1, SQLITE_STATIC);
    sqlite3_bind_int64(c->s[kClaim], 2, now);
    /* The epoch mixes the clock with the row's index, and the mask keeps it non-negative in a
       signed 64-bit column. */
    sqlite3_bind_int64(c->s[kClaim], 3, (long long)(millis_now() * 7919 + i) & 0x3fffffffffffffffLL);
    if (drain_write(c, kClaim, error, error_size) != 0) return -1;
  }
  return k;
}

static int drain_complete(struct DrainConn* c, const struct Taken* taken, int k, long long now,
                          long* metric_seq, char* error, size_t error_size) {
  /* The archive copy must come before the delete, because it selects the row from jobs while it is
     still marked running. */
  for (int i = 0; i < k; ++i) {
    char metric_id[kIdSize];
    format_id(metric_id, (*metric_seq)++);
    sqlite3_bind_text(c->s[kArchive], 1, taken[i].id, -1, SQLITE_STATIC);
    sqlite3_bind_int64(c->s[kArchive], 2, now);
    if (drain_write(c, kArchive, error, error_size) != 0) return -1;
    sqlite3_bind_text(c->s[kDeleteJob], 1, taken[i].id, -1, SQLITE_STATIC);
    if (drain_write(c, kDeleteJob, error, error_size) != 0) return -1;
    sqlite3_bind_text(c->s[kDeleteClaim], 1, taken[i].id, -1, SQLITE_STATIC);
    if (drain_write(c, kDeleteClaim, error, error_size) != 0) return -1;
    sqlite3_bind_text(c->s[kMetric], 1, metric_id, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(c->s[kMetric], 2, taken[i].task, -1, SQLITE_STATIC);
    sqlite3_bind_text(c->s[kMetric], 3, taken[i].id, -1, SQLITE_STATIC);
    sqlite3_bind_int64(c->s[kMetric], 4, now);
    if (drain_write(c, kMetric, error, error_size) != 0) return -1;
  }
  return 0;
}

/* Answers -1 when preparing or stepping fails, so the caller's check treats it as rows left. */
static long long drain_count(sqlite3* db, const char* sql, const char* queue) {
  sqlite3_stmt* q = NULL;
  long long n = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &q, NULL) == SQLITE_OK) {
    if (queue) sqlite3_bind_text(q, 1, queue, -1, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
  }
  sqlite3_finalize(q);
  return n;
}

double sqlite_drain_loop(const char* path, const char* queue, int jobs, int batch, long long now,
                         enum DrainShape shape, char* error, size_t error_size) {
  /* Two slots of kMaxDrainBatch rows, 384,000 bytes in all, held in static storage and reused by
     every call. */
  static struct Taken taken[2][kMaxDrainBatch];
  struct DrainConn conns[2];
  /* Zeroed so the cleanup can skip connections never opened and finalize statement slots never
     prepared. */
  memset(conns, 0, sizeof conns);
  /* Only kDrainSplitPair opens a second connection; the other shapes complete on the taking
     connection. */
  const int pair = shape == kDrainSplitPair;
  double result = -1;
  /* Metric ids start from the clock: at a millisecond count ending in 123456, the first is
     12345600000, formatted as 000000000000-style with twelve digits. */
  long metric_seq = (long)(millis_now() % 1000000) * 100000;
  /* Checked before anything is opened, so this exit needs no cleanup. */
  if (batch < 1 || batch > kMaxDrainBatch) {
    snprintf(error, error_size, "batch must be 1..%d", kMaxDrainBatch);
    return -1;
  }
  if (drain_open(&conns[0], path, error, error_size) != 0) goto done;
  if (pair && drain_open(&conns[1], path, error, error_size) != 0) goto done;
  struct DrainConn* taker = &conns[0];
  struct DrainConn* finisher = pair ? &conns[1] : &conns[0];
  int done = 0;
  const double start = seconds_now();
  if (shape == kDrainJoined) {
    /* Each transaction completes the batch the previous one took, then takes the next into the
       other slot; held is 0 in the first. */
    int held = 0, at = 0; /* the batch taken by the transaction before */
    for (;;) {
      if (sqlite_run(taker->db, "BEGIN IMMEDIATE", error, error_size) != 0) goto done;
      if (drain_complete(taker, taken[at], held, now, &metric_seq, error, error_size) != 0) goto done;
      done += held;
      /* Once every job is done the take is skipped, so the last transaction only completes. A take
         of 0 before then also ends the loop, and the count check below reports it. */
      const int k = done < jobs ? drain_take(taker, queue, batch, now, taken[1 - at], error, error_size) : 0;
      if (k < 0) goto done;
      if (sqlite_run(taker->db, "COMMIT", error, error_size) != 0) goto done;
      if (k == 0) break;
      held = k;
      at = 1 - at;
    }
  } else {
    for (;;) {
      if (sqlite_run(taker->db, "BEGIN IMMEDIATE", error, error_size) != 0) goto done;
      const int k = drain_take(taker, queue, batch, now, taken[0], error, error_size);
      if (k < 0) goto done;
      if (sqlite_run(taker->db, "COMMIT", error, error_size) != 0) goto done;
      if (k == 0) break;
      /* The completion is its own transaction, on the second connection in the pair shape. */
      if (sqlite_run(finisher->db, "BEGIN IMMEDIATE", error, error_size) != 0) goto done;
      if (drain_complete(finisher, taken[0], k, now, &metric_seq, error, error_size) != 0) goto done;
      if (sqlite_run(finisher->db, "COMMIT", error, error_size) != 0) goto done;
      done += k;
    }
  }
  const double seconds = seconds_now() - start;
  /* These counts run after the clock stops; any job left in the queue, any claim left, or a short
     drain turns the result into an error. */
  const long long left = drain_count(taker->db, "SELECT COUNT(*) FROM jobs WHERE queue = ?1", queue);
  const long long claims = drain_count(taker->db, "SELECT COUNT(*) FROM execution_claims", NULL);
  if (done != jobs || left != 0 || claims != 0) {
    snprintf(error, error_size, "drained %d of %d jobs; %lld jobs and %lld claims left", done, jobs, left,
             claims);
    goto done;
  }
  /* With automatic checkpoints off, the log holds the whole drain until this copies it back and
     truncates it. */
  if (sqlite_run(taker->db, "PRAGMA wal_checkpoint(TRUNCATE)", error, error_size) != 0) goto done;
  result = seconds;
done:
  for (int i = 0; i < 2; ++i) {
    if (conns[i].db == NULL) continue;
    /* A failure inside BEGIN leaves a transaction open, and sqlite3_get_autocommit returns 0 then,
       so it is rolled back before closing. */
    if (!sqlite3_get_autocommit(conns[i].db)) sqlite3_exec(conns[i].db, "ROLLBACK", NULL, NULL, NULL);
    drain_close(&conns[i]);
  }
  return result;
}

/* ---- PostgreSQL ------------------------------------------------------------ */

/* The text parameters of one row; NULL columns stay NULL pointers. */
struct PgRow {
  char id[kIdSize];
  char payload[2 + 2 * kPayload + 1];
  char now[24];
};

/* Fills one row's text parameters. The payload is in bytea hex form, a backslash and x followed by
   the low byte of i repeated 64 times, e.g. i = 300 gives 2c repeated. Timestamps are the current
   milliseconds in decimal. */
static void pg_row(struct PgRow* row, long i, const char** params) {
  static const char kHex[] = "0123456789abcdef";
  format_id(row->id, i);
  row->payload[0] = '\\';
  row->payload[1] = 'x';
  for (int b = 0; b < kPayload; ++b) {
    row->payload[2 + 2 * b] = kHex[((uint8_t)i) >> 4];
    row->payload[3 + 2 * b] = kHex[((uint8_t)i) & 15];
  }
  row->payload[2 + 2 * kPayload] = '\0';
  snprintf(row->now, sizeof row->now, "%lld", millis_now());
  for (int c = 0; c < kColumns; ++c) params[c] = NULL;
  params[0] = row->id;
  params[1] = "default";
  params[2] = "bench.task";
  params[3] = row->payload;
  params[4] = "0";
  params[5] = "0";
  params[6] = row->now;
  params[7] = row->now;
  params[10] = "0";
  params[11] = "3";
  params[14] = "300000";
  params[19] = "0";
  /* Column 23, has_deps, is passed as a PostgreSQL boolean; SQLite receives 0. */
  params[22] = "false";
}

/* The result is always cleared, and the message is read from the connection. */
static int pg_ok(PGconn* conn, PGresult* r, const char* what, char* error, size_t error_size) {
  const ExecStatusType s = PQresultStatus(r);
  const int ok = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  if (!ok) snprintf(error, error_size, "%s: %s", what, PQerrorMessage(conn));
  PQclear(r);
  return ok ? 0 : -1;
}

double pg_insert_loop(const char* conninfo, const char* schema, int jobs, int batch, long first_id,
                      char* error, size_t error_size) {
  double result = -1;
  /* The SQL buffer allows eight characters per placeholder plus 1024 for the statement's head. */
  struct PgRow* rows = calloc((size_t)batch, sizeof *rows);
  const char** params = calloc((size_t)batch * kColumns, sizeof *params);
  char* sql = malloc((size_t)batch * kColumns * 8 + 1024);
  /* Connected before the allocation checks so the cleanup at done can finish it on every path. */
  PGconn* conn = PQconnectdb(conninfo);
  if (rows == NULL || params == NULL || sql == NULL) {
    snprintf(error, error_size, "out of memory");
    goto done;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    snprintf(error, error_size, "connect: %s", PQerrorMessage(conn));
    goto done;
  }
  /* The schema name is double-quoted as an identifier, so mixed case is kept. */
  snprintf(sql, 1024, "SET search_path TO \"%s\"", schema);
  if (pg_ok(conn, PQexec(conn, sql), "search_path", error, error_size) != 0) goto done;
  /* Each round sends one multi-row INSERT of batch rows in autocommit: batch 10 gives 270
     parameters, $1 to $270. */
  const int per_statement = batch;
  int at = snprintf(sql, 1024, "INSERT INTO jobs (%s) VALUES ", kColumnList);
  /* p numbers the placeholders across all rows, continuing from one row to the next. */
  for (int r = 0, p = 1; r < per_statement; ++r) {
    at += sprintf(sql + at, "%s(", r ? ", " : "");
    for (int c = 0; c < kColumns; ++c, ++p) at += sprintf(sql + at, "%s$%d", c ? ", " : "", p);
    at += sprintf(sql + at, ")");
  }
  if (pg_ok(conn, PQprepare(conn, "tarvel_limit_insert", sql, per_statement * kColumns, NULL), "prepare",
            error, error_size) != 0) {
    goto done;
  }
  const double start = seconds_now();
  for (int done = 0; done < jobs; done += batch) {
    /* A last partial batch still writes full statements' worth of rows: the
     * caller keeps jobs a multiple of batch. */
    for (int k = 0; k < per_statement; ++k) pg_row(&rows[k], first_id + done + k, params + k * kColumns);
    PGresult* r =
        PQexecPrepared(conn, "tarvel_limit_insert", per_statement * kColumns, params, NULL, NULL, 0);
    if (pg_ok(conn, r, "insert", error, error_size) != 0) goto done;
  }
  result = seconds_now() - start;
done:
  PQfinish(conn);
  free(sql);
  free(params);
  free(rows);
  return result;
}
