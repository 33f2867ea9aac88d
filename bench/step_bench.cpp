// Durable-step commit throughput: one running job commits N run steps of a
// small result one after another through a step session over the storage
// step store, as a task's steps would, on a SQLite file, on a PostgreSQL
// schema and under a Redis key prefix, one caller thread. Each commit is one
// transaction (on Redis one script) that runs the claim check, the sequence
// checks and the write. Prints commits per second with the durability
// settings each store ran with.
//
//   step_bench [--steps N] [--result-bytes B] [--pg-url URL] [--redis-url URL] [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, without
// --redis-url (or TARVEL_TEST_REDIS_URL) Redis. The job is enqueued and
// marked running under a claim before the clock starts. The PostgreSQL
// schema, the Redis keys and the SQLite file are made for the run and
// removed.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_args.h"
#include "bench_support.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "step/step_session.h"
#include "step/storage_step_store.h"
#include "storage/sql/builder.h"
#include "storage/redis/key_space.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

constexpr const char* kOwner = "bench-worker";

struct Options : StoreArgs {
  int steps = 2000;
  int result_bytes = 16;
};

Job running_job(const Storage& storage) {
  EnqueueOptions o;
  o.task_name = "bench.task";
  o.queue = "default";
  o.max_retries = 3;
  o.timeout_ms = 300000;
  Job job = storage_enqueue(storage, std::move(o), now_millis());
  if (storage.backend() == Backend::Redis) {
    std::optional<Job> taken = storage_dequeue_next(storage, {"default"}, now_millis(), std::nullopt, {});
    if (!taken) throw std::runtime_error("the enqueued job could not be dequeued");
    const RedisKeys keys = storage.redis().keys();
    RedisConnection redis = open_redis_connection(storage.redis());
    redis.command({"SET", keys.exec_claim(job.id), fmt::format("{}:1.1", kOwner), "PX", "86400000"});
    return *taken;
  }
  PooledConnection conn = storage.sql().checkout();
  conn->execute(
      sql::raw("UPDATE jobs SET status = 1, started_at = 1 WHERE id = '" + job.id + "'", {}, false));
  conn->execute(sql::raw(fmt::format("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) "
                                     "VALUES ('{}', '{}', 1, 1)",
                                     job.id, kOwner),
                         {}, false));
  job.status = JobStatus::Running;
  return job;
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  const Job job = running_job(storage);
  // The step count ceiling, so that N steps fit in one job.
  const StepLimits limits{kDefaultStepLimits.max_step_bytes, kStepLimitCeilings.max_total_bytes,
                          kStepLimitCeilings.max_steps};
  StepSessionCore session = step_session_open(
      std::make_unique<StorageStepStore>(storage, AttemptClaim{kOwner, 0, std::nullopt}), job, limits);
  const Bytes result(static_cast<size_t>(opt.result_bytes), 'r');
  const double secs = seconds_of([&] {
    for (int i = 0; i < opt.steps; ++i) {
      const StepNew step = std::get<StepNew>(sequence_begin_run(session.sequence, "step", std::nullopt));
      session_commit_run(session, step.step_key, step.seq, step.kind, result);
    }
  });
  fmt::print("{:<10} {:>7} {:>7} {:>9.3f} {:>11.0f}   {}\n", name, opt.steps, opt.result_bytes, secs,
             opt.steps / secs, durability);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, {{{"--steps", &opt.steps}, {"--result-bytes", &opt.result_bytes, 0}}})) {
    return 2;
  }
  // One job holds every step, so the count stays within the ceiling.
  opt.steps = std::min(opt.steps, static_cast<int>(kStepLimitCeilings.max_steps));
  opt.result_bytes = std::min(opt.result_bytes, 1024);
  return measure_each_store(
      "step_bench", opt,
      [] {
        fmt::print("durable step commits (run steps, one job)\n");
        fmt::print("{:<10} {:>7} {:>7} {:>9} {:>11}   {}\n", "store", "steps", "bytes", "seconds", "commits/s",
                   "durability");
      },
      [&](const Storage& storage, const std::string& store, const std::string& durability) {
        measure(storage, store, opt, durability);
      });
}
