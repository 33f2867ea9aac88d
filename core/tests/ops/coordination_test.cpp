// Locks, paused queues and breaker records on every store, driven
// by pinned instants: each table row seeds the stored state, makes one call
// and checks the answer and the state it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;

// Every instant in these tables is an offset from one pinned value, so expected rows are exact.
const int64_t kT = ::tarvel::testing::lock_test_instant();
// Used for TTLs whose sum with now would overflow int64_t; the stored expiry saturates at this
// value.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class Coordination : public OpsTest {
 protected:
  // Lock "L" as `row` says, or free: its holder lets it go, and the owner
  // of `row` acquires it at its acquired_at for the time up to its expiry.
  void seed_lock(const std::optional<LockRow>& row) {
    // Any lock left by the previous case is released by its own owner, so each case starts from
    // the state it names.
    if (const std::optional<LockRow> held = storage_get_lock_info(storage(), "L")) {
      ASSERT_TRUE(storage_release_lock(storage(), "L", held->owner_id));
    }
    if (!row) return;
    // TTL is expires_at minus acquired_at, applied at acquired_at; for kHeldByA that is 2000 ms at
    // kT - 1000, giving expiry kT + 1000, and the stored row must then equal the seed exactly.
    ASSERT_TRUE(storage_acquire_lock(storage(), row->lock_name, row->owner_id,
                                     row->expires_at - row->acquired_at, row->acquired_at));
    ASSERT_EQ(storage_get_lock_info(storage(), row->lock_name), row);
  }
};

// Held by "a" from 1000 ms before kT to 1000 ms after it.
const LockRow kHeldByA{"L", "a", kT - 1000, kT + 1000};

TEST_P(Coordination, AcquireDecidesByExpiryNotByOwner) {
  struct Case {
    const char* what;
    std::optional<LockRow> stored;
    const char* caller;
    int64_t now;
    int64_t ttl;
    bool answer;
    LockRow after;
  };
  // A live lock refuses every caller, its own owner included; at kT + 1000 the expiry equals now
  // and the lock counts as lapsed, so "b" takes it with a fresh acquired_at; kT + (kMax - 5) would
  // overflow, so the expiry is stored as kMax.
  const Case cases[] = {
      {"free name", std::nullopt, "a", kT, 5000, true, {"L", "a", kT, kT + 5000}},
      {"live, its own owner", kHeldByA, "a", kT, 5000, false, kHeldByA},
      {"live, another owner", kHeldByA, "b", kT + 999, 5000, false, kHeldByA},
      {"expiry equal to now", kHeldByA, "b", kT + 1000, 5000, true, {"L", "b", kT + 1000, kT + 6000}},
      {"after the expiry", kHeldByA, "b", kT + 1001, 5000, true, {"L", "b", kT + 1001, kT + 6001}},
      {"lapsed, its old owner", kHeldByA, "a", kT + 2000, 10, true, {"L", "a", kT + 2000, kT + 2010}},
      {"ttl near the limit saturates", std::nullopt, "a", kT, kMax - 5, true, {"L", "a", kT, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed_lock(c.stored);
    EXPECT_EQ(storage_acquire_lock(storage(), "L", c.caller, c.ttl, c.now), c.answer);
    EXPECT_EQ(storage_get_lock_info(storage(), "L"), c.after);
  }
}

TEST_P(Coordination, SameOwnerTwiceHoldsOnceThenExtends) {
  EXPECT_TRUE(storage_acquire_lock(storage(), "L", "a", 30000, kT));
  // A second acquire by the same owner is refused, and an extension moves only the expiry: kT + 1
  // + 30000 = kT + 30001, while acquired_at stays kT.
  EXPECT_FALSE(storage_acquire_lock(storage(), "L", "a", 30000, kT + 1));
  EXPECT_TRUE(storage_extend_lock(storage(), "L", "a", 30000, kT + 1));
  EXPECT_EQ(storage_get_lock_info(storage(), "L"), (LockRow{"L", "a", kT, kT + 30001}));
}

TEST_P(Coordination, ExtendAndReleaseOnlyByTheOwner) {
  struct Case {
    const char* what;
    std::optional<LockRow> stored;
    bool release;  // else extend by ttl 500 at kT + 5000 (after kHeldByA's expiry)
    const char* caller;
    bool answer;
    std::optional<LockRow> after;
  };
  // The owner can extend even after expiry: kT + 5000 + 500 = kT + 5500, with acquired_at
  // unchanged; extending a name never held fails and creates no row.
  const Case cases[] = {
      {"extend by the owner after the expiry", kHeldByA, false, "a", true,
       LockRow{"L", "a", kT - 1000, kT + 5500}},
      {"extend by another owner", kHeldByA, false, "b", false, kHeldByA},
      {"extend a name never held", std::nullopt, false, "a", false, std::nullopt},
      {"release by another owner", kHeldByA, true, "b", false, kHeldByA},
      {"release by the owner", kHeldByA, true, "a", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed_lock(c.stored);
    const bool answer = c.release ? storage_release_lock(storage(), "L", c.caller)
                                  : storage_extend_lock(storage(), "L", c.caller, 500, kT + 5000);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(storage_get_lock_info(storage(), "L"), c.after);
  }
  // An extension saturates like an acquisition.
  seed_lock(kHeldByA);
  // Extending by kMax from kT caps the expiry at kMax instead of wrapping.
  EXPECT_TRUE(storage_extend_lock(storage(), "L", "a", kMax, kT));
  EXPECT_EQ(storage_get_lock_info(storage(), "L")->expires_at, kMax);
}

TEST_P(Coordination, LockInfoShowsALapsedRowUntilItIsTakenOver) {
  // A lapsed row is still reported as stored until another acquire replaces it; an unknown name
  // reads as absent.
  seed_lock(LockRow{"L", "a", kT - 20, kT - 10});
  EXPECT_EQ(storage_get_lock_info(storage(), "L"), (LockRow{"L", "a", kT - 20, kT - 10}));
  EXPECT_FALSE(storage_get_lock_info(storage(), "other"));
  EXPECT_TRUE(storage_acquire_lock(storage(), "L", "b", 100, kT));
  EXPECT_EQ(storage_get_lock_info(storage(), "L"), (LockRow{"L", "b", kT, kT + 100}));
}

// Pausing a queue twice keeps one record, and resuming a queue never paused has no effect on the
// others.
TEST_P(Coordination, PausesKeepOneRowPerQueue) {
  storage_pause_queue(storage(), "emails", kT);
  storage_pause_queue(storage(), "emails", kT + 10);
  storage_pause_queue(storage(), "reports", kT);
  // Each paused queue is listed once.
  std::vector<std::string> paused = storage_list_paused_queues(storage());
  std::sort(paused.begin(), paused.end());
  EXPECT_EQ(paused, (std::vector<std::string>{"emails", "reports"}));

  storage_resume_queue(storage(), "never-paused");
  storage_resume_queue(storage(), "emails");
  EXPECT_EQ(storage_list_paused_queues(storage()), (std::vector<std::string>{"reports"}));
}

// An open breaker record with every field set round-trips intact.
TEST_P(Coordination, BreakerSaveReplacesAllFourteenColumns) {
  EXPECT_FALSE(storage_get_circuit_breaker(storage(), "send"));
  const CircuitBreakerState open{"send", kBreakerOpen, 5, 900, 1000, 2000, 5, 60000, 30000, 3, 0.5, 1, 1, 1};
  storage_save_circuit_breaker(storage(), open);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "send"), open);
  // A closed record saved over it: the instants go back to absent, every
  // other field takes the new value.
  const CircuitBreakerState closed{
      "send", kBreakerClosed, 0, std::nullopt, std::nullopt, std::nullopt, 7, 1, 2, 4, 0.25, 0, 0, 0};
  // The closed record's three optional instants are absent, and saving it must clear them rather
  // than keep the old values.
  storage_save_circuit_breaker(storage(), closed);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "send"), closed);
  const std::optional<CircuitBreakerState> back = storage_get_circuit_breaker(storage(), "send");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->opened_at || back->last_failure_at || back->half_open_at);
  // Saving twice under one name leaves exactly one listed record, the latest.
  EXPECT_EQ(storage_list_circuit_breakers(storage()), (std::vector<CircuitBreakerState>{closed}));
}

INSTANTIATE_TEST_SUITE_P(Stores, Coordination, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
