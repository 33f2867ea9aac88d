// Dispatch throughput of each store: N due jobs drained from one queue,
// once by single dequeues each followed by its claim (two transactions per
// job), the same again with every job waiting on one complete job, once by
// batched dequeues each followed by one batch claim, and once
// the whole road of a job in batches (the batched dequeue, its batch claim,
// then the batch completion of what it took, with the metrics), on a
// SQLite file and on a PostgreSQL schema, one caller thread. Prints jobs per
// second with the durability settings each store ran with, and on
// PostgreSQL the round trips per warm job. The jobs are
// enqueued in batches before each drain, outside the measured time, each
// due one millisecond after the one before it (a backlog enqueued over N
// ms). Jobs due at the same instant with the same priority are ordered by
// id, which the dequeue index does not hold: a backlog of one such group
// is sorted whole by every scan (--same-due measures that case). On
// PostgreSQL the filled table is analysed before the drain: the scan's plan
// (an incremental sort on the dequeue index) rests on statistics that
// autovacuum keeps for a live queue but that a table filled a moment ago
// lacks, without which every scan sorts the whole backlog.
//
//   dispatch_bench [--jobs N] [--batch B] [--pg-url URL] [--redis-url URL] [--dir FOLDER] [--same-due]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, and Redis
// without --redis-url (or TARVEL_TEST_REDIS_URL). The PostgreSQL schema, the
// Redis keys and the SQLite file are made for the run and removed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "storage/sql/builder.h"
#include "storage/sql/pg_connection.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

constexpr int64_t kNow = 1'700'000'000'000;

struct Options : StoreArgs {
  int jobs = 5000;
  int batch = 50;
  bool same_due = false;
};

void fill(const Storage& storage, const std::string& queue, int jobs, bool same_due,
          const std::optional<std::string>& after = std::nullopt) {
  for (int done = 0; done < jobs; done += 500) {
    std::vector<EnqueueOptions> batch;
    for (int i = done; i < std::min(jobs, done + 500); ++i) {
      EnqueueOptions o = bench_job(queue, i);
      if (after) o.depends_on = {*after};
      o.scheduled_at = same_due ? kNow : kNow - jobs + i;
      batch.push_back(std::move(o));
    }
    storage_enqueue_batch(storage, std::move(batch), kNow);
  }
  if (storage.backend() == Backend::Postgres) {
    PooledConnection conn = pg_checkout(storage.pg());
    conn->execute(sql::raw("ANALYZE jobs", {}, false));
  }
}

void report(const std::string& store, const std::string& mode, int jobs, double secs,
            const std::string& durability) {
  fmt::print("{:<10} {:<26} {:>7} {:>9.3f} {:>11.0f}   {}\n", store, mode, jobs, secs, jobs / secs,
             durability);
}

void check_drained(int taken, int jobs) {
  if (taken != jobs) throw std::runtime_error(fmt::format("drained {} of {} jobs", taken, jobs));
}

// One batched dequeue of `queue` with its batch claim, and, when `complete`,
// the batch completion of the jobs under those claims; the jobs taken.
size_t take_batch(const Storage& storage, const std::string& queue, size_t batch, bool complete) {
  const std::vector<Job> jobs = storage_dequeue_batch(storage, {queue}, kNow, std::nullopt, batch, {});
  if (jobs.empty()) return 0;
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  const std::vector<std::optional<int64_t>> epochs =
      storage_claim_executions(storage, ids, "bench-worker", kNow);
  for (const std::optional<int64_t>& epoch : epochs) {
    if (!epoch) throw std::runtime_error("a claim was refused");
  }
  if (!complete) return jobs.size();
  std::vector<JobSuccess> successes;
  for (size_t i = 0; i < jobs.size(); ++i) {
    successes.push_back(JobSuccess{jobs[i].id, jobs[i].task_name, Bytes{1}, 1000,
                                   AttemptClaim{"bench-worker", 0, epochs[i]}});
  }
  if (storage_complete_jobs_batch(storage, successes, std::nullopt, kNow) != AttemptWrite::Applied) {
    throw std::runtime_error("a completion lost its claim");
  }
  return jobs.size();
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  // Each mode is timed; on Redis its server exchanges are counted as well.
  const auto run = [&](const std::string& mode, const std::function<void()>& drain) {
    double secs = 0;
    const RedisPerJob traffic = redis_per_job(opt.jobs, [&] { secs = seconds_of(drain); });
    report(name, mode, opt.jobs, secs, durability);
    if (storage.backend() == Backend::Redis) print_redis_per_job(mode, traffic);
  };

  // Single dequeues of `queue`, each followed by its claim, until it is empty.
  const auto drain_single = [&](const std::string& mode, const std::string& queue) {
    int taken = 0;
    run(mode, [&] {
      const std::vector<std::string> queues{queue};
      while (std::optional<Job> job = storage_dequeue_next(storage, queues, kNow, std::nullopt, {})) {
        if (!storage_claim_execution(storage, job->id, "bench-worker", kNow)) {
          throw std::runtime_error("a claim was refused");
        }
        ++taken;
      }
    });
    check_drained(taken, opt.jobs);
  };
  fill(storage, "single", opt.jobs, opt.same_due);
  drain_single("single + claim", "single");

  // The same with every job waiting on one that is complete (the steps
  // after a workflow's first): no candidate is sure before its dependency
  // is read.
  EnqueueOptions first;
  first.task_name = "bench.task";
  first.queue = "root";
  first.scheduled_at = kNow;
  const std::string root = storage_enqueue(storage, std::move(first), kNow).id;
  if (take_batch(storage, "root", 1, true) != 1) throw std::runtime_error("the root job was not taken");
  fill(storage, "after", opt.jobs, opt.same_due, root);
  drain_single("single + claim, after one", "after");

  fill(storage, "batched", opt.jobs, opt.same_due);
  int taken = 0;
  run(fmt::format("batch of {} + claims", opt.batch), [&] {
    while (const size_t n = take_batch(storage, "batched", static_cast<size_t>(opt.batch), false)) {
      taken += static_cast<int>(n);
    }
  });
  check_drained(taken, opt.jobs);

  fill(storage, "claiming", opt.jobs, opt.same_due);
  taken = 0;
  run(fmt::format("claiming batch of {}", opt.batch), [&] {
    while (true) {
      const std::vector<ClaimedJob> jobs = storage_dequeue_claim_batch(
          storage, {"claiming"}, kNow, std::nullopt, static_cast<size_t>(opt.batch), {}, "bench-worker");
      if (jobs.empty()) break;
      for (const ClaimedJob& c : jobs) {
        if (!c.epoch) throw std::runtime_error("a claim was refused");
      }
      taken += static_cast<int>(jobs.size());
    }
  });
  check_drained(taken, opt.jobs);

  fill(storage, "road", opt.jobs, opt.same_due);
  taken = 0;
  run(fmt::format("batch of {} + complete", opt.batch), [&] {
    while (const size_t n = take_batch(storage, "road", static_cast<size_t>(opt.batch), true)) {
      taken += static_cast<int>(n);
    }
  });
  check_drained(taken, opt.jobs);
}

// Round trips per warm job on PostgreSQL, read from the counter of a pool's
// only connection: a single dequeue and its claim, and batched dequeues with
// their batch claims.
void report_round_trips(const PgOpenOptions& store, const Options& opt) {
  const Storage storage = open_pg_counted(store);
  const int n = std::min(opt.jobs, 1000);
  fill(storage, "trips-single", n + 1, false);
  fill(storage, "trips-batched", n, false);
  fill(storage, "trips-road", n + 2, false);
  auto drain = [&](const std::string& queue, size_t batch, int limit, bool complete) {
    const std::vector<std::string> queues{queue};
    for (int taken = 0; taken < limit;) {
      if (batch == 1) {
        std::optional<Job> job = storage_dequeue_next(storage, queues, kNow, std::nullopt, {});
        if (!job) break;
        storage_claim_execution(storage, job->id, "bench-worker", kNow);
        ++taken;
        continue;
      }
      const size_t n = take_batch(storage, queue, batch, complete);
      if (n == 0) break;
      taken += static_cast<int>(n);
    }
  };
  // Opens the connection and prepares the statements.
  drain("trips-single", 1, 1, false);
  drain("trips-road", 2, 1, true);
  uint64_t before = pg_round_trips(storage);
  drain("trips-single", 1, n, false);
  const double single = static_cast<double>(pg_round_trips(storage) - before) / n;
  before = pg_round_trips(storage);
  drain("trips-batched", static_cast<size_t>(opt.batch), n, false);
  const double batched = static_cast<double>(pg_round_trips(storage) - before) / n;
  before = pg_round_trips(storage);
  drain("trips-road", static_cast<size_t>(opt.batch), n, true);
  const double road = static_cast<double>(pg_round_trips(storage) - before) / n;
  fmt::print(
      "{:<10} round trips per warm job: {:.2f} single dequeue + claim, {:.2f} in batches of {}, "
      "{:.2f} in batches with their completion (over {} jobs each)\n",
      "postgres", single, batched, opt.batch, road, n);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt,
                 {{{"--jobs", &opt.jobs}, {"--batch", &opt.batch}}, {{"--same-due", &opt.same_due}}})) {
    return 2;
  }
  return measure_each_store(
      "dispatch_bench", opt,
      [&] {
        fmt::print("{:<10} {:<26} {:>7} {:>9} {:>11}   {}\n", "store", "mode", "jobs", "seconds", "jobs/s",
                   "durability");
        if (opt.same_due) fmt::print("(every job due at the same instant)\n");
      },
      [&](const Storage& storage, const std::string& store, const std::string& durability) {
        measure(storage, store, opt, durability);
      },
      [&](const PgOpenOptions& o) { report_round_trips(o, opt); });
}
