/* The stores' own clients inserting the enqueue row: see store_limits.h. */
#include "store_limits.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kColumns = 27, kPayload = 64, kIdSize = 37 };

static const char kColumnList[] =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, "
    "completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, "
    "metadata, notes, cancel_requested, expires_at, result_ttl_ms, has_deps, namespace, topic, "
    "subscription_name, debounce_key";

static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static long long millis_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* A 36-character id in the layout of a UUID, increasing with n as the
 * store's time-ordered ids do. */
static void format_id(char* out, long n) {
  snprintf(out, kIdSize, "00000000-0000-7000-8000-%012ld", n);
}

/* ---- SQLite ---------------------------------------------------------------- */

static int sqlite_run(sqlite3* db, const char* sql, char* error, size_t error_size) {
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
    const int n = jobs - done < batch ? jobs - done : batch;
    if (batch > 1 && sqlite_run(db, "BEGIN", error, error_size) != 0) goto done;
    for (int k = 0; k < n; ++k) {
      const long i = first_id + done + k;
      char id[kIdSize];
      uint8_t payload[kPayload];
      format_id(id, i);
      memset(payload, (int)(uint8_t)i, sizeof payload);
      const long long now = millis_now();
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
      for (int c = 16; c <= 19; ++c) sqlite3_bind_null(insert, c);
      sqlite3_bind_int(insert, 20, 0);
      sqlite3_bind_null(insert, 21);
      sqlite3_bind_null(insert, 22);
      sqlite3_bind_int(insert, 23, 0);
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
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
  return result;
}

/* ---- PostgreSQL ------------------------------------------------------------ */

/* The text parameters of one row; NULL columns stay NULL pointers. */
struct PgRow {
  char id[kIdSize];
  char payload[2 + 2 * kPayload + 1];
  char now[24];
};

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
  params[22] = "false";
}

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
  struct PgRow* rows = calloc((size_t)batch, sizeof *rows);
  const char** params = calloc((size_t)batch * kColumns, sizeof *params);
  char* sql = malloc((size_t)batch * kColumns * 8 + 1024);
  PGconn* conn = PQconnectdb(conninfo);
  if (rows == NULL || params == NULL || sql == NULL) {
    snprintf(error, error_size, "out of memory");
    goto done;
  }
  if (PQstatus(conn) != CONNECTION_OK) {
    snprintf(error, error_size, "connect: %s", PQerrorMessage(conn));
    goto done;
  }
  snprintf(sql, 1024, "SET search_path TO \"%s\"", schema);
  if (pg_ok(conn, PQexec(conn, sql), "search_path", error, error_size) != 0) goto done;
  const int per_statement = batch;
  int at = snprintf(sql, 1024, "INSERT INTO jobs (%s) VALUES ", kColumnList);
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
