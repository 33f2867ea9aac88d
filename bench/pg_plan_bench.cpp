// The statements a PostgreSQL connection keeps prepared, when the jobs table
// fills after their plans were made. Case one: a worker's first maintenance
// pass vacuums the empty table (the server then knows it empty), and the
// store's single connection polls it empty and takes and completes one job
// at a time from it (idle workers, a trickle of jobs), past the few custom
// plans after which the server may keep a generic one; then N Pending jobs
// arrive (no ANALYZE: autovacuum has not been by yet) and the same
// connection drains part of them, each dequeue claiming its jobs and their
// completion following. Case two: the same drain on a store whose
// connection first met the queue full. Per case: microseconds per claiming
// dequeue and per completion, how many times the connection prepared its
// statements again, the plan its prepared dequeue scan runs now (read on
// that connection with EXPLAIN EXECUTE: does it sort the Pending set?), and
// each other statement on the jobs table whose generic plan reads the table
// whole or sorts.
//
//   pg_plan_bench [--jobs N] [--calls C] [--batch B] [--pg-url URL]
//
// N Pending jobs (default 5,000), C timed dequeues (default 200), B jobs
// asked per dequeue (default 1). Needs --pg-url or TARVEL_TEST_PG_URL. A
// schema made or dropped meanwhile in the same database (by anything else)
// has the server drop every session's plans, ending case one's early: run it
// on a server nothing else uses.
#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "storage/ops/dispatch.h"
#include "storage/statements/jobs_statements.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

constexpr int64_t kNow = 1'700'000'000'000;
// Dequeues of the empty queue before it fills: past the few custom plans
// after which the server may keep a generic one.
constexpr int kIdlePolls = 20;

struct Options : StoreArgs {
  int jobs = 5000;
  int calls = 200;
  int batch = 1;
};

std::vector<ClaimedJob> dequeue(const Storage& storage, int batch) {
  return storage_dequeue_claim_batch(storage, {"q"}, kNow, std::nullopt, static_cast<size_t>(batch), {},
                                     "bench-worker");
}

void complete(const Storage& storage, const std::vector<ClaimedJob>& taken) {
  if (taken.empty()) return;
  std::vector<JobSuccess> successes;
  for (const ClaimedJob& c : taken) {
    successes.push_back(
        JobSuccess{c.job.id, c.job.task_name, Bytes{1}, 1000, AttemptClaim{"bench-worker", 0, c.epoch}});
  }
  if (storage_complete_jobs_batch(storage, successes, std::nullopt, kNow) != AttemptWrite::Applied) {
    throw std::runtime_error("a completion lost its claim");
  }
}

// The plan the only connection of `storage` runs its cached candidate read
// under now, and how many generic and custom plans the server made for it.
std::string plan_of_cached_read(const Storage& storage, int batch) {
  const int64_t limit = batch + kDequeueFirstReadSpare;
  const sql::Statement read =
      statements::select_jobs_dequeue(sql::Dialect::Postgres, "q", kNow, std::nullopt, false, limit);
  PooledConnection conn = storage.pg().pool->get();
  struct Prepared {
    std::string name;
    int64_t generic = 0;
    int64_t custom = 0;
    static constexpr auto columns() { return std::tuple{&Prepared::name, &Prepared::generic, &Prepared::custom}; }
  };
  const std::vector<Prepared> found = conn->load<Prepared>(
      sql::raw("SELECT name, generic_plans, custom_plans FROM pg_prepared_statements WHERE statement = $1",
               {sql::SqlValue::text(read.text)}, false));
  if (found.empty()) return "(not prepared on this connection)";
  std::string out = fmt::format("{} ({} generic, {} custom plans):", found[0].name, found[0].generic,
                                found[0].custom);
  const std::vector<std::string> lines = conn->load<std::string>(sql::raw(
      fmt::format("EXPLAIN (COSTS OFF) EXECUTE {} ('q', 0, {}, {})", found[0].name, kNow, limit), {}, false));
  for (const std::string& line : lines) {
    if (line.find("Sort") != std::string::npos || line.find("Scan") != std::string::npos) {
      out += " | " + line.substr(line.find_first_not_of(" ->"));
    }
  }
  return out;
}

uint64_t replans(const Storage& storage) {
  PooledConnection conn = storage.pg().pool->get();
  return dynamic_cast<sql::PgConnection&>(*conn).replans();
}

// The statements prepared on the only connection of `storage` whose generic
// plan (kept, or made now from what the server knows) reads the jobs table
// whole or sorts: the start of each text.
std::vector<std::string> scanning_statements(const Storage& storage) {
  PooledConnection conn = storage.pg().pool->get();
  struct Prepared {
    std::string name;
    std::string text;
    int64_t binds = 0;
    static constexpr auto columns() { return std::tuple{&Prepared::name, &Prepared::text, &Prepared::binds}; }
  };
  const std::vector<Prepared> all = conn->load<Prepared>(
      sql::raw("SELECT name, statement, cardinality(parameter_types)::int8 FROM pg_prepared_statements "
               "WHERE generic_plans > 0 AND statement LIKE '%\"jobs\"%' ORDER BY name",
               {}, false));
  conn->execute(sql::raw("SET plan_cache_mode = force_generic_plan", {}, false));
  std::vector<std::string> out;
  for (const Prepared& p : all) {
    std::string nulls;
    for (int64_t k = 0; k < p.binds; ++k) nulls += k > 0 ? ", NULL" : "NULL";
    const std::string explain =
        p.binds > 0 ? fmt::format("EXPLAIN EXECUTE {} ({})", p.name, nulls) : "EXPLAIN EXECUTE " + p.name;
    std::string plan;
    for (const std::string& line : conn->load<std::string>(sql::raw(explain, {}, false))) plan += line + "\n";
    if (plan.find("Seq Scan on jobs") != std::string::npos || plan.find("Sort") != std::string::npos) {
      out.push_back(p.text.substr(0, 90));
    }
  }
  conn->execute(sql::raw("RESET plan_cache_mode", {}, false));
  return out;
}

void run_case(const PgOpenOptions& base, const std::string& name, bool polled_empty, const Options& opt) {
  PgOpenOptions o = base;
  o.schema = fmt::format("plan_bench_{}_{}", polled_empty ? "polled" : "full", ::getpid());
  try {
    {
      const Storage migrated = open_pg_storage(o);
    }
    const Storage storage = open_pg_counted(o);
    if (polled_empty) {
      // A worker's first maintenance pass vacuums the table: the server
      // then knows it empty, no longer an unknown size.
      storage_vacuum_jobs(storage);
      for (int i = 0; i < kIdlePolls; ++i) {
        complete(storage, dequeue(storage, opt.batch));
        enqueue_backlog(storage, "q", 1, kNow);
        complete(storage, dequeue(storage, opt.batch));
      }
    }
    enqueue_backlog(storage, "q", opt.jobs, kNow);
    size_t taken = 0;
    double dequeues = 0;
    double completions = 0;
    for (int i = 0; i < opt.calls; ++i) {
      std::vector<ClaimedJob> jobs;
      dequeues += seconds_of([&] { jobs = dequeue(storage, opt.batch); });
      completions += seconds_of([&] { complete(storage, jobs); });
      taken += jobs.size();
    }
    fmt::print("{:<38} {:>8.1f} us/dequeue {:>8.1f} us/completion ({} jobs, {} re-plans)\n  {}\n", name,
               dequeues * 1e6 / opt.calls, completions * 1e6 / opt.calls, taken, replans(storage),
               plan_of_cached_read(storage, opt.batch));
    for (const std::string& text : scanning_statements(storage)) fmt::print("  scans or sorts jobs: {}\n", text);
  } catch (...) {
    drop_pg_schema(o.url, o.schema);
    throw;
  }
  drop_pg_schema(o.url, o.schema);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, {{{"--jobs", &opt.jobs}, {"--calls", &opt.calls}, {"--batch", &opt.batch}}})) {
    return 2;
  }
  if (!opt.pg_url) {
    fmt::print("pg_plan_bench: no --pg-url and no TARVEL_TEST_PG_URL\n");
    return 2;
  }
  PgOpenOptions base;
  base.url = *opt.pg_url;
  fmt::print("{} Pending jobs, {} claiming dequeues of {} timed on one connection\n", opt.jobs, opt.calls,
             opt.batch);
  run_case(base, "queue polled empty, then filled", true, opt);
  run_case(base, "queue full before the first dequeue", false, opt);
  return 0;
}
