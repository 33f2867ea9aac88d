// Dispatch on every store: the dequeue (order, due time, expiry,
// namespaces, dependencies, several queues, batches), execution claims, the
// token buckets, running counts, reschedule and claim release, the two
// repairs the dequeue makes itself (the put-back of a failed batch and the
// cascade from the jobs it expires), and the put-back of a stopping worker's
// jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "common/error.h"
#include "model/enqueue_options.h"
#include "ops/ops_fixture.h"
#include "storage/ops/dequeue_resume.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::ClaimRecord;
using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kNow = 1'700'000'000'000;

class Dispatch : public OpsTest {
 protected:
  // A job of `queue`, labelled by its task name, due at `due`.
  std::string enqueue(const std::string& label, const std::string& queue = "q", int64_t due = kNow,
                      int32_t priority = 0) {
    EnqueueOptions o = request(label, queue);
    o.scheduled_at = due;
    o.priority = priority;
    return storage_enqueue(storage(), std::move(o), kNow).id;
  }

  std::string enqueue(EnqueueOptions o) { return storage_enqueue(storage(), std::move(o), kNow).id; }

  std::optional<Job> next(std::vector<std::string> queues = {"q"}, const NamespaceScope& scope = std::nullopt,
                          const DispatchOrder& order = {}, int64_t now = kNow) {
    return storage_dequeue_next(storage(), queues, now, scope, order);
  }

  std::vector<Job> batch(size_t limit, std::vector<std::string> queues = {"q"},
                         const DispatchOrder& order = {}) {
    return storage_dequeue_batch(storage(), queues, kNow, std::nullopt, limit, order);
  }

  // The labels (task names) of the jobs, in order.
  static std::vector<std::string> labels(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.task_name);
    return out;
  }

  // Drains the queue one dequeue at a time.
  std::vector<std::string> drain_one_by_one(const DispatchOrder& order) {
    std::vector<Job> taken;
    while (auto j = next({"q"}, std::nullopt, order)) taken.push_back(std::move(*j));
    return labels(taken);
  }

  std::optional<ClaimOwnerRow> claim_of(const std::string& id) const {
    return storage_get_execution_claim(storage(), id);
  }

  std::optional<RateLimitRow> bucket(const std::string& key) const { return probe().rate_limit_bucket(key); }

  bool take(const std::string& key, double max_tokens, double rate, int64_t now) {
    return storage_take_rate_limit_token(storage(), key, max_tokens, rate, now);
  }
};

// ---- order ----------------------------------------------------------------------------

TEST_P(Dispatch, PriorityThenDueTimeThenIdInEitherDirection) {
  struct Case {
    bool newest_first;
    std::vector<std::string> expected;
  };
  // Enqueued in this order (so ids ascend): label, priority, scheduled_at.
  const std::tuple<const char*, int32_t, int64_t> jobs[] = {
      {"p0@10", 0, 10}, {"p5@20", 5, 20}, {"p5@10", 5, 10}, {"p5@10'", 5, 10}};
  const Case cases[] = {
      {false, {"p5@10", "p5@10'", "p5@20", "p0@10"}},
      {true, {"p5@20", "p5@10'", "p5@10", "p0@10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newest_first ? "newest first" : "oldest first");
    DispatchOrder order;
    if (c.newest_first) order.newest_first("q");
    // Redis ignores "lifo": it serves every queue oldest first.
    const std::vector<std::string>& expected = kind() == StoreKind::Redis ? cases[0].expected : c.expected;
    for (const auto& [label, priority, due] : jobs) enqueue(label, "q", due, priority);
    EXPECT_EQ(drain_one_by_one(order), expected);

    for (const auto& [label, priority, due] : jobs) enqueue(label, "q", due, priority);
    EXPECT_EQ(labels(batch(10, {"q"}, order)), expected);
  }
}

TEST_P(Dispatch, TakenJobIsRunningWithStartedAtNowAndReadWhole) {
  EnqueueOptions o = request("whole");
  o.scheduled_at = kNow;
  o.metadata = R"({"m":1})";
  o.timeout_ms = INT64_MAX;
  o.result_ttl_ms = INT64_MAX;
  o.expires_at = INT64_MAX;
  const std::string id = enqueue(o);
  const std::optional<Job> taken = next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, id);
  EXPECT_EQ(taken->status, JobStatus::Running);
  EXPECT_EQ(taken->started_at, kNow);
  EXPECT_EQ(taken->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(taken->metadata, R"({"m":1})");
  EXPECT_EQ(taken->timeout_ms, INT64_MAX);
  EXPECT_EQ(*taken, job(id));
  EXPECT_FALSE(next());  // Running jobs are not candidates
}

TEST_P(Dispatch, DueAtNowIsTakenAndExpiryAtNowIsStillDue) {
  const std::string later = enqueue("later", "q", kNow + 1);
  EnqueueOptions at = request("expires-now");
  at.scheduled_at = kNow;
  at.expires_at = kNow;
  const std::string at_now = enqueue(at);
  EnqueueOptions past = at;
  past.task_name = "expired";
  past.expires_at = kNow - 1;
  past.priority = 9;  // met first
  const std::string expired = enqueue(past);

  std::optional<Job> taken = next();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, at_now);
  EXPECT_FALSE(next());
  EXPECT_TRUE(live(later));

  EXPECT_FALSE(live(expired));
  const Job archived = job(expired);
  EXPECT_EQ(archived.status, JobStatus::Cancelled);
  EXPECT_EQ(archived.completed_at, kNow);
  EXPECT_EQ(archived.error, "expired before execution");
}

TEST_P(Dispatch, NamespacesAreReadStrictly) {
  struct Case {
    std::optional<std::string> worker;
    std::optional<std::string> job;
    bool taken;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, true},
                        {std::nullopt, "a", false},
                        {"a", std::nullopt, false},
                        {"a", "a", true},
                        {"a", "b", false},
                        {"", std::nullopt, false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.worker.value_or("<none>") + " / " + c.job.value_or("<none>"));
    const std::string queue = "ns-" + std::to_string(round++);  // the job alone in it
    EnqueueOptions o = request("t", queue);
    o.scheduled_at = kNow;
    o.namespace_ = c.job;
    enqueue(o);
    const std::optional<Job> taken = next({queue}, c.worker);
    EXPECT_EQ(taken.has_value(), c.taken);
  }
}

TEST_P(Dispatch, DependenciesBlockUntilCompleteOrGone) {
  struct Case {
    const char* name;
    // What becomes of the dependency before the dequeue.
    std::function<void(const std::string&)> settle;
    bool taken;
  };
  const Case cases[] = {
      {"pending", [](const std::string&) {}, false},
      {"running", [this](const std::string& id) { set_status(id, JobStatus::Running); }, false},
      {"complete in jobs", [this](const std::string& id) { set_status(id, JobStatus::Complete, 5); }, true},
      {"complete in the archive", [this](const std::string& id) { finish(id, JobStatus::Complete); }, true},
      {"failed in the archive", [this](const std::string& id) { finish(id, JobStatus::Failed); }, false},
      {"cancelled in the archive", [this](const std::string& id) { finish(id, JobStatus::Cancelled); },
       false},
      {"deleted from both", [this](const std::string& id) { probe().remove_live_job(id); }, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "q-" + std::to_string(round++);  // of this case alone
    const std::string dep = enqueue("dep", "elsewhere-" + queue);
    // A second dependency, complete: the case's one alone decides.
    const std::string done = enqueue("done", "elsewhere-" + queue);
    finish(done, JobStatus::Complete);
    EnqueueOptions o = request("dependent", queue);
    o.scheduled_at = kNow;
    o.depends_on = {done, dep};
    const std::string dependent = enqueue(o);
    const std::string free = enqueue("free", queue, kNow + 0);  // behind the dependent
    c.settle(dep);

    // A blocked candidate costs a place in the window, not the scan.
    const std::vector<Job> taken = batch(10, {queue});
    const std::vector<std::string> expected =
        c.taken ? std::vector<std::string>{"dependent", "free"} : std::vector<std::string>{"free"};
    EXPECT_EQ(labels(taken), expected);
    if (!c.taken) {
      EXPECT_EQ(job(dependent).status, JobStatus::Pending);
    }
  }
}

TEST_P(Dispatch, QueuesAreVisitedInOrder) {
  enqueue("b1", "b");
  EXPECT_EQ(next({"a", "b"})->task_name, "b1");  // a has nothing due

  enqueue("a1", "a");
  enqueue("a2", "a");
  enqueue("b2", "b");
  enqueue("b3", "b");
  EXPECT_EQ(labels(batch(3, {"a", "b"})), (std::vector<std::string>{"a1", "a2", "b2"}));
  EXPECT_EQ(labels(batch(3, {"a", "b"})), (std::vector<std::string>{"b3"}));

  enqueue("c1", "c");
  EXPECT_FALSE(next({}));
  EXPECT_TRUE(batch(10, {}).empty());
  EXPECT_TRUE(batch(0, {"c"}).empty());
  EXPECT_TRUE(live(enqueue("c2", "c")));
  EXPECT_EQ(storage_count_pending_by_queue(storage(), "c"), 2);
}

TEST_P(Dispatch, BatchWindowStopsAtTheLimitLeavingLaterExpiriesAlone) {
  enqueue("first", "q", kNow, 5);
  EnqueueOptions o = request("expired");
  o.scheduled_at = kNow;
  o.expires_at = kNow - 1;
  const std::string expired = enqueue(o);
  EXPECT_EQ(labels(batch(1)), std::vector<std::string>{"first"});
  EXPECT_TRUE(live(expired));  // never looked at
  EXPECT_TRUE(batch(1).empty());
  EXPECT_FALSE(live(expired));
}

// ---- the two repairs of the dequeue -------------------------------------------------------

TEST_P(Dispatch, BatchFailingInALaterQueuePutsTheEarlierQueuesJobsBack) {
  // Both batch forms; the one that claims also takes its claims back.
  for (const bool claiming : {false, true}) {
    SCOPED_TRACE(claiming ? "claiming" : "plain");
    const std::string qa = claiming ? "ca" : "a", qb = claiming ? "cb" : "b";
    const std::string a1 = enqueue("a1", qa);
    const std::string a2 = enqueue("a2", qa);
    const std::string b1 = enqueue("b1", qb);
    // Any take of a job of queue b fails, as a broken store would fail it.
    probe().fail_job_writes(qb, "take refused");

    try {
      if (claiming) {
        storage_dequeue_claim_batch(storage(), {qa, qb}, kNow, std::nullopt, 5, {}, "w");
      } else {
        batch(5, {qa, qb});
      }
      FAIL() << "the batch should have failed";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), kind() == StoreKind::Redis ? QueueErrorKind::Redis : QueueErrorKind::Storage);
      EXPECT_NE(e.message().find(probe().write_fault_text("take refused")), std::string::npos) << e.message();
    }
    for (const std::string& id : {a1, a2, b1}) {
      const Job j = job(id);
      EXPECT_EQ(j.status, JobStatus::Pending) << id;
      EXPECT_FALSE(j.started_at) << id;
      EXPECT_FALSE(claim_of(id)) << id;
    }
    probe().clear_write_faults();
    EXPECT_EQ(labels(batch(5, {qa, qb})), (std::vector<std::string>{"a1", "a2", "b1"}));
  }
}

TEST_P(Dispatch, AClaimingBatchTakesWhatItsLimitAllowsOnceEachQueueIsHeld) {
  for (const char* label : {"a1", "a2", "a3"}) enqueue(label, "qa");
  for (const char* label : {"b1", "b2", "b3"}) enqueue(label, "qb");
  // The room grows from 1 to 4 while the call waits: a SQL store asks as
  // each queue's transaction begins, Redis takes what was asked.
  int asked = 0;
  const DequeueLimit grows{1, [&asked] {
                             ++asked;
                             return size_t{4};
                           }};
  const std::vector<ClaimedJob> taken =
      storage_dequeue_claim_batch(storage(), {"qa", "qb"}, kNow, std::nullopt, grows, {}, "w");
  std::vector<Job> jobs;
  for (const ClaimedJob& c : taken) {
    jobs.push_back(c.job);
    EXPECT_TRUE(c.epoch);
    EXPECT_EQ(c.job.status, JobStatus::Running);
  }
  const bool sql = kind() != StoreKind::Redis;
  using Labels = std::vector<std::string>;
  EXPECT_EQ(labels(jobs), sql ? (Labels{"a1", "a2", "a3", "b1"}) : (Labels{"a1"}));
  EXPECT_EQ(asked, sql ? 2 : 0);

  // No room left by then: that queue takes nothing and writes nothing.
  const DequeueLimit gone{3, [] { return size_t{0}; }};
  EXPECT_EQ(storage_dequeue_claim_batch(storage(), {"qa", "qb"}, kNow, std::nullopt, gone, {}, "w").size(),
            sql ? 0u : 3u);

  // With room for at most 2 the take stops there, however much is read for;
  // a count that falls while the call runs is what stands.
  enqueue("c1", "qc");
  enqueue("c2", "qc");
  enqueue("c3", "qc");
  const DequeueLimit falls{1, [] { return size_t{2}; }, 3};
  const std::vector<ClaimedJob> two =
      storage_dequeue_claim_batch(storage(), {"qc"}, kNow, std::nullopt, falls, {}, "w");
  EXPECT_EQ(two.size(), sql ? 2u : 1u);
  for (const ClaimedJob& c : two) EXPECT_TRUE(c.epoch);
}

TEST_P(Dispatch, AClaimingBatchClaimsWhatItTakesAndLeavesAnotherOwnersClaim) {
  EXPECT_TRUE(storage_dequeue_claim_batch(storage(), {"q"}, kNow, std::nullopt, 0, {}, "w").empty());
  const std::string a = enqueue("a", "q", kNow, 2);
  const std::string b = enqueue("b", "q", kNow, 1);
  const std::string c = enqueue("c", "q", kNow, 0);
  // b still carries the claim of an earlier dispatch by someone else.
  ASSERT_TRUE(storage_claim_execution(storage(), b, "other", kNow - 5));
  const std::vector<ClaimedJob> taken =
      storage_dequeue_claim_batch(storage(), {"q"}, kNow, std::nullopt, 2, {}, "w");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].job.id, a);
  EXPECT_EQ(taken[1].job.id, b);
  for (const ClaimedJob& t : taken) {
    EXPECT_EQ(t.job.status, JobStatus::Running);
    EXPECT_EQ(t.job.started_at, std::optional<int64_t>(kNow));
  }
  ASSERT_TRUE(taken[0].epoch);
  EXPECT_EQ(claim_of(a), (ClaimOwnerRow{"w", *taken[0].epoch}));
  EXPECT_EQ(probe().claim_of(a)->claimed_at, kNow);
  EXPECT_FALSE(taken[1].epoch);
  EXPECT_EQ(claim_of(b)->worker_id, "other");
  EXPECT_EQ(job(c).status, JobStatus::Pending);
  EXPECT_FALSE(claim_of(c));
}

TEST_P(Dispatch, AClaimingSingleDequeueWalksTheSingleWindowAndClaimsWhatItTakes) {
  EXPECT_FALSE(storage_dequeue_claim_next(storage(), {}, kNow, std::nullopt, {}, "w"));
  EXPECT_FALSE(storage_dequeue_claim_next(storage(), {"q"}, kNow, std::nullopt, {}, "w"));
  // Ahead of the free job: an expired one (archived on the way) and more
  // blocked ones than a batch of one would look at.
  EnqueueOptions gone = request("expired");
  gone.scheduled_at = kNow;
  gone.priority = 9;
  gone.expires_at = kNow - 1;
  const std::string expired = enqueue(gone);
  const std::string dep = enqueue("dep", "elsewhere");
  for (int k = 0; k < 6; ++k) {
    EnqueueOptions o = request("blocked");
    o.scheduled_at = kNow;
    o.priority = 5;
    o.depends_on = {dep};
    enqueue(o);
  }
  const std::string free = enqueue("free", "q", kNow, 0);
  const std::string later = enqueue("later", "q", kNow, -1);
  std::optional<ClaimedJob> taken = storage_dequeue_claim_next(storage(), {"q"}, kNow, std::nullopt, {}, "w");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->job.id, free);
  EXPECT_EQ(taken->job.status, JobStatus::Running);
  EXPECT_EQ(taken->job.started_at, std::optional<int64_t>(kNow));
  ASSERT_TRUE(taken->epoch);
  EXPECT_EQ(claim_of(free), (ClaimOwnerRow{"w", *taken->epoch}));
  EXPECT_FALSE(live(expired));
  EXPECT_EQ(job(later).status, JobStatus::Pending);
  EXPECT_FALSE(claim_of(later));

  // A job still carrying another owner's claim is taken and left to it.
  ASSERT_TRUE(storage_claim_execution(storage(), later, "other", kNow - 5));
  taken = storage_dequeue_claim_next(storage(), {"q"}, kNow, std::nullopt, {}, "w");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->job.id, later);
  EXPECT_EQ(taken->job.status, JobStatus::Running);
  EXPECT_FALSE(taken->epoch);
  EXPECT_EQ(claim_of(later)->worker_id, "other");
}

TEST_P(Dispatch, TheSingleDequeueWalksAWindowAndReadsAtMostOneMorePastIt) {
  // Blocked candidates ahead of a free job, an expired one among them at
  // `expired_at` (archived on the way, it holds its place): a first call
  // walks the window of 100 and, all of it blocked, the next 100; a free
  // job further back is left to the next call, which goes on from there.
  struct Case {
    int blocked;
    int expired_at;  // -1: none
    bool taken_first;
  };
  const Case cases[] = {{30, -1, true},   {99, -1, true},   {100, -1, true}, {199, -1, true},
                        {200, -1, false}, {198, 40, true}, {199, 40, false}};
  const std::string dep = enqueue("dep", "elsewhere");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.blocked << " blocked, expired at " << c.expired_at);
    const std::string queue = "w-" + std::to_string(round++);
    std::string expired;
    for (int k = 0; k < c.blocked; ++k) {
      if (k == c.expired_at) {
        EnqueueOptions gone = request("expired", queue);
        gone.scheduled_at = kNow;
        gone.priority = 5;
        gone.expires_at = kNow - 1;
        expired = enqueue(gone);
      }
      EnqueueOptions o = request("blocked", queue);
      o.scheduled_at = kNow;
      o.priority = 5;
      o.depends_on = {dep};
      enqueue(o);
    }
    const std::string free = enqueue("free", queue, kNow, 0);
    std::optional<Job> taken = next({queue});
    EXPECT_EQ(taken.has_value(), c.taken_first);
    if (!taken) taken = next({queue});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, free);
    EXPECT_EQ(job(free).status, JobStatus::Running);
    if (!expired.empty()) EXPECT_FALSE(live(expired));
  }
}

TEST_P(Dispatch, AJobBehindMoreBlockedDependentsThanTheWindowIsReachedAndRunsFirst) {
  // The job its dependents wait on sits behind them: delayed, of a lower
  // priority, or put back for a retry. Successive dequeues sweep past the
  // window until they reach it, each reading no more than a few windows of
  // candidates however long the backlog; once it is complete, the
  // dependents follow.
  enum class Behind { Delayed, LowerPriority, Retried };
  struct Case {
    const char* name;
    Behind behind;
    size_t batch;  // 0: the single dequeue
  };
  const Case cases[] = {
      {"delayed, single", Behind::Delayed, 0},       {"delayed, batch", Behind::Delayed, 4},
      {"lower priority, single", Behind::LowerPriority, 0}, {"lower priority, batch", Behind::LowerPriority, 4},
      {"retried, single", Behind::Retried, 0},       {"retried, batch", Behind::Retried, 4},
  };
  constexpr int kDependents = 250;
  constexpr int64_t kLater = kNow + 1000;  // when the delayed or retried root is due
  int64_t most_read = 0;
  g_dequeue_read_trace.set([&](std::string_view, int64_t read) { most_read = std::max(most_read, read); });
  // Disarmed however the test ends: the trace refers to this frame.
  struct Disarm {
    ~Disarm() { g_dequeue_read_trace.set({}); }
  } disarm;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "d-" + std::to_string(round++);
    const int64_t window = c.batch == 0 ? kDequeueWindow : static_cast<int64_t>(4 * c.batch);
    EnqueueOptions r = request("root", queue);
    r.scheduled_at = c.behind == Behind::Delayed ? kLater : kNow;
    r.priority = c.behind == Behind::LowerPriority ? -1 : 0;
    const std::string root = enqueue(r);
    for (int k = 0; k < kDependents; ++k) {
      EnqueueOptions o = request("dependent", queue);
      o.scheduled_at = kNow;
      o.depends_on = {root};
      enqueue(o);
    }
    if (c.behind == Behind::Retried) {
      ASSERT_EQ(next({queue})->id, root);
      storage_reschedule_job(storage(), root, kLater, std::nullopt);
    }
    const auto dequeue = [&]() -> std::vector<Job> {
      if (c.batch > 0) return storage_dequeue_batch(storage(), {queue}, kLater, std::nullopt, c.batch, {});
      std::vector<Job> one;
      if (std::optional<Job> j = next({queue}, std::nullopt, {}, kLater)) one.push_back(std::move(*j));
      return one;
    };
    most_read = 0;
    std::vector<Job> taken;
    int calls = 0;
    while (taken.empty() && calls < kDependents) {
      taken = dequeue();
      ++calls;
    }
    ASSERT_EQ(labels(taken), std::vector<std::string>{"root"});
    EXPECT_LE(calls, kDependents / window + 1);
    EXPECT_LE(most_read, 3 * window);
    finish(root, JobStatus::Complete);
    int dependents = 0;
    for (std::vector<Job> more = dequeue(); !more.empty(); more = dequeue()) {
      for (const Job& j : more) EXPECT_EQ(j.task_name, "dependent");
      dependents += static_cast<int>(more.size());
    }
    EXPECT_EQ(dependents, kDependents);
  }
}

TEST_P(Dispatch, DependentsOfAnExpiredJobAreCancelledAfterTheScan) {
  EnqueueOptions o = request("root", "q");
  o.scheduled_at = kNow;
  o.expires_at = kNow - 1;
  o.priority = 9;
  const std::string root = enqueue(o);
  EnqueueOptions child = request("child", "q");
  child.scheduled_at = kNow;
  child.depends_on = {root};
  const std::string middle = enqueue(child);
  child.task_name = "grandchild";
  child.queue = "elsewhere";
  child.depends_on = {middle};
  const std::string leaf = enqueue(child);

  EXPECT_FALSE(next());
  for (const std::string& id : {middle, leaf}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(live(id));
    const Job j = job(id);
    EXPECT_EQ(j.status, JobStatus::Cancelled);
    EXPECT_EQ(j.error, "dependency cancelled: " + root);
    EXPECT_EQ(j.completed_at, kNow);
  }
}

// ---- claims ---------------------------------------------------------------------------

TEST_P(Dispatch, ASecondClaimIsRefusedAndLeavesTheFirst) {
  const std::optional<int64_t> first = storage_claim_execution(storage(), "j", "w1", kNow);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 0);
  EXPECT_FALSE(storage_claim_execution(storage(), "j", "w2", kNow + 1));
  EXPECT_EQ(claim_of("j"), (ClaimOwnerRow{"w1", *first}));
  EXPECT_EQ(probe().claim_of("j")->claimed_at, kNow);
}

TEST_P(Dispatch, BatchClaimAnswersPerIdInOrder) {
  EXPECT_TRUE(storage_claim_executions(storage(), {}, "w", kNow).empty());
  ASSERT_TRUE(storage_claim_execution(storage(), "x", "other", kNow));
  const auto epochs = storage_claim_executions(storage(), {"x", "y", "y"}, "w", kNow);
  ASSERT_EQ(epochs.size(), 3u);
  EXPECT_FALSE(epochs[0]);
  ASSERT_TRUE(epochs[1]);
  EXPECT_FALSE(epochs[2]);  // the same id again meets its own claim
  EXPECT_EQ(claim_of("y"), (ClaimOwnerRow{"w", *epochs[1]}));
  EXPECT_EQ(claim_of("x")->worker_id, "other");
}

TEST_P(Dispatch, TwelveThousandAndOneClaimsInOneCall) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12001; ++i) ids.push_back("job-" + std::to_string(i));
  const auto epochs = storage_claim_executions(storage(), ids, "w", kNow);
  ASSERT_EQ(epochs.size(), ids.size());
  std::set<int64_t> distinct;
  for (const auto& e : epochs) {
    ASSERT_TRUE(e);
    ASSERT_GE(*e, 0);
    distinct.insert(*e);
  }
  EXPECT_GT(distinct.size(), 12000u);  // fresh draws; a repeat is a 1 in 2^40 event
  const std::vector<ClaimRecord> stored = probe().claims();
  EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                          [](const ClaimRecord& c) { return c.owner == "w" && c.claimed_at == kNow; }),
            12001);
  EXPECT_EQ(claim_of("job-12000")->epoch, epochs.back());
  const auto again = storage_claim_executions(storage(), ids, "w2", kNow);
  EXPECT_TRUE(std::none_of(again.begin(), again.end(), [](const auto& e) { return e.has_value(); }));
}

// What maintenance and the result handler do to claims: a release, a
// reclaim and a take-over each move or remove a claim only from the holder,
// epoch or age they name, and the purge spares the claim of a Running job.
TEST_P(Dispatch, ClaimsMoveAndGoOnlyAsTheirHolderEpochAndAgeAllow) {
  const std::string running = enqueue("running");
  set_status(running, JobStatus::Running);
  const std::string other = enqueue("other");
  ASSERT_TRUE(storage_claim_execution(storage(), running, "host:1", kNow));
  const std::optional<int64_t> held = storage_claim_execution(storage(), other, "host:1", kNow);
  ASSERT_TRUE(held);

  EXPECT_FALSE(storage_release_attempt_claim(storage(), other, "host:1", *held + 1));
  EXPECT_FALSE(storage_release_attempt_claim(storage(), other, "host", *held));
  EXPECT_TRUE(claim_of(other));
  EXPECT_TRUE(storage_release_attempt_claim(storage(), other, "host:1", *held));
  EXPECT_FALSE(claim_of(other));

  EXPECT_FALSE(storage_reclaim_execution(storage(), running, "host", "w2", kNow + 1).first);
  const auto [moved, reclaimed] = storage_reclaim_execution(storage(), running, "host:1", "w2", kNow + 1);
  EXPECT_TRUE(moved);
  EXPECT_EQ(claim_of(running), (ClaimOwnerRow{"w2", reclaimed}));

  // Claimed at kNow + 1: a deadline before that leaves it, one at it moves it.
  EXPECT_FALSE(storage_take_over_execution(storage(), running, "w3", kNow, kNow + 10));
  const std::optional<int64_t> taken =
      storage_take_over_execution(storage(), running, "w3", kNow + 1, kNow + 10);
  ASSERT_TRUE(taken);
  EXPECT_EQ(claim_of(running), (ClaimOwnerRow{"w3", *taken}));
  // No claim at all: the taker claims it.
  const std::optional<int64_t> fresh = storage_take_over_execution(storage(), other, "w3", kNow, kNow + 10);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(claim_of(other), (ClaimOwnerRow{"w3", *fresh}));

  // Two hours on, the purge of claims older than an hour keeps the Running
  // job's.
  constexpr int64_t kHour = 3'600'000;
  EXPECT_EQ(storage_purge_execution_claims(storage(), kNow + kHour), 1u);
  EXPECT_EQ(claim_of(running), (ClaimOwnerRow{"w3", *taken}));
  EXPECT_FALSE(claim_of(other));
}

// ---- token buckets --------------------------------------------------------------------------

TEST_P(Dispatch, TokenBucketCases) {
  struct Take {
    int64_t at;
    double max_tokens;
    double rate;
    bool taken;
    double stored;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
  };
  const Case cases[] = {
      {"two a second", {{0, 2, 1, true, 1}, {0, 2, 1, true, 0}, {0, 2, 1, false, 0}, {1000, 2, 1, true, 0}}},
      {"five then refused, one a second later",
       {{0, 5, 1, true, 4},
        {0, 5, 1, true, 3},
        {0, 5, 1, true, 2},
        {0, 5, 1, true, 1},
        {0, 5, 1, true, 0},
        {0, 5, 1, false, 0},
        {1000, 5, 1, true, 0}}},
      {"below one never allows", {{0, 0.5, 1, false, 0.5}, {5000, 0.5, 1, false, 0.5}}},
      {"fractional refill", {{0, 1.5, 1, true, 0.5}, {500, 1.5, 1, true, 0}}},
      {"a clock stepping back refills nothing",
       {{1000, 1, 1, true, 0}, {0, 1, 1, false, 0}, {999, 1, 1, false, 0.999}}},
      {"the call's capacity caps the level", {{0, 10, 1, true, 9}, {0, 3, 1, true, 2}}},
      {"a new bucket starts full", {{0, 3, 1, true, 2}}},
      {"two a second, 499 ms later", {{0, 1, 2, true, 0}, {499, 1, 2, false, 0.998}}},
      {"two a second, 500 ms later", {{0, 1, 2, true, 0}, {500, 1, 2, true, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("key:") + c.name;
    int step = 0;
    for (const Take& t : c.takes) {
      SCOPED_TRACE(step++);
      EXPECT_EQ(take(key, t.max_tokens, t.rate, kNow + t.at), t.taken);
      const std::optional<RateLimitRow> row = bucket(key);
      ASSERT_TRUE(row);
      EXPECT_DOUBLE_EQ(row->tokens, t.stored);
      EXPECT_EQ(row->last_refill, kNow + t.at);  // moves on every call
      // The SQL stores keep the first call's capacity and rate; Redis
      // records the last call's. Neither is read back: each call refills
      // with its own.
      const Take& kept = kind() == StoreKind::Redis ? t : c.takes.front();
      EXPECT_EQ(row->max_tokens, kept.max_tokens);
      EXPECT_EQ(row->refill_rate, kept.rate);
    }
  }
}

TEST_P(Dispatch, AnUnlimitedBucketGrantsEveryCall) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(take("unlimited", kInf, kInf, kNow + i / 2)) << i;
  EXPECT_FALSE(take("empty", 0, kInf, kNow));
}

// ---- running count, reschedule, claim release -------------------------------------------------

TEST_P(Dispatch, RunningCountWithoutANamespaceCountsEveryNamespace) {
  for (const char* ns : {"a", "b"}) {
    EnqueueOptions o = request("send");
    o.namespace_ = std::string(ns);
    set_status(enqueue(o), JobStatus::Running);
  }
  set_status(enqueue("send"), JobStatus::Running);
  enqueue("send");  // pending
  EXPECT_EQ(storage_count_running_by_task(storage(), "send", std::nullopt), 3);
  EXPECT_EQ(storage_count_running_by_task(storage(), "send", "a"), 1);
  EXPECT_EQ(storage_count_running_by_task(storage(), "other", std::nullopt), 0);
}

TEST_P(Dispatch, RescheduleResetsAnyJobAndRefusesAMissingOne) {
  try {
    storage_reschedule_job(storage(), "missing", kNow, std::nullopt);
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::JobNotFound);
    EXPECT_EQ(e.message(), "job not found: missing");
  }
  const std::string id = enqueue("r");
  ASSERT_TRUE(next());
  edit_job(id, [](Job& j) {
    j.error = "boom";
    j.completed_at = 3;
  });
  claim(id);
  EXPECT_THROW(storage_reschedule_job(storage(), id, kNow + 500, "other-namespace"), QueueError);
  storage_reschedule_job(storage(), id, kNow + 500, std::nullopt);
  const Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.scheduled_at, kNow + 500);
  EXPECT_FALSE(j.started_at || j.completed_at || j.error);
  EXPECT_TRUE(claim_of(id));  // the caller releases the claim itself
}

TEST_P(Dispatch, ClaimReleaseHonoursTheNamespace) {
  EnqueueOptions o = request("c");
  o.namespace_ = "a";
  const std::string id = enqueue(o);
  claim(id);
  storage_clear_execution_claim(storage(), id, "b");
  EXPECT_TRUE(claim_of(id));
  storage_clear_execution_claim(storage(), id, "a");
  EXPECT_FALSE(claim_of(id));
  storage_clear_execution_claim(storage(), id, std::nullopt);  // none left: no error
  claim(id);
  storage_clear_execution_claim(storage(), id, std::nullopt);
  EXPECT_FALSE(claim_of(id));
}

// ---- the put-back of a stopping worker's jobs -------------------------------------------------

// Only jobs still on the attempt given go back, each once, in one call; the
// others are left as they are.
TEST_P(Dispatch, PutBackHandsBackOnlyTheJobsStillOnTheirAttempt) {
  const AttemptClaim held{"w", 0, 1};  // the claim claim() writes
  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;
    AttemptClaim claim;
    std::optional<std::string> error;
    bool back;
  };
  const std::vector<Case> cases = {
      {"started", [&](const std::string& id) { claim(id); }, held, "stopped", true},
      {"never started", [&](const std::string& id) { claim(id); }, held, std::nullopt, true},
      {"not yet claimed", [](const std::string&) {}, held, "stopped", true},
      {"an epoch-less caller", [&](const std::string& id) { claim(id); }, AttemptClaim{"w", 0, std::nullopt},
       std::nullopt, true},
      {"claimed by another owner",
       [&](const std::string& id) { probe().put_claim(ClaimRecord{id, "other", 1, 1}); }, held, "stopped", false},
      {"claimed under another epoch", [&](const std::string& id) { claim(id); }, AttemptClaim{"w", 0, 2},
       "stopped", false},
      {"on a later attempt",
       [&](const std::string& id) {
         claim(id);
         edit_job(id, [](Job& j) { j.retry_count = 1; });
       },
       held, "stopped", false},
      {"finished", [&](const std::string& id) { set_status(id, JobStatus::Pending); }, held, "stopped", false},
  };
  std::vector<AttemptPutBack> attempts;
  std::vector<std::string> ids;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const std::string id = enqueue(c.name);
    edit_job(id, [](Job& j) {
      j.status = JobStatus::Running;
      j.started_at = 10;
      j.error = "last attempt";
    });
    c.arrange(id);
    ids.push_back(id);
    attempts.push_back(AttemptPutBack{id, c.claim, c.error});
    if (c.back) expected.push_back(id);
  }
  attempts.push_back(attempts.front());               // listed twice: back once
  attempts.push_back(AttemptPutBack{std::string(300, 'x'), held, "stopped"});  // no job can have it

  EXPECT_EQ(storage_put_back_attempts(storage(), attempts, std::nullopt, kNow + 7), expected);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Job j = job(ids[i]);
    const std::vector<JobError> errors = storage_get_job_errors(storage(), ids[i], std::nullopt);
    if (!c.back) {
      EXPECT_EQ(j.status, c.name == "finished" ? JobStatus::Pending : JobStatus::Running) << c.name;
      EXPECT_EQ(j.error, std::optional<std::string>("last attempt")) << c.name;
      EXPECT_TRUE(errors.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(j.status, JobStatus::Pending) << c.name;
    EXPECT_EQ(j.scheduled_at, kNow + 7) << c.name;
    EXPECT_FALSE(j.started_at || j.completed_at || j.error) << c.name;
    EXPECT_EQ(j.retry_count, 0) << c.name;
    EXPECT_FALSE(claim_of(ids[i])) << c.name;
    if (c.error) {
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(errors[0].attempt, 0);
      EXPECT_EQ(errors[0].error, *c.error);
      EXPECT_EQ(errors[0].failed_at, kNow + 7);
    } else {
      EXPECT_TRUE(errors.empty()) << c.name;
    }
  }
  EXPECT_TRUE(claim_of(ids[4]) && claim_of(ids[5]) && claim_of(ids[6]));
  EXPECT_TRUE(storage_put_back_attempts(storage(), {}, std::nullopt, kNow).empty());
}

// A caller of a namespace hands back only that namespace's jobs.
TEST_P(Dispatch, PutBackHonoursTheNamespace) {
  EnqueueOptions o = request("n");
  o.namespace_ = "a";
  const std::string id = enqueue(o);
  set_running(id);
  claim(id);
  const std::vector<AttemptPutBack> attempts = {AttemptPutBack{id, AttemptClaim{"w", 0, 1}, std::nullopt}};
  EXPECT_TRUE(storage_put_back_attempts(storage(), attempts, "b", kNow).empty());
  EXPECT_EQ(job(id).status, JobStatus::Running);
  EXPECT_EQ(storage_put_back_attempts(storage(), attempts, "a", kNow), std::vector<std::string>{id});
  EXPECT_EQ(job(id).status, JobStatus::Pending);
}

TEST_P(Dispatch, RoutedThroughTheStorageShims) {
  const std::string id = enqueue("routed");
  const std::optional<Job> taken = storage_dequeue_next(storage(), {"q"}, kNow, std::nullopt, {});
  ASSERT_TRUE(taken);
  const auto epochs = storage_claim_executions(storage(), {id}, "w", kNow);
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_TRUE(epochs[0]);
  EXPECT_FALSE(storage_claim_execution(storage(), id, "w", kNow));
  EXPECT_EQ(storage_count_running_by_task(storage(), "routed", std::nullopt), 1);
  EXPECT_TRUE(storage_take_rate_limit_token(storage(), "queue:q", 1, 1, kNow));
  storage_clear_execution_claim(storage(), id, std::nullopt);
  storage_reschedule_job(storage(), id, kNow, std::nullopt);
  EXPECT_EQ(storage_dequeue_batch(storage(), {"q"}, kNow, std::nullopt, 2, {}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Dispatch, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
