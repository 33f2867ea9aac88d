// The Redis forms of the test machinery: the key snapshot, and the probe
// keeping the key layout's index membership as the store's writers keep it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "common/number_text.h"
#include "model/job_json.h"
#include "redis_fixture.h"
#include "storage/storage.h"
#include "support/redis_keys_snapshot.h"
#include "support/store_probe.h"

namespace tarvel {
namespace {

using testing::RedisKeyEntry;
using testing::RedisStoreTest;

// Keeps the snapshot's order. The first test shows that order is by name with the store's key
// prefix removed, so the expectations below are written sorted and unprefixed.
std::vector<std::string> key_names(const RedisStore& store) {
  std::vector<std::string> out;
  for (const RedisKeyEntry& e : testing::redis_snapshot(store)) out.push_back(e.key);
  return out;
}

TEST_F(RedisStoreTest, SnapshotListsEveryKeyWithItsTypeAndContent) {
  RedisConnection conn = open_redis_connection(store_);
  const auto k = [&](const char* part) { return store_.key_prefix + part; };
  // The value is four bytes: a quote, a newline and a NUL. It is given with an explicit length so
  // the NUL is kept, and the snapshot must show each of the three escaped.
  conn.command({"SET", k("s"), std::string("a\"\n\0", 4)});
  conn.command({"RPUSH", k("l"), "b", "a"});
  conn.command({"SADD", k("set"), "b", "a"});
  // Scores are given out of order, and the snapshot lists y (-1.5) before x (2), ordering members
  // by score.
  conn.command({"ZADD", k("z"), "2", "x", "-1.5", "y"});
  // Fields go in as f2 then f1, but the snapshot lists them sorted, as it does set members. The
  // list keeps its push order b, a.
  conn.command({"HSET", k("h"), "f2", "2", "f1", "1"});
  conn.command({"XADD", k("x"), "1-0", "payload", "p"});
  conn.command({"SET", "other:s", "never listed"});  // outside the prefix
  EXPECT_EQ(testing::redis_snapshot(store_),
            (std::vector<RedisKeyEntry>{{"h", "hash", R"({"f1": "1", "f2": "2"})"},
                                        {"l", "list", R"(["b", "a"])"},
                                        {"s", "string", R"("a\"\n\0")"},
                                        {"set", "set", R"({"a", "b"})"},
                                        {"x", "stream", R"([1-0 {"payload": "p"}])"},
                                        {"z", "zset", R"(["y"=-1.5, "x"=2])"}}));
  // Deleting removes only the prefixed keys. The empty store's snapshot text is "(no keys)", while
  // other:s survives and has to be removed by hand.
  testing::delete_redis_keys(store_);
  EXPECT_EQ(testing::redis_snapshot_text(store_), "(no keys)");
  EXPECT_EQ(conn.command({"GET", "other:s"}).string(), "never listed");
  conn.command({"DEL", "other:s"});
}

// Each test gets a Storage over the fixture's Redis store and a probe built on it, so probe writes
// follow the same key layout as the store's writers.
class RedisProbe : public RedisStoreTest {
 protected:
  void SetUp() override {
    RedisStoreTest::SetUp();
    // When the base setup skipped the test or failed fatally, storage_ and probe_ stay empty;
    // gtest then does not run the test body.
    if (IsSkipped() || HasFatalFailure()) return;
    storage_ = Storage::redis(store_);
    probe_ = testing::make_store_probe(*storage_);
  }

  // A Pending job of queue q and task t, stored as an enqueue stores it.
  Job seed_pending(const std::string& id) const {
    Job job;
    job.id = id;
    job.queue = "q";
    job.task_name = "t";
    job.created_at = 100;
    job.scheduled_at = 100;
    std::string doc;
    serialize_job(job, doc);
    // The job document and its five index entries go in one transaction. Status set 0 holds
    // Pending ids, and jobs:all scores the id with minus created_at (-100).
    const RedisKeys keys = store_.keys();
    RedisCommands c;
    c.add({"SET", keys.job(id), doc});
    c.add({"SADD", keys.jobs_status(0), id});
    c.add({"SADD", keys.jobs_by_queue("q"), id});
    c.add({"SADD", keys.jobs_by_task("t"), id});
    c.add({"ZADD", keys.jobs_all(), "-100", id});
    // The pending score comes from pending_order_score(0, 100), 100 being scheduled_at, and is
    // passed to ZADD as text made by f64_to_string.
    c.add({"ZADD", keys.queue_pending("q"), f64_to_string(static_cast<double>(pending_order_score(0, 100))), id});
    open_redis_connection(store_).transaction(c);
    return job;
  }

  // Optional because the Storage can only be built in SetUp, once the base fixture has prepared
  // store_.
  std::optional<Storage> storage_;
  std::unique_ptr<testing::StoreProbe> probe_;
};

TEST_F(RedisProbe, RewriteAndFinishMoveAJobThroughTheIndexesOfTheLayout) {
  Job job = seed_pending("j1");
  job.status = JobStatus::Running;
  job.notes = R"({"topic":"tp","subscription":"s"})";
  // Rewriting as Running moves the id from jobs:status:0 to jobs:status:1 and drops
  // queue:q:pending. The notes' topic and subscription add sub:running:tp:s, as the key list below
  // shows.
  probe_->rewrite_job(job);
  // The claim adds exec_claim:j1 and an entry in exec_claims:by_time; claim_of reads all four
  // fields back unchanged.
  probe_->put_claim({"j1", "w:1", std::nullopt, 7});
  EXPECT_EQ(key_names(store_), (std::vector<std::string>{"exec_claim:j1", "exec_claims:by_time", "job:j1",
                                                         "jobs:all", "jobs:by_queue:q", "jobs:by_task:t",
                                                         "jobs:status:1", "sub:running:tp:s"}))
      << testing::redis_snapshot_text(store_);
  EXPECT_EQ(probe_->claim_of("j1"), (testing::ClaimRecord{"j1", "w:1", std::nullopt, 7}));
  EXPECT_EQ(probe_->job_publication("j1"), (TopicSubscription{"tp", "s"}));

  // Finishing as Dead at 500 removes every live key, the claim's included. It leaves the archived
  // copy, its archive indexes (status 4 for Dead) and sub:dead:tp:s.
  const Job archived = probe_->finish_job("j1", JobStatus::Dead, 500);
  EXPECT_EQ(archived.completed_at, 500);
  EXPECT_EQ(key_names(store_), (std::vector<std::string>{"archived:all", "archived:by_queue:q", "archived:j1",
                                                         "archived:status:4", "sub:dead:tp:s"}))
      << testing::redis_snapshot_text(store_);
  EXPECT_EQ(probe_->count_jobs(testing::JobPlace::Archived, JobStatus::Dead), 1);
  EXPECT_EQ(probe_->count_jobs(testing::JobPlace::Live), 0);
  EXPECT_EQ(probe_->count(testing::Record::Claim), 0);
}

TEST_F(RedisProbe, ClaimsEdgesAndErrorsReadBackAsWritten) {
  probe_->put_claim({"a", "w", 3, 10});
  probe_->put_claim({"b", "w", std::nullopt, 11});
  // rewrite_claim replaces every field of an existing claim, owner and time included. For an id
  // with no claim it throws instead of creating one.
  probe_->rewrite_claim({"b", "v", 4, 12});
  EXPECT_EQ(probe_->claims(), (std::vector<testing::ClaimRecord>{{"a", "w", 3, 10}, {"b", "v", 4, 12}}));
  EXPECT_THROW(probe_->rewrite_claim({"none", "v", 4, 12}), std::runtime_error);

  probe_->put_dependency("a", "b");
  probe_->put_dependency("a", "c");
  EXPECT_EQ(probe_->dependency_edges(), (std::vector<testing::DependencyEdge>{{"a", "b"}, {"a", "c"}}));
  probe_->put_job_error({"e1", "a", 1, "boom", 5});
  probe_->put_job_error({"e2", "a", 2, "boom", 6});
  EXPECT_EQ(probe_->count_of_job(testing::Record::JobError, "a"), 2);
  EXPECT_EQ(probe_->count_of_job(testing::Record::DependencyEdge, "a"), 2);
  // clear_history empties the error and dependency records together; the claim count after it
  // shows claims are not among them.
  probe_->clear_history();
  EXPECT_EQ(probe_->count(testing::Record::JobError), 0);
  EXPECT_EQ(probe_->count(testing::Record::DependencyEdge), 0);
  EXPECT_EQ(probe_->count(testing::Record::Claim), 2);  // live, not history
}

TEST_F(RedisProbe, WriteFaultsRefuseTheQueuesKeysUntilCleared) {
  seed_pending("j1");
  // From here writes to queue q's keys fail. The raw ZADD below is refused as well, so the fault
  // acts in the store and not only in the probe's own calls; write_fault_text builds its message.
  probe_->fail_job_writes("q", "refused");
  RedisConnection conn = open_redis_connection(store_);
  try {
    conn.command({"ZADD", store_.keys().queue_pending("q"), "1", "j2"});
    FAIL() << "the write was taken";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Redis);
    EXPECT_EQ(e.message(), "redis error: " + probe_->write_fault_text("refused"));
  }
  // After clearing, the pending set and the queue index still hold only j1, because the refused
  // ZADD wrote nothing.
  probe_->clear_write_faults();
  EXPECT_EQ(conn.command({"ZCARD", store_.keys().queue_pending("q")}).integer(), 1);
  EXPECT_EQ(conn.command({"SCARD", store_.keys().jobs_by_queue("q")}).integer(), 1);
}

}  // namespace
}  // namespace tarvel
