// Listing latency of every store: the first page and a page at depth
// 100,000 of list_jobs (offset pages) and list_jobs_after (keyset pages),
// over 200,000 jobs of which a quarter are archived, so that every page
// merges both tables. Prints the median of several calls per figure, in
// milliseconds, with the durability settings each store ran with. The jobs
// are written before the measurements, outside the measured time.
//
//   listing_bench [--jobs N] [--depth D] [--limit L] [--pg-url URL] [--redis-url URL] [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, without
// --redis-url (or TARVEL_TEST_REDIS_URL) Redis. The PostgreSQL schema, the
// Redis keys and the SQLite file are made for the run and removed.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "model/enqueue_options.h"
#include "model/job_json.h"
#include "storage/redis/connection.h"
#include "storage/redis_ops/job_records.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

constexpr int64_t kNow = 1'700'000'000'000;

struct Options : StoreArgs {
  int jobs = 200'000;
  int64_t depth = 100'000;
  int64_t limit = 50;
};

// `jobs` jobs in groups of ten, one millisecond per group (within a group the
// id breaks the tie); the groups of every fourth millisecond are finished
// and archived: a quarter of the jobs, spread so that every page merges both
// tables.
void fill(const Storage& storage, int jobs) {
  std::vector<Job> finished;  // Redis: the jobs to archive
  for (int done = 0; done < jobs; done += 1000) {
    const int n = std::min(jobs, done + 1000) - done;
    std::vector<EnqueueOptions> batch;
    for (int i = 0; i < n; ++i) {
      EnqueueOptions o = bench_job("bench", i);
      o.scheduled_at = kNow;
      batch.push_back(std::move(o));
    }
    // One call per millisecond group keeps the creation times apart.
    for (int g = 0; g < n; g += 10) {
      std::vector<EnqueueOptions> group(std::make_move_iterator(batch.begin() + g),
                                        std::make_move_iterator(batch.begin() + std::min(n, g + 10)));
      const int64_t created_at = kNow - jobs + (done + g) / 10;
      std::vector<Job> made = storage_enqueue_batch(storage, std::move(group), created_at);
      if (storage.backend() == Backend::Redis && created_at % 4 == 0) {
        finished.insert(finished.end(), made.begin(), made.end());
      }
    }
  }
  if (storage.backend() == Backend::Redis) {
    // The archive move of each finished job, a thousand moves per MULTI/EXEC.
    RedisConnection conn = open_redis_connection(storage.redis());
    RedisCommands body;
    std::string document;
    for (size_t i = 0; i < finished.size(); ++i) {
      Job& job = finished[i];
      job.status = JobStatus::Complete;
      job.completed_at = job.created_at;
      document.clear();
      serialize_job(job, document);
      redis_job_write_commands(storage.redis(), body, job, static_cast<int32_t>(JobStatus::Pending), document);
      if (i % 1000 == 999 || i + 1 == finished.size()) {
        conn.transaction(body);
        body = RedisCommands();
      }
    }
    return;
  }
  PooledConnection conn = storage.sql().checkout();
  conn->execute(sql::raw("UPDATE jobs SET status = 2, completed_at = created_at WHERE (created_at % 4) = 0",
                         {}, false));
  storage_archive_old_jobs(storage, INT64_MAX);
  // Fresh tables lack the statistics a live store's planner has.
  conn->execute(sql::raw("ANALYZE", {}, false));
}

double median_ms(int calls, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) ms.push_back(seconds_of(work) * 1000.0);
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  fill(storage, opt.jobs);
  const JobsListing all;
  // The cursor of the page at the depth: the last job before it.
  const std::vector<Job> before = storage_list_jobs(storage, all, 1, opt.depth - 1);
  if (before.empty()) throw std::runtime_error("fewer jobs than the depth");
  JobsListing deep = all;
  deep.cursor = KeysetCursor{before.back().created_at, before.back().id};
  // The two listings agree on the page at the depth.
  const std::vector<Job> by_offset = storage_list_jobs(storage, all, opt.limit, opt.depth);
  const std::vector<Job> by_keyset = storage_list_jobs_after(storage, deep, opt.limit);
  if (by_offset.empty() || by_offset.front().id != by_keyset.front().id) {
    throw std::runtime_error("offset and keyset pages at the depth differ");
  }

  const double offset_first = median_ms(9, [&] { storage_list_jobs(storage, all, opt.limit, 0); });
  const double offset_deep = median_ms(3, [&] { storage_list_jobs(storage, all, opt.limit, opt.depth); });
  const double keyset_first = median_ms(9, [&] { storage_list_jobs_after(storage, all, opt.limit); });
  const double keyset_deep = median_ms(9, [&] { storage_list_jobs_after(storage, deep, opt.limit); });
  auto row = [&](const char* listing, const char* page, double ms) {
    fmt::print("{:<10} {:<16} {:<18} {:>7} {:>10.2f}   {}\n", name, listing, page, opt.jobs, ms, durability);
  };
  row("list_jobs", "first page", offset_first);
  row("list_jobs", fmt::format("depth {}", opt.depth).c_str(), offset_deep);
  row("list_jobs_after", "first page", keyset_first);
  row("list_jobs_after", fmt::format("depth {}", opt.depth).c_str(), keyset_deep);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, {{{"--jobs", &opt.jobs}, {"--depth", &opt.depth}, {"--limit", &opt.limit}}})) {
    return 2;
  }
  return measure_each_store(
      "listing_bench", opt,
      [] {
        fmt::print("{:<10} {:<16} {:<18} {:>7} {:>10}   {}\n", "store", "listing", "page", "jobs", "median ms",
                   "durability");
      },
      [&](const Storage& storage, const std::string& store, const std::string& durability) {
        measure(storage, store, opt, durability);
      });
}
