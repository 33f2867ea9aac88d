// The dequeue on Redis beyond what the Dispatch suite holds every store to:
// the keys a take and an expiry leave, the guarded take and expiry archive
// (a job changed or taken between the read and the write), the walk past
// windows of delayed jobs, the put-back of a failing batch, and the calls
// that touch no server.
#include "storage/redis_ops/dequeue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "common/error.h"
#include "common/number_text.h"
#include "model/job_json.h"
#include "ops/ops_fixture.h"
#include "storage/redis/key_space.h"
#include "storage/redis_ops/claims.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel {
namespace {

using ::tarvel::testing::JobPlace;
using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kNow = 1'700'000'000'000;

class RedisDequeue : public OpsTest {
 protected:
  void TearDown() override {
    set_redis_dequeue_knobs({});
    OpsTest::TearDown();
  }

  const RedisStore& store() const { return storage().redis(); }
  RedisKeys keys() const { return store().keys(); }
  RedisConnection conn() const { return open_redis_connection(store()); }

  std::string enqueue(const std::string& label, const std::string& queue = "q", int64_t due = kNow,
                      int32_t priority = 0) {
    EnqueueOptions o = request(label, queue);
    o.scheduled_at = due;
    o.priority = priority;
    return enqueue(std::move(o));
  }
  std::string enqueue(EnqueueOptions o) { return storage_enqueue(storage(), std::move(o), kNow).id; }

  // A due job of queue "q" at `priority` whose dependency's document does
  // not read: a walk that reaches it fails (QueueError Json).
  void enqueue_behind_an_unreadable_dependency(int32_t priority) {
    const std::string dep = enqueue("dep", "elsewhere");
    EnqueueOptions blocked = request("blocked");
    blocked.scheduled_at = kNow;
    blocked.priority = priority;
    blocked.depends_on = {dep};
    enqueue(blocked);
    conn().command({"SET", keys().job(dep), "not a document"});
  }

  std::optional<Job> next(const std::string& queue = "q", int64_t now = kNow) {
    return redis_dequeue_next(store(), queue, now, std::nullopt);
  }
  std::vector<Job> batch(size_t limit, std::vector<std::string> queues = {"q"}) {
    return redis_dequeue_batch(store(), queues, kNow, std::nullopt, limit);
  }

  std::vector<std::string> job_keys() const { return ::tarvel::testing::redis_job_family_keys(store()); }

  std::vector<std::string> members(const std::string& key) {
    std::vector<std::string> out;
    const RedisReply reply = conn().command({"SMEMBERS", key});
    for (const RedisReply& m : reply.array()) out.push_back(m.text());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<std::string> score(const std::string& key, const std::string& member) {
    return conn().command({"ZSCORE", key, member}).string_or_nil();
  }
};

// ---- the keys a walk leaves ---------------------------------------------------------------

TEST_P(RedisDequeue, ATakeMovesTheJobToRunningAndAnExpiryToTheArchive) {
  EnqueueOptions delivery = request("t");
  delivery.scheduled_at = kNow;
  delivery.notes = R"({"topic":"news","subscription":"s"})";
  const std::string taken_id = enqueue(delivery);
  EnqueueOptions gone = request("t");
  gone.scheduled_at = kNow;
  gone.priority = 9;  // met first
  gone.expires_at = kNow - 1;
  gone.result_ttl_ms = 1000;
  const std::string expired_id = enqueue(gone);
  const Job before = job(taken_id);

  // The expired job, met first, does not count against the limit.
  const std::vector<Job> taken = batch(1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, taken_id);

  const std::vector<std::string> expected = {
      "archived:" + expired_id + " string",
      "archived:all zset",
      "archived:by_queue:q set",
      "archived:expiry zset",
      "archived:status:5 set",
      "job:" + taken_id + " string",
      "jobs:all zset",
      "jobs:by_queue:q set",
      "jobs:by_task:t set",
      "jobs:status:1 set",
      "sub:running:news:s set",
  };
  EXPECT_EQ(job_keys(), expected) << redis_keys();

  // The document the take wrote: the job as read, Running since now.
  Job running = before;
  running.status = JobStatus::Running;
  running.started_at = kNow;
  std::string document;
  serialize_job(running, document);
  EXPECT_EQ(conn().command({"GET", keys().job(taken_id)}).string(), document);
  EXPECT_EQ(members(keys().jobs_status(1)), std::vector<std::string>{taken_id});
  EXPECT_EQ(members(keys().sub_running("news", "s")), std::vector<std::string>{taken_id});
  EXPECT_EQ(members(keys().jobs_by_queue("q")), std::vector<std::string>{taken_id});

  const Job archived = job(expired_id);
  EXPECT_EQ(archived.status, JobStatus::Cancelled);
  EXPECT_EQ(archived.completed_at, kNow);
  EXPECT_EQ(archived.error, "expired before execution");
  EXPECT_EQ(archived.retry_count, 0);
  EXPECT_EQ(score(keys().archived_all(), expired_id), std::to_string(kNow));
  EXPECT_EQ(score(keys().archived_expiry(), expired_id), std::to_string(kNow + 1000));
}

TEST_P(RedisDequeue, AStaleMemberIsRemovedAndTheWalkGoesOn) {
  const std::string id = enqueue("real");
  conn().command({"ZADD", keys().queue_pending("q"), "1", "ghost"});
  const std::optional<Job> taken = next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, id);
  EXPECT_EQ(score(keys().queue_pending("q"), "ghost"), std::nullopt);
}

// ---- guarded writes -------------------------------------------------------------------------

TEST_P(RedisDequeue, AnExpiredJobAnotherPollerTookMeanwhileIsNeverArchived) {
  EnqueueOptions o = request("late");
  o.scheduled_at = kNow - 100;
  o.expires_at = kNow - 1;
  const std::string id = enqueue(o);
  int calls = 0;
  // Between this walk's read and its archive, a poller whose clock is
  // behind takes the job (for it, the job has not expired yet).
  set_redis_dequeue_knobs({.before_expiry_archive = [&](std::string_view job_id) {
    if (job_id != id || calls++ != 0) return;
    const std::optional<Job> other = redis_dequeue_next(store(), "q", kNow - 10, std::nullopt);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->id, id);
  }});
  EXPECT_FALSE(next());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(probe().has_job(JobPlace::Archived, id));
  const Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Running);
  EXPECT_EQ(j.started_at, kNow - 10);
  EXPECT_EQ(members(keys().jobs_status(1)), std::vector<std::string>{id});
  EXPECT_TRUE(members(keys().jobs_status(0)).empty());
}

// A poller whose clock is behind takes jobs that another poller finds
// expired: every job ends either taken or archived, never both, round after
// round.
TEST_P(RedisDequeue, ExpiryAndTakeRacingLeaveEachJobOneFate) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string queue = "race-" + std::to_string(round);
    std::vector<EnqueueOptions> batch;
    for (int i = 0; i < 50; ++i) {
      EnqueueOptions o = request("t", queue);
      o.scheduled_at = kNow - 100;
      o.expires_at = kNow - 1;
      batch.push_back(std::move(o));
    }
    std::vector<std::string> ids;
    for (const Job& j : storage_enqueue_batch(storage(), std::move(batch), kNow)) ids.push_back(j.id);

    std::set<std::string> taken;
    std::string errors[2];
    std::latch start(2);
    std::thread expirer([&] {
      start.arrive_and_wait();
      try {
        while (!redis_dequeue_batch(store(), {queue}, kNow, std::nullopt, 3).empty()) {
        }
      } catch (const std::exception& e) {
        errors[0] = e.what();
      }
    });
    std::thread taker([&] {
      start.arrive_and_wait();
      try {
        for (;;) {
          const std::vector<Job> got = redis_dequeue_batch(store(), {queue}, kNow - 10, std::nullopt, 3);
          if (got.empty()) break;
          for (const Job& j : got) taken.insert(j.id);
        }
      } catch (const std::exception& e) {
        errors[1] = e.what();
      }
    });
    expirer.join();
    taker.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    // Either loop may stop early: a call whose whole window lost its races
    // answers empty while jobs are left. Alone, the taker takes the rest.
    for (;;) {
      const std::vector<Job> got = redis_dequeue_batch(store(), {queue}, kNow - 10, std::nullopt, 3);
      if (got.empty()) break;
      for (const Job& j : got) taken.insert(j.id);
    }
    for (const std::string& id : ids) {
      const bool archived = probe().has_job(JobPlace::Archived, id);
      EXPECT_NE(archived, taken.count(id) == 1) << id;
      EXPECT_EQ(live(id), !archived) << id;
      if (!archived) EXPECT_EQ(job(id).status, JobStatus::Running) << id;
    }
  }
}

TEST_P(RedisDequeue, AJobChangedBetweenItsReadAndItsTakeIsLeftForTheNextPoll) {
  const std::string id = enqueue("changing");
  bool changed = false;
  set_redis_dequeue_knobs({.before_take = [&](std::string_view job_id) {
    if (job_id != id || std::exchange(changed, true)) return;
    edit_job(id, [](Job& j) { j.payload = {9, 9}; });
  }});
  EXPECT_FALSE(next());
  ASSERT_TRUE(changed);
  EXPECT_EQ(job(id).status, JobStatus::Pending);
  EXPECT_EQ(job(id).payload, (Bytes{9, 9}));
  EXPECT_TRUE(score(keys().queue_pending("q"), id));

  const std::vector<Job> taken = batch(5);  // the next poll takes it as it now stands
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].payload, (Bytes{9, 9}));
  EXPECT_EQ(job(id).payload, (Bytes{9, 9}));
}

// ---- windows ----------------------------------------------------------------------------------

TEST_P(RedisDequeue, DelayedHigherPrioritiesHideNoDueJob) {
  std::vector<EnqueueOptions> delayed;
  for (int i = 0; i < 500; ++i) {
    EnqueueOptions o = request("delayed");
    o.scheduled_at = kNow + 3'600'000 + i;
    o.priority = i < 450 ? 9 : 8;  // two bands ahead of the due job
    delayed.push_back(std::move(o));
  }
  storage_enqueue_batch(storage(), std::move(delayed), kNow);

  const std::string single = enqueue("due", "q", kNow, 0);
  std::optional<Job> taken = next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, single);

  const std::string batched = enqueue("due", "q", kNow, 0);
  for (size_t limit : {1, 5, 400}) {
    SCOPED_TRACE(limit);
    const std::vector<Job> got = batch(limit);
    ASSERT_EQ(got.size(), limit == 1 ? 1u : 0u);  // one due job, taken by the first batch
    if (!got.empty()) EXPECT_EQ(got[0].id, batched);
  }
  EXPECT_EQ(conn().command({"ZCARD", keys().queue_pending("q")}).integer(), 500);
}

TEST_P(RedisDequeue, ABatchTakesFromTheFirstQueueAloneWhenItHasEnough) {
  std::vector<std::string> emails;
  for (int i = 0; i < 5; ++i) emails.push_back(enqueue("e" + std::to_string(i), "emails", kNow - 5 + i));
  enqueue("r", "reports");
  // Any command on the second queue's pending set would fail.
  probe().fail_job_writes("reports", "never read");
  const std::vector<Job> taken = batch(3, {"emails", "reports"});
  ASSERT_EQ(taken.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(taken[i].id, emails[i]);
  probe().clear_write_faults();
}

TEST_P(RedisDequeue, TheSingleDequeueStopsAtTheFirstQueueThatFails) {
  const std::string b = enqueue("b", "b");
  probe().fail_job_writes("a", "broken");
  EXPECT_THROW(storage_dequeue_next(storage(), {"a", "b"}, kNow, std::nullopt, {}), QueueError);
  EXPECT_EQ(job(b).status, JobStatus::Pending);  // b was not tried
  probe().clear_write_faults();
  const std::optional<Job> taken = storage_dequeue_next(storage(), {"a", "b"}, kNow, std::nullopt, {});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, b);
}

TEST_P(RedisDequeue, NothingAskedForOpensNoConnection) {
  // A store whose server is not there: any connection would fail.
  RedisStore nowhere = store();
  nowhere.settings = parse_redis_url("redis://127.0.0.1:" + std::to_string(::tarvel::testing::free_port()));
  EXPECT_TRUE(redis_dequeue_batch(nowhere, {"q"}, kNow, std::nullopt, 0).empty());
  EXPECT_TRUE(redis_dequeue_batch(nowhere, {}, kNow, std::nullopt, 5).empty());
  EXPECT_TRUE(redis_dequeue_claim_batch(nowhere, {"q"}, kNow, std::nullopt, 0, "w").empty());
  EXPECT_FALSE(redis_dequeue_claim_next(nowhere, {}, kNow, std::nullopt, "w"));
  try {
    redis_dequeue_batch(nowhere, {"q"}, kNow, std::nullopt, 1);
    FAIL() << "a dequeue that asks for a job connects";
  } catch (const QueueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Redis connection error: ")) << e.what();
  }
}

// ---- the put-back of a failing batch ------------------------------------------------------------

// Two jobs taken, then the walk fails on a dependency whose document does
// not read: the jobs go back to Pending as they were, except one whose
// document is no longer the one the take wrote (finished meanwhile).
TEST_P(RedisDequeue, ABatchFailingAfterItsTakesPutsBackTheJobsItStillHolds) {
  const std::string a = enqueue("a", "q", kNow, 9);
  const std::string b = enqueue("b", "q", kNow, 8);
  const std::string c = enqueue("c", "q", kNow, 7);
  enqueue_behind_an_unreadable_dependency(6);
  const std::string score_b = *score(keys().queue_pending("q"), b);
  // While the walk takes c, a is finished by its runner.
  set_redis_dequeue_knobs({.before_take = [&](std::string_view job_id) {
    if (job_id == c) finish(a, JobStatus::Complete);
  }});

  try {
    batch(5);
    FAIL() << "the batch should have failed";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Json) << e.what();
  }
  EXPECT_EQ(job(a).status, JobStatus::Complete);
  EXPECT_FALSE(live(a));
  for (const std::string& id : {b, c}) {
    const Job j = job(id);
    EXPECT_EQ(j.status, JobStatus::Pending) << id;
    EXPECT_FALSE(j.started_at) << id;
  }
  const std::vector<std::string> pending = members(keys().jobs_status(0));
  EXPECT_TRUE(std::find(pending.begin(), pending.end(), b) != pending.end());
  EXPECT_TRUE(std::find(pending.begin(), pending.end(), c) != pending.end());
  EXPECT_TRUE(members(keys().jobs_status(1)).empty());
  EXPECT_EQ(score(keys().queue_pending("q"), b), score_b);
}

// The claiming forms claim each job in its take: the claim and its index
// entry as the take leaves them; a job whose claim another holds is taken
// without one, that claim left as it was; a claiming batch that fails after
// its takes puts the jobs back with the claims it wrote.
TEST_P(RedisDequeue, TheClaimingFormsClaimEachJobWithItsTake) {
  const std::string a = enqueue("a", "q", kNow, 9);
  const std::string b = enqueue("b", "q", kNow, 8);
  EnqueueOptions debounced = request("c", "q");
  debounced.priority = 7;
  debounced.debounce_key = "k";
  const std::string c = storage_enqueue_debounced(storage(), debounced, DebounceOptions{.window_ms = 1, .max_wait_ms = 1}, kNow - 10).id;
  conn().command({"SET", keys().exec_claim(b), "other:1.5"});
  const std::string at_now = f64_to_string(static_cast<double>(kNow));

  const std::optional<ClaimedJob> one = redis_dequeue_claim_next(store(), {"q"}, kNow, std::nullopt, "w");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->job.id, a);
  ASSERT_TRUE(one->epoch);
  EXPECT_EQ(conn().command({"GET", keys().exec_claim(a)}).string_or_nil(), redis_claim_value("w", kNow, *one->epoch));
  EXPECT_EQ(score(keys().exec_claims_by_time(), a), at_now);
  EXPECT_EQ(job(a).status, JobStatus::Running);

  const std::vector<ClaimedJob> two = redis_dequeue_claim_batch(store(), {"q"}, kNow, std::nullopt, 5, "w");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].job.id, b);
  EXPECT_FALSE(two[0].epoch);
  EXPECT_EQ(job(b).status, JobStatus::Running);
  EXPECT_EQ(conn().command({"GET", keys().exec_claim(b)}).string_or_nil(), "other:1.5");
  EXPECT_FALSE(score(keys().exec_claims_by_time(), b));
  EXPECT_EQ(two[1].job.id, c);
  ASSERT_TRUE(two[1].epoch);
  EXPECT_EQ(conn().command({"GET", keys().exec_claim(c)}).string_or_nil(), redis_claim_value("w", kNow, *two[1].epoch));
  EXPECT_EQ(conn().command({"ZCARD", keys().jobs_debounce(std::nullopt, "k")}).integer(), 0);  // out of its index

  // A batch that fails after its takes: d and e go back, unclaimed.
  const std::string d = enqueue("d", "q", kNow, 9);
  const std::string e = enqueue("e", "q", kNow, 8);
  enqueue_behind_an_unreadable_dependency(7);
  EXPECT_THROW(redis_dequeue_claim_batch(store(), {"q"}, kNow, std::nullopt, 5, "w"), QueueError);
  for (const std::string& id : {d, e}) {
    EXPECT_EQ(job(id).status, JobStatus::Pending) << id;
    EXPECT_FALSE(conn().command({"GET", keys().exec_claim(id)}).string_or_nil()) << id;
    EXPECT_FALSE(score(keys().exec_claims_by_time(), id)) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisDequeue, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
