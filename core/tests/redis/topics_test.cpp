// Declared topics, subscriptions and their statistics on the Redis test
// server, as stored: the documents and sets each write leaves, the topic
// names the key space cannot hold, the log statistics over streams arranged
// by hand, the backlog over hand-filled delivery sets, and writers racing
// on one subscription document. What every store does alike is in the
// store-wide Topics suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "model/redis_replies.h"
#include "model/sub_entry_json.h"
#include "model/topic_json.h"
#include "redis_fixture.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis_ops/topics.h"

namespace tarvel {
namespace {

using testing::error_of;
using Texts = std::vector<std::string>;

// Fixed clock in milliseconds, passed as "now" to every timed call so that ages come out exact: an
// entry stamped kNow - 3000 reports an age of 3000.
constexpr int64_t kNow = 1'700'000'000'000;

// Fixture whose helpers build subscription records and read or write the raw keys behind the
// store, so tests can check stored documents and arrange states the public calls cannot produce.
class RedisTopicsTest : public testing::RedisStoreTest {
 protected:
  // The task and queue are fixed, and durable is derived from owner: with no owner worker the
  // record is durable, while with one it is not, as the stored JSON in the registration test
  // shows.
  static SubscriptionRecord subscription(std::string topic, std::string name, TopicMode mode = TopicMode::Fanout,
                                         std::optional<std::string> owner = std::nullopt, int64_t created_at = kNow) {
    SubscriptionRecord s;
    s.topic = std::move(topic);
    s.subscription_name = std::move(name);
    s.task_name = "task";
    s.queue = "q";
    s.active = true;
    s.durable = !owner;
    s.owner_worker_id = std::move(owner);
    s.created_at = created_at;
    s.mode = mode;
    return s;
  }
  // Each call opens its own connection from the fixture's store and sends one raw command.
  RedisReply call(std::initializer_list<std::string_view> args) {
    return open_redis_connection(store_).command(args);
  }
  std::optional<std::string> get(const std::string& key) { return call({"GET", key}).string_or_nil(); }
  // Dereferences the GET result, so the pair's document must exist.
  SubscriptionRecord stored(const std::string& topic, const std::string& name) {
    return sub_entry_from_json(*get(store_.keys().subscription(topic, name)));
  }
  // Writes the subscription's cursor straight into its document.
  void put_cursor(const std::string& topic, const std::string& name, const std::string& cursor) {
    // Reads, edits and rewrites the document with a plain SET, outside any optimistic write, so it
    // is meant only for setup while no other writer runs.
    SubscriptionRecord doc = stored(topic, name);
    doc.cursor = cursor;
    std::string text;
    serialize_sub_entry(doc, text);
    call({"SET", store_.keys().subscription(topic, name), text});
  }
  // Appends a stream entry with the given id and created_at field.
  void xadd(const std::string& topic, const std::string& id, const std::string& created_at) {
    // The id is given explicitly so tests can pick ids such as "9-5" and "10-0" whose order as ids
    // differs from their order as text. created_at is any text, which lets a test store a
    // non-integer.
    call({"XADD", store_.keys().topic(topic), id, "payload", "p", "created_at", created_at});
  }
  Texts key_list() { return testing::redis_key_list(store_); }
  // Gives the snapshot text of one key, or "(none)" when the key is absent.
  std::string content(const std::string& key) {
    for (const testing::RedisKeyEntry& e : testing::redis_snapshot(store_)) {
      if (e.key == key) return e.content;
    }
    return "(none)";
  }
  // Copies the store but points it at a free local port where no server listens, so any call that
  // tried to connect would fail with a connection error.
  RedisStore closed_store() const {
    RedisStore closed = store_;
    closed.settings.host = "127.0.0.1";
    closed.settings.port = static_cast<uint16_t>(testing::free_port());
    return closed;
  }
};

// ---- declarations -------------------------------------------------------------------------

TEST_F(RedisTopicsTest, RefusalsComeBeforeAnyConnection) {
  // Every case runs against the closed store, so getting the expected config error rather than a
  // connection error shows that validation runs before connecting.
  const RedisStore closed = closed_store();
  struct Case {
    std::string name;
    TopicMode mode;
    std::optional<int64_t> retention;
    std::string text;
  } cases[] = {
      {"t", TopicMode::Fanout, -1, "config error: only \"log\" topics are declarable, got Fanout"},
      {"t", TopicMode::Log, -1, "config error: topic retention_ms must be non-negative"},
      {"pending", TopicMode::Log, 0, "config error: topic name 'pending' is reserved on the Redis store"},
      {"running", TopicMode::Log, 0, "config error: topic name 'running' is reserved on the Redis store"},
      {"dead", TopicMode::Log, 0, "config error: topic name 'dead' is reserved on the Redis store"},
      {"pending:x", TopicMode::Log, 0, "config error: topic name 'pending:x' is reserved on the Redis store"},
      {"dead:", TopicMode::Log, 0, "config error: topic name 'dead:' is reserved on the Redis store"},
      {"a|b", TopicMode::Log, 0,
       "config error: topic name 'a|b' contains '|', which the Redis store uses as a separator"},
      {"pending|x", TopicMode::Log, 0,
       "config error: topic name 'pending|x' contains '|', which the Redis store uses as a separator"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { redis_declare_topic(closed, c.name, c.mode, c.retention, kNow); }).message(), c.text)
        << c.name;
    // Only cases that pass the mode and retention checks are also tried on registration, which
    // refuses the same names with the same texts.
    if (c.mode == TopicMode::Log && c.retention == 0) {
      EXPECT_EQ(error_of([&] { redis_register_subscription(closed, subscription(c.name, "s")); }).message(), c.text)
          << c.name;
    }
  }
  // Near misses are ordinary names; the others answer as for an unknown pair.
  for (const char* name : {"pendings", "x:pending", "Dead", "pending_x"}) {
    // These pass on the live store. Reserved names match only exactly or with a ':' suffix, and
    // the match is case-sensitive, since "Dead" passes.
    redis_declare_topic(store_, name, TopicMode::Log, std::nullopt, kNow);
    redis_register_subscription(store_, subscription(name, "s"));
    EXPECT_EQ(redis_list_topic_subscriptions(store_, name).size(), 1u) << name;
  }
  // For a reserved name these calls do not refuse: unsubscribe and pause report false, and the
  // listing is empty.
  EXPECT_FALSE(redis_unsubscribe(store_, "pending:x", "y"));
  EXPECT_FALSE(redis_set_subscription_active(store_, "pending:x", "y", false));
  EXPECT_TRUE(redis_list_topic_subscriptions(store_, "pending:x").empty());
}

TEST_F(RedisTopicsTest, DeclarationDocumentsAndReads) {
  const std::string topics = store_.keys().topics();
  // A declaration writes only its field in the topics hash, and no other key.
  redis_declare_topic(store_, "t", TopicMode::Log, 5000, kNow);
  EXPECT_EQ(key_list(), (Texts{"topics hash"}));
  EXPECT_EQ(call({"HGET", topics, "t"}).string(),
            R"({"mode":"log","retention_ms":5000,"created_at":1700000000000})");

  // Redeclaring overwrites the retention, here with null, but keeps the first created_at, kNow
  // rather than kNow + 7.
  redis_declare_topic(store_, "t", TopicMode::Log, std::nullopt, kNow + 7);
  EXPECT_EQ(call({"HGET", topics, "t"}).string(), R"({"mode":"log","retention_ms":null,"created_at":1700000000000})");

  // An unreadable value is no obstacle to declaring: it is replaced.
  call({"HSET", topics, "u", "not json"});
  // With no readable value to keep, the new call's created_at, kNow + 9, is stored.
  redis_declare_topic(store_, "u", TopicMode::Log, 1, kNow + 9);
  EXPECT_EQ(redis_get_topic_mode(store_, "u"), (DeclaredTopic{"u", TopicMode::Log, 1, kNow + 9}));

  // The mode text is compared case-sensitively: "LOG" is not "log", so the topic reads as Fanout.
  call({"HSET", topics, "caps", R"({"mode":"LOG","retention_ms":null,"created_at":3})"});
  EXPECT_EQ(redis_get_topic_mode(store_, "caps"), (DeclaredTopic{"caps", TopicMode::Fanout, std::nullopt, 3}));
  // An undeclared name yields nullopt, not an error.
  EXPECT_EQ(redis_get_topic_mode(store_, "never"), std::nullopt);
  // Three readable entries: t, u and caps.
  EXPECT_EQ(redis_list_declared_topics(store_).size(), 3u);

  // One value that does not read fails the list, not the other reads.
  call({"HSET", topics, "bad", R"({"mode":"log"})"});
  // The value lacks retention_ms and created_at. The listing reads every value and fails as a
  // whole, a direct read of that name fails the same way, and a read of "t" still works.
  EXPECT_EQ(error_of([&] { redis_list_declared_topics(store_); }).kind(), QueueErrorKind::Json);
  EXPECT_EQ(error_of([&] { redis_get_topic_mode(store_, "bad"); }).kind(), QueueErrorKind::Json);
  EXPECT_EQ(redis_get_topic_mode(store_, "t")->created_at, kNow);
}

// ---- log statistics -----------------------------------------------------------------------

TEST_F(RedisTopicsTest, LogStatisticsFollowTheCursorAsAStreamIdPair) {
  // Six log subscriptions on t cover the cursor cases. "fan" is fan-out and is absent from the
  // expected stats. The topics future, ancient and empty each test one edge of the age.
  for (const char* name : {"fresh", "newest", "mid", "letters", "last", "paused"}) {
    redis_register_subscription(store_, subscription("t", name, TopicMode::Log));
  }
  redis_register_subscription(store_, subscription("t", "fan"));
  redis_register_subscription(store_, subscription("future", "r", TopicMode::Log));
  redis_register_subscription(store_, subscription("ancient", "r", TopicMode::Log));
  redis_register_subscription(store_, subscription("empty", "r", TopicMode::Log));
  // By id these entries order 9-5 < 10-0 < 10-1. The last has a created_at that is not an integer.
  xadd("t", "9-5", std::to_string(kNow - 3000));
  xadd("t", "10-0", std::to_string(kNow - 2000));
  xadd("t", "10-1", "soon");
  xadd("future", "1-0", std::to_string(kNow + 5000));
  // With created_at at INT64_MIN, kNow minus it overflows, which is why the expected age is
  // INT64_MAX.
  xadd("ancient", "1-0", "-9223372036854775808");
  put_cursor("t", "newest", "10-1");
  put_cursor("t", "mid", "9-5");  // "9-5" sorts after "10-0" as text, not as an id
  put_cursor("t", "letters", "abc");
  // A cursor at the largest possible id leaves nothing after it: a count of 0 and no age.
  put_cursor("t", "last", "18446744073709551615-18446744073709551615");
  put_cursor("t", "paused", "10-0");
  // The paused subscription is still reported in the stats.
  ASSERT_TRUE(redis_set_subscription_active(store_, "t", "paused", false));

  std::vector<TopicLogStat> stats = redis_topic_log_stats(store_, kNow);
  // Sorted by topic, then name, so the comparison does not depend on the order the store returns.
  std::sort(stats.begin(), stats.end(), [](const TopicLogStat& a, const TopicLogStat& b) {
    return std::tie(a.topic, a.subscription_name) < std::tie(b.topic, b.subscription_name);
  });
  // Rows are topic, name, cursor, entries after the cursor, and the age of the oldest such entry.
  // "fresh" has no cursor, so it counts all 3, and its oldest entry, 9-5 at kNow - 3000, is 3000
  // old. "mid" counts 10-0 and 10-1 (age 2000). "letters" behaves as no cursor. "future" has an
  // entry stamped after now, so its age clamps to 0.
  const std::vector<TopicLogStat> expected = {
      {"ancient", "r", std::nullopt, 1, INT64_MAX},  // the age saturates
      {"empty", "r", std::nullopt, 0, std::nullopt},
      {"future", "r", std::nullopt, 1, 0},
      {"t", "fresh", std::nullopt, 3, 3000},
      {"t", "last", "18446744073709551615-18446744073709551615", 0, std::nullopt},
      {"t", "letters", "abc", 3, 3000},
      {"t", "mid", "9-5", 2, 2000},
      {"t", "newest", "10-1", 0, std::nullopt},
      {"t", "paused", "10-0", 1, std::nullopt},  // a created_at that is not an integer: no age
  };
  EXPECT_EQ(stats, expected);
}

// ---- subscriptions ------------------------------------------------------------------------

TEST_F(RedisTopicsTest, RegistrationAndUnsubscribeLeaveExactlyTheirKeys) {
  // Owner w1 makes the record non-durable. Priority 3 is set to show that it is stored, and later
  // dropped by a record without it.
  SubscriptionRecord s = subscription("orders", "billing", TopicMode::Log, "w1");
  s.priority = 3;
  redis_register_subscription(store_, s);
  // Exactly four keys: the document, the all-set and the owner set (both holding "topic|name"),
  // and the topic set holding the bare name.
  EXPECT_EQ(key_list(), (Texts{"sub:orders:billing string", "subs:all set", "subs:by_owner:w1 set",
                               "subs:by_topic:orders set"}));
  EXPECT_EQ(*get(store_.keys().subscription("orders", "billing")),
            R"({"topic":"orders","subscription_name":"billing","task_name":"task","queue":"q","active":true,)"
            R"("durable":false,"owner_worker_id":"w1","created_at":1700000000000,"priority":3,"max_retries":null,)"
            R"("timeout_ms":null,"mode":"log","cursor":null})");
  EXPECT_EQ(content("subs:all"), R"({"orders|billing"})");
  EXPECT_EQ(content("subs:by_owner:w1"), R"({"orders|billing"})");
  EXPECT_EQ(content("subs:by_topic:orders"), R"({"billing"})");

  // Registering again: one document, the first created_at, the owner's
  // member moved; without an owner it leaves every owner set.
  SubscriptionRecord again = subscription("orders", "billing", TopicMode::Log, "w2", kNow + 50);
  // Registered twice, which still leaves one document and one owner set.
  redis_register_subscription(store_, again);
  redis_register_subscription(store_, again);
  EXPECT_EQ(key_list(), (Texts{"sub:orders:billing string", "subs:all set", "subs:by_owner:w2 set",
                               "subs:by_topic:orders set"}));
  EXPECT_EQ(stored("orders", "billing").created_at, kNow);
  // Priority follows the newest registration, which carried none.
  EXPECT_EQ(stored("orders", "billing").priority, std::nullopt);
  // With no owner, the only member leaves subs:by_owner:w2, so that set is gone from the key list.
  redis_register_subscription(store_, subscription("orders", "billing", TopicMode::Log));
  EXPECT_EQ(key_list(), (Texts{"sub:orders:billing string", "subs:all set", "subs:by_topic:orders set"}));
  // Restores the w1-owned record for the unsubscribe checks.
  redis_register_subscription(store_, s);

  // Unsubscribe leaves the backlog sets and the delivery states.
  call({"ZADD", store_.keys().sub_pending("orders", "billing"), "1", "j1"});
  // Hand-filled dead set and delivery-state hash, alongside the pending set, to show that
  // unsubscribe does not touch them.
  call({"SADD", store_.keys().sub_dead("orders", "billing"), "j2"});
  call({"HSET", store_.keys().pmdeliv("orders", "billing"), "1-0", "acked"});
  // Snapshot used to show that failed unsubscribes write nothing.
  const Texts before = key_list();
  EXPECT_FALSE(redis_unsubscribe(store_, "orders", "unknown"));
  EXPECT_FALSE(redis_unsubscribe(store_, "other", "billing"));
  EXPECT_EQ(key_list(), before);
  // Success removes the document and all three index sets, including the owner set.
  EXPECT_TRUE(redis_unsubscribe(store_, "orders", "billing"));
  EXPECT_EQ(key_list(), (Texts{"pmdeliv:orders:billing hash", "sub:dead:orders:billing set",
                               "sub:pending:orders:billing zset"}));
}

TEST_F(RedisTopicsTest, ReRegistrationKeepsPauseAndCursorAndMalformedDocumentsStopWrites) {
  redis_register_subscription(store_, subscription("t", "s", TopicMode::Log));
  ASSERT_TRUE(redis_set_subscription_active(store_, "t", "s", false));
  put_cursor("t", "s", "10-1");
  // This registration carries active true and no cursor, yet the stored pause and cursor survive.
  redis_register_subscription(store_, subscription("t", "s", TopicMode::Log));
  EXPECT_FALSE(stored("t", "s").active);
  EXPECT_EQ(stored("t", "s").cursor, "10-1");
  // The per-topic listing omits the paused subscription, while the full listing still includes it.
  EXPECT_TRUE(redis_list_topic_subscriptions(store_, "t").empty());
  EXPECT_EQ(redis_list_subscriptions(store_).size(), 1u);

  // With an unparseable document, every write and the full listing fail with a Json error rather
  // than replacing it, and the text stays as it was.
  call({"SET", store_.keys().subscription("t", "s"), "{broken"});
  for (const auto& write : std::vector<std::function<void()>>{
           [&] { redis_register_subscription(store_, subscription("t", "s")); },
           [&] { redis_unsubscribe(store_, "t", "s"); },
           [&] { redis_set_subscription_active(store_, "t", "s", true); },
           [&] { redis_list_subscriptions(store_); },
       }) {
    EXPECT_EQ(error_of(write).kind(), QueueErrorKind::Json);
  }
  EXPECT_EQ(*get(store_.keys().subscription("t", "s")), "{broken");
}

TEST_F(RedisTopicsTest, ListingsSkipGoneDocumentsAndMembersWithoutAPipe) {
  redis_register_subscription(store_, subscription("t", "kept"));
  // "no-pipe" cannot be split into topic and name. "t|gone" and "gone" name pairs with no
  // document. Both listings skip all of them.
  call({"SADD", store_.keys().subs_all(), "no-pipe", "t|gone"});
  call({"SADD", store_.keys().subs_by_topic("t"), "gone"});
  const std::vector<SubscriptionRecord> all = redis_list_subscriptions(store_);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].subscription_name, "kept");
  EXPECT_EQ(redis_list_topic_subscriptions(store_, "t").size(), 1u);
  // A mode text other than "log" reads as fan-out.
  call({"SET", store_.keys().subscription("t", "kept"),
        R"({"topic":"t","subscription_name":"kept","task_name":"x","queue":"q","active":true,"durable":true,)"
        R"("created_at":1,"mode":"Log"})"});
  // The hand-written document lacks owner, priority, retries, timeout and cursor, yet it reads.
  EXPECT_EQ(redis_list_subscriptions(store_)[0].mode, TopicMode::Fanout);
}

TEST_F(RedisTopicsTest, ReaperSendsNothingWhenNothingIsReaped) {
  // Ages of 59999 and 60001 sit one millisecond either side of 60000, with an owner named "gone".
  redis_register_subscription(store_, subscription("t", "young", TopicMode::Fanout, "gone", kNow - 59999));
  redis_register_subscription(store_, subscription("t", "old", TopicMode::Fanout, "gone", kNow - 60001));
  const uint64_t start = redis_traffic().exchanges;
  // With "gone" among the listed workers, neither record is reaped.
  EXPECT_EQ(redis_reap_ephemeral_subscriptions(store_, {"gone"}, kNow), 0u);
  // The exchanges of this run, which reaped nothing, serve as the baseline.
  const uint64_t idle = redis_traffic().exchanges - start;
  const uint64_t middle = redis_traffic().exchanges;
  // With an empty list, only the record older than 60000 is reaped. "young" stays although its
  // owner is not listed.
  EXPECT_EQ(redis_reap_ephemeral_subscriptions(store_, {}, kNow), 1u);
  // Reaping costs exactly one more exchange than the baseline, which shows the run that reaped
  // nothing sent no write.
  EXPECT_EQ(redis_traffic().exchanges - middle, idle + 1);
  // Only the reaped record's keys are gone, and the owner set keeps "t|young".
  EXPECT_EQ(key_list(), (Texts{"sub:t:young string", "subs:all set", "subs:by_owner:gone set",
                               "subs:by_topic:t set"}));
  EXPECT_EQ(content("subs:by_owner:gone"), R"({"t|young"})");
}

// A pause, a re-registration and a cursor writer race on one document:
// each round of the cursor writer finds the cursor its previous round left,
// so no other writer ever put back a document older than that.
TEST_F(RedisTopicsTest, WritersOfOneDocumentNeverPutBackWhatTheyDidNotSee) {
  redis_register_subscription(store_, subscription("t", "s", TopicMode::Log));
  const std::string key = store_.keys().subscription("t", "s");
  constexpr int kRounds = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> undone{0};
  std::vector<std::thread> others;
  // Writer 0 toggles the pause and writer 1 re-registers. Both rewrite the whole document, so a
  // write based on a stale read would put back an older cursor.
  for (int t = 0; t < 2; ++t) {
    others.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        try {
          if (t == 0) {
            // Even rounds resume and odd rounds pause, so the document keeps changing under the
            // cursor writer.
            redis_set_subscription_active(store_, "t", "s", i % 2 == 0);
          } else {
            redis_register_subscription(store_, subscription("t", "s", TopicMode::Log));
          }
        } catch (const QueueError& e) {
          // Outrun a hundred times in a row by the other writers: a refusal
          // the contract allows, and no write.
          if (std::string(e.what()).find("gave up after") == std::string::npos) ADD_FAILURE() << e.what();
        }
      }
    });
  }
  // The other writers stop and are joined however this thread leaves.
  struct StopOthers {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~StopOthers() {
      done = true;
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } stop_others{done, others};
  RedisConnection conn = open_redis_connection(store_);
  for (int i = 1; i <= kRounds; ++i) {
    try {
      // The lambda reads the document, checks that its cursor is the one the previous round left,
      // and returns a SET to be applied under the watch on the key. Round 1 expects no cursor
      // (""), and round 5 expects "4-0".
      redis_optimistic_write(conn, {key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
        SubscriptionRecord doc = sub_entry_from_json(c.command({"GET", key}).string());
        const std::string previous = i == 1 ? "" : std::to_string(i - 1) + "-0";
        // Counts rounds where another writer had put back a document older than this writer's last
        // write.
        if (doc.cursor.value_or("") != previous) ++undone;
        doc.cursor = std::to_string(i) + "-0";
        std::string text;
        serialize_sub_entry(doc, text);
        RedisCommands writes;
        writes.add({"SET", key, text});
        return writes;
      });
    } catch (const QueueError& e) {
      // Outrun in its turn, this writer wrote nothing: the round is played
      // again and finds the cursor of the round before.
      if (std::string(e.what()).find("gave up after") == std::string::npos) throw;
      // Decremented so that the loop's ++i replays the same round rather than skipping it.
      --i;
      continue;
    }
  }
  // Stopped and joined before the checks, so no write lands after them. The guard then finds no
  // joinable thread.
  done = true;
  for (std::thread& t : others) t.join();
  EXPECT_EQ(undone, 0);
  // The last round leaves "1000-0".
  EXPECT_EQ(stored("t", "s").cursor, std::to_string(kRounds) + "-0");
}

// ---- backlog ------------------------------------------------------------------------------

TEST_F(RedisTopicsTest, BacklogFromTheDeliverySets) {
  // No subscriptions: the listing runs on the connection the store's pool
  // already holds, and opens none.
  const uint64_t connections = redis_traffic().connections;
  // Checks that an empty listing opens no connection.
  EXPECT_TRUE(redis_topic_backlog_stats(store_, kNow).empty());
  EXPECT_EQ(redis_traffic().connections - connections, 0u);

  const RedisKeys keys = store_.keys();
  redis_register_subscription(store_, subscription("orders", "billing"));
  redis_register_subscription(store_, subscription("orders", "idle"));
  redis_register_subscription(store_, subscription("soon", "s"));
  // billing has two pending entries, scored kNow - 5000 and kNow - 10, so its oldest pending age
  // is 5000.
  call({"ZADD", keys.sub_pending("orders", "billing"), std::to_string(kNow - 5000), "j1",
        std::to_string(kNow - 10), "j2"});
  call({"SADD", keys.sub_running("orders", "billing"), "j3"});
  call({"SADD", keys.sub_dead("orders", "billing"), "j4", "j5"});
  // This pending entry is scored after now, so its age clamps to 0 rather than going negative.
  call({"ZADD", keys.sub_pending("soon", "s"), std::to_string(kNow + 9000), "j6"});

  // Keyed by "topic/name" so that the checks do not depend on the returned order.
  std::map<std::string, SubscriptionBacklog> by_pair;
  for (SubscriptionBacklog& b : redis_topic_backlog_stats(store_, kNow)) {
    by_pair.emplace(b.subscription.topic + "/" + b.subscription.subscription_name, std::move(b));
  }
  // "idle", with no delivery sets, is still listed, with zeros and no age.
  ASSERT_EQ(by_pair.size(), 3u);
  auto figures = [&](const std::string& pair) {
    const SubscriptionBacklog& b = by_pair.at(pair);
    return std::make_tuple(b.pending, b.running, b.dead, b.oldest_pending_age_ms);
  };
  EXPECT_EQ(figures("orders/billing"), std::make_tuple(2, 1, 2, std::optional<int64_t>(5000)));
  EXPECT_EQ(figures("orders/idle"), std::make_tuple(0, 0, 0, std::optional<int64_t>()));
  EXPECT_EQ(figures("soon/s"), std::make_tuple(1, 0, 0, std::optional<int64_t>(0)));
  // Each backlog entry carries the stored subscription document unchanged.
  EXPECT_EQ(by_pair.at("orders/billing").subscription, stored("orders", "billing"));
}

}  // namespace
}  // namespace tarvel
