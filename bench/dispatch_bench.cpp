// Dispatch throughput of the SQL stores: N due jobs drained from one queue,
// once by single dequeues each followed by its claim (two transactions per
// job), once by batched dequeues each followed by one batch claim, on a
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
//   dispatch_bench [--jobs N] [--batch B] [--pg-url URL] [--dir FOLDER] [--same-due]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) only SQLite is measured. The
// PostgreSQL schema and the SQLite file are made for the run and removed.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model/enqueue_options.h"
#include "storage/sql/builder.h"
#include "storage/sql/pg_connection.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

constexpr int64_t kNow = 1'700'000'000'000;

struct Options {
  int jobs = 5000;
  int batch = 50;
  std::optional<std::string> pg_url;
  std::string dir = std::filesystem::temp_directory_path().string();
  bool same_due = false;
};

void fill(const Storage& storage, const std::string& queue, int jobs, bool same_due) {
  for (int done = 0; done < jobs; done += 500) {
    std::vector<EnqueueOptions> batch;
    for (int i = done; i < std::min(jobs, done + 500); ++i) {
      EnqueueOptions o;
      o.task_name = "bench.task";
      o.queue = queue;
      o.payload = Bytes(64, static_cast<uint8_t>(i));
      o.max_retries = 3;
      o.timeout_ms = 300000;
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
  fmt::print("{:<10} {:<22} {:>7} {:>9.3f} {:>11.0f}   {}\n", store, mode, jobs, secs, jobs / secs,
             durability);
}

void check_drained(int taken, int jobs) {
  if (taken != jobs) throw std::runtime_error(fmt::format("drained {} of {} jobs", taken, jobs));
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  fill(storage, "single", opt.jobs, opt.same_due);
  int taken = 0;
  const double single = seconds_of([&] {
    const std::vector<std::string> queues{"single"};
    while (std::optional<Job> job = storage_dequeue_next(storage, queues, kNow, std::nullopt, {})) {
      if (!storage_claim_execution(storage, job->id, "bench-worker", kNow)) {
        throw std::runtime_error("a claim was refused");
      }
      ++taken;
    }
  });
  check_drained(taken, opt.jobs);
  report(name, "single + claim", opt.jobs, single, durability);

  fill(storage, "batched", opt.jobs, opt.same_due);
  taken = 0;
  const double batched = seconds_of([&] {
    const std::vector<std::string> queues{"batched"};
    for (;;) {
      const std::vector<Job> jobs =
          storage_dequeue_batch(storage, queues, kNow, std::nullopt, static_cast<size_t>(opt.batch), {});
      if (jobs.empty()) break;
      std::vector<std::string> ids;
      for (const Job& j : jobs) ids.push_back(j.id);
      for (const auto& epoch : storage_claim_executions(storage, ids, "bench-worker", kNow)) {
        if (!epoch) throw std::runtime_error("a claim was refused");
      }
      taken += static_cast<int>(jobs.size());
    }
  });
  check_drained(taken, opt.jobs);
  report(name, fmt::format("batch of {} + claims", opt.batch), opt.jobs, batched, durability);
}

void run_sqlite(const Options& opt) {
  on_fresh_sqlite(opt.dir, "dispatch-bench", [&](const Storage& storage, const std::string& durability) {
    measure(storage, "sqlite", opt, durability);
  });
}

// Round trips per warm job on PostgreSQL, read from the counter of a pool's
// only connection: a single dequeue and its claim, and batched dequeues with
// their batch claims.
void report_round_trips(const PgOpenOptions& store, const Options& opt) {
  const Storage storage = open_pg_counted(store);
  const int n = std::min(opt.jobs, 1000);
  fill(storage, "trips-single", n + 1, false);
  fill(storage, "trips-batched", n, false);
  auto drain = [&](const std::string& queue, size_t batch, int limit) {
    const std::vector<std::string> queues{queue};
    for (int taken = 0; taken < limit;) {
      std::vector<std::string> ids;
      if (batch == 1) {
        std::optional<Job> job = storage_dequeue_next(storage, queues, kNow, std::nullopt, {});
        if (!job) break;
        storage_claim_execution(storage, job->id, "bench-worker", kNow);
        ++taken;
        continue;
      }
      for (const Job& j : storage_dequeue_batch(storage, queues, kNow, std::nullopt, batch, {})) {
        ids.push_back(j.id);
      }
      if (ids.empty()) break;
      storage_claim_executions(storage, ids, "bench-worker", kNow);
      taken += static_cast<int>(ids.size());
    }
  };
  drain("trips-single", 1, 1);  // opens the connection and prepares the statements
  uint64_t before = pg_round_trips(storage);
  drain("trips-single", 1, n);
  const double single = static_cast<double>(pg_round_trips(storage) - before) / n;
  before = pg_round_trips(storage);
  drain("trips-batched", static_cast<size_t>(opt.batch), n);
  const double batched = static_cast<double>(pg_round_trips(storage) - before) / n;
  fmt::print(
      "{:<10} round trips per warm job: {:.2f} single dequeue + claim, {:.2f} in batches of {} "
      "(over {} jobs each)\n",
      "postgres", single, batched, opt.batch, n);
}

void run_postgres(const Options& opt) {
  on_fresh_pg_schema(*opt.pg_url, "dispatch_bench",
                     [&](const Storage& storage, const std::string& durability, const PgOpenOptions& o) {
                       measure(storage, "postgres", opt, durability);
                       report_round_trips(o, opt);
                     });
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (const char* url = std::getenv("TARVEL_TEST_PG_URL"); url != nullptr && *url != '\0') opt.pg_url = url;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--same-due") {
      opt.same_due = true;
      --i;  // takes no value
    } else if (i + 1 >= argc) {
      fmt::print(stderr, "{} needs a value\n", flag);
      return 2;
    } else if (flag == "--jobs") {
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
    fmt::print("{:<10} {:<22} {:>7} {:>9} {:>11}   {}\n", "store", "mode", "jobs", "seconds", "jobs/s",
               "durability");
    if (opt.same_due) fmt::print("(every job due at the same instant)\n");
    run_sqlite(opt);
    if (opt.pg_url) {
      run_postgres(opt);
    } else {
      fmt::print("postgres   skipped: no --pg-url and no TARVEL_TEST_PG_URL\n");
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "dispatch_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
