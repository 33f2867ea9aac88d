// What the Redis store refuses before it touches a key: documents longer
// than the server takes (its proto-max-bulk-len), and ids that would name
// one of the store's own keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "redis_fixture.h"
#include "storage/redis/document_limit.h"
#include "storage/redis/key_space.h"
#include "storage/redis_ops/completion.h"
#include "storage/redis_ops/dead_letter.h"
#include "storage/redis_ops/enqueue.h"
#include "storage/redis_ops/job_control.h"
#include "storage/redis_ops/job_records.h"
#include "storage/storage_ops.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisStoreTest;
using testing::ThrowawayRedis;

// A fixed value passed as the current time everywhere, so due times and scores in the store never
// depend on the real clock.
constexpr int64_t kNow = 1'700'000'000'000;
// 1048576 bytes: the "1mb" the bounded server is started with, and the figure the refusal message
// quotes.
constexpr int64_t kOneMiB = int64_t{1} << 20;

// A minimal request that is already due, with a payload of 0xff bytes so the document size is
// predictable: each byte is written as "255," in the JSON array, so 300'000 bytes give a document
// of about 1'200'000 bytes (over 1 MiB) and 200'000 give about 800'000 (under).
EnqueueOptions job_request(size_t payload_bytes = 3) {
  EnqueueOptions o;
  o.task_name = "t";
  o.queue = "q";
  o.payload = Bytes(payload_bytes, 0xff);
  o.scheduled_at = kNow - 1000;
  return o;
}

// Ids equal to a fixed suffix of the archived families, or to a job's edge key ("x:depends_on"),
// count as naming a key; near misses do not: "status" with no suffix, "alls", "expiry:x", a
// trailing ":y", and an ordinary job id.
TEST(RedisIdNamesKey, FixedKeysOfTheIdFamiliesOnly) {
  for (const char* id : {"all", "expiry", "expiry:backfilled", "expiry:cursor", "status:2", "status:",
                         "by_queue:default", "x:depends_on", "x:dependents"}) {
    EXPECT_TRUE(redis_id_names_key(id)) << id;
  }
  for (const char* id : {"", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "alls", "status", "a:b", "expiry:x",
                         "depends_on", "x:depends_on:y"}) {
    EXPECT_FALSE(redis_id_names_key(id)) << id;
  }
}

class RedisKeyIds : public RedisStoreTest {};

// Every fixed key the id families can reach, holding what it holds in a
// working store: each lookup must answer "not found" rather than the
// server's WRONGTYPE or a decoded stray value.
TEST_F(RedisKeyIds, IdsNamingStoreKeysAreNotFound) {
  // A real job is enqueued first, so that "<id>:depends_on" and "<id>:dependents" are ids whose
  // job key is that job's own edge key.
  const Job dependency = redis_enqueue(store_, job_request(), kNow);
  RedisConnection c = open_redis_connection(store_);
  const RedisKeys k = store_.keys();
  // Each key gets the type it has in use (zset, set or string), so a lookup that took the id at
  // face value would meet WRONGTYPE or decode a stray value instead of answering "not found".
  c.command({"ZADD", k.archived_all(), "1", "a"});
  c.command({"SADD", k.archived_status(2), "a"});
  c.command({"SADD", k.archived_by_queue("default"), "a"});
  c.command({"ZADD", k.archived_expiry(), "1", "a"});
  c.command({"SET", k.archived_expiry_backfilled(), "1"});
  c.command({"SET", k.archived_expiry_cursor(), "0"});
  c.command({"ZADD", k.dlq_all(), "1", "a"});
  const std::string edges = dependency.id + ":depends_on";
  c.command({"SADD", k.job_depends_on(dependency.id), "other"});
  c.command({"SADD", k.job_dependents(dependency.id), "other"});

  for (const std::string& id : {std::string("all"), std::string("status:2"), std::string("by_queue:default"),
                                std::string("expiry"), std::string("expiry:backfilled"),
                                std::string("expiry:cursor"), edges, dependency.id + ":dependents"}) {
    SCOPED_TRACE(id);
    // Every read, delete, retry, cancel and requeue by such an id must act as if no job had that
    // id: false, nothing, or JobNotFound.
    EXPECT_FALSE(redis_get_job(store_, id, NamespaceScope::any()));
    EXPECT_FALSE(redis_delete_dead(store_, id, NamespaceScope::any()));
    EXPECT_EQ(error_of([&] { redis_retry_dead(store_, id, NamespaceScope::any(), kNow); }).kind(),
              QueueErrorKind::JobNotFound);
    EXPECT_EQ(error_of([&] { redis_get_live_job(store_, id); }).kind(), QueueErrorKind::JobNotFound);
    EXPECT_FALSE(redis_cancel_job(store_, id, NamespaceScope::any(), kNow));
    EXPECT_FALSE(redis_requeue_job(store_, id, kNow));
    EXPECT_FALSE(redis_request_cancel(store_, id, NamespaceScope::any()));
    EXPECT_FALSE(redis_is_cancel_requested(store_, id, NamespaceScope::any()));
    // Both the plain and the unique enqueue must refuse the id as a dependency with the same
    // message.
    for (bool unique : {false, true}) {
      EnqueueOptions o = job_request();
      o.depends_on = {id};
      if (unique) o.unique_key = "u";
      const QueueError refused = error_of([&] {
        if (unique) {
          redis_enqueue_unique(store_, o, kNow);
        } else {
          redis_enqueue(store_, o, kNow);
        }
      });
      EXPECT_EQ(refused.message(), "dependency not found: dependency not found or already dead/cancelled");
    }
    EnqueueOptions batched = job_request();
    // The key-naming id follows a real dependency, so the batch check must refuse it even after an
    // earlier id has passed.
    batched.depends_on = {dependency.id, id};
    EXPECT_EQ(error_of([&] { redis_enqueue_batch(store_, {batched}, kNow); }).kind(),
              QueueErrorKind::DependencyNotFound);
  }
  // The real dependency still passes.
  EnqueueOptions o = job_request();
  // The control case: a real dependency is accepted, so the refusals above come from the ids and
  // not from a store left broken by the setup.
  o.depends_on = {dependency.id};
  EXPECT_NO_THROW(redis_enqueue(store_, o, kNow));
}

// A server of the test's own with the smallest limit it takes, so that a
// document over it stays small.
class RedisDocumentBound : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store reads its document limit when it is opened, so the server must already be running
    // with the 1mb bound at this point.
    TARVEL_START_THROWAWAY_REDIS(server_, {"--proto-max-bulk-len", "1mb"});
    opened_ = open_redis_storage(RedisOpenOptions{server_.url()});
  }
  const Storage& storage() const { return *opened_; }
  const RedisStore& store() const { return storage().redis(); }
  // Lists every key in the store, so a test can show that a refused write left nothing behind.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const testing::RedisKeyEntry& e : testing::redis_snapshot(store())) out.push_back(e.key);
    return out;
  }

  ThrowawayRedis server_;
  // Held in an optional so the storage can be built in SetUp, once the server is up.
  std::optional<Storage> opened_;
};

TEST_F(RedisDocumentBound, TheLimitIsReadFromTheServerAtOpen) {
  EXPECT_EQ(store().document_limit, kOneMiB);
  RedisConnection c = open_redis_connection(store());
  // Raising the bound on the live server to 2mb and reading again yields 2 MiB, so the read asks
  // the server each time it is called.
  c.command({"CONFIG", "SET", "proto-max-bulk-len", "2mb"});
  EXPECT_EQ(redis_read_document_limit(c), 2 * kOneMiB);
  // A server that does not answer CONFIG leaves the default.
  c.command({"ACL", "SETUSER", "default", "-config"});
  EXPECT_EQ(redis_read_document_limit(c), kRedisDefaultDocumentLimit);
}

TEST_F(RedisDocumentBound, AnEnqueueOverTheLimitIsRefusedAndWritesNothing) {
  // Bytes are a JSON array of decimal numbers: 0xff takes four bytes.
  const QueueError refused = error_of([&] { storage_enqueue(storage(), job_request(300'000), kNow); });
  EXPECT_EQ(refused.kind(), QueueErrorKind::Serialization);
  EXPECT_NE(refused.message().find("serialization error: job document is 1200"), std::string::npos)
      << refused.message();
  EXPECT_NE(refused.message().find(" bytes, over the Redis server's limit of 1048576 bytes (proto-max-bulk-len)"),
            std::string::npos)
      << refused.message();
  // The first request of the batch fits and only the second is too big, yet the whole batch is
  // refused.
  EXPECT_EQ(error_of([&] { redis_enqueue_batch(store(), {job_request(), job_request(300'000)}, kNow); }).kind(),
            QueueErrorKind::Serialization);
  EnqueueOptions unique = job_request(300'000);
  unique.unique_key = "u";
  EXPECT_EQ(error_of([&] { redis_enqueue_unique(store(), unique, kNow); }).kind(),
            QueueErrorKind::Serialization);
  // No key exists after all three refusals, so even the fitting first job of the batch was never
  // written: every size check runs before any write.
  EXPECT_EQ(keys(), std::vector<std::string>{});
  // Just under the limit is taken.
  EXPECT_NO_THROW(storage_enqueue(storage(), job_request(200'000), kNow));
}

TEST_F(RedisDocumentBound, AResultOverTheLimitFailsTheCompletionAndLeavesTheJobRunning) {
  const std::string id = storage_enqueue(storage(), job_request(), kNow - 1000).id;
  // The job was scheduled at kNow - 1000, so it is due when claimed at kNow - 500.
  const std::vector<ClaimedJob> taken =
      storage_dequeue_claim_batch(storage(), {"q"}, kNow - 500, std::nullopt, 1, {}, "w1");
  ASSERT_EQ(taken.size(), 1u);
  // The claim carries the worker name and the epoch returned by the dequeue; both the completion
  // and the dead-letter move below are checked against it.
  const AttemptClaim claim{"w1", 0, taken[0].epoch};

  // A 300'000-byte result adds about 1'200'000 bytes to the stored document, so the completion is
  // refused.
  const QueueError refused = error_of(
      [&] { redis_complete_job(store(), id, Bytes(300'000, 0xff), claim, NamespaceScope::any(), kNow); });
  EXPECT_EQ(refused.kind(), QueueErrorKind::Serialization);
  EXPECT_NE(refused.message().find("job document with its result is 1200"), std::string::npos)
      << refused.message();
  // The refused completion changes nothing, so the job is still Running and can be finished
  // another way.
  EXPECT_EQ(storage_get_job(storage(), id, NamespaceScope::any())->status, JobStatus::Running);

  // The dead-letter move of the same attempt goes through.
  const Job running = *storage_get_job(storage(), id, NamespaceScope::any());
  // The same claim still works after the refusal: the move, with the refusal message as its error,
  // is Applied.
  ASSERT_EQ(redis_move_to_dead_letter(store(), running, refused.message(), std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(storage_get_job(storage(), id, NamespaceScope::any())->status, JobStatus::Dead);

  // A dead-letter entry over the limit is refused the same way.
  const std::string other = storage_enqueue(storage(), job_request(), kNow - 1000).id;
  const std::vector<ClaimedJob> again =
      storage_dequeue_claim_batch(storage(), {"q"}, kNow - 500, std::nullopt, 1, {}, "w1");
  ASSERT_EQ(again.size(), 1u);
  const Job second = *storage_get_job(storage(), other, NamespaceScope::any());
  const QueueError entry = error_of([&] {
    // A 2 MiB error text makes the dead-letter entry itself exceed the 1 MiB bound; it is refused
    // with its own message and the job stays Running.
    redis_move_to_dead_letter(store(), second, std::string(2 * kOneMiB, 'e'), std::nullopt, false,
                              AttemptClaim{"w1", 0, again[0].epoch}, kNow);
  });
  EXPECT_NE(entry.message().find("dead-letter entry is "), std::string::npos) << entry.message();
  EXPECT_EQ(storage_get_job(storage(), other, NamespaceScope::any())->status, JobStatus::Running);
}

}  // namespace
}  // namespace tarvel
