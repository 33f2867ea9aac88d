// A worker's presence against real stores, on the pinned clock: registering
// again when a heartbeat finds the record reaped, the dispatch hold of a
// worker that may have been taken for dead, and the grace a worker that lost
// contact with the store gives every other worker before it reaps anyone or
// takes any claim over as orphaned. Lost contact is a failing store, made on
// the SQL stores by triggers that refuse writes to the registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scheduler/election.h"
#include "scheduler/maintenance.h"
#include "scheduler/poller.h"
#include "scheduler/scheduler_fixture.h"
#include "scheduler/worker_presence.h"
#include "support/sql_only.h"

namespace tarvel::testing {
namespace {

using Ids = std::vector<std::string>;

class WorkerPresenceTest : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto [tx, rx] = make_channel<Job>(8);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  static WorkerRegistration registration(const std::string& id) {
    WorkerRegistration r;
    r.worker_id = id;
    r.queues = "q,r";
    r.tags = "gpu";
    r.resources = "{\"gpu\":1}";
    r.threads = 4;
    r.hostname = "host-1";
    r.pid = 4242;
    r.pool_type = "prefork";
    r.sdk = "python";
    r.sdk_version = "2.0.0";
    r.registry_fingerprint = "f00d";
    return r;
  }

  std::shared_ptr<WorkerPresence> presence(const std::string& id = "w") {
    return std::make_shared<WorkerPresence>(registration(id));
  }

  // A scheduler dispatching for `p`, claiming under its worker id.
  std::unique_ptr<Scheduler> scheduler_for(std::shared_ptr<WorkerPresence> p, uint32_t reap_interval = 100) {
    SchedulerSettings settings;
    settings.in_flight_cap = 8;
    settings.reap_interval = reap_interval;
    SchedulerEnv env;
    env.clock = &clock_;
    env.random = &random_;
    env.owner_id = p->worker_id();
    env.presence = std::move(p);
    return std::make_unique<Scheduler>(settings, storage(), Ids{"q"}, std::nullopt, env);
  }

  std::optional<WorkerRow> record(const std::string& id) const {
    for (WorkerRow& w : storage_list_workers(storage())) {
      if (w.worker_id == id) return w;
    }
    return std::nullopt;
  }

  void register_plain(const std::string& id, int64_t now) {
    WorkerRegistration r;
    r.worker_id = id;
    r.queues = "q";
    storage_register_worker(storage(), r, now);
  }

  Ids dispatched() {
    Ids ids;
    for (RecvResult<Job> r = rx_.try_recv(); r.status == RecvStatus::Received; r = rx_.try_recv()) {
      ids.push_back(r.value->id);
    }
    return ids;
  }

  Sender<Job> tx_;
  Receiver<Job> rx_;
};

// Lost contact with the store, made by triggers that refuse writes to the
// registry: a SQL store's faults.
class WorkerPresenceSql : public SqlOnly<WorkerPresenceTest> {
 protected:
  // Every write of `event` ("INSERT" or "UPDATE") to the registry fails, as
  // it would with the store out of reach.
  void refuse_registry(const std::string& event) {
    const std::string name = "refuse_workers_" + event;
    if (pg()) {
      exec("CREATE FUNCTION " + name +
           "() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'store unreachable'; "
           "END $$ LANGUAGE plpgsql");
      exec("CREATE TRIGGER " + name + " BEFORE " + event + " ON workers FOR EACH ROW EXECUTE FUNCTION " +
           name + "()");
    } else {
      exec("CREATE TRIGGER " + name + " BEFORE " + event +
           " ON workers BEGIN SELECT RAISE(ABORT, 'store unreachable'); END");
    }
  }
  void allow_registry(const std::string& event) {
    const std::string name = "refuse_workers_" + event;
    if (pg()) {
      exec("DROP TRIGGER " + name + " ON workers");
      exec("DROP FUNCTION " + name + "()");
    } else {
      exec("DROP TRIGGER " + name);
    }
  }
};

TEST_P(WorkerPresenceTest, AHeartbeatThatFindsTheRecordReapedRegistersTheWorkerAgain) {
  auto w = presence();
  w->register_worker(storage(), kNow);
  EXPECT_EQ(storage_reap_dead_workers(storage(), kNow + 30001), Ids{"w"});

  w->heartbeat(storage(), std::string("{\"gpu\":\"ok\"}"), kNow + 45000);
  WorkerRow expected{"w",           kNow + 45000,       "q,r",    "active",     "gpu",
                     "{\"gpu\":1}", "{\"gpu\":\"ok\"}", 4,        kNow + 45000, "host-1",
                     4242,          "prefork",          "python", "2.0.0",      "f00d"};
  EXPECT_EQ(record("w"), expected);
  EXPECT_EQ(log_->lines(),
            Ids{"tarvel_core::scheduler worker w found its record removed; registering again"});

  // A heartbeat that finds the record only moves it.
  w->heartbeat(storage(), std::nullopt, kNow + 50000);
  EXPECT_EQ(record("w")->last_heartbeat, kNow + 50000);
  EXPECT_EQ(record("w")->started_at, kNow + 45000);
  EXPECT_EQ(log_->lines().size(), 1u);

  // A retired worker (its run deletes its record) never registers again.
  w->retire();
  storage_deregister_worker(storage(), "w");
  w->heartbeat(storage(), std::nullopt, kNow + 55000);
  EXPECT_EQ(record("w"), std::nullopt);
}

TEST_P(WorkerPresenceSql, AWorkerThatMayHaveBeenTakenForDeadDispatchesNothingUntilAHeartbeatIsStored) {
  auto w = presence();
  auto s = scheduler_for(w);
  const std::string a = add(), b = add(), c = add();

  // Not registered yet: nothing is taken.
  EXPECT_FALSE(poller_tick(*s, tx_));
  EXPECT_EQ(job(a).status, JobStatus::Pending);

  w->register_worker(storage(), kNow);
  clock_.set_millis(kNow + kWorkerLiveWindowMs);  // the last instant it is live for every reaper
  EXPECT_TRUE(poller_tick(*s, tx_));
  EXPECT_EQ(dispatched(), Ids{a});

  // Silent past the window (a frozen process resumed): held at once, before
  // any heartbeat, with its jobs left due.
  clock_.set_millis(kNow + kWorkerLiveWindowMs + 1);
  EXPECT_FALSE(poller_tick(*s, tx_));
  EXPECT_EQ(job(b).status, JobStatus::Pending);
  EXPECT_EQ(claims_of(b), 0);

  // Its record was reaped meanwhile; the heartbeat writes it again and the
  // hold ends.
  ASSERT_EQ(storage_reap_dead_workers(storage(), kNow + kWorkerLiveWindowMs + 1), Ids{"w"});
  w->heartbeat(storage(), std::nullopt, kNow + 45000);
  clock_.set_millis(kNow + 45000);
  EXPECT_TRUE(poller_tick(*s, tx_));
  EXPECT_EQ(dispatched(), Ids{b});

  // A heartbeat finds the record gone and cannot write it again: held while
  // the worker knows it is not registered, though its last heartbeat is
  // recent.
  storage_deregister_worker(storage(), "w");
  refuse_registry("INSERT");
  EXPECT_THROW(w->heartbeat(storage(), std::nullopt, kNow + 50000), QueueError);
  clock_.set_millis(kNow + 50000);
  EXPECT_FALSE(w->may_dispatch(kNow + 50000));
  EXPECT_FALSE(poller_tick(*s, tx_));
  allow_registry("INSERT");
  w->heartbeat(storage(), std::nullopt, kNow + 50500);
  EXPECT_TRUE(poller_tick(*s, tx_));
  EXPECT_EQ(dispatched(), Ids{c});
}

// A clock that jumps `jump` forward at its third wall reading: the start of
// a tick reads it twice (the hold, then the tick's instant), so the process
// "freezes" after the tick began and before its claims are checked.
class FreezingClock final : public Clock {
 public:
  FreezingClock(int64_t at, int64_t jump) : at_(at), jump_(jump) {}
  int64_t now_millis() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ++reads_ >= 3 ? at_ + jump_ : at_;
  }
  TimePoint monotonic_now() const override { return TimePoint{}; }

 private:
  mutable std::mutex mutex_;
  const int64_t at_;
  const int64_t jump_;
  mutable int reads_ = 0;  // guarded by mutex_
};

TEST_P(WorkerPresenceTest, ATickFrozenAfterItsStartPutsBackWhatItClaimed) {
  for (uint64_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    probe().clear_live_jobs();
    auto w = presence();
    w->register_worker(storage(), kNow);
    const std::string a = add();
    FreezingClock clock(kNow, kWorkerLiveWindowMs + 5000);
    SchedulerSettings settings;
    settings.in_flight_cap = 8;
    settings.batch_size = batch;
    SchedulerEnv env;
    env.clock = &clock;
    env.random = &random_;
    env.owner_id = "w";
    env.presence = w;
    Scheduler s(settings, storage(), Ids{"q"}, std::nullopt, env);
    EXPECT_FALSE(poller_tick(s, tx_));
    EXPECT_EQ(dispatched(), Ids{});
    EXPECT_FALSE(s.is_in_flight(a));
    expect_pending_in(a, 100, 150);
    EXPECT_EQ(claims_of(a), 0);
  }
}

// When a worker may judge others dead, after the contact it had with the
// store: a failed heartbeat or a silence longer than kContactGapMs is a loss
// of contact, and the first contact after one starts a grace of a window.
TEST_P(WorkerPresenceSql, AWorkerJudgesNobodyDeadForAWindowAfterItRegainsTheStore) {
  struct Case {
    const char* name;
    bool fail_first;    // the heartbeat before the contact fails
    int64_t silence;    // since the registration, at the contact
    int64_t judges_at;  // the first instant it judges, after the contact
  };
  const Case cases[] = {
      {"steady", false, kHostHeartbeatIntervalMs, 0},
      {"silent for the gap", false, kContactGapMs, 0},
      {"silent past the gap (frozen)", false, kContactGapMs + 1, kWorkerLiveWindowMs},
      {"a failed heartbeat", true, kHostHeartbeatIntervalMs, kWorkerLiveWindowMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = presence("w-" + std::string(c.name));
    EXPECT_FALSE(w->may_judge_liveness(kNow));  // no contact yet
    w->register_worker(storage(), kNow);
    EXPECT_TRUE(w->may_judge_liveness(kNow));
    const int64_t contact = kNow + c.silence;
    if (c.fail_first) {
      refuse_registry("UPDATE");
      EXPECT_THROW(w->heartbeat(storage(), std::nullopt, contact - 1), QueueError);
      EXPECT_FALSE(w->may_judge_liveness(contact - 1));
      allow_registry("UPDATE");
    }
    // The contact, then steady heartbeats up to the first instant it judges.
    int64_t at = contact;
    w->heartbeat(storage(), std::nullopt, at);
    while (at < contact + c.judges_at) {
      at += kHostHeartbeatIntervalMs;
      w->heartbeat(storage(), std::nullopt, at);
    }
    if (c.judges_at > 0) EXPECT_FALSE(w->may_judge_liveness(contact + c.judges_at - 1));
    EXPECT_TRUE(w->may_judge_liveness(contact + c.judges_at));
    // Silent for longer than the gap, it judges nobody.
    EXPECT_TRUE(w->may_judge_liveness(at + kContactGapMs));
    EXPECT_FALSE(w->may_judge_liveness(at + kContactGapMs + 1));
  }
}

TEST_P(WorkerPresenceSql, AReaperThatLostTheStoreReapsNobodyUntilEveryWorkerHadAWindowToHeartbeat) {
  auto reaper = presence("reaper");
  reaper->register_worker(storage(), kNow);
  register_plain("other", kNow);
  EXPECT_EQ(reap_dead_workers(storage(), "reaper", kNow, reaper.get()), Ids{});  // takes the role

  // The store is out of reach for 40 s: no heartbeat lands, the reaper's own
  // included.
  refuse_registry("UPDATE");
  for (int64_t at = kNow + 5000; at < kNow + 40000; at += 500) {
    EXPECT_THROW(reaper->heartbeat(storage(), std::nullopt, at), QueueError);
  }
  allow_registry("UPDATE");
  const Ids lines = log_->lines();  // once per loss of contact
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(
      lines[0].rfind("tarvel_core::scheduler worker reaper could not reach the store: storage error: ", 0),
      0u)
      << lines[0];

  // Back: "other" is 40 s silent, but only because the store took nothing.
  const int64_t back = kNow + 40000;
  for (int64_t at = back; at < back + kWorkerLiveWindowMs; at += 5000) {
    reaper->heartbeat(storage(), std::nullopt, at);
    EXPECT_EQ(reap_dead_workers(storage(), "reaper", at, reaper.get()), Ids{}) << at - back;
  }
  EXPECT_EQ(storage_get_lock_info(storage(), kReaperLock)->owner_id, "reaper");  // the role is kept
  // A window after its first heartbeat that landed, a worker still silent is dead.
  reaper->heartbeat(storage(), std::nullopt, back + kWorkerLiveWindowMs);
  EXPECT_EQ(reap_dead_workers(storage(), "reaper", back + kWorkerLiveWindowMs, reaper.get()), Ids{"other"});
}

TEST_P(WorkerPresenceTest, OrphanRecoveryTakesNoClaimOverDuringTheGrace) {
  auto w = presence();
  auto s = scheduler_for(w, 1);
  const std::string orphan = add();
  edit_job(orphan, [](Job& j) {
    j.status = JobStatus::Running;
    j.started_at = kNow;
  });
  probe().put_claim(ClaimRecord{orphan, "w-silent", 11, kNow});
  w->register_worker(storage(), kNow);
  // A frozen worker: its first heartbeat after 40 s starts the grace.
  w->heartbeat(storage(), std::nullopt, kNow + 40000);
  MaintenanceCounters counters;
  for (int64_t at = kNow + 40000; at < kNow + 40000 + kWorkerLiveWindowMs; at += 5000) {
    clock_.set_millis(at);
    w->heartbeat(storage(), std::nullopt, at);
    maintenance_tick(*s, counters);
    EXPECT_EQ(holder_of(orphan), std::optional<std::string>("w-silent")) << at;
  }
  clock_.set_millis(kNow + 40000 + kWorkerLiveWindowMs);
  w->heartbeat(storage(), std::nullopt, kNow + 40000 + kWorkerLiveWindowMs);
  maintenance_tick(*s, counters);
  EXPECT_EQ(job(orphan).status, JobStatus::Pending);
  EXPECT_EQ(storage_get_job_errors(storage(), orphan, std::nullopt).at(0).error,
            "worker w-silent died; recovering in-flight job");
}

INSTANTIATE_TEST_SUITE_P(Stores, WorkerPresenceTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, WorkerPresenceSql, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
