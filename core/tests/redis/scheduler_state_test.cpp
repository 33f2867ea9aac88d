// The scheduler's shared state on the Redis test server, as stored: token
// buckets under rate_limit:<key> and breaker documents under cb:<task> with
// the cb:all index. What every store does alike is in the store-wide suites
// (Dispatch, BreakerStoreTest, Settings); these cases are about the Redis
// documents themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "model/job_json.h"
#include "redis_fixture.h"
#include "storage/redis_ops/breakers.h"
#include "storage/redis_ops/rate_limits.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisStoreTest;

// A fixed clock value passed as the current time to every take, so last_refill can be compared
// with it exactly and no refill happens between takes at the same instant.
constexpr int64_t kNow = 1'700'000'000'000;

class RedisSchedulerStateTest : public RedisStoreTest {
 protected:
  // Each call opens a new connection from the store and sends the raw command. Keys are not
  // prefixed for it, so tests pass either store_.key_prefix plus a name or a key from
  // store_.keys().
  RedisReply call(std::initializer_list<std::string_view> args) {
    return open_redis_connection(store_).command(args);
  }
};

TEST_F(RedisSchedulerStateTest, ABucketIsOneDocumentWithoutExpiryUnderItsKeyAsGiven) {
  // With capacity 3 and refill rate 0.5, the first take on an absent key is granted and leaves 2.0
  // of the 3 tokens, as checked below.
  EXPECT_TRUE(redis_take_rate_limit_token(store_, "queue:a:b", 3, 0.5, kNow));
  // Built by hand rather than through keys(), so the literal layout is checked: the prefix, then
  // "rate_limit:", then the bucket key with its own colons kept as given.
  const std::string key = store_.key_prefix + "rate_limit:queue:a:b";
  // PTTL answers -1 for a key that exists without an expiry; a missing key would answer -2.
  EXPECT_EQ(call({"PTTL", key}).integer(), -1);
  const JsonObject bucket = parse_json_object(call({"GET", key}).string());
  EXPECT_EQ(*bucket.find("key")->if_string(), "queue:a:b");
  EXPECT_EQ(bucket.find("tokens")->as_f64(), 2.0);
  EXPECT_EQ(bucket.find("max_tokens")->as_f64(), 3.0);
  EXPECT_EQ(bucket.find("refill_rate")->as_f64(), 0.5);
  EXPECT_EQ(bucket.find("last_refill")->as_i64(), kNow);
}

TEST_F(RedisSchedulerStateTest, AValueThatIsNoBucketFailsTheTakeAndStaysAsItWas) {
  const std::string key = store_.keys().rate_limit("k");
  // Neither JSON, JSON but not an object, a string where tokens must be a number, and an object
  // lacking every field but tokens.
  for (const char* stored : {"not json", "[1,2]", R"({"tokens":"2","last_refill":1})", R"({"tokens":2})"}) {
    SCOPED_TRACE(stored);
    call({"SET", key, stored});
    // A malformed bucket surfaces as a Redis-kind error, not a Json one, and the check below shows
    // the take wrote nothing over it.
    const QueueError e = error_of([&] { redis_take_rate_limit_token(store_, "k", 5, 1, kNow); });
    EXPECT_EQ(e.kind(), QueueErrorKind::Redis);
    EXPECT_EQ(call({"GET", key}).string(), stored);
  }
}

// Takers in several threads, each on its own connection, share one bucket
// that does not refill: exactly its capacity is granted.
TEST_F(RedisSchedulerStateTest, ConcurrentTakesNeverShareAToken) {
  constexpr int kCapacity = 40;
  std::atomic<int> granted{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < 6; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        // Six threads times twelve attempts makes 72 takes against 40 tokens. A refill rate of 0
        // at one fixed instant means no token ever comes back, so any count other than 40 means
        // two takers shared one token.
        if (redis_take_rate_limit_token(store_, "shared", kCapacity, 0, kNow)) granted.fetch_add(1);
      }
    });
  }
  for (std::thread& t : takers) t.join();
  EXPECT_EQ(granted.load(), kCapacity);
}

TEST_F(RedisSchedulerStateTest, BreakerDocumentsReadWithTheirDefaultsOrFailAsJson) {
  const std::string key = store_.keys().circuit_breaker("t");
  // The stored state 1 must read back as kBreakerOpen; the fields not written here take their
  // defaults.
  call({"SET", key,
        R"({"task_name":"t","state":1,"failure_count":4,"threshold":5,"window_ms":60000,"cooldown_ms":1000})"});
  CircuitBreakerState expected;
  expected.task_name = "t";
  expected.state = kBreakerOpen;
  expected.failure_count = 4;
  expected.threshold = 5;
  expected.window_ms = 60000;
  expected.cooldown_ms = 1000;  // and the defaults of the rest: 5, 0.8, 0, 0, 0
  EXPECT_EQ(redis_get_circuit_breaker(store_, "t"), expected);

  const std::string lacking = R"({"task_name":"t","state":1,"failure_count":4,"threshold":5,"cooldown_ms":1000})";
  call({"SET", key, lacking});
  const QueueError e = error_of([&] { redis_get_circuit_breaker(store_, "t"); });
  EXPECT_EQ(e.kind(), QueueErrorKind::Json);
  // The column reported is the document's full length, so the missing field is noticed only at the
  // closing brace.
  EXPECT_EQ(std::string(e.what()),
            "json error: missing field `window_ms` at line 1 column " + std::to_string(lacking.size()));
  // An absent breaker is nullopt, not an error.
  EXPECT_EQ(redis_get_circuit_breaker(store_, "never"), std::nullopt);
}

TEST_F(RedisSchedulerStateTest, SavesOverwriteWholeAndTheListingSkipsAGoneDocument) {
  CircuitBreakerState a;
  a.task_name = "a";
  a.threshold = 3;
  // b copies a before a's later changes, so b keeps failure_count and last_failure_at at their
  // defaults.
  CircuitBreakerState b = a;
  b.task_name = "b";
  redis_save_circuit_breaker(store_, a);
  a.failure_count = 2;
  a.last_failure_at = kNow;
  redis_save_circuit_breaker(store_, a);
  redis_save_circuit_breaker(store_, b);

  std::string document;
  serialize_circuit_breaker_state(a, document);
  // The second save replaced the first document byte for byte with the current serialization of a,
  // not a merge of the two.
  EXPECT_EQ(call({"GET", store_.keys().circuit_breaker("a")}).string(), document);
  // a was saved twice but counts once in the cb:all index.
  EXPECT_EQ(call({"SCARD", store_.keys().circuit_breakers_all()}).integer(), 2);

  call({"DEL", store_.keys().circuit_breaker("b")});
  // b is gone but still listed in cb:all; the listing skips it rather than failing.
  EXPECT_EQ(redis_list_circuit_breakers(store_), std::vector<CircuitBreakerState>{a});

  call({"SET", store_.keys().circuit_breaker("b"), "{}"});
  // "{}" exists but lacks the required fields, so the listing fails with a Json error instead of
  // skipping it.
  EXPECT_EQ(error_of([&] { redis_list_circuit_breakers(store_); }).kind(), QueueErrorKind::Json);
}

}  // namespace
}  // namespace tarvel
