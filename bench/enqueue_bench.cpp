// Enqueue throughput of the SQL stores: single enqueues (one transaction per
// job) and batched enqueues (one transaction per batch), on a SQLite file and
// on a PostgreSQL schema, one caller thread. Prints jobs per second with the
// durability settings each store ran with, and on PostgreSQL the round trips
// a warm single enqueue costs.
//
//   enqueue_bench [--jobs N] [--batch B] [--pg-url URL] [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) only SQLite is measured. The
// PostgreSQL schema and the SQLite file are made for the run and removed.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/sql/builder.h"
#include "storage/sql/pg_connection.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;

struct Options {
  int jobs = 5000;
  int batch = 100;
  std::optional<std::string> pg_url;
  std::string dir = std::filesystem::temp_directory_path().string();
};

EnqueueOptions request(int i) {
  EnqueueOptions o;
  o.task_name = "bench.task";
  o.queue = "default";
  o.payload = Bytes(64, static_cast<uint8_t>(i));
  o.max_retries = 3;
  o.timeout_ms = 300000;
  return o;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const std::string& store, const std::string& mode, int jobs, double secs,
            const std::string& durability) {
  fmt::print("{:<10} {:<12} {:>7} {:>9.3f} {:>11.0f}   {}\n", store, mode, jobs, secs, jobs / secs,
             durability);
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  const double single = seconds_of([&] {
    for (int i = 0; i < opt.jobs; ++i) storage_enqueue(storage, request(i), now_millis());
  });
  report(name, "single", opt.jobs, single, durability);
  const double batched = seconds_of([&] {
    for (int done = 0; done < opt.jobs; done += opt.batch) {
      std::vector<EnqueueOptions> batch;
      for (int i = done; i < std::min(opt.jobs, done + opt.batch); ++i) batch.push_back(request(i));
      storage_enqueue_batch(storage, std::move(batch), now_millis());
    }
  });
  report(name, fmt::format("batch of {}", opt.batch), opt.jobs, batched, durability);
}

std::string text_of(sql::SqlConnection& conn, const std::string& query) {
  return conn.one<std::string>(sql::raw(query, {}, false));
}

void run_sqlite(const Options& opt) {
  const std::string path = fmt::format("{}/tarvel-bench-{}.db", opt.dir, ::getpid());
  {
    SqliteOpenOptions o;
    o.db_path = path;
    const Storage storage = open_sqlite_storage(o);
    std::string durability;
    {
      PooledConnection conn = storage.sqlite_pool().get();
      const int64_t sync = conn->one<int64_t>(sql::raw("PRAGMA synchronous", {}, false));
      durability = fmt::format("journal_mode={} synchronous={} ({})", text_of(*conn, "PRAGMA journal_mode"),
                               sync, sync == 1 ? "NORMAL" : sync == 2 ? "FULL" : sync == 0 ? "OFF" : "EXTRA");
    }
    measure(storage, "sqlite", opt, durability);
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// Round trips per warm single enqueue on PostgreSQL, read from the counter
// of a pool's only connection: the checkout probe, the search path, BEGIN,
// the insert and COMMIT travel together.
void report_round_trips(const PgOpenOptions& store, const Options& opt) {
  PgOpenOptions o = store;
  o.pool_size = 1;
  o.auto_migrate = false;
  const Storage storage = open_pg_storage(o);
  auto round_trips = [&] {
    PooledConnection conn = storage.pg().pool->get();
    return dynamic_cast<sql::PgConnection&>(*conn).round_trips();
  };
  storage_enqueue(storage, request(0), now_millis());  // opens the connection and prepares the insert
  const int n = std::min(opt.jobs, 1000);
  const uint64_t before = round_trips();
  for (int i = 0; i < n; ++i) storage_enqueue(storage, request(i), now_millis());
  fmt::print("{:<10} round trips per warm single enqueue: {:.2f} (over {} enqueues)\n", "postgres",
             static_cast<double>(round_trips() - before) / n, n);
}

void run_postgres(const Options& opt) {
  const std::string schema = fmt::format("bench_{}", ::getpid());
  {
    PgOpenOptions o;
    o.url = *opt.pg_url;
    o.schema = schema;
    const Storage storage = open_pg_storage(o);
    std::string durability;
    {
      PooledConnection conn = pg_checkout(storage.pg());
      durability = fmt::format("fsync={} synchronous_commit={} full_page_writes={} (server {})",
                               text_of(*conn, "SHOW fsync"), text_of(*conn, "SHOW synchronous_commit"),
                               text_of(*conn, "SHOW full_page_writes"), text_of(*conn, "SHOW server_version"));
    }
    measure(storage, "postgres", opt, durability);
    report_round_trips(o, opt);
  }
  auto admin = sql::PgConnection::connect(*opt.pg_url);
  admin->execute(sql::raw(fmt::format("DROP SCHEMA IF EXISTS \"{}\" CASCADE", schema), {}, false));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const char* url = std::getenv("TARVEL_TEST_PG_URL"); url != nullptr && *url != '\0') opt.pg_url = url;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--jobs") {
      opt.jobs = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--batch") {
      opt.batch = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--pg-url") {
      opt.pg_url = argv[i + 1];
    } else if (flag == "--dir") {
      opt.dir = argv[i + 1];
    } else {
      fmt::print(stderr, "unknown argument {}\n", flag);
      return 2;
    }
  }
  try {
    fmt::print("{:<10} {:<12} {:>7} {:>9} {:>11}   {}\n", "store", "mode", "jobs", "seconds", "jobs/s",
               "durability");
    run_sqlite(opt);
    if (opt.pg_url) {
      run_postgres(opt);
    } else {
      fmt::print("postgres   skipped: no --pg-url and no TARVEL_TEST_PG_URL\n");
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "enqueue_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
