// Purge throughput: rows deleted per second by purge_dead (the host's purge
// of dead letters by age) and by the task-log retention sweep, each over a
// backlog of 150,000 expired rows. A call removes at most 100,000 rows (200
// batches of 500, each its own transaction on a SQL store, its own read and
// removal pipeline on Redis), so the backlog takes two calls; the figure is
// all rows over the time of both. The rows are written before the
// measurement, outside the measured time: by the database itself on a SQL
// store, in pipelines of the store's own key layout on Redis.
//
//   purge_bench [--rows N] [--pg-url URL] [--redis-url URL] [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, and Redis
// without --redis-url (or TARVEL_TEST_REDIS_URL). The PostgreSQL schema, the
// Redis key prefix and the SQLite file are made for the run and removed.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_args.h"
#include "bench_support.h"
#include "model/log_entry_json.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

struct Options : StoreArgs {
  int64_t rows = 150'000;
};

// `n` rows numbered 1..n, as a subquery of the store's dialect.
std::string numbers(const Storage& storage, int64_t n) {
  if (storage.backend() == Backend::Postgres) {
    return fmt::format("SELECT i FROM generate_series(1, {}) AS s(i)", n);
  }
  return fmt::format(
      "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {}) SELECT i FROM s", n);
}

void exec(const Storage& storage, const std::string& text) {
  PooledConnection conn = storage.sql().checkout();
  conn->execute(sql::raw(text, {}, false));
}

// Dead letters that failed at instants 1..n, a third of them with a result
// time-to-live of their own (purge_dead takes them all the same).
void fill_dead(const Storage& storage, int64_t n) {
  const bool pg = storage.backend() == Backend::Postgres;
  exec(storage, fmt::format("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, "
                            "retry_count, failed_at, priority, max_retries, timeout_ms, result_ttl_ms, "
                            "dlq_retry_count, shed) "
                            "SELECT 'd' || {0}, 'j' || {0}, 'bench', 'bench.task', {1}, 3, i, 0, 3, 300000, "
                            "CASE WHEN i % 3 = 0 THEN 86400000 END, 0, {2} FROM ({3}) AS r",
                            pg ? "i::text" : "i", pg ? "'\\x00'::bytea" : "x'00'", pg ? "false" : "0",
                            numbers(storage, n)));
}

void fill_logs(const Storage& storage, int64_t n) {
  const bool pg = storage.backend() == Backend::Postgres;
  exec(storage, fmt::format("INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) "
                            "SELECT 'l' || {0}, 'j' || {0}, 'bench.task', 'info', 'a line of the task', i "
                            "FROM ({1}) AS r",
                            pg ? "i::text" : "i", numbers(storage, n)));
}

// Task-log lines logged at instants 1..n on Redis, as redis_write_task_log
// writes them: the document and its two index entries, in pipelines.
void fill_redis_logs(const Storage& storage, int64_t n) {
  const RedisStore& store = storage.redis();
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  constexpr int64_t kChunk = 2000;
  for (int64_t from = 1; from <= n; from += kChunk) {
    RedisCommands commands;
    for (int64_t i = from; i < std::min(n + 1, from + kChunk); ++i) {
      const std::string id = fmt::format("l{}", i);
      const std::string job = fmt::format("j{}", i);
      std::string document;
      serialize_log_entry(TaskLogRow{id, job, "bench.task", "info", "a line of the task", std::nullopt, i, {}},
                          document);
      const std::string score = std::to_string(i);
      commands.add({"SET", keys.log(id), document});
      commands.add({"ZADD", keys.logs_by_job(job), score, id});
      commands.add({"ZADD", keys.logs_all(), score, id});
    }
    conn.pipeline(commands);
  }
}

// Calls `purge` until the whole backlog is gone; returns rows per second.
double rate(int64_t expected, const std::function<uint64_t()>& purge) {
  uint64_t total = 0;
  int calls = 0;
  const double seconds = seconds_of([&] {
    while (total < static_cast<uint64_t>(expected)) {
      const uint64_t n = purge();
      ++calls;
      if (n == 0) break;
      total += n;
    }
  });
  if (total != static_cast<uint64_t>(expected)) {
    throw std::runtime_error(fmt::format("purged {} rows of {}", total, expected));
  }
  if (calls != static_cast<int>((expected + 99'999) / 100'000)) {
    throw std::runtime_error(fmt::format("{} calls for {} rows", calls, expected));
  }
  return static_cast<double>(total) / seconds;
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  const int64_t cutoff = opt.rows + 1;  // every row is older
  auto row = [&](const char* purge, double per_second) {
    fmt::print("{:<10} {:<22} {:>8} {:>12.0f}   {}\n", name, purge, opt.rows, per_second, durability);
  };
  if (!storage.is_sql()) {
    fill_redis_logs(storage, opt.rows);
    row("task-log sweep", rate(opt.rows, [&] { return storage_purge_task_logs(storage, cutoff); }));
    // Dead letters are not filled on Redis: the purge is only reached, so
    // that a store still refusing it is reported as skipped.
    storage_purge_dead(storage, cutoff);
    return;
  }
  fill_dead(storage, opt.rows);
  exec(storage, "ANALYZE");
  const double dead = rate(opt.rows, [&] { return storage_purge_dead(storage, cutoff); });
  fill_logs(storage, opt.rows);
  exec(storage, "ANALYZE");
  const double logs = rate(opt.rows, [&] { return storage_purge_task_logs(storage, cutoff); });
  row("purge_dead", dead);
  row("task-log sweep", logs);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, {{{"--rows", &opt.rows}}})) return 2;
  return measure_each_store(
      "purge_bench", opt,
      [] { fmt::print("{:<10} {:<22} {:>8} {:>12}   {}\n", "store", "purge", "rows", "rows/s", "durability"); },
      [&](const Storage& storage, const std::string& store, const std::string& durability) {
        measure(storage, store, opt, durability);
      });
}
