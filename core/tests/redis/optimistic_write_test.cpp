#include "storage/redis/optimistic_write.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "redis_fixture.h"

namespace tarvel {
namespace {

using testing::RedisStoreTest;

class RedisOptimisticWrite : public RedisStoreTest {
 protected:
  void SetUp() override {
    RedisStoreTest::SetUp();
    if (!ready_) return;
    key_ = store_.keys().key({"counter"});
    open_redis_connection(store_).command({"SET", key_, "0"});
  }

  // A round that reads the counter and writes it plus one; `meddle` runs
  // between the read and the EXEC, as another client would.
  OptimisticRound increment(int& rounds, const std::function<void()>& meddle = {}) {
    return [this, &rounds, meddle](RedisConnection& conn) -> std::optional<RedisCommands> {
      ++rounds;
      const std::string seen = conn.command({"GET", key_}).string();
      if (meddle) meddle();
      RedisCommands writes;
      writes.add({"SET", key_, std::to_string(std::stoll(seen) + 1)});
      return writes;
    };
  }

  std::string value() { return open_redis_connection(store_).command({"GET", key_}).string(); }

  // Whether `conn` still watches the key: another client changes it, and a
  // transaction on `conn` is refused only while a WATCH is in force.
  bool still_watching(RedisConnection& conn) {
    open_redis_connection(store_).command({"SET", key_, "changed"});
    RedisCommands probe;
    probe.add({"GET", key_});
    return !conn.transaction(probe);
  }

  std::string key_;
};

TEST_F(RedisOptimisticWrite, ARefusedRoundReadsAgainAndDecidesOnWhatItFinds) {
  RedisConnection conn = open_redis_connection(store_);
  RedisConnection other = open_redis_connection(store_);
  int rounds = 0;
  bool meddled = false;
  auto replies = redis_optimistic_write(conn, {key_}, increment(rounds, [&] {
                                          if (!std::exchange(meddled, true))
                                            other.command({"SET", key_, "41"});
                                        }));
  ASSERT_TRUE(replies);
  EXPECT_EQ(replies->at(0).status(), "OK");
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(value(), "42");  // the second round read the other client's 41
  EXPECT_FALSE(still_watching(conn));
}

TEST_F(RedisOptimisticWrite, AWriterThatNeverStopsEndsTheLoopWithItsError) {
  RedisConnection conn = open_redis_connection(store_);
  RedisConnection other = open_redis_connection(store_);
  int rounds = 0;
  QueueError e = QueueError::redis("<none>");
  try {
    redis_optimistic_write(conn, {key_}, increment(rounds, [&] { other.command({"INCR", key_}); }), 5);
    ADD_FAILURE() << "no error";
  } catch (const QueueError& caught) {
    e = caught;
  }
  EXPECT_EQ(e.kind(), QueueErrorKind::Redis);
  EXPECT_EQ(e.message(),
            "redis error: gave up after 5 attempts: " + key_ + " changed under every one of them");
  EXPECT_EQ(rounds, 5);
  EXPECT_EQ(value(), "5");  // only the other writer's increments
  EXPECT_FALSE(still_watching(conn));
}

TEST_F(RedisOptimisticWrite, TheGiveUpTextNamesAtMostEightOfTheWatchedKeys) {
  // As a job with a thousand dependencies watches their documents: the text
  // names the first eight keys and counts the rest.
  RedisConnection conn = open_redis_connection(store_);
  RedisConnection other = open_redis_connection(store_);
  for (size_t count : {size_t{8}, size_t{9}, size_t{2000}}) {
    SCOPED_TRACE(count);
    other.command({"SET", key_, "0"});  // still_watching() left a text there
    std::vector<std::string> keys(count, key_);
    for (size_t i = 1; i < count; ++i) keys[i] = key_ + ":" + std::to_string(i);
    std::vector<std::string_view> views(keys.begin(), keys.end());
    int rounds = 0;
    std::string text;
    try {
      redis_optimistic_write(conn, RedisArgs(views), increment(rounds, [&] { other.command({"INCR", key_}); }), 2);
    } catch (const QueueError& caught) {
      text = caught.message();
    }
    std::string named = key_;
    for (size_t i = 1; i < std::min<size_t>(count, 8); ++i) named += ", " + keys[i];
    if (count > 8) named += " and " + std::to_string(count - 8) + " more";
    EXPECT_EQ(text, "redis error: gave up after 2 attempts: " + named + " changed under every one of them");
    EXPECT_FALSE(still_watching(conn));
  }
}

TEST_F(RedisOptimisticWrite, APauseSpacesTheRefusedRoundsDoublingToItsCap) {
  // Rounds refused by a writer that never stops, with pauses of 1, 2, 4, 4 ms
  // between the five of them: the rounds start at least that far apart.
  RedisConnection conn = open_redis_connection(store_);
  RedisConnection other = open_redis_connection(store_);
  std::vector<std::chrono::steady_clock::time_point> starts;
  int rounds = 0;
  const OptimisticRound refused = increment(rounds, [&] { other.command({"INCR", key_}); });
  EXPECT_THROW(redis_optimistic_write(
                   conn, {key_},
                   [&](RedisConnection& c) {
                     starts.push_back(std::chrono::steady_clock::now());
                     return refused(c);
                   },
                   5, std::chrono::milliseconds(4)),
               QueueError);
  ASSERT_EQ(starts.size(), 5u);
  const int64_t least[] = {1, 2, 4, 4};
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(least[i - 1])) << "round " << i;
  }
  EXPECT_FALSE(still_watching(conn));
}

TEST_F(RedisOptimisticWrite, NoExitLeavesAWatchBehind) {
  RedisConnection conn = open_redis_connection(store_);

  // A round that decides to write nothing.
  auto none =
      redis_optimistic_write(conn, {key_}, [](RedisConnection&) { return std::optional<RedisCommands>(); });
  EXPECT_FALSE(none);
  EXPECT_FALSE(still_watching(conn));

  // A round that throws.
  EXPECT_THROW(redis_optimistic_write(conn, {key_},
                                      [](RedisConnection&) -> std::optional<RedisCommands> {
                                        throw std::runtime_error("decided nothing");
                                      }),
               std::runtime_error);
  EXPECT_FALSE(still_watching(conn));

  // A batch the server refuses to queue.
  EXPECT_THROW(redis_optimistic_write(conn, {key_},
                                      [](RedisConnection&) -> std::optional<RedisCommands> {
                                        RedisCommands bad;
                                        bad.add({"NOSUCHCOMMAND"});
                                        return bad;
                                      }),
               QueueError);
  EXPECT_FALSE(still_watching(conn));

  // A committed round.
  int rounds = 0;
  open_redis_connection(store_).command({"SET", key_, "0"});
  EXPECT_TRUE(redis_optimistic_write(conn, {key_}, increment(rounds)));
  EXPECT_EQ(value(), "1");
  EXPECT_FALSE(still_watching(conn));
}

}  // namespace
}  // namespace tarvel
