// The scheduler's pure parts: the in-flight set and its lease entries, the
// circuit-breaker transitions, CoDel's control law and the retry windows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error.h"
#include "scheduler/circuit_breaker.h"
#include "scheduler/codel.h"
#include "scheduler/retry_timing.h"
#include "scheduler/scheduler.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

// A scheduler over a SQLite file; the in-flight tests touch no storage.
class InFlightTest : public ::testing::Test {
 protected:
  std::unique_ptr<Scheduler> make(std::optional<uint64_t> cap) {
    SchedulerSettings settings;
    settings.in_flight_cap = cap;
    SqliteOpenOptions o;
    o.db_path = dir_.file("s.db");
    return std::make_unique<Scheduler>(settings, open_sqlite_storage(o), std::vector<std::string>{"q"},
                                       std::nullopt);
  }
  testing::TempDir dir_;
};

TEST_F(InFlightTest, HeadroomAndTheOneWakeUpAtAFullSet) {
  auto s = make(4);
  EXPECT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(4));
  EXPECT_TRUE(s->in_flight_empty());
  for (int i = 0; i < 4; ++i) s->track_in_flight("j" + std::to_string(i), "t", 0, i + 1);
  EXPECT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(0));
  EXPECT_EQ(s->in_flight_of_task("t"), 4u);

  ASSERT_TRUE(s->release_in_flight("j0"));
  EXPECT_TRUE(s->wake_up().try_take());
  EXPECT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(1));
  ASSERT_TRUE(s->release_in_flight("j1"));
  EXPECT_FALSE(s->wake_up().try_take());
  // Never tracked, or already released: nothing, and no wake-up.
  EXPECT_FALSE(s->release_in_flight("j1"));
  EXPECT_FALSE(s->release_in_flight("nope"));
  EXPECT_FALSE(s->wake_up().try_take());
  EXPECT_EQ(s->in_flight_of_task("t"), 2u);

  // Without a cap there is no headroom to speak of, and no drain check.
  auto uncapped = make(std::nullopt);
  EXPECT_EQ(uncapped->in_flight_headroom(), std::nullopt);
  EXPECT_FALSE(uncapped->in_flight_empty());
}

TEST_F(InFlightTest, RecentKeepsTheLast1024AndADispatchTakesTheJobBack) {
  auto s = make(std::nullopt);
  for (int i = 0; i < 1025; ++i) {
    const std::string id = "j" + std::to_string(i);
    s->track_in_flight(id, "t", 0, i);
    ASSERT_TRUE(s->release_in_flight(id));
  }
  EXPECT_FALSE(s->find_in_flight("j0"));
  EXPECT_EQ(s->find_in_flight("j1")->claim_epoch, std::optional<int64_t>(1));
  EXPECT_EQ(s->find_in_flight("j1024")->owner_id, s->owner_id());

  // Dispatched again: out of recent, counted once.
  s->track_in_flight("j5", "t", 1, 99);
  s->track_in_flight("j5", "t", 1, 100);
  EXPECT_EQ(s->in_flight_of_task("t"), 1u);
  ASSERT_TRUE(s->release_in_flight("j5"));
  EXPECT_EQ(s->find_in_flight("j5")->claim_epoch, std::optional<int64_t>(100));
  EXPECT_EQ(s->in_flight_of_task("t"), 0u);
}

TEST_F(InFlightTest, LeaseTokensFollowTheEpoch) {
  auto s = make(std::nullopt);
  s->track_in_flight("a", "t", 0, 7);
  EXPECT_EQ(s->lease_table()->get("a"), lease_token(7));
  // A newer claim's token stays when the older entry is released.
  s->lease_table()->set("a", lease_token(8));
  s->release_in_flight("a");
  EXPECT_EQ(s->lease_table()->get("a"), lease_token(8));

  s->track_in_flight("b", "t", 0, 1);
  s->release_in_flight("b");
  EXPECT_FALSE(s->lease_table()->get("b"));

  // The pool did not take it: the token goes whatever its epoch.
  s->track_in_flight("c", "t", 0, 1);
  s->lease_table()->set("c", lease_token(2));
  s->untrack_in_flight("c");
  EXPECT_FALSE(s->lease_table()->get("c"));
  EXPECT_EQ(s->in_flight_of_task("t"), 0u);
}

TEST(InFlightCap, PreforkCountsWorkersOnly) {
  EXPECT_EQ(in_flight_cap_for("prefork", 4, 10), 4u);
  EXPECT_EQ(in_flight_cap_for("Prefork", 4, 10), 14u);
  EXPECT_EQ(in_flight_cap_for("thread", 4, 0), 5u);
  EXPECT_EQ(in_flight_cap_for("thread", 4, -3), 5u);
  EXPECT_EQ(in_flight_cap_for("thread", 4, 1), 5u);
}

// ---- circuit breakers -------------------------------------------------------------

CircuitBreakerState breaker(int32_t threshold, int32_t probes = 5, double rate = 0.8) {
  BreakerSettings s;
  s.threshold = threshold;
  s.window_ms = 60000;
  s.cooldown_ms = 300000;
  s.half_open_max_probes = probes;
  s.half_open_success_rate = rate;
  return new_circuit_breaker("t", s);
}

// Opens at `t`, then admits the transition job one cooldown later.
CircuitBreakerState half_open(int32_t probes, int64_t t = 1000) {
  CircuitBreakerState b = breaker(1, probes);
  breaker_on_failure(b, t);
  EXPECT_TRUE(breaker_admit(b, t + 300000).allow);
  EXPECT_EQ(b.state, kBreakerHalfOpen);
  return b;
}

TEST(CircuitBreaker, ClosedCountsFailuresInsideTheWindow) {
  CircuitBreakerState b = breaker(3);
  breaker_on_failure(b, 10000);
  breaker_on_failure(b, 20000);
  EXPECT_EQ(b.failure_count, 2);
  // More than a window after the last one: the count starts over.
  breaker_on_failure(b, 80001);
  EXPECT_EQ(b.failure_count, 1);
  EXPECT_EQ(b.state, kBreakerClosed);
  breaker_on_failure(b, 90000);
  breaker_on_failure(b, 140001);  // 50001 ms after the last: within the window
  EXPECT_EQ(b.state, kBreakerOpen);
  EXPECT_EQ(b.opened_at, std::optional<int64_t>(140001));

  CircuitBreakerState one = breaker(1);
  breaker_on_failure(one, 5);
  EXPECT_EQ(one.state, kBreakerOpen);
}

TEST(CircuitBreaker, OpenRefusesForTheCooldownThenAdmitsIntoHalfOpen) {
  CircuitBreakerState b = breaker(1);
  breaker_on_failure(b, 1000);
  const CircuitBreakerState opened = b;
  BreakerStep s = breaker_admit(b, 1000 + 299999);
  EXPECT_FALSE(s.allow);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(b, opened);
  // A failure while open moves only the count.
  breaker_on_failure(b, 2000);
  EXPECT_EQ(b.opened_at, std::optional<int64_t>(1000));
  s = breaker_admit(b, 301000);
  EXPECT_TRUE(s.allow);
  EXPECT_EQ(b.state, kBreakerHalfOpen);
  EXPECT_EQ(b.half_open_at, std::optional<int64_t>(301000));
  // Five probes after the transition job, then refusals.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(breaker_admit(b, 301001).allow);
  EXPECT_FALSE(breaker_admit(b, 301002).allow);
  // Probes that never report: re-open one cooldown after half-open.
  EXPECT_FALSE(breaker_admit(b, 601000).allow);
  EXPECT_EQ(b.state, kBreakerOpen);
  EXPECT_EQ(b.opened_at, std::optional<int64_t>(601000));
  EXPECT_EQ(b.half_open_probe_count, 0);
}

TEST(CircuitBreaker, HalfOpenSettlesByTheProbesShare) {
  struct Case {
    const char* outcomes;  // s = success, f = failure
    int32_t probes;
    int32_t state_after;
  };
  const Case cases[] = {
      {"fssss", 5, kBreakerClosed},  // 4/5 = 0.8 closes at the fourth success
      {"ssssf", 5, kBreakerOpen},    // the fifth result re-opens whatever the share
      {"ff", 5, kBreakerOpen},       // 3/5 is out of reach after two failures
      {"s", 0, kBreakerClosed},      // no probes: the transition job decides
      {"f", 0, kBreakerOpen},
      {"sss", 5, kBreakerHalfOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcomes);
    CircuitBreakerState b = half_open(c.probes);
    for (const char* o = c.outcomes; *o; ++o) {
      if (*o == 's') {
        breaker_on_success(b, 400000);
      } else {
        breaker_on_failure(b, 400000);
      }
    }
    EXPECT_EQ(b.state, c.state_after);
  }
}

TEST(CircuitBreaker, SuccessWritesOnlyWhenSomethingChanges) {
  CircuitBreakerState b = breaker(3);
  EXPECT_FALSE(breaker_on_success(b, 1).changed);
  breaker_on_failure(b, 2);
  EXPECT_TRUE(breaker_on_success(b, 3).changed);
  EXPECT_EQ(b.failure_count, 0);
  EXPECT_EQ(b.last_failure_at, std::optional<int64_t>(2));
  // A success while open closes it.
  CircuitBreakerState open = breaker(1);
  breaker_on_failure(open, 5);
  breaker_on_success(open, 6);
  EXPECT_EQ(open.state, kBreakerClosed);
  EXPECT_FALSE(open.opened_at);
}

TEST(CircuitBreaker, SuccessRateOutsideZeroToOneIsRefused) {
  check_breaker_success_rate(0.0, "t");
  check_breaker_success_rate(1.0, "t");
  for (double bad : {std::nan(""), -0.1, 1.5, std::numeric_limits<double>::infinity()}) {
    try {
      check_breaker_success_rate(bad, "send");
      ADD_FAILURE() << bad;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
      EXPECT_EQ(std::string(e.what()),
                fmt::format("config error: invalid circuit_breaker_half_open_success_rate {} for task send: "
                            "expected a number from 0 to 1",
                            bad));
    }
  }
}

// ---- CoDel ------------------------------------------------------------------------

TEST(Codel, ShedsOnTheControlLawSchedule) {
  const CodelSettings set{100, 1000};
  CodelState s;
  const int64_t T = 1'000'000;
  struct Step {
    int64_t at;
    int64_t sojourn;
    bool shed;
  };
  const Step steps[] = {
      {T, 150, false},         {T + 999, 150, false}, {T + 1000, 150, true},
      {T + 1500, 150, false},  {T + 2000, 150, true},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at - T);
    EXPECT_EQ(codel_should_shed(s, set, st.sojourn, st.at), st.shed);
  }
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.drop_next, T + 2707);
  EXPECT_EQ(s.first_above_time, T + 1000);

  // A sojourn equal to the target counts as above it; one less ends it.
  EXPECT_FALSE(codel_should_shed(s, set, 100, T + 2100));
  EXPECT_TRUE(s.dropping);
  EXPECT_FALSE(codel_should_shed(s, set, 99, T + 2200));
  EXPECT_FALSE(s.dropping);
  EXPECT_EQ(s.first_above_time, 0);
  EXPECT_EQ(s.count, 2u);
}

TEST(Codel, ReEntryResumesNearTheOldRateOnlySoonAfter) {
  const CodelSettings set{100, 1000};
  struct Case {
    uint32_t count;
    int64_t since_drop_next;  // now - drop_next at re-entry
    uint32_t count_after;
  };
  const Case cases[] = {{5, 3000, 3}, {5, 7999, 3}, {5, 8000, 1}, {2, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.since_drop_next);
    CodelState s;
    s.count = c.count;
    s.drop_next = 50'000;
    s.first_above_time = 1;  // above target since long ago
    EXPECT_TRUE(codel_should_shed(s, set, 200, 50'000 + c.since_drop_next));
    EXPECT_EQ(s.count, c.count_after);
  }
  EXPECT_EQ(codel_sojourn(100, 200), 0);
  EXPECT_EQ(codel_sojourn(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::max());
}

// ---- retry windows ------------------------------------------------------------------

TEST(RetryTiming, ExplicitDelaysThenTheJitteredWindow) {
  const int64_t now = 1'000'000;
  RetryPolicy listed;
  listed.retry_delays = std::vector<int64_t>{5000, 10000, 0};
  EXPECT_EQ(next_retry_at(listed, 0, now, 123), now + 5000);
  EXPECT_EQ(next_retry_at(listed, 1, now, 123), now + 10000);
  EXPECT_EQ(next_retry_at(listed, 2, now, 123), now);
  // Past the list: the window base x 2^3, jittered.
  EXPECT_EQ(next_retry_at(listed, 3, now, ~uint64_t{0}), now + (~uint64_t{0} % 8001));
  EXPECT_EQ(next_retry_at(listed, -1, now, 7), now + 7);

  const RetryPolicy d;  // 1000 ms base, 300000 ms cap
  struct Case {
    int32_t attempt;
    int64_t cap;
  };
  const Case cases[] = {{0, 1000},    {1, 2000},    {5, 32000},        {8, 256000},
                        {9, 300000}, {30, 300000}, {1 << 30, 300000}};
  for (Case c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(next_retry_at(d, c.attempt, now, static_cast<uint64_t>(c.cap)), now + c.cap);
    EXPECT_EQ(next_retry_at(d, c.attempt, now, static_cast<uint64_t>(c.cap) + 1), now);
  }

  RetryPolicy zero;
  zero.base_delay_ms = 0;
  EXPECT_EQ(next_retry_at(zero, 4, now, 99), now);
  RetryPolicy negative_cap;
  negative_cap.max_delay_ms = -5;
  EXPECT_EQ(next_retry_at(negative_cap, 4, now, 99), now);

  // Extremes saturate instead of overflowing.
  RetryPolicy huge;
  huge.base_delay_ms = std::numeric_limits<int64_t>::max();
  huge.max_delay_ms = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(next_retry_at(huge, 40, std::numeric_limits<int64_t>::max() - 1, ~uint64_t{0}),
            std::numeric_limits<int64_t>::max());
  RetryPolicy huge_list;
  huge_list.retry_delays = std::vector<int64_t>{std::numeric_limits<int64_t>::max()};
  EXPECT_EQ(next_retry_at(huge_list, 0, 5, 0), std::numeric_limits<int64_t>::max());
}

TEST(RetryTiming, HostSecondsBecomeMilliseconds) {
  EXPECT_EQ(host_seconds_to_millis(1.5), 1500);
  EXPECT_EQ(host_seconds_to_millis(-1), 0);
  EXPECT_EQ(host_seconds_to_millis(std::nan("")), 0);
  EXPECT_EQ(host_seconds_to_millis(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(host_seconds_to_millis(1e300), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace tarvel
