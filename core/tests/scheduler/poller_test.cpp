// The poller against real stores: what a tick takes, and what becomes of
// each job it took.
#include <gtest/gtest.h>

#include "scheduler/circuit_breaker.h"
#include "scheduler/poller.h"
#include "scheduler/scheduler_fixture.h"
#include "support/sql_only.h"

namespace tarvel::testing {
namespace {

class PollerTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    auto [tx, rx] = make_channel<Job>(8);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  static SchedulerSettings batch(uint64_t size, std::optional<uint64_t> cap = std::nullopt) {
    SchedulerSettings s;
    s.batch_size = size;
    s.in_flight_cap = cap;
    return s;
  }

  std::vector<std::string> dispatched() {
    std::vector<std::string> ids;
    while (true) {
      RecvResult<Job> r = rx_.try_recv();
      if (r.status != RecvStatus::Received) return ids;
      ids.push_back(r.value->id);
    }
  }

  // The dead-letter entry of a job, which must be its only one.
  DeadJobEntry dead_letter_of(const std::string& job_id) const {
    EXPECT_EQ(probe().count_of_job(Record::DeadLetter, job_id), 1) << job_id;
    const std::optional<StoredDeadLetter> stored = probe().dead_letter_of_job(job_id);
    return stored ? stored->entry : DeadJobEntry{};
  }

  int64_t running() const { return probe().count_jobs(JobPlace::Live, JobStatus::Running); }

  Sender<Job> tx_;
  Receiver<Job> rx_;
};

TEST_P(PollerTest, SingleTickTakesOneJobAndHandsItOverClaimed) {
  auto s = make(batch(1, 4));
  const std::string a = add(), b = add();
  EXPECT_TRUE(poller_tick(*s, tx_));
  EXPECT_EQ(dispatched(), std::vector<std::string>{a});
  EXPECT_EQ(job(a).status, JobStatus::Running);
  EXPECT_EQ(job(b).status, JobStatus::Pending);
  EXPECT_EQ(holder_of(a), s->owner_id());
  ASSERT_TRUE(s->is_in_flight(a));
  const std::optional<ClaimOwnerRow> claim = storage_get_execution_claim(storage(), a);
  EXPECT_EQ(s->lease_table()->get(a), lease_token(*claim->epoch));
  EXPECT_TRUE(poller_tick(*s, tx_));
  EXPECT_FALSE(poller_tick(*s, tx_));  // nothing due
}

TEST_P(PollerTest, BatchAsksForNoMoreThanPlacesAndHeadroomAllow) {
  auto [tx, rx] = make_channel<Job>(3);
  auto s = make(batch(10, 2));
  for (int i = 0; i < 4; ++i) add();
  EXPECT_TRUE(poller_tick(*s, tx));
  EXPECT_EQ(running(), 2);
  EXPECT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(0));
  EXPECT_FALSE(poller_tick(*s, tx));
  EXPECT_EQ(running(), 2);
}

TEST_P(PollerTest, PausedQueuesAreNotServedFromTheFirstTick) {
  storage_pause_queue(storage(), "q", kNow);
  auto s = make(batch(1));
  const std::string a = add();
  EXPECT_FALSE(poller_tick(*s, tx_));
  EXPECT_EQ(job(a).status, JobStatus::Pending);
  // Resumed: seen once more than a second has passed, not before.
  storage_resume_queue(storage(), "q");
  clock_.advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(poller_tick(*s, tx_));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(poller_tick(*s, tx_));
}

TEST_P(PollerTest, AClaimHeldByAnotherOwnerIsLeftAlone) {
  // A single tick claims in the dequeue's transaction unless an admission
  // rule must be asked first (a bucket with tokens to spare here): both
  // roads leave the job to the other owner.
  struct Case {
    uint64_t size;
    bool admission_rule;
  };
  for (const Case c_ : {Case{1, false}, Case{1, true}, Case{10, false}}) {
    const uint64_t size = c_.size;
    SCOPED_TRACE(::testing::Message() << size << (c_.admission_rule ? " with an admission rule" : ""));
    probe().clear_live_jobs();
    auto s = make(batch(size));
    if (c_.admission_rule) {
      TaskConfig cfg;
      cfg.rate_limit = BucketLimit{100, 100};
      s->register_circuit_breakers("task", cfg);
    }
    EXPECT_EQ(s->admission_may_refuse(), c_.admission_rule);
    const std::string a = add(), b = add(), c = add();
    probe().put_claim(ClaimRecord{size == 1 ? a : b, "other", 1, 1});
    const bool did = poller_tick(*s, tx_);
    if (size == 1) {
      EXPECT_FALSE(did);
      EXPECT_EQ(holder_of(a), std::optional<std::string>("other"));
      EXPECT_EQ(job(a).status, JobStatus::Running);
      EXPECT_TRUE(dispatched().empty());
    } else {
      EXPECT_TRUE(did);
      EXPECT_EQ(dispatched(), (std::vector<std::string>{a, c}));
      EXPECT_EQ(holder_of(b), std::optional<std::string>("other"));
    }
    for (const std::string& line : log_->lines()) {
      EXPECT_EQ(line.find("tarvel_core::scheduler"), std::string::npos);
    }
  }
}

TEST_P(PollerTest, AQueueCapPutsJobsBackWithTheirClaimsCleared) {
  random_.set(10);
  // Queue cap 2, three of its jobs in one batch: the first sees 3 running.
  auto s = make(batch(10));
  s->set_queue_settings("q", QueueSettings{std::nullopt, 2});
  const std::string a = add(), b = add(), c = add();
  EXPECT_TRUE(poller_tick(*s, tx_));
  EXPECT_EQ(dispatched(), (std::vector<std::string>{b, c}));
  expect_pending_in(a, 510, 510);
  EXPECT_EQ(claims_of(a), 0);
}

TEST_P(PollerTest, AnInFlightCapPerTaskPutsJobsBackWithTheirClaimsCleared) {
  random_.set(10);
  // One job of the task in flight here, and a cap of 1 per task.
  auto s = make(batch(1));
  TaskConfig cfg;
  cfg.max_in_flight_per_task = 1;
  s->register_circuit_breakers("task", cfg);
  s->track_in_flight("elsewhere", "task", 0, 1);
  const std::string a = add();
  EXPECT_FALSE(poller_tick(*s, tx_));
  expect_pending_in(a, 510, 510);
  EXPECT_EQ(claims_of(a), 0);
  EXPECT_FALSE(s->is_in_flight(a));
}

TEST_P(PollerTest, RateLimitsDropOrDeferAndBreakersDefer) {
  random_.set(7);
  TaskConfig drop;
  drop.rate_limit = BucketLimit{0, 0};  // never a token
  drop.on_excess_drop = true;
  TaskConfig defer = drop;
  defer.on_excess_drop = false;
  TaskConfig broken;
  broken.breaker = BreakerSettings{1};
  broken.rate_limit = BucketLimit{5, 1};
  for (uint64_t size : {1u, 10u}) {
    SCOPED_TRACE(size);
    auto s = make(batch(size));
    s->register_circuit_breakers("dropped", drop);
    s->register_circuit_breakers("deferred", defer);
    s->register_circuit_breakers("broken", broken);
    record_circuit_breaker_failure(storage(), "broken", kNow);  // threshold 1: open
    const std::string a = add("dropped"), b = add("deferred"), c = add("broken");
    bool did = false;
    for (int i = 0; i < 3; ++i) did = poller_tick(*s, tx_) || did;
    EXPECT_TRUE(did);
    EXPECT_TRUE(dispatched().empty());

    EXPECT_EQ(job(a).status, JobStatus::Dead);
    const DeadJobEntry shed = dead_letter_of(a);
    EXPECT_TRUE(shed.shed);
    EXPECT_EQ(shed.metadata, R"({"shed":"rate_limit"})");
    EXPECT_EQ(shed.error,
              "rate_limit: task 'dropped' is over its dispatch rate limit, and its on_excess is drop");
    EXPECT_TRUE(
        logged("tarvel_core::scheduler::poller rate-limit shed " + a + " on queue 'q' (task 'dropped')"));
    expect_pending_in(b, 1007, 1007);
    expect_pending_in(c, 5007, 5007);
    for (const std::string& id : {b, c}) EXPECT_EQ(claims_of(id), 0);
    // The refusing breaker spent no token of the task's bucket.
    EXPECT_FALSE(probe().rate_limit_bucket("broken"));
    // The next round starts from a closed breaker, as a first registration
    // writes it. The buckets of the other two hold no token in any state.
    probe().clear_live_jobs();
    storage_save_circuit_breaker(storage(), new_circuit_breaker("broken", *broken.breaker));
  }
}

TEST_P(PollerTest, AQueueLimitUsesTheTasksOnExcess) {
  auto s = make(batch(1));
  s->set_queue_settings("q", QueueSettings{BucketLimit{0, 0}, std::nullopt});
  const std::string a = add("untasked");
  EXPECT_FALSE(poller_tick(*s, tx_));
  expect_pending_in(a, 1000, 1000);
}

TEST_P(PollerTest, AClosedChannelPutsEachJobBack) {
  // A full channel takes the same road; a full one is never offered to by
  // a lone tick, which asks for no more than the free places.
  random_.set(3);
  for (uint64_t size : {1u, 10u}) {
    SCOPED_TRACE(size);
    auto [tx, rx] = make_channel<Job>(2);
    rx.close();
    auto s = make(batch(size));
    const std::string a = add(), b = add();
    EXPECT_FALSE(poller_tick(*s, tx));
    expect_pending_in(a, 103, 103);
    EXPECT_EQ(claims_of(a), 0);
    EXPECT_FALSE(s->is_in_flight(a));
    EXPECT_FALSE(s->lease_table()->get(a));
    EXPECT_TRUE(logged("worker channel closed; rescheduling job " + a + " (worker pool shutting down)"));
    if (size > 1) expect_pending_in(b, 103, 103);
    probe().clear_live_jobs();
  }
}

TEST_P(PollerTest, CodelShedsJobsThatWaitedTooLong) {
  auto s = make(batch(10));
  s->set_codel_settings("q", CodelSettings{100, 1000});
  const std::string a = add();
  clock_.set_millis(kNow + 5000);  // every job waited 6 s
  const std::string b = add();
  for (const std::string& id : {a, b}) edit_job(id, [](Job& j) { j.scheduled_at = kNow - 1000; });
  // The first sight of a long sojourn starts the interval; a tick one
  // interval later sheds.
  EXPECT_TRUE(poller_tick(*s, tx_));
  EXPECT_EQ(dispatched().size(), 2u);
  const std::string c = add();
  edit_job(c, [](Job& j) { j.scheduled_at = kNow - 1000; });
  clock_.set_millis(kNow + 6000);
  EXPECT_FALSE(poller_tick(*s, tx_));
  EXPECT_EQ(job(c).status, JobStatus::Dead);
  const DeadJobEntry shed = dead_letter_of(c);
  EXPECT_EQ(shed.metadata, R"({"codel":true})");
  EXPECT_EQ(shed.error, "codel: sojourn 7000ms exceeded target 100ms under sustained overload");
  EXPECT_TRUE(logged("codel shed " + c + " on queue 'q' (sojourn 7000ms)"));
}

INSTANTIATE_TEST_SUITE_P(Stores, PollerTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

// ---- faults only a SQL store can be given -----------------------------------------------

class PollerSql : public SqlOnly<PollerTest> {};

TEST_P(PollerSql, AFailedTickLeavesNoJobRunningWithoutAClaim) {
  for (uint64_t size : {1u, 10u}) {
    SCOPED_TRACE(size);
    auto s = make(batch(size));
    // Admission's storage call fails after the dequeue took the jobs.
    s->set_queue_settings("q", QueueSettings{BucketLimit{5, 1}, std::nullopt});
    const std::string a = add(), b = add();
    exec("ALTER TABLE rate_limits RENAME TO rate_limits_gone");
    EXPECT_FALSE(poller_tick(*s, tx_));
    EXPECT_TRUE(logged(size == 1 ? "tarvel_core::scheduler scheduler error: "
                                 : "batch dispatch failed for a claimed job: "));
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(probe().count(Record::Claim), 0);
    for (const std::string& id : {a, b}) EXPECT_EQ(job(id).status, JobStatus::Pending);
    exec("ALTER TABLE rate_limits_gone RENAME TO rate_limits");
    probe().clear_live_jobs();
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PollerSql, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
