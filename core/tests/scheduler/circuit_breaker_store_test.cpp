// Circuit breakers through a real store: one record per task, read and
// written whole by each operation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler/circuit_breaker.h"
#include "scheduler/scheduler_fixture.h"
#include "support/sql_only.h"

namespace tarvel::testing {
namespace {

class BreakerStoreTest : public SchedulerTest {};

TEST_P(BreakerStoreTest, TheRecordCarriesTheMachineAcrossCalls) {
  BreakerSettings settings;
  settings.threshold = 2;
  settings.cooldown_ms = 1000;
  settings.half_open_max_probes = 1;
  ensure_circuit_breaker(storage(), "t", settings);
  // A later start with other settings keeps the record as it is.
  BreakerSettings other = settings;
  other.threshold = 9;
  ensure_circuit_breaker(storage(), "t", other);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "t")->threshold, 2);

  const int64_t t = kNow;
  record_circuit_breaker_failure(storage(), "t", t);
  EXPECT_TRUE(check_circuit_breaker(storage(), "t", t));
  record_circuit_breaker_failure(storage(), "t", t + 1);
  EXPECT_FALSE(check_circuit_breaker(storage(), "t", t + 1000));
  EXPECT_TRUE(check_circuit_breaker(storage(), "t", t + 1001));  // half-open, the transition job
  EXPECT_TRUE(check_circuit_breaker(storage(), "t", t + 1002));  // the one probe
  EXPECT_FALSE(check_circuit_breaker(storage(), "t", t + 1003));
  record_circuit_breaker_success(storage(), "t", t + 1004);
  const CircuitBreakerState closed = *storage_get_circuit_breaker(storage(), "t");
  EXPECT_EQ(closed.state, kBreakerClosed);
  EXPECT_EQ(closed.failure_count, 0);
  EXPECT_FALSE(closed.opened_at);
  EXPECT_EQ(closed.last_failure_at, std::optional<int64_t>(t + 1));
}

TEST_P(BreakerStoreTest, OutcomesInARowLeaveTheRecordTheCallsOneByOneLeave) {
  BreakerSettings settings;
  settings.threshold = 3;
  settings.cooldown_ms = 1000;
  settings.half_open_max_probes = 3;
  settings.half_open_success_rate = 0.6;
  const std::vector<std::vector<bool>> runs = {
      {true, true},                     // closed and clean: nothing to save
      {false, true, false, false},      // a success resets the count between failures
      {false, false, false, true},      // opens, then a success closes it
      {false, false, false, false, false},
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::string batched = fmt::format("batched{}", i);
    const std::string single = fmt::format("single{}", i);
    ensure_circuit_breaker(storage(), batched, settings);
    ensure_circuit_breaker(storage(), single, settings);
    // Both half-open after a trip: the same probes counted on both.
    for (const std::string& task : {batched, single}) {
      for (int k = 0; k < 3; ++k) record_circuit_breaker_failure(storage(), task, kNow);
      EXPECT_TRUE(check_circuit_breaker(storage(), task, kNow + 1000));
    }
    const std::vector<bool>& run = runs[i];
    record_circuit_breaker_outcomes(storage(), batched, run, kNow + 1001);
    for (const bool ok : run) {
      if (ok) {
        record_circuit_breaker_success(storage(), single, kNow + 1001);
      } else {
        record_circuit_breaker_failure(storage(), single, kNow + 1001);
      }
    }
    CircuitBreakerState a = *storage_get_circuit_breaker(storage(), batched);
    const CircuitBreakerState b = *storage_get_circuit_breaker(storage(), single);
    a.task_name = b.task_name;
    EXPECT_EQ(a, b) << "run " << i;
  }
}

TEST_P(BreakerStoreTest, ATaskWithoutARecordIsAlwaysAdmittedAndWritesNothing) {
  EXPECT_TRUE(check_circuit_breaker(storage(), "none", kNow));
  record_circuit_breaker_failure(storage(), "none", kNow);
  record_circuit_breaker_success(storage(), "none", kNow);
  record_circuit_breaker_outcomes(storage(), "none", {false, true}, kNow);
  EXPECT_TRUE(storage_list_circuit_breakers(storage()).empty());
}

// On Redis a task "all" would put its record over cb:all, the set that
// lists every breaker: the store refuses it, and its results are recorded as
// for a task without a breaker. The SQL stores keep it like any other.
TEST_P(BreakerStoreTest, ATaskNamedAllHasNoBreakerOnRedisOnly) {
  ensure_circuit_breaker(storage(), "t", BreakerSettings{1});
  const CircuitBreakerState all = new_circuit_breaker("all", BreakerSettings{1});
  if (kind() != StoreKind::Redis) {
    EXPECT_EQ(storage_breaker_task_refusal(storage(), "all"), std::nullopt);
    storage_save_circuit_breaker(storage(), all);
    EXPECT_EQ(storage_get_circuit_breaker(storage(), "all"), all);
    return;
  }
  EXPECT_EQ(storage_breaker_task_refusal(storage(), "all"),
            "task 'all' cannot have a circuit breaker on the Redis store: cb:all is the breaker index");
  EXPECT_EQ(storage_breaker_task_refusal(storage(), "all2"), std::nullopt);
  try {
    storage_save_circuit_breaker(storage(), all);
    FAIL() << "saved a breaker over cb:all";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Config);
    EXPECT_STREQ(e.what(), "config error: the task name 'all' is reserved on the Redis store");
  }
  try {
    check_circuit_breaker_task(storage(), "all");
    FAIL() << "a worker would start with a breaker for 'all'";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.text(), "task 'all' cannot have a circuit breaker on the Redis store: cb:all is the breaker index");
  }
  // Read as absent, not as the cb:all set (which GET would refuse).
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "all"), std::nullopt);
  EXPECT_TRUE(check_circuit_breaker(storage(), "all", kNow));
  record_circuit_breaker_failure(storage(), "all", kNow);
  record_circuit_breaker_outcomes(storage(), "all", {false, true}, kNow);
  ASSERT_EQ(storage_list_circuit_breakers(storage()).size(), 1u);
  EXPECT_EQ(storage_list_circuit_breakers(storage())[0].task_name, "t");
}

INSTANTIATE_TEST_SUITE_P(Stores, BreakerStoreTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

// ---- faults only a SQL store can be given -----------------------------------------------

class BreakerStoreSql : public SqlOnly<BreakerStoreTest> {};

TEST_P(BreakerStoreSql, AFailedRegistrationIsLoggedAndTheTaskKept) {
  auto s = make();
  exec("ALTER TABLE circuit_breakers RENAME TO breakers_gone");
  TaskConfig cfg;
  cfg.breaker = BreakerSettings{3};
  s->register_circuit_breakers("t", cfg);
  exec("ALTER TABLE breakers_gone RENAME TO circuit_breakers");
  EXPECT_TRUE(logged("tarvel_core::scheduler failed to register circuit breaker for t: "));
  ASSERT_NE(s->task_config("t"), nullptr);
  EXPECT_EQ(s->task_config("t")->breaker, cfg.breaker);
}

INSTANTIATE_TEST_SUITE_P(Stores, BreakerStoreSql, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
