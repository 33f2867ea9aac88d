// What every benchmark program does around its measurements: timing a piece
// of work, naming the durability settings a store ran with, reading a
// PostgreSQL connection's round-trip counter, removing the SQLite file,
// PostgreSQL schema or Redis keys made for the run, and running on each
// store in turn.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/enqueue_options.h"
#include "storage/sql/builder.h"
#include "storage/sql/pg_connection.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/redis_prefix_keys.h"

namespace tarvel::bench {

inline double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string text_of(sql::SqlConnection& conn, const std::string& query) {
  return conn.one<std::string>(sql::raw(query, {}, false));
}

inline std::string sqlite_durability(const Storage& storage) {
  PooledConnection conn = storage.sqlite_pool().get();
  const int64_t sync = conn->one<int64_t>(sql::raw("PRAGMA synchronous", {}, false));
  return fmt::format("journal_mode={} synchronous={} ({})", text_of(*conn, "PRAGMA journal_mode"), sync,
                     sync == 1   ? "NORMAL"
                     : sync == 2 ? "FULL"
                     : sync == 0 ? "OFF"
                                 : "EXTRA");
}

inline std::string pg_durability(const Storage& storage) {
  PooledConnection conn = pg_checkout(storage.pg());
  return fmt::format("fsync={} synchronous_commit={} full_page_writes={} (server {})",
                     text_of(*conn, "SHOW fsync"), text_of(*conn, "SHOW synchronous_commit"),
                     text_of(*conn, "SHOW full_page_writes"), text_of(*conn, "SHOW server_version"));
}

// A store over an existing schema whose pool holds one connection, so that
// its counter sees every round trip of the calls made on it.
inline Storage open_pg_counted(PgOpenOptions options) {
  options.pool_size = 1;
  options.auto_migrate = false;
  return open_pg_storage(options);
}

// The round trips of the only connection of a store from open_pg_counted;
// checking it out and back in sends nothing.
inline uint64_t pg_round_trips(const Storage& storage) {
  PooledConnection conn = storage.pg().pool->get();
  return dynamic_cast<sql::PgConnection&>(*conn).round_trips();
}

// The job the benchmarks enqueue: "bench.task" on `queue` with a 64-byte
// payload of `i`, three retries and a five-minute timeout, due whenever the
// enqueue makes it (scheduled_at unset).
inline EnqueueOptions bench_job(std::string_view queue, int i) {
  EnqueueOptions o;
  o.task_name = "bench.task";
  o.queue = std::string(queue);
  o.payload = Bytes(64, static_cast<uint8_t>(i));
  o.max_retries = 3;
  o.timeout_ms = 300000;
  return o;
}

// Enqueues `jobs` jobs of "bench.task" with a 64-byte payload into `queue`,
// in enqueue_batch calls of 500, each due one millisecond after the one
// before it and the last one millisecond before `now`.
inline void enqueue_backlog(const Storage& storage, std::string_view queue, int jobs, int64_t now) {
  for (int done = 0; done < jobs; done += 500) {
    std::vector<EnqueueOptions> batch;
    for (int i = done; i < std::min(jobs, done + 500); ++i) {
      EnqueueOptions o;
      o.task_name = "bench.task";
      o.queue = std::string(queue);
      o.payload = Bytes(64, static_cast<uint8_t>(i));
      o.scheduled_at = now - jobs + i;
      batch.push_back(std::move(o));
    }
    storage_enqueue_batch(storage, std::move(batch), now);
  }
}

inline void remove_sqlite_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

inline void drop_pg_schema(const std::string& url, const std::string& schema) {
  auto admin = sql::PgConnection::connect(url);
  admin->execute(sql::raw(fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", schema), {}, false));
}

// The file on_fresh_sqlite makes in `dir` for `name`.
inline std::string fresh_sqlite_path(const std::string& dir, std::string_view name) {
  return fmt::format("{}/tarvel-{}-{}.db", dir, name, ::getpid());
}

// Runs `body(storage, durability)` on a SQLite file made for it in `dir`
// ("tarvel-{name}-{pid}.db"), removed afterwards however the body ends.
template <class Body>
void on_fresh_sqlite(const std::string& dir, std::string_view name, const Body& body) {
  const std::string path = fresh_sqlite_path(dir, name);
  try {
    SqliteOpenOptions o;
    o.db_path = path;
    const Storage storage = open_sqlite_storage(o);
    body(storage, sqlite_durability(storage));
  } catch (...) {
    remove_sqlite_files(path);
    throw;
  }
  remove_sqlite_files(path);
}

// Runs `body(storage, durability, options)` on a PostgreSQL schema made for
// it ("{name}_{pid}"), dropped afterwards however the body ends; `options`
// opens further stores on the same schema.
template <class Body>
void on_fresh_pg_schema(const std::string& url, std::string_view name, const Body& body) {
  PgOpenOptions o;
  o.url = url;
  o.schema = fmt::format("{}_{}", name, ::getpid());
  try {
    const Storage storage = open_pg_storage(o);
    body(storage, pg_durability(storage), o);
  } catch (...) {
    drop_pg_schema(url, o.schema);
    throw;
  }
  drop_pg_schema(url, o.schema);
}

inline std::string redis_durability(const Storage& storage) {
  RedisConnection conn = open_redis_connection(storage.redis());
  const auto config = [&](std::string_view name) {
    return conn.command({"CONFIG", "GET", name}).array().at(1).text();
  };
  std::string version = "?";
  const std::string info = conn.command({"INFO", "server"}).text();
  if (const size_t at = info.find("redis_version:"); at != std::string::npos) {
    version = info.substr(at + 14, info.find_first_of("\r\n", at) - at - 14);
  }
  return fmt::format("appendonly={} appendfsync={} save='{}' (server {})", config("appendonly"),
                     config("appendfsync"), config("save"), version);
}

// Server exchanges and connections per job while `body` runs, from the
// process-wide Redis counters (storage/redis/connection.h), and the line
// that prints them under a mode's figures.
struct RedisPerJob {
  double exchanges = 0;
  double connections = 0;
};

template <class Body>
RedisPerJob redis_per_job(int jobs, const Body& body) {
  const RedisTraffic before = redis_traffic();
  body();
  const RedisTraffic after = redis_traffic();
  return RedisPerJob{static_cast<double>(after.exchanges - before.exchanges) / jobs,
                     static_cast<double>(after.connections - before.connections) / jobs};
}

inline void print_redis_per_job(std::string_view mode, const RedisPerJob& t) {
  fmt::print("{:<10} {:<22} {:.2f} server exchanges per job ({:.2f} connections)\n", "redis", mode, t.exchanges,
             t.connections);
}

// Runs `body(storage, durability)` on the Redis server under a key prefix
// made for it ("{name}_{pid}:"), whose keys are deleted afterwards however
// the body ends.
template <class Body>
void on_fresh_redis_prefix(const std::string& url, std::string_view name, const Body& body) {
  const Storage storage = open_redis_storage({url, fmt::format("{}_{}:", name, ::getpid())});
  try {
    body(storage, redis_durability(storage));
  } catch (...) {
    testing::delete_redis_keys(storage.redis());
    throw;
  }
  testing::delete_redis_keys(storage.redis());
}

// Where a benchmark runs: the PostgreSQL and Redis servers (none: SQLite
// only) and the folder of its SQLite files.
struct StoreArgs {
  std::optional<std::string> pg_url;
  std::optional<std::string> redis_url;
  std::string dir = std::filesystem::temp_directory_path().string();
};

// Prints `header`, runs `on_sqlite`, then `on_postgres(url)` or a line saying
// why PostgreSQL was skipped, then, when given, `on_redis(url)` or a line
// saying Redis was skipped (no server). An exception ends the run with
// "{program}: {error}" on stderr. Returns the exit status: 0, or 1 on an error.
inline int run_each_store(std::string_view program, const StoreArgs& stores, const std::function<void()>& header,
                          const std::function<void()>& on_sqlite,
                          const std::function<void(const std::string& url)>& on_postgres,
                          const std::function<void(const std::string& url)>& on_redis = {}) {
  try {
    header();
    on_sqlite();
    if (stores.pg_url) {
      on_postgres(*stores.pg_url);
    } else {
      fmt::print("postgres   skipped: no --pg-url and no TARVEL_TEST_PG_URL\n");
    }
    if (!on_redis) return 0;
    if (!stores.redis_url) {
      fmt::print("redis      skipped: no --redis-url and no TARVEL_TEST_REDIS_URL\n");
      return 0;
    }
    on_redis(*stores.redis_url);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", program, e.what());
    return 1;
  }
  return 0;
}

// The figures of one store: `store` is its name as printed ("sqlite",
// "postgres" or "redis"), `durability` the settings it runs with.
using MeasureStore =
    std::function<void(const Storage& storage, const std::string& store, const std::string& durability)>;

// run_each_store with `measure` on a fresh SQLite file ("{program}" with
// dashes for underscores), a fresh PostgreSQL schema ("{program}") and a
// fresh Redis key prefix ("{program}"), each removed afterwards;
// `then_on_postgres`, when given, runs after PostgreSQL's figures with the
// options that open further stores on its schema.
inline int measure_each_store(std::string_view program, const StoreArgs& stores,
                              const std::function<void()>& header, const MeasureStore& measure,
                              const std::function<void(const PgOpenOptions&)>& then_on_postgres = {}) {
  std::string file_name(program);
  std::replace(file_name.begin(), file_name.end(), '_', '-');
  return run_each_store(
      program, stores, header,
      [&] {
        on_fresh_sqlite(stores.dir, file_name, [&](const Storage& storage, const std::string& durability) {
          measure(storage, "sqlite", durability);
        });
      },
      [&](const std::string& url) {
        on_fresh_pg_schema(
            url, program, [&](const Storage& storage, const std::string& durability, const PgOpenOptions& o) {
              measure(storage, "postgres", durability);
              if (then_on_postgres) then_on_postgres(o);
            });
      },
      [&](const std::string& url) {
        on_fresh_redis_prefix(url, program, [&](const Storage& storage, const std::string& durability) {
          measure(storage, "redis", durability);
        });
      });
}

}  // namespace tarvel::bench
