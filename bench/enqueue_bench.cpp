// Enqueue throughput of the SQL stores, each beside what the store's own
// client does with the same row and durability (store_limits.h), on a
// SQLite file and on a PostgreSQL schema, and of the Redis store, one caller
// thread:
//
//   single        one enqueue (one transaction) per job; the limit is one
//                 autocommit INSERT of the same jobs row per job (on
//                 PostgreSQL, one INSERT per round trip)
//   batch of B    enqueue_batch of B jobs; the limit inserts B rows per
//                 transaction (SQLite) or per multi-row INSERT (PostgreSQL)
//   unique, L live  enqueue_unique of new keys on a store already holding L
//                 live jobs with unique keys; the two figures should agree,
//                 since the key lookup seeks the unique-key index
////   debounced, insert  enqueue_debounced with a new debounce key per call:
//                 every call creates a job (U calls)
//   debounced, slide   enqueue_debounced with one key and replace_payload:
//                 every call after the first slides the open job (U calls)
//
// On PostgreSQL it also prints the round trips a warm single enqueue costs.
// On Redis (--redis-url or TARVEL_TEST_REDIS_URL) it measures single, batch,
// unique and debounced enqueues (no client limit beside them) and prints the server
// exchanges and connections per job over one more run of each, counted by
// this process's Redis client.
//
// Each figure is the best of --rounds runs, tarvel's and the limit's runs
// taking turns, so that both see the same moments of a shared machine. The
// ratio is tarvel's figure over the limit.
//
//   enqueue_bench [--jobs N] [--batch B] [--rounds R] [--unique U]
//                 [--pg-url URL] [--redis-url URL] [--dir FOLDER] [--limits-out FILE]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) only SQLite is measured. The
// PostgreSQL schemas and the SQLite files are made for the run and removed.
// --limits-out writes "store mode jobs_per_second" lines of the limits, for
// py_enqueue.py to set beside its own figures.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/sql/builder.h"
#include "storage/sql/pg_connection.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "store_limits.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

struct Options : StoreArgs {
  int jobs = 5000;
  int batch = 100;
  int rounds = 3;
  int unique = 2000;
  std::optional<std::string> limits_out;
};

// The live-job counts of the unique-enqueue figures.
constexpr int kLiveCounts[] = {1000, 200000};

EnqueueOptions request(int i) {
  EnqueueOptions o = bench_job("default", i);
  o.scheduled_at = now_millis();
  return o;
}

// The best of several runs of one figure, in jobs per second.
struct Best {
  double rate = 0;
  void add(int jobs, double seconds) { rate = std::max(rate, jobs / seconds); }
};

double checked(double seconds, const char* error) {
  if (seconds < 0) throw std::runtime_error(error);
  return seconds;
}

std::vector<std::string> g_limit_lines;

void report(const std::string& store, const std::string& mode, int jobs, const Best& tarvel,
            const std::optional<Best>& limit, const std::string& durability) {
  if (limit) {
    fmt::print("{:<10} {:<20} {:>7} {:>10.0f} {:>10.0f} {:>6.2f}   {}\n", store, mode, jobs, tarvel.rate,
               limit->rate, tarvel.rate / limit->rate, durability);
    g_limit_lines.push_back(fmt::format("{} {} {:.0f}", store, mode, limit->rate));
  } else {
    fmt::print("{:<10} {:<20} {:>7} {:>10.0f} {:>10} {:>6}   {}\n", store, mode, jobs, tarvel.rate, "-", "-",
               durability);
  }
}

// The debounced figures: U calls, each with a new key (`slide` false) or
// all with the same key, whose open job every call after the first slides.
// `round` keeps the keys of one run apart from the others'.
void debounced_calls(const Storage& storage, int calls, bool slide, int round) {
  DebounceOptions window;
  window.window_ms = 60000;
  window.max_wait_ms = 600000;
  window.replace_payload = slide;
  for (int i = 0; i < calls; ++i) {
    EnqueueOptions o = request(i);
    o.debounce_key = slide ? fmt::format("slide-{}", round) : fmt::format("insert-{}-{}", round, i);
    storage_enqueue_debounced(storage, std::move(o), window, now_millis());
  }
}

void run_sql(sql::SqlConnection& conn, const std::string& text) {
  conn.execute(sql::raw(text, {}, false));
}

// `live` pending jobs holding unique keys, written by one INSERT ... SELECT.
void add_live_jobs(const Storage& storage, int live) {
  PooledConnection conn = storage.sql().checkout();
  const bool pg = storage.sql().is_postgres();
  run_sql(*conn,
          fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                      "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, "
                      "scheduled_at, retry_count, max_retries, timeout_ms, unique_key, cancel_requested, "
                      "has_deps) SELECT 'live-' || i, 'default', 'bench.task', {}, 0, 0, i, i, 0, 3, 300000, "
                      "'live-key-' || i, 0, {} FROM n",
                      live, pg ? "'\\x00'::bytea" : "x'00'", pg ? "false" : "0"));
  // PostgreSQL keeps statistics by itself (autovacuum), and would also
  // vacuum the new rows in the middle of the figure: both done now. SQLite
  // has no statistics unless asked, as a store that only ever enqueued.
  if (pg) run_sql(*conn, "VACUUM ANALYZE jobs");
}

// The figures of one store; `open` makes a fresh migrated store of it,
// `limit` runs the store's own client on one made that way.
struct StoreBench {
  std::string name;
  std::string durability;
  std::function<Storage(const std::string& tag)> open;
  std::function<double(const std::string& tag, int jobs, int batch, long first_id)> limit;
};

void measure(const StoreBench& store, const Options& opt) {
  Best single, single_limit, batched, batched_limit;
  {
    const Storage tarvel = store.open("enqueue");
    store.open("limit");  // migrated, then closed: the limit loop writes into it
    long next_id = 0;
    for (int round = 0; round < opt.rounds; ++round) {
      single.add(opt.jobs, seconds_of([&] {
                   for (int i = 0; i < opt.jobs; ++i) storage_enqueue(tarvel, request(i), now_millis());
                 }));
      single_limit.add(opt.jobs, store.limit("limit", opt.jobs, 1, next_id));
      next_id += opt.jobs;
      batched.add(opt.jobs, seconds_of([&] {
                    for (int done = 0; done < opt.jobs; done += opt.batch) {
                      std::vector<EnqueueOptions> batch;
                      for (int i = done; i < std::min(opt.jobs, done + opt.batch); ++i) {
                        batch.push_back(request(i));
                      }
                      storage_enqueue_batch(tarvel, std::move(batch), now_millis());
                    }
                  }));
      batched_limit.add(opt.jobs, store.limit("limit", opt.jobs, opt.batch, next_id));
      next_id += opt.jobs;
    }
  }
  report(store.name, "single", opt.jobs, single, single_limit, store.durability);
  report(store.name, fmt::format("batch of {}", opt.batch), opt.jobs, batched, batched_limit,
         store.durability);

  for (int live : kLiveCounts) {
    const Storage tarvel = store.open(fmt::format("unique{}", live));
    add_live_jobs(tarvel, live);
    Best unique;
    for (int round = 0; round < opt.rounds; ++round) {
      unique.add(opt.unique, seconds_of([&] {
                   for (int i = 0; i < opt.unique; ++i) {
                     EnqueueOptions o = request(i);
                     o.unique_key = fmt::format("new-{}-{}", round, i);
                     storage_enqueue_unique(tarvel, std::move(o), now_millis());
                   }
                 }));
    }
    report(store.name, fmt::format("unique, {} live", live), opt.unique, unique, std::nullopt,
           store.durability);
  }

  const Storage debounce = store.open("debounce");
  for (const bool slide : {false, true}) {
    Best best;
    for (int round = 0; round < opt.rounds; ++round) {
      best.add(opt.unique, seconds_of([&] { debounced_calls(debounce, opt.unique, slide, round); }));
    }
    report(store.name, slide ? "debounced, slide" : "debounced, insert", opt.unique, best, std::nullopt,
           store.durability);
  }
}

void run_sqlite(const Options& opt) {
  const std::string base = fmt::format("{}/tarvel-bench-{}", opt.dir, ::getpid());
  auto path = [&](const std::string& tag) { return fmt::format("{}-{}.db", base, tag); };
  std::vector<std::string> made;
  StoreBench store;
  store.name = "sqlite";
  store.open = [&](const std::string& tag) {
    made.push_back(path(tag));
    SqliteOpenOptions o;
    o.db_path = path(tag);
    return open_sqlite_storage(o);
  };
  store.limit = [&](const std::string& tag, int jobs, int batch, long first_id) {
    char error[512] = "";
    return checked(sqlite_insert_loop(path(tag).c_str(), jobs, batch, first_id, error, sizeof error), error);
  };
  {
    const Storage probe = store.open("probe");
    store.durability = sqlite_durability(probe);
  }
  try {
    measure(store, opt);
  } catch (...) {
    for (const std::string& p : made) {
      remove_sqlite_files(p);
    }
    throw;
  }
  for (const std::string& p : made) {
    remove_sqlite_files(p);
  }
}

// Round trips per warm single enqueue on PostgreSQL, read from the counter
// of a pool's only connection: the checkout probe, the search path, BEGIN,
// the insert and COMMIT travel together.
void report_round_trips(const PgOpenOptions& store, const Options& opt) {
  const Storage storage = open_pg_counted(store);
  storage_enqueue(storage, request(0), now_millis());  // opens the connection and prepares the insert
  const int n = std::min(opt.jobs, 1000);
  const uint64_t before = pg_round_trips(storage);
  for (int i = 0; i < n; ++i) storage_enqueue(storage, request(i), now_millis());
  fmt::print("{:<10} round trips per warm single enqueue: {:.2f} (over {} enqueues)\n", "postgres",
             static_cast<double>(pg_round_trips(storage) - before) / n, n);
}

void run_postgres(const Options& opt) {
  const std::string base = fmt::format("bench_{}", ::getpid());
  auto schema = [&](const std::string& tag) { return fmt::format("{}_{}", base, tag); };
  std::vector<std::string> made;
  StoreBench store;
  store.name = "postgres";
  store.open = [&](const std::string& tag) {
    made.push_back(schema(tag));
    PgOpenOptions o;
    o.url = *opt.pg_url;
    o.schema = schema(tag);
    return open_pg_storage(o);
  };
  store.limit = [&](const std::string& tag, int jobs, int batch, long first_id) {
    char error[512] = "";
    return checked(
        pg_insert_loop(opt.pg_url->c_str(), schema(tag).c_str(), jobs, batch, first_id, error, sizeof error),
        error);
  };
  {
    const Storage probe = store.open("probe");
    store.durability = pg_durability(probe);
  }
  auto drop = [&] {
    for (const std::string& s : made) drop_pg_schema(*opt.pg_url, s);
  };
  try {
    measure(store, opt);
    PgOpenOptions o;
    o.url = *opt.pg_url;
    o.schema = schema("enqueue");
    report_round_trips(o, opt);
  } catch (...) {
    drop();
    throw;
  }
  drop();
}

void run_redis(const Options& opt, const std::string& url) {
  on_fresh_redis_prefix(url, "enqueue_bench", [&](const Storage& tarvel, const std::string& durability) {
    int unique_round = 0;
    const std::function<void()> single = [&] {
      for (int i = 0; i < opt.jobs; ++i) storage_enqueue(tarvel, request(i), now_millis());
    };
    const std::function<void()> batched = [&] {
      for (int done = 0; done < opt.jobs; done += opt.batch) {
        std::vector<EnqueueOptions> batch;
        for (int i = done; i < std::min(opt.jobs, done + opt.batch); ++i) batch.push_back(request(i));
        storage_enqueue_batch(tarvel, std::move(batch), now_millis());
      }
    };
    const std::function<void()> unique = [&] {
      const int round = unique_round++;
      for (int i = 0; i < opt.unique; ++i) {
        EnqueueOptions o = request(i);
        o.unique_key = fmt::format("new-{}-{}", round, i);
        storage_enqueue_unique(tarvel, std::move(o), now_millis());
      }
    };
    int debounce_round = 0;
    const std::function<void()> debounced_insert = [&] {
      debounced_calls(tarvel, opt.unique, false, debounce_round++);
    };
    const std::function<void()> debounced_slide = [&] {
      debounced_calls(tarvel, opt.unique, true, debounce_round++);
    };
    struct Figure {
      std::string mode;
      int jobs;
      const std::function<void()>* run;
    };
    const Figure figures[] = {{"single", opt.jobs, &single},
                              {fmt::format("batch of {}", opt.batch), opt.jobs, &batched},
                              {"unique", opt.unique, &unique},
                              {"debounced, insert", opt.unique, &debounced_insert},
                              {"debounced, slide", opt.unique, &debounced_slide}};
    for (const Figure& f : figures) {
      Best best;
      for (int round = 0; round < opt.rounds; ++round) best.add(f.jobs, seconds_of(*f.run));
      report("redis", f.mode, f.jobs, best, std::nullopt, durability);
      print_redis_per_job(f.mode, redis_per_job(f.jobs, *f.run));
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // --same-due is dispatch_bench's and --calls py_enqueue.py's, passed on by
  // bench/run.
  if (!read_args(argc, argv, opt,
                 {{{"--jobs", &opt.jobs}, {"--batch", &opt.batch}, {"--rounds", &opt.rounds},
                   {"--unique", &opt.unique}},
                  {{"--same-due", nullptr}},
                  {{"--limits-out", &opt.limits_out}, {"--calls", nullptr}}})) {
    return 2;
  }
  // The PostgreSQL limit writes whole multi-row statements.
  opt.jobs = std::max(opt.batch, opt.jobs / opt.batch * opt.batch);
  const int status = run_each_store(
      "enqueue_bench", opt,
      [&] {
        fmt::print(
            "best of {} rounds; limit: the store's own client inserting the same row (bench/store_limits.c)\n",
            opt.rounds);
        fmt::print("{:<10} {:<20} {:>7} {:>10} {:>10} {:>6}   {}\n", "store", "mode", "jobs", "jobs/s",
                   "limit/s", "ratio", "durability");
      },
      [&] { run_sqlite(opt); }, [&](const std::string&) { run_postgres(opt); },
      [&](const std::string& url) { run_redis(opt, url); });
  if (status == 0 && opt.limits_out) {
    std::ofstream out(*opt.limits_out);
    for (const std::string& line : g_limit_lines) out << line << '\n';
  }
  return status;
}
