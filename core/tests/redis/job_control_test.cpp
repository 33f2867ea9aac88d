// Job control on Redis beyond what the JobControl suite holds every store
// to: writes that rest on what they read (a cancel or cascade racing a
// dequeue, revoke and purge with a poller taking a job in between, a
// progress racing a cancel request or a requeue, a reschedule of a finished
// job), the keys revoke and purge leave, the dequeue's cascade over expired
// jobs, and the progress check that needs no server.
#include "storage/redis_ops/job_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "common/error.h"
#include "ops/ops_fixture.h"
#include "storage/redis/key_space.h"
#include "support/redis_keys_snapshot.h"
#include "storage/redis_ops/dequeue.h"

namespace tarvel {
namespace {

using ::tarvel::testing::JobPlace;
using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kNow = 1'700'000'000'000;

class RedisJobControl : public OpsTest {
 protected:
  const RedisStore& store() const { return storage().redis(); }

  std::string enqueue(EnqueueOptions o) { return storage_enqueue(storage(), std::move(o), kNow).id; }
  std::string enqueue(const std::string& queue = "q") { return enqueue(request("task", queue)); }

  // Runs both calls at once on two threads; an exception fails the test.
  static void race(const std::function<void()>& a, const std::function<void()>& b) {
    std::latch start(2);
    std::string errors[2];
    auto run = [&](const std::function<void()>& call, std::string& error) {
      start.arrive_and_wait();
      try {
        call();
      } catch (const std::exception& e) {
        error = e.what();
      }
    };
    std::thread first(run, std::cref(a), std::ref(errors[0]));
    std::thread second(run, std::cref(b), std::ref(errors[1]));
    first.join();
    second.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
  }

  void expect_pending_job(const std::string& id) const {
    EXPECT_TRUE(live(id)) << id;
    EXPECT_EQ(job(id).status, JobStatus::Pending) << id;
  }

  // The job ended either taken (live, Running) or cancelled (archived with
  // `error`), as the two racing calls say, never both.
  void expect_one_fate(const std::string& id, bool taken, bool cancelled,
                       const std::optional<std::string>& error) {
    SCOPED_TRACE(id);
    EXPECT_NE(taken, cancelled);
    const Job j = job(id);
    if (taken) {
      EXPECT_TRUE(live(id));
      EXPECT_FALSE(probe().has_job(JobPlace::Archived, id));
      EXPECT_EQ(j.status, JobStatus::Running);
    } else {
      EXPECT_FALSE(live(id));
      EXPECT_EQ(j.status, JobStatus::Cancelled);
      EXPECT_EQ(j.error, error);
    }
  }
};

// A cancel, and the cascade of another cancel, racing a poller: a job the
// poller took is never archived as cancelled while it runs.
TEST_P(RedisJobControl, ACancelOrCascadeRacingADequeueNeverArchivesATakenJob) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::string queue = "q" + std::to_string(round);
    const std::string target = enqueue(queue);
    bool cancelled = false;
    std::optional<Job> taken;
    race([&] { cancelled = storage_cancel_job(storage(), target, std::nullopt, kNow); },
         [&] { taken = redis_dequeue_next(store(), queue, kNow, std::nullopt); });
    expect_one_fate(target, taken.has_value(), cancelled, std::nullopt);

    // The dependent is ready by itself (its edge written by hand), so the
    // poller takes it while the root's cascade may reach it.
    const std::string root = enqueue("roots");
    const std::string dependent = enqueue(queue);
    probe().put_dependency(dependent, root);
    taken.reset();
    race([&] { EXPECT_TRUE(storage_cancel_job(storage(), root, std::nullopt, kNow)); },
         [&] { taken = redis_dequeue_next(store(), queue, kNow, std::nullopt); });
    const bool cascaded = !live(dependent);
    expect_one_fate(dependent, taken.has_value(), cascaded, "dependency cancelled: " + root);
  }
}

// Progress racing a cancel request, and racing a requeue: each writes over
// the document it read only, so neither change is lost.
TEST_P(RedisJobControl, ProgressRacingOtherWritersLosesNoChange) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const int64_t progress = round % 100 + 1;
    const std::string requested = enqueue();
    set_running(requested);
    race([&] { storage_update_progress(storage(), requested, progress, std::nullopt); },
         [&] { EXPECT_TRUE(storage_request_cancel(storage(), requested, std::nullopt)); });
    Job j = job(requested);
    EXPECT_TRUE(j.cancel_requested);
    EXPECT_EQ(j.progress, progress);

    const std::string requeued = enqueue();
    set_running(requeued);
    race([&] { storage_update_progress(storage(), requeued, progress, std::nullopt); },
         [&] { EXPECT_TRUE(storage_requeue_job(storage(), requeued, kNow + 1)); });
    j = job(requeued);
    EXPECT_EQ(j.status, JobStatus::Pending);
    EXPECT_EQ(j.scheduled_at, kNow + 1);
    EXPECT_EQ(j.progress, progress);
  }
}

// Revoke and purge read the group, then archive each job only while it is
// still Pending: a job a poller takes in between (the knob runs after the
// read under WATCH, before the move is sent) goes on running, uncounted,
// and nothing waiting on it is cancelled.
TEST_P(RedisJobControl, RevokeAndPurgeLeaveAJobAPollerTookInBetween) {
  struct Form {
    const char* name;
    std::function<uint64_t(const std::string& group)> run;
    std::string reason;
  };
  const Form forms[] = {
      {"revoke", [&](const std::string& g) { return storage_revoke_task(storage(), g, kNow); }, "revoked"},
      {"purge", [&](const std::string& g) { return storage_purge_queue(storage(), g, kNow); }, "purged"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string group = std::string("g-") + form.name;
    const std::string queue = form.name == std::string("purge") ? group : "q-" + group;
    const std::string task = form.name == std::string("revoke") ? group : "task";
    const std::string taken = enqueue(request(task, queue));
    // Not due: the poller can take only `taken`.
    EnqueueOptions later = request(task, queue);
    later.scheduled_at = kNow + 3'600'000;
    const std::string other = enqueue(later);
    EnqueueOptions child = request("child", "elsewhere");
    child.depends_on = {taken};
    const std::string waits_on_taken = enqueue(child);
    child.depends_on = {other};
    const std::string waits_on_other = enqueue(child);

    int calls = 0;
    set_redis_bulk_cancel_knob([&](std::string_view id) {
      ++calls;
      if (id != taken) return;
      // A second poller, on its own connection: the first take wins.
      EXPECT_TRUE(redis_dequeue_next(store(), queue, kNow, std::nullopt).has_value());
    });
    const uint64_t cancelled = form.run(group);
    set_redis_bulk_cancel_knob({});

    EXPECT_EQ(cancelled, 1u);
    // Once per job read Pending; the taken job's refused move was read again as Running.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(live(taken));
    EXPECT_FALSE(probe().has_job(JobPlace::Archived, taken));
    EXPECT_EQ(job(taken).status, JobStatus::Running);
    EXPECT_EQ(job(other).status, JobStatus::Cancelled);
    EXPECT_EQ(job(other).error, form.reason);
    expect_pending_job(waits_on_taken);
    EXPECT_EQ(job(waits_on_other).status, JobStatus::Cancelled);
    EXPECT_EQ(job(waits_on_other).error, "dependency cancelled: " + other);
  }
}

// The keys a revoke and a purge leave: the cancelled job wholly archived
// (no live key, no pending entry, no claim or steps), an index id without
// a document still in its index, the running job untouched.
TEST_P(RedisJobControl, RevokeAndPurgeLeaveExactlyTheArchivedKeys) {
  const RedisKeys keys = store().keys();
  RedisConnection conn = open_redis_connection(store());
  for (const bool revoke : {true, false}) {
    SCOPED_TRACE(revoke ? "revoke" : "purge");
    const std::string queue = revoke ? "rq" : "pq";
    const std::string task = revoke ? "rt" : "pt";
    EnqueueOptions o = request(task, queue);
    o.namespace_ = "ns";
    const std::string pending = enqueue(o);
    const std::string running = enqueue(request(task, queue));
    set_running(running);
    claim(running);
    probe().put_step(StepRecord{pending, 0, "k", StepKind::Run, std::nullopt, std::nullopt, 1}, "ns");
    const std::string index = revoke ? keys.jobs_by_task(task) : keys.jobs_by_queue(queue);
    conn.command({"SADD", index, "ghost"});

    EXPECT_EQ(revoke ? storage_revoke_task(storage(), task, kNow) : storage_purge_queue(storage(), queue, kNow),
              1u);
    const std::string status = revoke ? "revoked" : "purged";
    const Job j = job(pending);
    EXPECT_EQ(j.status, JobStatus::Cancelled);
    EXPECT_EQ(j.error, status);
    EXPECT_EQ(j.completed_at, kNow);
    for (const std::string& gone : {keys.job(pending), keys.job_steps(pending), keys.exec_claim(pending)}) {
      EXPECT_EQ(conn.command({"EXISTS", gone}).integer(), 0) << gone;
    }
    EXPECT_TRUE(conn.command({"ZSCORE", keys.queue_pending(queue), pending}).is_nil());
    EXPECT_EQ(conn.command({"SISMEMBER", keys.jobs_status(0), pending}).integer(), 0);
    EXPECT_EQ(conn.command({"SISMEMBER", keys.archived_status(5), pending}).integer(), 1);
    EXPECT_EQ(conn.command({"SISMEMBER", keys.archived_by_queue(queue), pending}).integer(), 1);
    EXPECT_EQ(conn.command({"ZSCORE", keys.archived_all(), pending}).string(), std::to_string(kNow));
    EXPECT_EQ(conn.command({"SMEMBERS", index}).array().size(), 2u) << redis_keys();
    EXPECT_EQ(conn.command({"SISMEMBER", index, "ghost"}).integer(), 1);
    EXPECT_EQ(conn.command({"SISMEMBER", keys.jobs_status(1), running}).integer(), 1);
    EXPECT_FALSE(conn.command({"GET", keys.exec_claim(running)}).is_nil());
    EXPECT_EQ(job(running).status, JobStatus::Running);
  }
  // No index at all: nothing to do.
  EXPECT_EQ(storage_revoke_task(storage(), "never", kNow), 0u);
  EXPECT_EQ(storage_purge_queue(storage(), "never", kNow), 0u);
}

TEST_P(RedisJobControl, RescheduleMovesALiveJobAndRevivesNoFinishedOne) {
  const RedisKeys keys = store().keys();
  RedisConnection conn = open_redis_connection(store());

  // A Running job goes back to Pending at run_at, its claim kept.
  const std::string running = enqueue();
  set_running(running);
  claim(running);
  storage_reschedule_job(storage(), running, kNow + 500, std::nullopt);
  const Job j = job(running);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.scheduled_at, kNow + 500);
  EXPECT_EQ(j.started_at, std::nullopt);
  EXPECT_EQ(conn.command({"SISMEMBER", keys.jobs_status(0), running}).integer(), 1);
  EXPECT_EQ(conn.command({"SISMEMBER", keys.jobs_status(1), running}).integer(), 0);
  EXPECT_FALSE(conn.command({"ZSCORE", keys.queue_pending("q"), running}).is_nil());
  EXPECT_FALSE(conn.command({"GET", keys.exec_claim(running)}).is_nil());

  // A job finished before the reschedule stays finished and archived.
  const std::string done = enqueue();
  set_running(done);
  finish(done, JobStatus::Complete, 7);
  const std::pair<std::string, std::optional<std::string>> missing[] = {
      {done, std::nullopt}, {"no-such-job", std::nullopt}, {running, "other"}};
  for (const auto& [id, ns] : missing) {
    try {
      storage_reschedule_job(storage(), id, kNow, ns);
      ADD_FAILURE() << id;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::JobNotFound) << id;
    }
  }
  EXPECT_FALSE(live(done));
  EXPECT_EQ(job(done).status, JobStatus::Complete);
  EXPECT_EQ(conn.command({"SISMEMBER", keys.jobs_status(0), done}).integer(), 0);
  EXPECT_TRUE(conn.command({"ZSCORE", keys.queue_pending("q"), done}).is_nil());
}

// The dequeue archives an expired job, then cancels what waits on it, at
// every depth, in each of its forms.
TEST_P(RedisJobControl, DependentsOfAnExpiredJobEndCancelled) {
  const std::function<void(const std::string&)> forms[] = {
      [&](const std::string& q) { redis_dequeue_next(store(), q, kNow, std::nullopt); },
      [&](const std::string& q) { redis_dequeue_batch(store(), {q}, kNow, std::nullopt, 10); },
      [&](const std::string& q) { redis_dequeue_claim_next(store(), {q}, kNow, std::nullopt, "w"); },
      [&](const std::string& q) { redis_dequeue_claim_batch(store(), {q}, kNow, std::nullopt, 10, "w"); },
  };
  int form = 0;
  for (const auto& dequeue : forms) {
    SCOPED_TRACE(form);
    const std::string queue = "expiring" + std::to_string(form++);
    EnqueueOptions late = request("task", queue);
    late.scheduled_at = kNow - 100;
    late.expires_at = kNow - 1;
    const std::string expired = enqueue(late);
    EnqueueOptions child = request("task", "waiting");
    child.depends_on = {expired};
    const std::string b = enqueue(child);
    child.depends_on = {b};
    const std::string c = enqueue(child);

    dequeue(queue);
    EXPECT_EQ(job(expired).error, "expired before execution");
    for (const std::string& id : {b, c}) {
      EXPECT_FALSE(live(id));
      EXPECT_EQ(job(id).status, JobStatus::Cancelled);
      EXPECT_EQ(job(id).error, "dependency cancelled: " + expired);
      EXPECT_EQ(job(id).completed_at, kNow);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisJobControl, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

// A progress out of range fails before any connection: this store has no
// server behind it.
TEST(RedisJobControlOffline, ProgressOutOfRangeFailsBeforeAnyServerContact) {
  const RedisStore nowhere{"tarvel:", parse_redis_url("redis://127.0.0.1:1/"), {}};
  for (const int64_t bad : {int64_t{101}, int64_t{-1}}) {
    try {
      redis_update_progress(nowhere, "j", bad, std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const QueueError& e) {
      EXPECT_EQ(std::string(e.what()), "progress must be between 0 and 100") << bad;
    }
  }
}

}  // namespace
}  // namespace tarvel
