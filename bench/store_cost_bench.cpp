// The store's CPU per job on a worker's two paths, the poller's claiming
// dequeue and the result loop's batch completion with its metrics, on a
// SQLite file and on a PostgreSQL schema, one caller thread, at batch B and
// at batch 1. N due jobs are enqueued before the clock starts; then each
// round takes up to B of them (storage_dequeue_claim_batch) and completes
// what it took under those claims (storage_complete_jobs_batch), as one
// worker does with no-op tasks. Prints, per path, the process CPU and the
// wall time per job in microseconds (the PostgreSQL server's own CPU is not
// counted), and the jobs per second of the two paths together.
//
//   store_cost_bench [--jobs N] [--batch B] [--rounds R] [--statements] [--pg-url URL] [--dir FOLDER]
//
// --statements: on SQLite, first one more drain at batch B that prints each
// path's statements with their cost (sqlite_statement_profile.h).
//
// On SQLite it then prints the bound for batch B: the same rows drained from
// C with nothing else in the way (sqlite_drain_loop, store_limits.h), in two
// transactions per batch on one connection, in two on two connections (a
// worker's poller and result loop), and in one per batch; the ratio of the
// last two is what joining a batch's completion to the next take could
// gain at most.
//
// Each figure is the median of R drains (default 3). Without --pg-url (or
// TARVEL_TEST_PG_URL) PostgreSQL is skipped. The PostgreSQL schema and the
// SQLite file are made for the run and removed.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "sqlite_statement_profile.h"
#include "store_limits.h"
#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr const char* kOwner = "bench-worker";

struct Options : StoreArgs {
  int jobs = 5000;
  int batch = 32;
  int rounds = 3;
  bool statements = false;
};

// Where a drain adds each path's statement costs, when it is profiled.
struct Profile {
  StatementCosts take, done;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Jobs enqueued the way a producer's batch enqueue leaves them, each due one
// millisecond after the one before it.
void fill(const Storage& storage, const std::string& queue, int jobs) {
  for (int done = 0; done < jobs; done += 500) {
    std::vector<EnqueueOptions> batch;
    for (int i = done; i < std::min(jobs, done + 500); ++i) {
      EnqueueOptions o;
      o.task_name = "bench.noop";
      o.queue = queue;
      o.payload = Bytes(64, static_cast<uint8_t>(i));
      o.scheduled_at = kNow - jobs + i;
      batch.push_back(std::move(o));
    }
    storage_enqueue_batch(storage, std::move(batch), kNow);
  }
  if (storage.backend() == Backend::Postgres) {
    PooledConnection conn = pg_checkout(storage.pg());
    conn->execute(sql::raw("ANALYZE jobs", {}, false));
  }
}

struct Cost {
  double take_cpu = 0, take_wall = 0, done_cpu = 0, done_wall = 0;
};

// One drain of `jobs` jobs in takes of `batch`: the CPU and wall seconds of
// each path over the whole drain.
Cost drain(const Storage& storage, const std::string& queue, int jobs, size_t batch,
           Profile* profile = nullptr, bool filled = false) {
  StatementCosts unused;
  if (!filled) fill(storage, queue, jobs);
  Cost c;
  int taken = 0;
  const std::vector<std::string> queues{queue};
  for (;;) {
    const double cpu0 = process_cpu_seconds(), wall0 = wall_seconds();
    std::vector<ClaimedJob> got;
    {
      StatementPhase phase(profile != nullptr ? profile->take : unused);
      got = storage_dequeue_claim_batch(storage, queues, kNow, std::nullopt, batch, {}, kOwner);
    }
    const double cpu1 = process_cpu_seconds(), wall1 = wall_seconds();
    c.take_cpu += cpu1 - cpu0;
    c.take_wall += wall1 - wall0;
    if (got.empty()) break;
    std::vector<JobSuccess> successes;
    successes.reserve(got.size());
    for (ClaimedJob& g : got) {
      if (!g.epoch) throw std::runtime_error("a claim was refused");
      // A no-op's None as the worker's result encoder writes it.
      const AttemptClaim claim{kOwner, static_cast<uint32_t>(g.job.retry_count), g.epoch};
      successes.push_back(JobSuccess{g.job.id, g.job.task_name, Bytes{0x80, 0x05, 0x4e, 0x2e}, 20000, claim});
    }
    const double cpu2 = process_cpu_seconds(), wall2 = wall_seconds();
    StatementPhase phase(profile != nullptr ? profile->done : unused);
    if (storage_complete_jobs_batch(storage, successes, std::nullopt, kNow) != AttemptWrite::Applied) {
      throw std::runtime_error("a completion lost its claim");
    }
    c.done_cpu += process_cpu_seconds() - cpu2;
    c.done_wall += wall_seconds() - wall2;
    taken += static_cast<int>(got.size());
  }
  if (taken != jobs) throw std::runtime_error(fmt::format("drained {} of {} jobs", taken, jobs));
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  if (opt.statements && storage.backend() == Backend::Sqlite) {
    drain(storage, "profile-warm", std::min(opt.jobs, 200), static_cast<size_t>(opt.batch));
    // The maintenance's pending-expiry scan beside the jobs a drain is about
    // to take (none of them expires).
    fill(storage, "profile-expiry", opt.jobs);
    StatementCosts expiry;
    const double expiry_wall0 = wall_seconds();
    {
      StatementPhase phase(expiry);
      storage_expire_pending_jobs(storage, kNow);
    }
    const double expiry_us = (wall_seconds() - expiry_wall0) * 1e6;
    print_statement_costs(
        fmt::format("sqlite pending-expiry scan beside {} pending jobs (wall {:.1f} µs, profiled)", opt.jobs,
                    expiry_us),
        expiry, 1);
    Profile profile;
    const Cost c = drain(storage, "profile-expiry", opt.jobs, static_cast<size_t>(opt.batch), &profile, true);
    const double us = 1e6 / opt.jobs;
    print_statement_costs(fmt::format("sqlite batch {} take (wall {:.1f} µs per job, profiled)", opt.batch,
                                      c.take_wall * us),
                          profile.take, opt.jobs);
    print_statement_costs(fmt::format("sqlite batch {} done (wall {:.1f} µs per job, profiled)", opt.batch,
                                      c.done_wall * us),
                          profile.done, opt.jobs);
  }
  for (const int batch : {opt.batch, 1}) {
    // Batch 1 pays per job what batch B pays per batch: fewer jobs keep its
    // run as short.
    const int jobs = batch == 1 ? std::max(1, opt.jobs / 5) : opt.jobs;
    drain(storage, fmt::format("warm-{}", batch), std::min(jobs, 200), static_cast<size_t>(batch));
    std::vector<double> tc, tw, dc, dw, rate;
    for (int r = 0; r < opt.rounds; ++r) {
      const Cost c = drain(storage, fmt::format("b{}-r{}", batch, r), jobs, static_cast<size_t>(batch));
      const double us = 1e6 / jobs;
      tc.push_back(c.take_cpu * us);
      tw.push_back(c.take_wall * us);
      dc.push_back(c.done_cpu * us);
      dw.push_back(c.done_wall * us);
      rate.push_back(jobs / (c.take_wall + c.done_wall));
    }
    fmt::print("{:<9} {:>5} {:>6} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>9.0f}   {}\n", name, batch, jobs,
               median(tc), median(tw), median(dc), median(dw), median(rate), durability);
  }
}

// The C loop's drains of the store's file, shapes alternated round by round.
void measure_c_loop(const Storage& storage, const std::string& path, const Options& opt) {
  const DrainShape shapes[] = {kDrainSplit, kDrainSplitPair, kDrainJoined};
  std::vector<double> rate[3];
  for (int r = 0; r < opt.rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      const std::string queue = fmt::format("c{}-r{}", k, r);
      fill(storage, queue, opt.jobs);
      char error[512] = "";
      const double seconds = sqlite_drain_loop(path.c_str(), queue.c_str(), opt.jobs, opt.batch, kNow,
                                               shapes[k], error, sizeof error);
      if (seconds < 0) throw std::runtime_error(fmt::format("C loop: {}", error));
      rate[k].push_back(opt.jobs / seconds);
    }
  }
  const double split = median(rate[0]), pair = median(rate[1]), joined = median(rate[2]);
  fmt::print("sqlite C loop, same rows, batch {}, {} jobs, jobs/s (µs per job): 2 transactions per batch "
             "{:.0f} ({:.1f}); the same on 2 connections {:.0f} ({:.1f}); 1 transaction per batch {:.0f} "
             "({:.1f}); 1 per batch / 2 on 2 connections {:.2f}\n",
             opt.batch, opt.jobs, split, 1e6 / split, pair, 1e6 / pair, joined, 1e6 / joined, joined / pair);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt,
                 {{{"--jobs", &opt.jobs}, {"--batch", &opt.batch}, {"--rounds", &opt.rounds}},
                  {{"--statements", &opt.statements}}})) {
    return 2;
  }
  if (opt.statements) install_statement_profile();
  return run_each_store(
      "store_cost_bench", opt,
      [&] {
        fmt::print("µs per job; take = dequeue with claims, done = batch completion with metrics; "
                   "median of {} drains\n",
                   opt.rounds);
        fmt::print("{:<9} {:>5} {:>6} {:>10} {:>10} {:>10} {:>10} {:>9}   {}\n", "store", "batch", "jobs",
                   "take cpu", "take wall", "done cpu", "done wall", "jobs/s", "durability");
      },
      [&] {
        on_fresh_sqlite(opt.dir, "store-cost-bench",
                        [&](const Storage& storage, const std::string& durability) {
                          measure(storage, "sqlite", opt, durability);
                          measure_c_loop(storage, fresh_sqlite_path(opt.dir, "store-cost-bench"), opt);
                        });
      },
      [&](const std::string& url) {
        on_fresh_pg_schema(url, "store_cost_bench",
                           [&](const Storage& storage, const std::string& durability, const PgOpenOptions&) {
                             measure(storage, "postgres", opt, durability);
                           });
      });
}
