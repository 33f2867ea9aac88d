// Completion throughput of each store: N running jobs, each holding an
// execution claim, completed one unit per job (the result handler's
// fallback) and in batches with their metrics (its normal path), on a SQLite
// file, on a PostgreSQL schema and under a Redis key prefix, one caller
// thread. Every completion runs the attempt fence in the unit that writes.
// Prints jobs per second with the durability settings each store ran with,
// on PostgreSQL the round trips per warm completion, and on Redis the server
// exchanges (and connections) per completion.
//
//   complete_bench [--jobs N] [--batch B] [--pg-url URL] [--redis-url URL] [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, and Redis
// without --redis-url (or TARVEL_TEST_REDIS_URL). The jobs are enqueued and
// made running (on the SQL stores in place, on Redis by a dequeue), with
// their claims written directly, as a dispatch leaves them, before the clock
// starts. The PostgreSQL schema, the Redis keys and the SQLite file are made
// for the run and removed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "common/time.h"
#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "storage/sql/builder.h"
#include "storage/sql/pg_connection.h"
#include "storage/sql_common/sql_store.h"
#include "storage/redis/key_space.h"
#include "storage/redis/store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

constexpr const char* kOwner = "bench-worker";
constexpr int64_t kEpoch = 1;

struct Options : StoreArgs {
  int jobs = 5000;
  int batch = 100;
};

// Enqueues `n` jobs and leaves them running under one claim each; returns
// their ids in enqueue order.
std::vector<std::string> running_jobs(const Storage& storage, int n) {
  std::vector<std::string> ids;
  for (int done = 0; done < n; done += 500) {
    std::vector<EnqueueOptions> batch;
    for (int i = done; i < std::min(n, done + 500); ++i) {
      batch.push_back(bench_job("default", i));
    }
    for (const Job& j : storage_enqueue_batch(storage, std::move(batch), now_millis())) {
      ids.push_back(j.id);
    }
  }
  if (storage.backend() == Backend::Redis) {
    std::vector<Job> taken;
    while (taken.size() < ids.size()) {
      std::vector<Job> more = storage_dequeue_batch(storage, {"default"}, now_millis(), std::nullopt, 400, {});
      if (more.empty()) throw std::runtime_error("the enqueued jobs could not all be dequeued");
      taken.insert(taken.end(), more.begin(), more.end());
    }
    const RedisKeys keys = storage.redis().keys();
    const std::string value = fmt::format("{}:1.{}", kOwner, kEpoch);
    RedisConnection conn = open_redis_connection(storage.redis());
    RedisCommands claims;
    for (const Job& j : taken) {
      claims.add({"SET", keys.exec_claim(j.id), value, "PX", "86400000"});
      claims.add({"ZADD", keys.exec_claims_by_time(), "1", j.id});
    }
    conn.pipeline(claims);
    return ids;
  }
  PooledConnection conn = storage.sql().checkout();
  conn->execute(sql::raw("UPDATE jobs SET status = 1, started_at = 1 WHERE status = 0", {}, false));
  conn->execute(sql::raw(fmt::format("INSERT INTO execution_claims (job_id, worker_id, claimed_at, "
                                     "epoch) SELECT id, '{}', 1, {} FROM jobs WHERE status = 1",
                                     kOwner, kEpoch),
                         {}, false));
  return ids;
}

AttemptClaim claim() {
  return AttemptClaim{kOwner, 0, kEpoch};
}

void report(const std::string& store, const std::string& mode, int jobs, double secs,
            const std::string& durability) {
  fmt::print("{:<10} {:<16} {:>7} {:>9.3f} {:>11.0f}   {}\n", store, mode, jobs, secs, jobs / secs,
             durability);
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  std::vector<std::string> ids = running_jobs(storage, opt.jobs);
  double single = 0;
  const RedisPerJob traffic = redis_per_job(opt.jobs, [&] { single = seconds_of([&] {
    for (const std::string& id : ids) {
      if (storage_complete_job(storage, id, Bytes{1}, claim(), std::nullopt, now_millis()) !=
          AttemptWrite::Applied) {
        throw std::runtime_error("a completion lost its claim");
      }
    }
  }); });
  report(name, "single", opt.jobs, single, durability);
  if (storage.backend() == Backend::Redis) print_redis_per_job("single", traffic);

  ids = running_jobs(storage, opt.jobs);
  const double batched = seconds_of([&] {
    for (size_t done = 0; done < ids.size(); done += static_cast<size_t>(opt.batch)) {
      std::vector<JobSuccess> batch;
      for (size_t i = done; i < std::min(ids.size(), done + opt.batch); ++i) {
        batch.push_back(JobSuccess{ids[i], "bench.task", Bytes{1}, 1000, claim()});
      }
      if (storage_complete_jobs_batch(storage, batch, std::nullopt, now_millis()) != AttemptWrite::Applied) {
        throw std::runtime_error("a batch lost a claim");
      }
    }
  });
  report(name, fmt::format("batch of {}", opt.batch), opt.jobs, batched, durability);
}

// Round trips per warm completion on PostgreSQL, read from the counter of a
// pool's only connection, single and in batches.
void report_round_trips(const PgOpenOptions& store, const Options& opt) {
  const Storage storage = open_pg_counted(store);
  const int n = std::min(opt.jobs, 1000);
  const std::vector<std::string> ids = running_jobs(storage, 2 * n + 1);
  // Opens the connection and prepares the statements.
  storage_complete_job(storage, ids[0], Bytes{1}, claim(), std::nullopt, now_millis());
  uint64_t before = pg_round_trips(storage);
  for (int i = 1; i <= n; ++i) {
    storage_complete_job(storage, ids[i], Bytes{1}, claim(), std::nullopt, now_millis());
  }
  const double single = static_cast<double>(pg_round_trips(storage) - before) / n;
  before = pg_round_trips(storage);
  for (int done = 0; done < n; done += opt.batch) {
    std::vector<JobSuccess> batch;
    for (int i = done; i < std::min(n, done + opt.batch); ++i) {
      batch.push_back(JobSuccess{ids[n + 1 + i], "bench.task", Bytes{1}, 1000, claim()});
    }
    storage_complete_jobs_batch(storage, batch, std::nullopt, now_millis());
  }
  const double batched = static_cast<double>(pg_round_trips(storage) - before) / n;
  fmt::print(
      "{:<10} round trips per warm completion: {:.2f} single, {:.2f} in batches of {} "
      "(over {} jobs each)\n",
      "postgres", single, batched, opt.batch, n);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, {{{"--jobs", &opt.jobs}, {"--batch", &opt.batch}}})) return 2;
  return measure_each_store(
      "complete_bench", opt,
      [] {
        fmt::print("completion throughput\n");
        fmt::print("{:<10} {:<16} {:>7} {:>9} {:>11}   {}\n", "store", "mode", "jobs", "seconds", "jobs/s",
                   "durability");
      },
      [&](const Storage& storage, const std::string& store, const std::string& durability) {
        measure(storage, store, opt, durability);
      },
      [&](const PgOpenOptions& o) { report_round_trips(o, opt); });
}
