// Pauses, locks and the worker registry on the Redis test server: the keys
// they leave, the server's own expiry of a lock, the lock sweep, and how
// hashes written by other hands (missing or unreadable fields) read back.
#include "storage/redis_ops/coordination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/number_text.h"
#include "common/time.h"
#include "redis_fixture.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisKeyEntry;
using testing::RedisStoreTest;
using Ids = std::vector<std::string>;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class RedisCoordinationTest : public RedisStoreTest {
 protected:
  void SetUp() override {
    RedisStoreTest::SetUp();
    if (ready_) ops_.emplace(store_);
  }

  const RedisCoordinationOps& ops() const { return *ops_; }
  RedisConnection conn() const { return open_redis_connection(store_); }
  std::string key(std::string_view rest) const { return store_.key_prefix + std::string(rest); }

  std::optional<RedisCoordinationOps> ops_;
};

TEST_F(RedisCoordinationTest, PausesAreBareNamesInOneSet) {
  ops().pause_queue("a:b", 1);
  ops().pause_queue("a:b", 2);
  ops().resume_queue("never");
  EXPECT_EQ(ops().list_paused_queues(), Ids{"a:b"});
  EXPECT_EQ(testing::redis_snapshot(store_),
            (std::vector<RedisKeyEntry>{{"queues:paused", "set", "{\"a:b\"}"}}));
  ops().resume_queue("a:b");
  EXPECT_TRUE(ops().list_paused_queues().empty());
}

TEST_F(RedisCoordinationTest, ALockIsAHashOfFourFieldsThatTheServerExpires) {
  const int64_t now = now_millis();
  ASSERT_TRUE(ops().acquire_lock("L", "me", 10000, now));
  RedisConnection c = conn();
  const std::vector<RedisReply> fields = c.command({"HGETALL", key("lock:L")}).array();
  std::vector<std::string> names;
  for (size_t i = 0; i < fields.size(); i += 2) names.push_back(fields[i].text());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Ids{"acquired_at", "expires_at", "lock_name", "owner_id"}));
  EXPECT_EQ(c.command({"HGET", key("lock:L"), "acquired_at"}).text(), i64_to_string(now));
  EXPECT_EQ(c.command({"HGET", key("lock:L"), "expires_at"}).text(), i64_to_string(now + 10000));
  const int64_t pttl = c.command({"PTTL", key("lock:L")}).integer();
  EXPECT_GT(pttl, 9000);
  EXPECT_LE(pttl, 10000);

  // An extension moves the server's expiry too; a ttl past the largest
  // instant saturates and still reaches the server as a valid expiry.
  ASSERT_TRUE(ops().extend_lock("L", "me", 60000, now));
  EXPECT_GT(c.command({"PTTL", key("lock:L")}).integer(), 50000);
  ASSERT_TRUE(ops().extend_lock("L", "me", kMax, now));
  EXPECT_EQ(c.command({"HGET", key("lock:L"), "expires_at"}).text(), i64_to_string(kMax));
  EXPECT_GT(c.command({"PTTL", key("lock:L")}).integer(), int64_t{1} << 62);
  EXPECT_EQ(ops().get_lock_info("L")->acquired_at, now);

  // A lease already over by the server's clock leaves nothing behind.
  ASSERT_TRUE(ops().acquire_lock("old", "me", 10, now - 60000));
  EXPECT_FALSE(ops().get_lock_info("old"));
}

TEST_F(RedisCoordinationTest, LockHashesWrittenByOthersReadWithDefaults) {
  RedisConnection c = conn();
  c.command({"HSET", key("lock:bare"), "owner_id", "o"});
  c.command({"HSET", key("lock:odd"), "lock_name", "stored", "acquired_at", "+5", "expires_at", "soon"});
  EXPECT_EQ(ops().get_lock_info("bare"), (LockRow{"bare", "o", 0, 0}));
  EXPECT_EQ(ops().get_lock_info("odd"), (LockRow{"stored", "", 5, 0}));
  // An expiry that is no number holds nobody off.
  EXPECT_TRUE(ops().acquire_lock("odd", "new", 100000, now_millis()));
  EXPECT_EQ(ops().get_lock_info("odd")->owner_id, "new");
  EXPECT_FALSE(ops().release_lock("bare", "other"));
  EXPECT_TRUE(ops().release_lock("bare", "o"));
  EXPECT_FALSE(ops().get_lock_info("bare"));
}

TEST_F(RedisCoordinationTest, TheSweepDeletesLapsedHashesOnlyAndCountsThem) {
  // Hashes without a server expiry, as a stopped server's clock could leave
  // them: enough for several SCAN steps.
  constexpr int64_t kNow = 1'700'000'000'000;
  RedisConnection c = conn();
  for (int i = 0; i < 250; ++i) {
    c.command({"HSET", key("lock:lapsed-" + std::to_string(i)), "expires_at", i64_to_string(kNow - i)});
  }
  c.command({"HSET", key("lock:later"), "expires_at", i64_to_string(kNow + 1)});
  c.command({"HSET", key("lock:no-expiry"), "owner_id", "o"});
  c.command({"HSET", key("lock:unreadable"), "expires_at", "x"});
  c.command({"SET", key("locks-not"), "x"});
  EXPECT_EQ(redis_reap_expired_locks(store_, kNow), 250u);
  std::vector<std::string> left;
  for (const RedisKeyEntry& e : testing::redis_snapshot(store_)) left.push_back(e.key);
  // The first sweep walked the key space once and indexed what it left.
  EXPECT_EQ(left, (Ids{"lock:later", "lock:no-expiry", "lock:unreadable", "locks-not", "locks:all",
                       "locks:backfilled"}));
  EXPECT_EQ(c.command({"SCARD", key("locks:all")}).integer(), 3);
  EXPECT_EQ(redis_reap_expired_locks(store_, kNow), 0u);
  // Later the indexed one is found when it lapses.
  EXPECT_EQ(redis_reap_expired_locks(store_, kNow + 1), 1u);
}

TEST_F(RedisCoordinationTest, AfterTheBackfillTheSweepVisitsTheIndexOnly) {
  constexpr int64_t kNow = 1'700'000'000'000;
  EXPECT_EQ(redis_reap_expired_locks(store_, kNow), 0u);
  RedisConnection c = conn();
  EXPECT_EQ(c.command({"GET", key("locks:backfilled")}).text(), "1");
  // Taken through acquire: indexed. Its server expiry is far off, so only
  // the sweep can find it lapsed by the caller's clock.
  const int64_t now = now_millis();
  ASSERT_TRUE(ops().acquire_lock("taken", "me", 60000, now));
  ASSERT_TRUE(ops().acquire_lock("released", "me", 100000, now_millis()));
  ASSERT_TRUE(ops().release_lock("released", "me"));
  // Written by hand after the backfill: in no index, so no sweep sees it.
  c.command({"HSET", key("lock:unindexed"), "expires_at", i64_to_string(kNow)});
  EXPECT_EQ(c.command({"SMEMBERS", key("locks:all")}).array().size(), 2u);
  EXPECT_EQ(redis_reap_expired_locks(store_, now + 60000), 1u);
  EXPECT_FALSE(ops().get_lock_info("taken"));
  EXPECT_TRUE(c.command({"SMEMBERS", key("locks:all")}).array().empty());
  EXPECT_EQ(c.command({"EXISTS", key("lock:unindexed")}).integer(), 1);
}

TEST_F(RedisCoordinationTest, RegistrationWritesFourteenTextsAndListsWithDefaults) {
  WorkerRegistration bare;
  bare.worker_id = "w";
  bare.queues = "";
  bare.threads = 2;
  ops().register_worker(bare, 1000);
  EXPECT_EQ(testing::redis_snapshot(store_),
            (std::vector<RedisKeyEntry>{
                {"worker:w", "hash",
                 "{\"hostname\": \"\", \"last_heartbeat\": \"1000\", \"pid\": \"0\", "
                 "\"pool_type\": \"\", \"queues\": \"\", \"registry_fingerprint\": \"\", "
                 "\"resource_health\": \"\", \"resources\": \"\", \"sdk\": \"\", \"sdk_version\": \"\", "
                 "\"started_at\": \"1000\", \"status\": \"active\", \"tags\": \"\", \"threads\": \"2\"}"},
                {"workers:all", "set", "{\"w\"}"}}));
  WorkerRow expected;
  expected.worker_id = "w";
  expected.last_heartbeat = 1000;
  expected.status = "active";
  expected.threads = 2;
  expected.started_at = 1000;
  expected.pid = 0;
  EXPECT_EQ(ops().list_workers(), std::vector<WorkerRow>{expected});

  // Fields missing or unreadable take the listing's defaults.
  RedisConnection c = conn();
  c.command({"HDEL", key("worker:w"), "queues", "status", "pid"});
  c.command({"HSET", key("worker:w"), "last_heartbeat", "1e3", "started_at", "", "threads", "99999999999"});
  expected.queues = "default";
  expected.last_heartbeat = 0;
  expected.started_at = 0;
  expected.threads = 0;
  expected.pid = std::nullopt;
  EXPECT_EQ(ops().list_workers(), std::vector<WorkerRow>{expected});
  // ... but the liveness reads need a number.
  EXPECT_EQ(error_of([&] { ops().list_live_workers(0); }).message(),
            "redis error: last_heartbeat of worker w is not an integer");
  EXPECT_EQ(error_of([&] { ops().reap_dead_workers(kMax); }).kind(), QueueErrorKind::Redis);
}

TEST_F(RedisCoordinationTest, LivenessAtTheEdgesAndUnknownIdsLeaveNoHash) {
  constexpr int64_t kNow = 1'700'000'000'000;
  WorkerRegistration r;
  r.queues = "q";
  for (const auto& [id, age] : {std::pair{"edge", 30000}, {"old", 30001}}) {
    r.worker_id = id;
    ops().register_worker(r, kNow - age);
  }
  // An id in the set whose hash has no heartbeat is dead at once.
  conn().command({"SADD", key("workers:all"), "silent"});
  EXPECT_EQ(ops().list_live_workers(kNow - 30000), Ids{"edge"});
  Ids reaped = ops().reap_dead_workers(kNow);
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, (Ids{"old", "silent"}));

  // Heartbeats and status changes of an id that is not registered write
  // nothing; its record's heartbeat tells the worker.
  EXPECT_FALSE(ops().worker_heartbeat("old", std::nullopt, kNow));
  ops().set_worker_status("old", true);
  EXPECT_TRUE(ops().worker_heartbeat("edge", std::string("h"), kNow));
  std::vector<std::string> keys;
  for (const RedisKeyEntry& e : testing::redis_snapshot(store_)) keys.push_back(e.key);
  EXPECT_EQ(keys, (Ids{"worker:edge", "workers:all"}));
}

}  // namespace
}  // namespace tarvel
