// Periodic schedules on the Redis test server, as stored: the keys each
// operation leaves, the due set beside the documents, the reserved name
// "due", and the compare-and-write that keeps writers from undoing each
// other. What every store does alike is in the store-wide suites (Periodic,
// PeriodicCheck).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "model/periodic_json.h"
#include "redis_fixture.h"
#include "storage/redis_ops/periodic.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisKeyEntry;
using testing::RedisStoreTest;
using Texts = std::vector<std::string>;

class RedisPeriodicTest : public RedisStoreTest {
 protected:
  static PeriodicEntry schedule(std::string name, int64_t next_run = 1000) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "report";
    e.cron_expr = "0 0 3 * * *";
    e.queue = "reports";
    e.next_run = next_run;
    return e;
  }
  RedisReply call(std::initializer_list<std::string_view> args) {
    return open_redis_connection(store_).command(args);
  }
  // The stored document, read as written.
  PeriodicEntry stored(const std::string& name) {
    return periodic_entry_from_json(call({"GET", store_.keys().periodic(name)}).string());
  }
  std::vector<RedisKeyEntry> snapshot() { return testing::redis_snapshot(store_); }
  // periodic:due as the snapshot renders it: ["name"=score, ...].
  std::string due_set() {
    for (const RedisKeyEntry& e : snapshot()) {
      if (e.key == "periodic:due") return e.content;
    }
    return "(none)";
  }
  Texts due_names(int64_t now) {
    Texts out;
    for (const PeriodicEntry& e : redis_list_due_periodic(store_, now)) out.push_back(e.name);
    return out;
  }
  Texts key_names() {
    Texts out;
    for (const RedisKeyEntry& e : snapshot()) out.push_back(e.key + " " + e.type);
    return out;
  }
};

// Register, pause, resume and delete, each with the exact keys it leaves.
TEST_F(RedisPeriodicTest, EachOperationLeavesExactlyItsKeys) {
  PeriodicEntry full = schedule("nightly", 5000);
  full.args = Bytes{1, 0};
  full.timezone = "Europe/Berlin";
  redis_register_periodic(store_, full);
  EXPECT_EQ(key_names(), (Texts{"periodic:due zset", "periodic:nightly string"}));
  EXPECT_EQ(due_set(), "[\"nightly\"=5000]");
  EXPECT_EQ(call({"GET", store_.keys().periodic("nightly")}).string(),
            R"({"name":"nightly","task_name":"report","cron_expr":"0 0 3 * * *","args":[1,0],"kwargs":null,)"
            R"("queue":"reports","enabled":true,"last_run":null,"next_run":5000,"timezone":"Europe/Berlin"})");

  EXPECT_TRUE(redis_set_periodic_enabled(store_, "nightly", false));
  EXPECT_EQ(key_names(), (Texts{"periodic:nightly string"}));  // the emptied due set is gone
  EXPECT_FALSE(stored("nightly").enabled);

  EXPECT_TRUE(redis_set_periodic_enabled(store_, "nightly", true));
  EXPECT_EQ(key_names(), (Texts{"periodic:due zset", "periodic:nightly string"}));
  EXPECT_EQ(due_set(), "[\"nightly\"=5000]");  // the stored next_run, though long past
  EXPECT_EQ(due_names(5000), Texts{"nightly"});

  EXPECT_TRUE(redis_delete_periodic(store_, "nightly"));
  EXPECT_TRUE(snapshot().empty()) << testing::redis_snapshot_text(store_);
}

TEST_F(RedisPeriodicTest, TheNameDueIsRefusedAndNeverTouchesTheDueSet) {
  redis_register_periodic(store_, schedule("a", 1000));
  const std::vector<RedisKeyEntry> before = snapshot();
  const QueueError e = error_of([&] { redis_register_periodic(store_, schedule("due")); });
  EXPECT_EQ(e.kind(), QueueErrorKind::Config);
  EXPECT_EQ(std::string(e.what()), "config error: the schedule name 'due' is reserved on the Redis store");
  EXPECT_FALSE(redis_set_periodic_enabled(store_, "due", false));
  EXPECT_FALSE(redis_update_periodic_schedule(store_, "due", 1, 2, 1000));
  EXPECT_FALSE(redis_delete_periodic(store_, "due"));
  EXPECT_EQ(snapshot(), before);
  // The listing never takes the due set for a schedule.
  ASSERT_EQ(redis_list_periodic(store_).size(), 1u);
  EXPECT_EQ(redis_list_periodic(store_)[0].name, "a");
}

// Registering disabled over an enabled schedule rewrites the document and
// leaves the due member: the due listing then skips the disabled document.
// A re-registration keeps the last run of the schedule it replaces.
TEST_F(RedisPeriodicTest, RegistrationOverAnExistingScheduleKeepsLastRunAndTheDueMember) {
  redis_register_periodic(store_, schedule("s", 1000));
  ASSERT_TRUE(redis_update_periodic_schedule(store_, "s", 1500, 2000, 1000));
  PeriodicEntry disabled = schedule("s", 9000);
  disabled.enabled = false;
  disabled.last_run = 7;  // not the caller's to write
  redis_register_periodic(store_, disabled);
  EXPECT_EQ(stored("s").last_run, 1500);
  EXPECT_FALSE(stored("s").enabled);
  EXPECT_EQ(stored("s").next_run, 9000);
  EXPECT_EQ(due_set(), "[\"s\"=2000]");
  EXPECT_TRUE(due_names(INT64_MAX).empty());
}

// A stray member without a document: the due listing skips it and leaves
// it, deleting the name removes it, and an advance of the name writes
// nothing and does not put it back.
TEST_F(RedisPeriodicTest, AStrayDueMemberIsSkippedUntilItsNameIsDeleted) {
  call({"ZADD", store_.keys().periodic_due(), "10", "ghost"});
  EXPECT_TRUE(due_names(100).empty());
  EXPECT_EQ(due_set(), "[\"ghost\"=10]");
  EXPECT_FALSE(redis_update_periodic_schedule(store_, "ghost", 100, 200, 10));
  EXPECT_EQ(due_set(), "[\"ghost\"=10]");
  EXPECT_FALSE(redis_delete_periodic(store_, "ghost"));
  EXPECT_TRUE(snapshot().empty());

  redis_register_periodic(store_, schedule("s", 10));
  ASSERT_TRUE(redis_delete_periodic(store_, "s"));
  EXPECT_FALSE(redis_update_periodic_schedule(store_, "s", 100, 200, 10));
  EXPECT_TRUE(snapshot().empty());
}

// The due listing reads the score range first and the documents after: a
// firing advanced by another scheduler in between leaves a document whose
// next_run is past `now`, which is not due whatever the score read said.
TEST_F(RedisPeriodicTest, TheDocumentNotAStaleScoreDecidesWhatIsDue) {
  redis_register_periodic(store_, schedule("s", 1000));
  PeriodicEntry advanced = schedule("s", 2000);
  advanced.last_run = 1000;
  std::string document;
  serialize_periodic_entry(advanced, document);
  call({"SET", store_.keys().periodic("s"), document});  // the score stays 1000
  EXPECT_TRUE(due_names(1500).empty());
  EXPECT_EQ(due_names(2000), Texts{"s"});
}

// A document that does not read stops both listings and the writes that
// read it; registering the name again replaces it.
TEST_F(RedisPeriodicTest, AnUnreadableDocumentFailsTheListingsUntilRegisteredAgain) {
  redis_register_periodic(store_, schedule("ok", 10));
  call({"SET", store_.keys().periodic("bad"), "{\"name\":\"bad\"}"});
  call({"ZADD", store_.keys().periodic_due(), "10", "bad"});
  EXPECT_EQ(error_of([&] { redis_list_due_periodic(store_, 100); }).kind(), QueueErrorKind::Json);
  EXPECT_EQ(error_of([&] { redis_list_periodic(store_); }).kind(), QueueErrorKind::Json);
  EXPECT_EQ(error_of([&] { redis_set_periodic_enabled(store_, "bad", false); }).kind(), QueueErrorKind::Json);
  EXPECT_EQ(error_of([&] { redis_update_periodic_schedule(store_, "bad", 1, 2, 10); }).kind(), QueueErrorKind::Json);
  EXPECT_EQ(call({"GET", store_.keys().periodic("bad")}).string(), "{\"name\":\"bad\"}");

  redis_register_periodic(store_, schedule("bad", 10));
  EXPECT_EQ(stored("bad"), schedule("bad", 10));
  EXPECT_EQ(due_names(100), (Texts{"bad", "ok"}));
}

// Threads, each on its own connection, advance one listed firing at once:
// exactly one advance applies. Pauses landing meanwhile are kept: the
// advance never writes over a document it did not read.
TEST_F(RedisPeriodicTest, OfConcurrentAdvancesOfOneFiringExactlyOneApplies) {
  constexpr int kRounds = 30;
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int64_t listed = 1000 + round;
    redis_register_periodic(store_, schedule("s", listed));
    std::atomic<int> won{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        if (t == 0) {
          redis_set_periodic_enabled(store_, "s", false);
        } else if (redis_update_periodic_schedule(store_, "s", 5000 + t, 2000 + round, listed)) {
          ++won;
        }
      });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(won.load(), 1);
    const PeriodicEntry after = stored("s");
    EXPECT_EQ(after.next_run, 2000 + round);
    EXPECT_FALSE(after.enabled);
    ASSERT_TRUE(after.last_run);
    EXPECT_GT(*after.last_run, 5000);
  }
}

}  // namespace
}  // namespace tarvel
