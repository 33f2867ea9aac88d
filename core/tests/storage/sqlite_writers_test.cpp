// Threads of one process writing one SQLite file through two store handles
// (two pools, the file named by two paths) take turns: no write fails with
// "database is locked" and none sleeps in SQLite's busy handler. Sleeps are
// counted by a VFS that wraps the default one and counts its xSleep, which
// the busy handler calls between its tries.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/storage_ops.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

// Every connection opened while it is installed sleeps through it.
class SleepCountingVfs {
 public:
  SleepCountingVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "tarvel-test-sleep-counting";
    vfs_.xSleep = &SleepCountingVfs::sleep;
    instance_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SleepCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    instance_ = nullptr;
  }
  SleepCountingVfs(const SleepCountingVfs&) = delete;
  SleepCountingVfs& operator=(const SleepCountingVfs&) = delete;

  int64_t sleeps() const { return sleeps_; }

 private:
  static int sleep(sqlite3_vfs* /*vfs*/, int microseconds) {
    ++instance_->sleeps_;
    return instance_->base_->xSleep(instance_->base_, microseconds);
  }

  static inline SleepCountingVfs* instance_ = nullptr;
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  std::atomic<int64_t> sleeps_{0};
};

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
  SleepCountingVfs vfs;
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
