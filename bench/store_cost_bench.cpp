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
//   store_cost_bench [--jobs N] [--batch B] [--rounds R] [--statements] [--no-secure-delete]
//                    [--once] [--pg-url URL] [--dir FOLDER]
//
// On SQLite it then prints the bound for batch B: the same rows drained from
// C with nothing else in the way (sqlite_drain_loop, store_limits.h), in two
// transactions per batch on one connection, in two on two connections (a
// worker's poller and result loop), and in one per batch; the ratio of the
// last two is what joining a batch's completion to the next take could
// gain at most.
//
// With --statements, SQLite only: one drain of N jobs at batch B, and per
// statement text of each path (the dequeue's, the completion's, their
// BEGIN and COMMIT) the times it ran per job, its microseconds per job
// (SQLite's own profile of each run), its virtual machine steps, the rows it
// gave or changed, and the pages it touched (page cache hits and misses on
// its connection over its run) and wrote (a COMMIT's pages to the log).
// --no-secure-delete runs every connection of the process with
// "PRAGMA secure_delete = OFF" (Debian builds SQLite with it on: a freed
// page is zeroed and written), for comparison with the same drain without it.
//
// --once drains N jobs once at batch B on SQLite and prints nothing more: a
// run to count under a profiler (e.g. valgrind --tool=callgrind
// --toggle-collect='tarvel::sql_complete_jobs_batch*').
//
// Each figure is the median of R drains (default 3). Without --pg-url (or
// TARVEL_TEST_PG_URL) PostgreSQL is skipped. The PostgreSQL schema and the
// SQLite file are made for the run and removed.
#include <fmt/format.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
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

struct Options : StoreArgs {
  int jobs = 5000;
  int batch = 32;
  int rounds = 3;
  bool statements = false;
  bool no_secure_delete = false;
  bool once = false;
};

// The statement profile: which path the drain is in, and per path and
// statement text what its runs cost. Only the drain's thread counts (the
// checkpointer's connection runs on a thread of its own).
enum class Path { None, Take, Done };
struct StatementCost {
  int64_t runs = 0, ns = 0, steps = 0, rows = 0, pages = 0, written = 0, slow = 0, slow_ns = 0;
};
struct Profile {
  Path path = Path::None;
  std::thread::id thread;
  std::map<std::pair<Path, std::string>, StatementCost> costs;
  std::map<sqlite3*, std::pair<int, int>> seen;  // pages touched, pages written so far
  int64_t rows = 0;                               // rows the statement under way gave
  int64_t started = 0;                            // when the statement under way started, ns
};
Profile g_profile;
bool g_secure_delete_off = false;

std::pair<int, int> page_counts(sqlite3* db) {
  int hit = 0, miss = 0, write = 0, high = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 0);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &write, &high, 0);
  return {hit + miss, write};
}

int on_trace(unsigned kind, void*, void* p, void* x) {
  if (std::this_thread::get_id() != g_profile.thread) return 0;
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  sqlite3* db = sqlite3_db_handle(stmt);
  if (kind == SQLITE_TRACE_ROW) {
    ++g_profile.rows;
    return 0;
  }
  if (kind == SQLITE_TRACE_STMT) {
    // SQLite's own profile time has the resolution of its clock (a
    // millisecond on some builds): the run is timed here instead.
    g_profile.started = static_cast<int64_t>(wall_seconds() * 1e9);
    return 0;
  }
  // SQLITE_TRACE_PROFILE: the run just ended.
  (void)x;
  const int64_t took = static_cast<int64_t>(wall_seconds() * 1e9) - g_profile.started;
  const std::pair<int, int> now = page_counts(db);
  auto [at, fresh] = g_profile.seen.try_emplace(db, now);
  const std::pair<int, int> before = fresh ? now : at->second;
  at->second = now;
  if (g_profile.path == Path::None) {
    g_profile.rows = 0;
    return 0;
  }
  const char* text = sqlite3_sql(stmt);
  StatementCost& c = g_profile.costs[{g_profile.path, text != nullptr ? text : "?"}];
  ++c.runs;
  c.ns += took;
  if (took >= 1'000'000) {
    ++c.slow;
    c.slow_ns += took;
  }
  c.steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
  c.rows += sqlite3_stmt_readonly(stmt) != 0 ? g_profile.rows : sqlite3_changes(db);
  c.pages += now.first - before.first;
  c.written += now.second - before.second;
  g_profile.rows = 0;
  return 0;
}

// Every connection the process opens from here on: profiled, and with
// secure delete off when asked.
int on_open(sqlite3* db, const char**, const struct sqlite3_api_routines*) {
  if (g_secure_delete_off) sqlite3_exec(db, "PRAGMA secure_delete = OFF", nullptr, nullptr, nullptr);
  if (g_profile.thread != std::thread::id{}) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_ROW, on_trace, nullptr);
  }
  return SQLITE_OK;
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
Cost drain(const Storage& storage, const std::string& queue, int jobs, size_t batch) {
  fill(storage, queue, jobs);
  Cost c;
  int taken = 0;
  const std::vector<std::string> queues{queue};
  for (;;) {
    const double cpu0 = process_cpu_seconds(), wall0 = wall_seconds();
    g_profile.path = Path::Take;
    std::vector<ClaimedJob> got =
        storage_dequeue_claim_batch(storage, queues, kNow, std::nullopt, batch, {}, kOwner);
    g_profile.path = Path::None;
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
    g_profile.path = Path::Done;
    const AttemptWrite written = storage_complete_jobs_batch(storage, successes, std::nullopt, kNow);
    g_profile.path = Path::None;
    if (written != AttemptWrite::Applied) throw std::runtime_error("a completion lost its claim");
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

// One drain at batch B with every statement of both paths profiled.
void measure_statements(const Storage& storage, const Options& opt) {
  drain(storage, "warm", std::min(opt.jobs, 200), static_cast<size_t>(opt.batch));
  g_profile.costs.clear();
  const Cost cost = drain(storage, "profiled", opt.jobs, static_cast<size_t>(opt.batch));
  const double per = 1.0 / opt.jobs;
  fmt::print("sqlite, batch {}, {} jobs, secure_delete {}; per job: runs, µs, VM steps, rows, pages touched, "
             "pages written; runs of 1 ms or more: count, ms in all\n",
             opt.batch, opt.jobs, g_secure_delete_off ? "off" : "as built");
  for (const Path path : {Path::Take, Path::Done}) {
    StatementCost sum;
    fmt::print("{}\n", path == Path::Take ? "take (dequeue with claims)" : "done (batch completion)");
    for (const auto& [key, c] : g_profile.costs) {
      if (key.first != path) continue;
      sum.runs += c.runs;
      sum.ns += c.ns;
      sum.steps += c.steps;
      sum.pages += c.pages;
      sum.written += c.written;
      std::string text = key.second;
      if (text.size() > 90) text = text.substr(0, 87) + "...";
      fmt::print("  {:>6.2f} {:>7.2f} {:>7.1f} {:>6.2f} {:>6.2f} {:>6.2f} {:>4} {:>7.1f}  {}\n", c.runs * per,
                 c.ns * per / 1e3, c.steps * per, c.rows * per, c.pages * per, c.written * per, c.slow,
                 c.slow_ns / 1e6, text);
    }
    fmt::print("  {:>6.2f} {:>7.2f} {:>7.1f} {:>6} {:>6.2f} {:>6.2f}  (all statements)\n", sum.runs * per,
               sum.ns * per / 1e3, sum.steps * per, "", sum.pages * per, sum.written * per);
    const double wall = path == Path::Take ? cost.take_wall : cost.done_wall;
    fmt::print("  {:>6} {:>7.2f} {:>7} {:>6} {:>6} {:>6}  (the whole call, traced)\n", "", wall * per * 1e6, "", "",
               "", "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt,
                 {{{"--jobs", &opt.jobs}, {"--batch", &opt.batch}, {"--rounds", &opt.rounds}},
                  {{"--statements", &opt.statements}, {"--no-secure-delete", &opt.no_secure_delete},
                   {"--once", &opt.once}}})) {
    return 2;
  }
  g_secure_delete_off = opt.no_secure_delete;
  if (opt.statements) g_profile.thread = std::this_thread::get_id();
  if (opt.statements || opt.no_secure_delete) {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_open));
  }
  if (opt.once) {
    on_fresh_sqlite(opt.dir, "store-cost-bench", [&](const Storage& storage, const std::string&) {
      drain(storage, "once", opt.jobs, static_cast<size_t>(opt.batch));
    });
    return 0;
  }
  if (opt.statements) {
    on_fresh_sqlite(opt.dir, "store-cost-bench",
                    [&](const Storage& storage, const std::string&) { measure_statements(storage, opt); });
    return 0;
  }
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
