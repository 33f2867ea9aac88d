// The maintenance sweeps and archive purges on Redis beyond what the
// Maintenance and Purge suites hold every store to: the keys an expiry
// leaves, a dispatch taking a job during the expiry sweep, the Running-set
// entries the listings must not trust, a claim that lapsed, and the expiry
// index's backfill.
#include "storage/redis_ops/maintenance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "common/error.h"
#include "ops/ops_fixture.h"
#include "storage/redis/key_space.h"
#include "storage/redis_ops/dequeue.h"
#include "storage/redis_ops/purges.h"
#include "redis_fixture.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel {
namespace {

using ::tarvel::testing::ClaimRecord;
using ::tarvel::testing::JobPlace;
using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kNow = 1'700'000'000'000;

class RedisSweeps : public OpsTest {
 protected:
  void TearDown() override {
    set_redis_expiry_knob({});
    OpsTest::TearDown();
  }
  const RedisStore& store() const { return storage().redis(); }
  RedisKeys keys() const { return store().keys(); }
  RedisConnection conn() const { return open_redis_connection(store()); }

  std::string enqueue(EnqueueOptions o) { return storage_enqueue(storage(), std::move(o), kNow - 10).id; }
  std::string expiring(int64_t expires_at) {
    EnqueueOptions o = request();
    o.expires_at = expires_at;
    return enqueue(std::move(o));
  }
  // A Running job started at `started_at` with `timeout_ms`.
  std::string running(int64_t started_at, int64_t timeout_ms, std::optional<std::string> ns = std::nullopt) {
    EnqueueOptions o = request();
    o.timeout_ms = timeout_ms;
    o.namespace_ = std::move(ns);
    const std::string id = enqueue(std::move(o));
    edit_job(id, [&](Job& j) {
      j.status = JobStatus::Running;
      j.started_at = started_at;
    });
    return id;
  }
  static std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Expiry is strict, and an expired job leaves every live key: only its
// archived copy and the archive indexes remain. Its dependent is cancelled
// with the expired job's id.
TEST_P(RedisSweeps, AnExpiredJobLeavesOnlyItsArchiveAndCancelsItsDependents) {
  const std::string gone = expiring(kNow - 1);
  EXPECT_EQ(redis_expire_pending_jobs(store(), kNow), 1u);
  const std::vector<std::string> expected = {
      "archived:" + gone + " string", "archived:all zset", "archived:by_queue:q set", "archived:status:5 set"};
  EXPECT_EQ(::tarvel::testing::redis_job_family_keys(store()), expected) << redis_keys();
  const Job j = job(gone);
  EXPECT_EQ(j.status, JobStatus::Cancelled);
  EXPECT_EQ(j.error, std::optional<std::string>("expired"));
  EXPECT_EQ(j.completed_at, kNow);

  const std::string edge = expiring(kNow), never = expiring(LLONG_MAX);
  const std::string root = expiring(kNow - 1);
  EnqueueOptions dep = request();
  dep.depends_on = {root};
  const std::string child = enqueue(dep);
  EXPECT_EQ(redis_expire_pending_jobs(store(), kNow), 1u);
  EXPECT_TRUE(live(edge));
  EXPECT_TRUE(live(never));
  EXPECT_EQ(job(child).status, JobStatus::Cancelled);
  EXPECT_EQ(job(child).error, std::optional<std::string>("dependency cancelled: " + root));
}

// A dispatch taking the job between the sweep's read and its write wins:
// the job runs on, is not counted, and its dependents wait.
TEST_P(RedisSweeps, AJobTakenDuringTheExpirySweepRunsOn) {
  const std::string taken = expiring(kNow - 1);
  EnqueueOptions dep = request("task", "other");
  dep.depends_on = {taken};
  const std::string child = enqueue(dep);
  set_redis_expiry_knob([&](std::string_view id) {
    if (id == taken) ASSERT_TRUE(redis_dequeue_next(store(), "q", kNow - 2, std::nullopt));
  });
  EXPECT_EQ(redis_expire_pending_jobs(store(), kNow), 0u);
  EXPECT_TRUE(live(taken));
  EXPECT_EQ(job(taken).status, JobStatus::Running);
  EXPECT_FALSE(probe().has_job(JobPlace::Archived, taken));
  EXPECT_EQ(job(child).status, JobStatus::Pending);
}

// What the Running set names is read again: a missing document, one that
// says Pending, one without started_at are never listed; the time-out
// needs a deadline (timeout_ms > 0) passed strictly, without overflow; an
// owner is the claim up to its last ':' or the whole value; a namespace
// lists only its own jobs.
TEST_P(RedisSweeps, TheRunningListingsTrustOnlyTheDocument) {
  const std::string late = running(kNow - 1001, 1000), on_time = running(kNow - 1000, 1000),
                    no_deadline = running(kNow - 3'600'000, 0), huge = running(0, LLONG_MAX),
                    overflow = running(LLONG_MAX - 5, LLONG_MAX), in_ns = running(kNow - 5000, 1000, "n");
  const std::string unstarted = running(kNow - 5000, 1000);
  edit_job(unstarted, [](Job& j) { j.started_at.reset(); });
  const std::string pending = enqueue(request());
  conn().command({"SADD", keys().jobs_status(1), pending});
  conn().command({"SADD", keys().jobs_status(1), "missing"});

  EXPECT_EQ(ids_of(redis_reap_timed_out_jobs(store(), kNow, NamespaceScope::any())), sorted({late, in_ns}));
  EXPECT_EQ(ids_of(redis_reap_timed_out_jobs(store(), kNow, NamespaceScope("n"))), std::vector<std::string>{in_ns});
  EXPECT_TRUE(redis_reap_timed_out_jobs(store(), kNow, NamespaceScope("m")).empty());
  (void)on_time, (void)no_deadline, (void)huge, (void)overflow;

  conn().command({"SET", keys().exec_claim(late), "w:1:2.3"});
  conn().command({"SET", keys().exec_claim(on_time), "bare"});
  conn().command({"SET", keys().exec_claim(in_ns), "live:5.1"});
  conn().command({"SET", keys().exec_claim(pending), "gone:5.1"});
  conn().command({"SET", keys().exec_claim("missing"), "gone:5.1"});
  using Orphans = std::vector<std::pair<std::string, std::string>>;
  const auto orphans = [&](const std::vector<std::string>& alive, const NamespaceScope& scope) {
    Orphans out;
    for (auto& [j, owner] : redis_recover_orphaned_jobs(store(), alive, scope)) out.emplace_back(j.id, owner);
    std::sort(out.begin(), out.end());
    return out;
  };
  Orphans expected{{late, "w:1"}, {on_time, "bare"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(orphans({"live"}, NamespaceScope::any()), expected);
  EXPECT_EQ(orphans({"live", "w:1", "bare"}, NamespaceScope::any()), Orphans{});
  EXPECT_EQ(orphans({"other"}, NamespaceScope("n")), (Orphans{{in_ns, "live"}}));
  EXPECT_EQ(orphans({}, NamespaceScope::any()), Orphans{});
}

// Without a claim a Running job is listed once it started before the
// cut-off; one whose claim key lapsed (its id still indexed by claim time)
// is not.
TEST_P(RedisSweeps, AJobWhoseClaimLapsedIsNotUnclaimed) {
  const std::string never = running(kNow - 30001, 0), recent = running(kNow - 30000, 0),
                    lapsed = running(kNow - 30001, 0), claimed = running(kNow - 30001, 0);
  probe().put_claim(ClaimRecord{lapsed, "w", 1, kNow - 30001});
  conn().command({"DEL", keys().exec_claim(lapsed)});
  probe().put_claim(ClaimRecord{claimed, "w", 1, kNow - 30001});
  (void)recent;
  EXPECT_EQ(ids_of(redis_list_unclaimed_running_jobs(store(), kNow - 30000, NamespaceScope::any())),
            std::vector<std::string>{never});
  EXPECT_TRUE(redis_list_unclaimed_running_jobs(store(), kNow - 30000, NamespaceScope("n")).empty());
}

// The backfill of archived:expiry goes not started -> running (a cursor
// saved) -> done ("1", the cursor gone), one ZSCAN step per purge; jobs it
// indexes then go by their own deadline. Missing documents leave their
// index uncounted; the window keeps the error list.
TEST_P(RedisSweeps, TheExpiryIndexIsBackfilledAcrossPurges) {
  for (int i = 0; i < 700; ++i) conn().command({"ZADD", keys().archived_all(), "5", "ghost" + std::to_string(i)});
  Job old;
  old.id = "old-ttl";
  old.queue = "q";
  old.task_name = "t";
  old.status = JobStatus::Complete;
  old.completed_at = 100;
  old.result_ttl_ms = 50;
  probe().put_archived_job(old);
  conn().command({"ZREM", keys().archived_expiry(), old.id});  // stored before the index existed

  uint64_t purged = redis_purge_completed_with_ttl(store(), std::nullopt, kNow);
  const std::optional<std::string> cursor = conn().command({"GET", keys().archived_expiry_cursor()}).string_or_nil();
  ASSERT_TRUE(cursor);
  EXPECT_NE(*cursor, "0");
  EXPECT_FALSE(conn().command({"GET", keys().archived_expiry_backfilled()}).string_or_nil());

  for (int step = 0; step < 10 && !conn().command({"GET", keys().archived_expiry_backfilled()}).string_or_nil();
       ++step) {
    purged += redis_purge_completed_with_ttl(store(), std::nullopt, kNow);
  }
  EXPECT_EQ(conn().command({"GET", keys().archived_expiry_backfilled()}).string_or_nil(),
            std::optional<std::string>("1"));
  EXPECT_EQ(conn().command({"EXISTS", keys().archived_expiry_cursor()}).integer(), 0);
  purged += redis_purge_completed_with_ttl(store(), std::nullopt, kNow);
  EXPECT_EQ(purged, 1u);
  EXPECT_FALSE(probe().has_job(JobPlace::Archived, old.id));

  // The window: the ghosts leave archived:all uncounted, an old job without
  // a time-to-live goes, its error list stays.
  Job plain = old;
  plain.id = "plain";
  plain.result_ttl_ms.reset();
  probe().put_archived_job(plain);
  probe().put_job_error(JobError{plain.id, "e", 1, "boom", 100});
  conn().command({"ZADD", keys().archived_expiry(), "5", "ghost-ttl"});
  EXPECT_EQ(redis_count_expirable_archived_jobs(store(), 1000, kNow), 2u);  // ghost-ttl and plain
  EXPECT_EQ(redis_purge_completed_with_ttl(store(), 1000, kNow), 1u);
  EXPECT_EQ(conn().command({"ZCARD", keys().archived_all()}).integer(), 0);
  EXPECT_EQ(conn().command({"ZCARD", keys().archived_expiry()}).integer(), 0);
  EXPECT_EQ(probe().count(::tarvel::testing::Record::JobError), 1);
}

TEST_P(RedisSweeps, ABackfillCursorThatIsNoNumberFailsThePurge) {
  conn().command({"SET", keys().archived_expiry_cursor(), "12x"});
  EXPECT_EQ(::tarvel::testing::error_of([&] { redis_purge_completed_with_ttl(store(), std::nullopt, kNow); }).kind(),
            QueueErrorKind::Redis);
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisSweeps, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
