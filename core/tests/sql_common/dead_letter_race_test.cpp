// Two processes retrying one dead-letter entry at the same moment: every
// round ends with exactly one new job, and the other process is told the
// entry is gone ("job not found: {id}"), never with a second job.
//
// Started together, the two often do not overlap at all (the second reads
// after the first committed), which only tests the read. So half the rounds
// hold both processes between the retry's read and its write until each has
// read the entry: then only the write transaction's DELETE can tell them
// apart, and the loser's inserted job must be rolled back.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "common/error.h"
#include "sql_common/sql_ops_fixture.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"
#include "storage/sql_common/dead_letter.h"
#include "storage/statements/dead_letter_statements.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using OpsTest = ::tarvel::testing::SqlOpsTest;
using ::tarvel::testing::StoreKind;

class DeadLetterRace : public OpsTest {};

// A counter that forked children share: both wait on it until each has
// arrived.
class SharedCounter {
 public:
  SharedCounter() {
    void* p = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    count_ = new (p) std::atomic<int>(0);
    static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");
  }
  ~SharedCounter() { ::munmap(count_, sizeof(std::atomic<int>)); }
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  void reset() { count_->store(0); }

  // Arrives and waits (at most ten seconds) until `parties` have arrived.
  void arrive_and_wait(int parties) {
    count_->fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_->load() < parties) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the other process never read");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  std::atomic<int>* count_ = nullptr;
};

TEST_P(DeadLetterRace, TwoProcessesRetryingOneEntryMakeOneJob) {
  ::tarvel::testing::TempDir out;
  SharedCounter both_read;
  constexpr int kRoundsPerMode = 20;
  int jobs = 0;
  for (const bool hold_after_read : {false, true}) {
    for (int round = 0; round < kRoundsPerMode; ++round) {
      SCOPED_TRACE(::testing::Message() << (hold_after_read ? "held after the read, " : "") << "round "
                                        << round);
      const std::string entry_id = (hold_after_read ? "held-" : "free-") + std::to_string(round);
      {
        DeadJobEntry e;
        e.id = entry_id;
        e.original_job_id = "orig-" + entry_id;
        e.queue = "q";
        e.task_name = "task";
        e.failed_at = 1;
        PooledConnection conn = store().checkout();
        conn->execute(statements::insert_dead_letter(store().dialect, e, std::nullopt));
      }
      both_read.reset();
      // No thread of this process may outlive the fork: the parent's pool is
      // closed until the children are done.
      close_store();
      const int failed = ::tarvel::testing::failed_processes_run_at_once(2, [&] {
        const Storage mine = open_again();
        const SqlStore sql = mine.sql();
        std::string outcome;
        try {
          if (hold_after_read) {
            // sql_retry_dead, with both processes past its read.
            std::optional<DeadJobEntry> entry;
            {
              PooledConnection conn = sql.checkout();
              entry = conn->first(statements::select_dead_letter_detail_by_id(sql.dialect, entry_id),
                                  statements::kDeadLetterDetailRow);
            }
            both_read.arrive_and_wait(2);
            if (!entry) throw std::runtime_error("the entry was gone at the read");
            const Job job = dead_letter_retry_job(*entry, 1000);
            sql_retry_dead_tx(sql, job, std::nullopt, entry_id);
            outcome = "new " + job.id;
          } else {
            outcome = "new " + sql_retry_dead(sql, entry_id, std::nullopt, 1000);
          }
        } catch (const QueueError& e) {
          outcome = e.what();
        }
        std::ofstream file(out.file(entry_id + "-" + std::to_string(::getpid())));
        file << outcome << '\n';
        if (!file) throw std::runtime_error("could not write the outcome");
      });
      reopen_store();
      ASSERT_EQ(failed, 0);

      int made = 0;
      int refused = 0;
      for (const auto& file : std::filesystem::directory_iterator(out.path())) {
        if (file.path().filename().string().rfind(entry_id + "-", 0) != 0) continue;
        std::ifstream in(file.path());
        std::string line;
        std::getline(in, line);
        if (line.rfind("new ", 0) == 0) {
          ++made;
        } else {
          EXPECT_EQ(line, "job not found: " + entry_id);
          ++refused;
        }
      }
      EXPECT_EQ(made, 1);
      EXPECT_EQ(refused, 1);
      jobs += made;
      EXPECT_EQ(count_jobs(), jobs);
      EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DeadLetterRace, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
