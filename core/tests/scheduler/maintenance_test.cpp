// The maintenance tick against real stores: its cadence, and the jobs it
// takes over from timeouts, dead owners and lost claims.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "scheduler/maintenance.h"
#include "scheduler/poller.h"
#include "scheduler/result_handler.h"
#include "scheduler/scheduler_fixture.h"
#include "storage/redis/connection.h"
#include "storage/redis/key_space.h"
#include "support/sql_only.h"

namespace tarvel::testing {
namespace {

class MaintenanceTest : public SchedulerTest {
 protected:
  static SchedulerSettings reap_every_pass() {
    SchedulerSettings s;
    s.reap_interval = 1;
    return s;
  }
  // Marks the job Running since `started_at`, claimed by `owner` (none: no claim).
  void run(const std::string& id, int64_t started_at, std::optional<std::string> owner) {
    edit_job(id, [&](Job& j) {
      j.status = JobStatus::Running;
      j.started_at = started_at;
    });
    if (owner) probe().put_claim(ClaimRecord{id, *owner, 11, started_at});
  }
  void register_live(const std::string& worker_id) {
    WorkerRegistration w;
    w.worker_id = worker_id;
    w.queues = "q";
    storage_register_worker(storage(), w, clock_.now_millis());
  }
  std::vector<std::string> error_texts(const std::string& id) const {
    std::vector<std::string> out;
    for (const JobError& e : storage_get_job_errors(storage(), id, std::nullopt)) out.push_back(e.error);
    return out;
  }
  void pass(Scheduler& s) {
    MaintenanceCounters c;
    maintenance_tick(s, c);
  }
  std::vector<DeadJobEntry> dlq_candidates() const {
    return storage_list_dlq_retry_candidates(storage(), kNow, 1, {"q"}, std::nullopt, 10);
  }
};

TEST_P(MaintenanceTest, DutiesRunOnTheirPassesInOrder) {
  SchedulerSettings settings;
  settings.dlq_auto_retry_delay = 0;
  // The Redis server expires a lock key by its own clock: there the lock is
  // taken at an instant ahead of it, where the scheduler's clock stands too.
  const bool redis = kind() == StoreKind::Redis;
  if (redis) clock_.set_millis(lock_test_instant());
  const int64_t lock_at = redis ? clock_.now_millis() - 2 : 1;
  auto s = make(settings);
  // Evidence of each duty: an expired lock (reap), a dead letter (auto-retry).
  auto plant = [&] {
    ASSERT_TRUE(storage_acquire_lock(storage(), "l", "o", 1, lock_at));  // expired since lock_at + 1
    const std::string id = add();
    run(id, kNow, std::nullopt);
    Job j = job(id);
    storage_move_to_dead_letter(storage(), j, "boom", std::nullopt, false, AttemptClaim{"o", 0, std::nullopt},
                                kNow);
  };
  auto locks = [&] { return storage_get_lock_info(storage(), "l") ? 1 : 0; };
  auto letters = [&] { return probe().count(Record::DeadLetter); };
  std::vector<int> retention_passes;
  int pass_no = 0;
  s->retention_pass = [&](Scheduler&) {
    retention_passes.push_back(pass_no);
    // After the reap group, before the auto-retry.
    EXPECT_EQ(locks(), 0);
    EXPECT_EQ(letters(), 1);
  };
  plant();
  MaintenanceCounters c;
  std::vector<int> did_work;
  for (pass_no = 1; pass_no <= 1200; ++pass_no) {
    const int64_t locks_before = locks(), letters_before = letters();
    if (maintenance_tick(*s, c)) did_work.push_back(pass_no);
    const bool reaped = locks_before == 1 && locks() == 0;
    const bool retried = letters_before == 1 && letters() == 0;
    EXPECT_EQ(reaped, pass_no % 100 == 0) << pass_no;
    EXPECT_EQ(retried, pass_no % 60 == 0) << pass_no;
    if (reaped || retried) {
      storage_release_lock(storage(), "l", "o");
      storage_purge_dead(storage(), INT64_MAX);
      plant();
    }
  }
  std::vector<int> sixties;
  for (int p = 60; p <= 1200; p += 60) sixties.push_back(p);
  EXPECT_EQ(did_work, sixties);
  EXPECT_EQ(retention_passes, std::vector<int>{1200});
  EXPECT_EQ(c.reap_ticks, 0u);
  EXPECT_EQ(c.cleanup_ticks, 0u);
}

// Without a stand-in, the cleanup pass is the elected retention pass: it
// takes "tarvel:retention", publishes the windows it applies, purges what
// they select and ends with the expired messages of log topics.
TEST_P(MaintenanceTest, CleanupPassRunsTheRetentionPass) {
  // The Redis server expires the retention lock by its own clock: there the
  // pass runs at an instant ahead of it.
  if (kind() == StoreKind::Redis) clock_.set_millis(lock_test_instant());
  const int64_t now = clock_.now_millis();
  SchedulerSettings settings;
  settings.cleanup_interval = 1;
  settings.retention = RetentionConfig{};
  settings.retention->archived_jobs = 1000;
  auto s = make(settings);
  const std::string old = add();
  set_status(old, JobStatus::Complete, now - 5000);
  storage_archive_old_jobs(storage(), now);
  ASSERT_EQ(probe().count_jobs(JobPlace::Archived), 1);
  // Redis purges the expired messages of declared or log-subscribed topics
  // only; the SQL stores those of any topic.
  storage_declare_topic(storage(), "t", TopicMode::Log, std::nullopt, now);
  storage_append_topic_message(storage(), "t", Bytes{}, std::nullopt, std::nullopt, now - 1, now - 2);
  ASSERT_EQ(probe().topic_messages("t").size(), 1u);
  pass(*s);
  EXPECT_EQ(probe().count_jobs(JobPlace::Archived), 0);
  EXPECT_EQ(probe().topic_messages("t").size(), 0u);
  const std::optional<LockRow> retention = storage_get_lock_info(storage(), "tarvel:retention");
  ASSERT_TRUE(retention);
  EXPECT_EQ(retention->owner_id, s->owner_id());
  EXPECT_TRUE(storage_get_setting(storage(), "retention:effective:default").has_value());
}

TEST_P(MaintenanceTest, TimedOutJobsFailEvenWhenAnotherSchedulerRunsThem) {
  auto s = make(reap_every_pass());
  register_live("other");
  const std::string a = add("task", "q", 3, 1000), none = add("task", "q", 3, 0),
                    fresh = add("task", "q", 3, 1000), huge = add("task", "q", 3, INT64_MAX);
  run(a, kNow - 1500, "other");
  run(none, kNow - 3'600'000, "other");
  run(fresh, kNow - 1000, "other");  // started + timeout == now: not yet
  run(huge, kNow - 3'600'000, "other");  // started + timeout overflows: still no deadline passed
  pass(*s);
  EXPECT_EQ(error_texts(a), std::vector<std::string>{"job timed out after 1000ms"});
  EXPECT_EQ(job(a).status, JobStatus::Pending);
  EXPECT_EQ(job(a).retry_count, 1);
  EXPECT_EQ(claims_of(a), 0);
  for (const std::string& id : {none, fresh, huge}) {
    EXPECT_EQ(job(id).status, JobStatus::Running);
    EXPECT_TRUE(error_texts(id).empty());
    EXPECT_EQ(holder_of(id), std::optional<std::string>("other"));
  }
}

TEST_P(MaintenanceTest, TwoSchedulersListingOneTimedOutJobFailItOnce) {
  for (bool owner_first : {true, false}) {
    SCOPED_TRACE(owner_first);
    probe().clear_live_jobs();
    // Claims under registered worker ids, as a run takes them.
    register_live("w-owner");
    register_live("w-other");
    auto owner = make(reap_every_pass(), {"q"}, std::nullopt, "w-owner");
    auto other = make(reap_every_pass(), {"q"}, std::nullopt, "w-other");
    const std::string a = add("task", "q", 3, 1000);
    auto [tx, rx] = make_channel<Job>(4);
    ASSERT_TRUE(poller_tick(*owner, tx));
    // Dispatched five seconds ago: the dequeue and the claim share an instant.
    edit_job(a, [](Job& j) { j.started_at = kNow - 5000; });
    std::optional<ClaimRecord> claim = probe().claim_of(a);
    ASSERT_TRUE(claim);
    claim->claimed_at = kNow - 5000;
    probe().rewrite_claim(*claim);
    if (owner_first) {
      pass(*owner);
      pass(*other);
    } else {
      pass(*other);
      pass(*owner);
    }
    EXPECT_EQ(error_texts(a).size(), 1u);
    EXPECT_EQ(job(a).status, JobStatus::Pending);
    EXPECT_EQ(job(a).retry_count, 1);
    // The attempt's own result comes late.
    const ResultEntry late = handle_result(*owner, JobSucceeded{a, "task", std::nullopt, 1, std::nullopt});
    EXPECT_TRUE(std::holds_alternative<Superseded>(std::get<ResultOutcome>(late)));
    EXPECT_EQ(job(a).status, JobStatus::Pending);
  }
}

TEST_P(MaintenanceTest, OnlyDeadOwnersLoseTheirJobs) {
  auto s = make(reap_every_pass());
  register_live("w-live");
  const std::string live = add(), dead = add(), mine = add();
  run(live, kNow - 60000, "w-live");
  run(dead, kNow - 60000, "w-dead");
  run(mine, kNow - 60000, s->owner_id());
  pass(*s);
  EXPECT_EQ(holder_of(live), std::optional<std::string>("w-live"));
  EXPECT_EQ(holder_of(mine), s->owner_id());
  EXPECT_EQ(error_texts(dead), std::vector<std::string>{"worker w-dead died; recovering in-flight job"});
  EXPECT_EQ(job(dead).status, JobStatus::Pending);
  EXPECT_EQ(claims_of(dead), 0);
  EXPECT_FALSE(s->is_in_flight(dead));
}

TEST_P(MaintenanceTest, OneWinnerWhenSchedulersRaceForOrphansAndTimeouts) {
  constexpr int kRounds = 10;
  constexpr int kJobs = 5;
  register_live("w-live");
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> ids;
    for (int i = 0; i < kJobs; ++i) {
      // Orphans of an owner that is gone, and timed-out jobs of a live one.
      ids.push_back(add());
      run(ids.back(), kNow - 60000, "gone-" + std::to_string(round));
      ids.push_back(add("task", "q", 3, 1000));
      run(ids.back(), kNow - 60000, "w-live");
    }
    register_live("w-a");
    register_live("w-b");
    auto a = make(reap_every_pass(), {"q"}, std::nullopt, "w-a");
    auto b = make(reap_every_pass(), {"q"}, std::nullopt, "w-b");
    std::thread ta([&] { pass(*a); });
    std::thread tb([&] { pass(*b); });
    ta.join();
    tb.join();
    for (const std::string& id : ids) {
      EXPECT_EQ(error_texts(id).size(), 1u) << id;
      EXPECT_EQ(job(id).retry_count, 1) << id;
      EXPECT_EQ(job(id).status, JobStatus::Pending) << id;
    }
  }
}

TEST_P(MaintenanceTest, ClaimPurgeSparesRunningJobs) {
  auto s = make(reap_every_pass());
  register_live("w");
  const std::string running = add("task", "q", 3, 10 * 3'600'000), pending = add();
  run(running, kNow - 2 * 3'600'000, "w");
  probe().put_claim(ClaimRecord{pending, "w", 1, kNow - 3'600'001});
  probe().put_claim(ClaimRecord{"edge", "w", 1, kNow - 3'600'000});
  pass(*s);
  EXPECT_EQ(holder_of(running), std::optional<std::string>("w"));
  EXPECT_EQ(claims_of(pending), 0);
  // Taken exactly an hour ago: kept on the SQL stores, whose purge takes
  // claims older than the cut-off; Redis purges up to it, inclusive.
  EXPECT_EQ(claims_of("edge"), kind() == StoreKind::Redis ? 0 : 1);
}

TEST_P(MaintenanceTest, ExpiredJobsAreCancelledWithTheirDependents) {
  auto s = make(reap_every_pass());
  EnqueueOptions o = request();
  o.expires_at = kNow - 1;
  const std::string expired = storage_enqueue(storage(), o, kNow - 10).id;
  o.expires_at = kNow;
  const std::string edge = storage_enqueue(storage(), o, kNow - 10).id;
  EnqueueOptions dep = request();
  dep.depends_on = {expired};
  const std::string child = storage_enqueue(storage(), dep, kNow - 10).id;
  pass(*s);
  EXPECT_EQ(job(expired).status, JobStatus::Cancelled);
  EXPECT_EQ(job(expired).error, std::optional<std::string>("expired"));
  EXPECT_EQ(job(edge).status, JobStatus::Pending);
  EXPECT_EQ(job(child).status, JobStatus::Cancelled);
  EXPECT_EQ(job(child).error, std::optional<std::string>("dependency cancelled: " + expired));
}

TEST_P(MaintenanceTest, ARunningJobWithoutAClaimIsRecoveredAfterThirtySeconds) {
  auto s = make(reap_every_pass());
  const std::string a = add();
  run(a, kNow - 30000, std::nullopt);
  pass(*s);
  EXPECT_EQ(job(a).status, JobStatus::Running);
  clock_.advance(std::chrono::milliseconds(1));
  pass(*s);
  EXPECT_EQ(error_texts(a),
            std::vector<std::string>{"job " + a + " was left running without an execution claim"});
  EXPECT_EQ(job(a).status, JobStatus::Pending);
  EXPECT_EQ(claims_of(a), 0);
}

TEST_P(MaintenanceTest, AutoRetrySkipsOnlyShedPrefixes) {
  SchedulerSettings settings;
  settings.dlq_auto_retry_delay = 0;
  settings.dlq_auto_retry_interval = 1;
  auto s = make(settings);
  for (const char* error : {"codel: sojourn", "rate_limit: queue", "codel", "rate_limit"}) {
    const std::string id = add();
    run(id, kNow, std::nullopt);
    storage_move_to_dead_letter(storage(), job(id), error, std::nullopt, false,
                                AttemptClaim{"o", 0, std::nullopt}, kNow);
  }
  pass(*s);
  const std::vector<DeadJobEntry> left = storage_dead_letters(storage(), 100, 0, std::nullopt);
  EXPECT_EQ(left.size(), 2u);
  for (const DeadJobEntry& e : left) EXPECT_NE(e.error.value_or("").find(':'), std::string::npos);
  EXPECT_EQ(probe().count_jobs(JobPlace::Live, JobStatus::Pending), 2);
  EXPECT_TRUE(logged("dlq auto-retry: retried 2 entries"));
  // Retried once with the default maximum of 1: not a candidate again.
  EXPECT_TRUE(dlq_auto_retry_skips(std::string("codel:")));
  EXPECT_FALSE(dlq_auto_retry_skips(std::string("codel")));
  EXPECT_FALSE(dlq_auto_retry_skips(std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(Stores, MaintenanceTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

// ---- the pass on a Redis store -----------------------------------------------------------

class MaintenanceOnRedis : public MaintenanceTest {};

// Every sweep of a pass runs and none logs: the lock sweep and the claim
// purge do their work, the vacuum has nothing to do. A Running job whose
// claim key lapsed (its id still in exec_claims:by_time) is not taken for
// one that never had a claim: it runs on, however long ago it started (it
// has no timeout here).
TEST_P(MaintenanceOnRedis, APassSweepsWithoutErrorsAndLeavesAJobWhoseClaimLapsed) {
  const int64_t now = lock_test_instant();  // the server keeps the lock until then
  clock_.set_millis(now);
  auto s = make(reap_every_pass());
  ASSERT_TRUE(storage_acquire_lock(storage(), "ended", "o", 1000, now - 1000));
  ASSERT_TRUE(storage_acquire_lock(storage(), "held", "o", 1000, now));
  const std::string pending = add();
  probe().put_claim(ClaimRecord{pending, "w", 1, now - kClaimPurgeAgeMs - 1});
  const std::string lapsed = add("task", "q", 3, 0);
  run(lapsed, now - 25 * 3'600'000, "w-gone");
  RedisConnection conn = open_redis_connection(storage().redis());
  conn.command({"DEL", storage().redis().keys().exec_claim(lapsed)});
  MaintenanceCounters c;
  for (int i = 0; i < 2; ++i) maintenance_tick(*s, c);
  EXPECT_FALSE(storage_get_lock_info(storage(), "ended"));
  EXPECT_TRUE(storage_get_lock_info(storage(), "held"));
  EXPECT_EQ(claims_of(pending), 0);
  EXPECT_EQ(job(lapsed).status, JobStatus::Running);
  EXPECT_TRUE(error_texts(lapsed).empty());
  EXPECT_EQ(log_->leveled_lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stores, MaintenanceOnRedis, ::testing::Values(StoreKind::Redis), store_kind_name);

// The vacuum of `jobs`, which only PostgreSQL needs.
class JobsVacuumSql : public SqlOnly<MaintenanceTest> {
 protected:
  int64_t vacuums(const std::string& table) const {
    return count("SELECT pg_stat_get_vacuum_count('" + table + "'::regclass)");
  }
};

TEST_P(JobsVacuumSql, RunsOnItsIntervalAndWaitsForNoOtherVacuum) {
  auto s = make();
  MaintenanceCounters c;
  if (!pg()) {
    maintenance_tick(*s, c);  // nothing to vacuum, nothing to fail
    EXPECT_FALSE(logged("vacuum_jobs error"));
    return;
  }
  const int64_t jobs = vacuums("jobs"), claims = vacuums("execution_claims");
  // The first pass vacuums; the next one only once the interval is over.
  maintenance_tick(*s, c);
  EXPECT_EQ(vacuums("jobs"), jobs + 1);
  clock_.advance(std::chrono::milliseconds(kJobsVacuumIntervalMs - 1));
  maintenance_tick(*s, c);
  EXPECT_EQ(vacuums("jobs"), jobs + 1);
  clock_.advance(std::chrono::milliseconds(1));
  maintenance_tick(*s, c);
  EXPECT_EQ(vacuums("jobs"), jobs + 2);

  // Another session holds the lock a vacuum takes: the pass returns
  // without waiting for it.
  PooledConnection holder = store().checkout();
  holder->execute(sql::raw("BEGIN", {}, false));
  holder->execute(sql::raw("LOCK TABLE jobs IN SHARE UPDATE EXCLUSIVE MODE", {}, false));
  clock_.advance(std::chrono::milliseconds(kJobsVacuumIntervalMs));
  std::future<void> passed = std::async(std::launch::async, [&] { maintenance_tick(*s, c); });
  const bool returned = passed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  holder->execute(sql::raw("ROLLBACK", {}, false));
  passed.get();
  EXPECT_TRUE(returned) << "the pass waited for the lock";
  EXPECT_EQ(vacuums("jobs"), jobs + 2);
  // The claims table is left to autovacuum (see storage/ops/maintenance.h).
  EXPECT_EQ(vacuums("execution_claims"), claims);
  EXPECT_FALSE(logged("vacuum_jobs error"));
}

INSTANTIATE_TEST_SUITE_P(Stores, JobsVacuumSql, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
