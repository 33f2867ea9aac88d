// Threads of one process writing one SQLite file through two store handles
// (two pools, the file named by two paths) take turns: no write fails with
// "database is locked" and none sleeps in SQLite's busy handler.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/storage_ops.h"
#include "support/sleep_counting_vfs.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

EnqueueOptions job(int thread, int round) {
  EnqueueOptions o;
  o.task_name = "t" + std::to_string(thread);
  o.queue = "q";
  o.payload = Bytes{static_cast<uint8_t>(round)};
  return o;
}

TEST(SqliteWriters, ThreadsOfOneProcessTakeTurnsWithoutSleeping) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  ::tarvel::testing::TempDir dir;
  ::tarvel::testing::SleepCountingVfs vfs;
  SqliteOpenOptions options;
  options.db_path = dir.file("store.db");
  const Storage first = open_sqlite_storage(options);
  options.db_path = dir.file(".") + "/./store.db";
  const Storage second = open_sqlite_storage(options);
  const int64_t sleeps_before = vfs.sleeps();

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Storage& storage = t % 2 == 0 ? first : second;
      try {
        for (int i = 0; i < kRounds; ++i) {
          const int64_t now = now_millis();
          // A write transaction, a write transaction that reads first, and
          // statements that write on their own.
          const Job enqueued = storage_enqueue(storage, job(t, i), now);
          storage_dequeue_next(storage, {"q"}, now, NamespaceScope::any(), DispatchOrder{});
          storage_set_setting(storage, "writer:" + std::to_string(t), std::to_string(i), now);
          storage_record_job_error(storage, enqueued.id, 1, "e", NamespaceScope::any(), now);
        }
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(t)] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
  EXPECT_EQ(vfs.sleeps() - sleeps_before, 0) << "sleeps in SQLite's busy handler";
  const QueueStats stats = storage_stats_by_queue(second, "q", NamespaceScope::any());
  EXPECT_EQ(stats.pending + stats.running, kThreads * kRounds);
}

}  // namespace
}  // namespace tarvel
