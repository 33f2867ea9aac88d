// Two processes retrying one dead-letter entry, both held between the
// retry's read and its write until each has read the entry. Started
// together, the two often do not overlap at all (the second reads after the
// first committed), which only tests the read; held like this, only the
// write transaction's DELETE can tell them apart, and the loser's inserted
// job must be rolled back. The hold sits inside the SQL stores' retry: its
// read, then dead_letter_retry_job and sql_retry_dead_tx.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

#include "ops/dead_letter_race_fixture.h"
#include "storage/sql_common/dead_letter.h"
#include "storage/statements/dead_letter_statements.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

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

class DeadLetterRaceSql : public ::tarvel::testing::SqlOnly<::tarvel::testing::DeadLetterRaceTest> {};

TEST_P(DeadLetterRaceSql, TwoProcessesPastTheReadMakeOneJob) {
  SharedCounter both_read;
  race_rounds(
      "held-", 20,
      [&](const Storage& mine, const std::string& entry_id) {
        const SqlStore sql = mine.sql();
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
        return job.id;
      },
      [&] { both_read.reset(); });
}

INSTANTIATE_TEST_SUITE_P(Stores, DeadLetterRaceSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
