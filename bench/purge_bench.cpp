// Purge throughput of each store: rows deleted per second by purge_dead
// (the host's purge of dead letters by age) and by the task-log retention
// sweep, each over a backlog of 150,000 expired rows. The task-log sweep
// removes at most 100,000 rows a call (200 batches of 500, each its own
// transaction on a SQL store, its own read and removal pipeline on Redis),
// so the backlog takes two calls; so does purge_dead on a SQL store, while
// Redis purges dead letters by age in one call, 500 entries a batch. The
// figure is all rows over the time of the calls. Before its purge, the
// dead-letter backlog also gives the latency of a dead_letters_after page
// of 50 (median of several calls, in milliseconds): the first page and the
// page after the entry at depth 100,000. The rows are written before the
// measurement, outside the measured time: by the database itself on a SQL
// store, in pipelines of the store's own key layout on Redis. Last, the
// time of one expiry sweep (the maintenance pass's) over 100,000 Pending
// jobs that have all expired (at most --rows), enqueued through the store.
//
//   purge_bench [--rows N] [--pg-url URL] [--redis-url URL] [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, and Redis
// without --redis-url (or TARVEL_TEST_REDIS_URL). The PostgreSQL schema, the
// Redis key prefix and the SQLite file are made for the run and removed.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>
#include <stdexcept>
#include <string>

#include "bench_args.h"
#include "bench_support.h"
#include "model/enqueue_options.h"
#include "model/log_entry_json.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"
#include "model/dead_job_json.h"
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

// The same dead letters on Redis: their documents and dlq:all members, in
// pipelines of 10,000 commands.
void fill_dead_redis(const Storage& storage, int64_t n) {
  const RedisStore& store = storage.redis();
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  RedisCommands commands;
  for (int64_t i = 1; i <= n; ++i) {
    DeadJobEntry e;
    e.id = "d" + std::to_string(i);
    e.original_job_id = "j" + std::to_string(i);
    e.queue = "bench";
    e.task_name = "bench.task";
    e.payload = Bytes{0};
    e.retry_count = 3;
    e.failed_at = i;
    e.max_retries = 3;
    e.timeout_ms = 300000;
    if (i % 3 == 0) e.result_ttl_ms = 86400000;
    std::string doc;
    serialize_dead_job_entry(e, doc);
    commands.add({"SET", keys.dlq(e.id), doc});
    commands.add({"ZADD", keys.dlq_all(), std::to_string(i), e.id});
    if (commands.size() >= 10'000 || i == n) {
      conn.pipeline(commands);
      commands = RedisCommands();
    }
  }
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

// Calls `purge` until the whole backlog is gone, in `calls` calls; returns
// rows per second.
double rate(int64_t expected, int64_t calls_expected, const std::function<uint64_t()>& purge) {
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
  if (calls != calls_expected) {
    throw std::runtime_error(fmt::format("{} calls for {} rows", calls, expected));
  }
  return static_cast<double>(total) / seconds;
}

double median_ms(const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) ms.push_back(seconds_of(work) * 1000.0);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The keyset page of dead letters at the top and at depth over the backlog
// of `n` entries (failed at 1..n, newest first: the one at depth D failed at
// n - D).
void page_latency(const Storage& storage, const std::string& name, int64_t n, const std::string& durability) {
  constexpr int64_t kPage = 50;
  const int64_t depth = std::min<int64_t>(100'000, n - 1);
  const KeysetCursor cursor{n - depth, "d" + std::to_string(n - depth)};
  auto page = [&](const std::optional<KeysetCursor>& after) {
    const size_t got = storage_dead_letters_after(storage, kPage, after, std::nullopt).size();
    if (got != static_cast<size_t>(std::min(kPage, after ? after->millis - 1 : n))) {
      throw std::runtime_error(fmt::format("a dead-letter page of {} entries", got));
    }
  };
  const double first = median_ms([&] { page(std::nullopt); });
  const double deep = median_ms([&] { page(cursor); });
  fmt::print("{:<10} {:<22} {:>8} {:>10.2f}ms   first page {:.2f}ms, {}\n", name, "dead_letters_after page", depth,
             deep, first, durability);
}

// The maintenance pass's expiry sweep over `n` Pending jobs that all
// expired, enqueued in batches of 1000: one call, its time.
void expiry_sweep(const Storage& storage, const std::string& name, int64_t n, const std::string& durability) {
  constexpr int64_t kEnqueuedAt = 1000;
  for (int64_t done = 0; done < n;) {
    const int64_t size = std::min<int64_t>(1000, n - done);
    std::vector<EnqueueOptions> batch(static_cast<size_t>(size));
    for (EnqueueOptions& o : batch) {
      o.task_name = "bench.task";
      o.queue = "expiry";
      o.expires_at = kEnqueuedAt + 1;
    }
    storage_enqueue_batch(storage, std::move(batch), kEnqueuedAt);
    done += size;
  }
  uint64_t expired = 0;
  const double seconds = seconds_of([&] { expired = storage_expire_pending_jobs(storage, kEnqueuedAt + 2); });
  if (expired != static_cast<uint64_t>(n)) {
    throw std::runtime_error(fmt::format("the expiry sweep took {} jobs of {}", expired, n));
  }
  fmt::print("{:<10} {:<22} {:>8} {:>10.2f}s   {:.0f} jobs/s, {}\n", name, "expiry sweep", n, seconds,
             static_cast<double>(n) / seconds, durability);
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  const int64_t cutoff = opt.rows + 1;  // every row is older
  auto row = [&](const char* purge, double per_second) {
    fmt::print("{:<10} {:<22} {:>8} {:>12.0f}   {}\n", name, purge, opt.rows, per_second, durability);
  };
  if (storage.is_sql()) {
    fill_dead(storage, opt.rows);
    exec(storage, "ANALYZE");
  } else {
    fill_dead_redis(storage, opt.rows);
  }
  page_latency(storage, name, opt.rows, durability);
  const int64_t sweep_calls = (opt.rows + 99'999) / 100'000;
  const int64_t dead_calls = storage.is_sql() ? sweep_calls : 1;
  row("purge_dead", rate(opt.rows, dead_calls, [&] { return storage_purge_dead(storage, cutoff); }));
  if (storage.is_sql()) {
    fill_logs(storage, opt.rows);
    exec(storage, "ANALYZE");
  } else {
    fill_redis_logs(storage, opt.rows);
  }
  row("task-log sweep", rate(opt.rows, sweep_calls, [&] { return storage_purge_task_logs(storage, cutoff); }));
  expiry_sweep(storage, name, std::min<int64_t>(opt.rows, 100'000), durability);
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
