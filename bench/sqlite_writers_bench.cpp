// Writers of one process on one SQLite file: T threads drain one backlog
// together, each taking jobs down the whole road (the dequeue, the claim and
// the completion, each its own write) until none is left, at T = 1, 2, 4
// and 8; once job by job and once in batches (a batched dequeue, its batch
// claim and one batch completion). Prints jobs per second, the writes per
// second, the 99th percentile of one write's latency, and how often SQLite's
// busy handler slept (and for how long in all) because another connection
// of the process held the file.
//
//   sqlite_writers_bench [--jobs N] [--batch B] [--dir FOLDER]
//
// The jobs are enqueued in batches before each drain, outside the measured
// time. The SQLite file is made for each drain and removed.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/sleep_counting_vfs.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;
using Steady = std::chrono::steady_clock;

constexpr int64_t kNow = 1'700'000'000'000;
constexpr const char* kQueue = "q";

struct Options : StoreArgs {
  int jobs = 20000;
  int batch = 32;
};

// The latencies of one thread's writes, in microseconds.
class Latencies {
 public:
  template <class F>
  auto time(F&& write) {
    const auto start = Steady::now();
    auto answer = write();
    us_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - start).count());
    return answer;
  }
  std::vector<int64_t>& all() { return us_; }

 private:
  std::vector<int64_t> us_;
};

// Takes jobs down the road until the queue is empty; returns how many.
int drain(const Storage& storage, const std::string& owner, size_t batch, Latencies& lat) {
  int taken = 0;
  for (;;) {
    std::vector<Job> jobs;
    if (batch == 1) {
      std::optional<Job> job =
          lat.time([&] { return storage_dequeue_next(storage, {kQueue}, kNow, std::nullopt, {}); });
      if (job) jobs.push_back(std::move(*job));
    } else {
      jobs =
          lat.time([&] { return storage_dequeue_batch(storage, {kQueue}, kNow, std::nullopt, batch, {}); });
    }
    if (jobs.empty()) return taken;
    std::vector<std::string> ids;
    for (const Job& j : jobs) ids.push_back(j.id);
    std::vector<std::optional<int64_t>> epochs;
    if (batch == 1) {
      epochs.push_back(lat.time([&] { return storage_claim_execution(storage, ids[0], owner, kNow); }));
    } else {
      epochs = lat.time([&] { return storage_claim_executions(storage, ids, owner, kNow); });
    }
    std::vector<JobSuccess> successes;
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (!epochs[i]) throw std::runtime_error("a claim was refused");
      successes.push_back(
          JobSuccess{jobs[i].id, jobs[i].task_name, Bytes{1}, 1000, AttemptClaim{owner, 0, *epochs[i]}});
    }
    const AttemptWrite written = lat.time([&] {
      return batch == 1
                 ? storage_complete_job(storage, ids[0], Bytes{1}, successes[0].claim, std::nullopt, kNow)
                 : storage_complete_jobs_batch(storage, successes, std::nullopt, kNow);
    });
    if (written != AttemptWrite::Applied) throw std::runtime_error("a completion lost its claim");
    taken += static_cast<int>(jobs.size());
  }
}

void measure(const Options& opt, int threads, size_t batch) {
  const std::string path = fmt::format("{}/tarvel-sqlite-writers-{}.db", opt.dir, ::getpid());
  testing::SleepCountingVfs vfs;
  try {
    SqliteOpenOptions o;
    o.db_path = path;
    const Storage storage = open_sqlite_storage(o);
    enqueue_backlog(storage, kQueue, opt.jobs, kNow);
    const int64_t sleeps_before = vfs.sleeps();
    const int64_t slept_before = vfs.slept_us();
    std::vector<Latencies> lat(static_cast<size_t>(threads));
    std::vector<std::string> errors(static_cast<size_t>(threads));
    std::atomic<int> taken{0};
    const double secs = seconds_of([&] {
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          try {
            taken += drain(storage, fmt::format("bench-{}", t), batch, lat[static_cast<size_t>(t)]);
          } catch (const std::exception& e) {
            errors[static_cast<size_t>(t)] = e.what();
          }
        });
      }
      for (std::thread& w : workers) w.join();
    });
    for (const std::string& e : errors) {
      if (!e.empty()) throw std::runtime_error(e);
    }
    if (taken != opt.jobs)
      throw std::runtime_error(fmt::format("drained {} of {} jobs", taken.load(), opt.jobs));
    std::vector<int64_t> all;
    for (Latencies& l : lat) all.insert(all.end(), l.all().begin(), l.all().end());
    std::sort(all.begin(), all.end());
    const int64_t p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    fmt::print("{:>7} {:>12} {:>7} {:>9.0f} {:>9.0f} {:>9} {:>8} {:>10.1f}\n", threads,
               batch == 1 ? std::string("single") : fmt::format("batch {}", batch), opt.jobs, opt.jobs / secs,
               static_cast<double>(all.size()) / secs, p99, vfs.sleeps() - sleeps_before,
               static_cast<double>(vfs.slept_us() - slept_before) / 1000.0);
  } catch (...) {
    remove_sqlite_files(path);
    throw;
  }
  remove_sqlite_files(path);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, {{{"--jobs", &opt.jobs}, {"--batch", &opt.batch}}})) return 2;
  try {
    fmt::print("sqlite: one file, synchronous NORMAL, WAL; writers are threads of this process\n");
    fmt::print("{:>7} {:>12} {:>7} {:>9} {:>9} {:>9} {:>8} {:>10}\n", "threads", "road", "jobs", "jobs/s",
               "writes/s", "p99 us", "sleeps", "slept ms");
    for (size_t batch : {size_t{1}, static_cast<size_t>(opt.batch)}) {
      for (int threads : {1, 2, 4, 8}) measure(opt, threads, batch);
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "sqlite_writers_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
