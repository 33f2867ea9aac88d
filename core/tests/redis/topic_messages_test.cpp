// Log-topic messages on the Redis test server, as stored: the stream and
// delivery hashes each operation leaves, cursors compared as stream ids,
// leases decided by script, the purge's rules and publish as one
// transaction, with the races each of them must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/job_json.h"
#include "model/job_metadata.h"
#include "model/sub_entry_json.h"
#include "redis_fixture.h"
#include "storage/redis_ops/topic_messages.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using testing::RedisKeyEntry;
using testing::RedisStoreTest;
using Ids = std::vector<std::string>;

// A fixed clock in milliseconds. append gives message i created_at kNow + i, and a lease taken at
// kNow ends at kNow plus the visibility.
constexpr int64_t kNow = 1'700'000'000'000;

class RedisTopicMessagesTest : public RedisStoreTest {
 protected:
  // Each call opens its own connection, so the threads of the race tests share no connection.
  RedisReply call(std::initializer_list<std::string_view> args) const {
    return open_redis_connection(store_).command(args);
  }

  // Defaults to an active, durable subscription on queue q and task "task". The publish test finds
  // these as jobs:by_queue:q and jobs:by_task:task.
  static SubscriptionRecord subscription(const std::string& topic, const std::string& name, TopicMode mode,
                                         int64_t created_at = kNow) {
    SubscriptionRecord s;
    s.topic = topic;
    s.subscription_name = name;
    s.task_name = "task";
    s.queue = "q";
    s.active = true;
    s.durable = true;
    s.created_at = created_at;
    s.mode = mode;
    return s;
  }

  // Stores the subscription's document and its place in subs:by_topic, as
  // a registration leaves them.
  void put(const SubscriptionRecord& s) const {
    std::string doc;
    serialize_sub_entry(s, doc);
    call({"SET", store_.keys().subscription(s.topic, s.subscription_name), doc});
    call({"SADD", store_.keys().subs_by_topic(s.topic), s.subscription_name});
  }
  // A log subscription with no cursor reads from the start of the stream, as the cursor tests
  // show.
  SubscriptionRecord log_sub(const std::string& topic, const std::string& name,
                             std::optional<std::string> cursor = std::nullopt) const {
    SubscriptionRecord s = subscription(topic, name, TopicMode::Log);
    s.cursor = std::move(cursor);
    put(s);
    return s;
  }
  std::string sub_document(const std::string& topic, const std::string& name) const {
    return call({"GET", store_.keys().subscription(topic, name)}).string();
  }

  // Message i carries the one-byte payload {i} and created_at kNow + i, so a leased row can be
  // matched to its place: ids[2] has payload {2} and created_at kNow + 2.
  Ids append(const std::string& topic, int n, std::optional<int64_t> expires_at = std::nullopt) const {
    Ids ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(redis_append_topic_message(store_, topic, Bytes{static_cast<uint8_t>(i)}, std::nullopt,
                                               std::nullopt, expires_at, kNow + i)
                        .id);
    }
    return ids;
  }
  // Appends entries under the given ids, in order.
  void append_ids(const std::string& topic, const Ids& ids) const {
    for (const std::string& id : ids) {
      // A raw XADD lets a test pick ids such as 5-3 or 12-0. Redis refuses an id not above the
      // stream's last one, so the ids must be given in ascending order.
      call({"XADD", store_.keys().topic(topic), id, "payload", "p", "created_at", "1"});
    }
  }
  Ids stream_ids(const std::string& topic) const {
    Ids out;
    // XRANGE from - to + returns every entry in id order, each as an [id, fields] pair.
    const RedisReply range = call({"XRANGE", store_.keys().topic(topic), "-", "+"});
    for (const RedisReply& e : range.array()) {
      out.push_back(e.array().at(0).string());
    }
    return out;
  }
  static Ids ids_of(const std::vector<TopicMessageRow>& rows) {
    Ids out;
    for (const TopicMessageRow& r : rows) out.push_back(r.id);
    return out;
  }
  // The default visibility is 30000 ms, so a lease taken at kNow stores kNow + 30000 as the
  // message's delivery state.
  Ids lease(const std::string& topic, const std::string& sub, int64_t limit, int64_t now,
            int64_t visibility_ms = 30000) const {
    return ids_of(redis_lease_topic_messages(store_, topic, sub, limit, visibility_ms, now));
  }
  void set_state(const std::string& topic, const std::string& sub, const std::string& id,
                 const std::string& value) const {
    // pmdeliv holds one field per message the subscription has touched. Its value is "acked" or a
    // lease end in milliseconds as text.
    call({"HSET", store_.keys().pmdeliv(topic, sub), id, value});
  }
  std::optional<std::string> state(const std::string& topic, const std::string& sub,
                                   const std::string& id) const {
    return call({"HGET", store_.keys().pmdeliv(topic, sub), id}).string_or_nil();
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    // Keys come unprefixed, as in pmdeliv:t:s, each mapped to "type content", so whole-store
    // states compare with one EXPECT_EQ.
    for (const RedisKeyEntry& e : testing::redis_snapshot(store_)) out[e.key] = e.type + " " + e.content;
    return out;
  }
  bool ack(const std::string& topic, const std::string& sub, const std::string& id) const {
    // An ack writes "acked", a state no later lease overwrites.
    return redis_ack_nack_message(store_, topic, sub, id, "acked");
  }
  bool nack(const std::string& topic, const std::string& sub, const std::string& id) const {
    // A reject writes lease end "0", which lies in the past, so the message can be leased again at
    // once.
    return redis_ack_nack_message(store_, topic, sub, id, "0");
  }
  uint64_t purge(int64_t now = kNow, int64_t batch = 10000) const {
    std::vector<SubscriptionRecord> subs;
    // Subscriptions are found by listing sub:* keys. The TYPE check skips the non-string keys
    // under that prefix, such as the sub:pending zsets a publish creates, keeping only
    // subscription documents.
    const RedisReply keys = call({"KEYS", store_.key_prefix + "sub:*"});
    for (const RedisReply& key : keys.array()) {
      if (call({"TYPE", key.string()}).status() != "string") continue;
      subs.push_back(sub_entry_from_json(call({"GET", key.string()}).string()));
    }
    return redis_purge_topic_messages(store_, subs, now, batch);
  }
};

// ---- cursors ---------------------------------------------------------------------------

TEST_F(RedisTopicMessagesTest, CursorAcksCompareStreamIdsAsNumbers) {
  log_sub("t", "s");
  struct Step {
    const char* cursor;
    bool moves;
  };
  // Only a cursor strictly after the stored one moves it, comparing milliseconds and then
  // sequence. 10-0 moves from none, 9-5 is lower and the repeated 10-0 is equal, so both are
  // refused, and 10-1 moves.
  for (const Step& step : {Step{"10-0", true}, Step{"9-5", false}, Step{"10-0", false}, Step{"10-1", true}}) {
    EXPECT_EQ(redis_ack_topic_cursor(store_, "t", "s", step.cursor), step.moves) << step.cursor;
  }
  const std::string doc = sub_document("t", "s");
  // The cursor is the document's last field, so the document's end shows the final 10-1.
  EXPECT_TRUE(doc.ends_with("\"mode\":\"log\",\"cursor\":\"10-1\"}")) << doc;

  log_sub("t", "five", "5-0");
  // Once a cursor exists, text that is not a stream id is refused. Fanout and unknown
  // subscriptions are refused too, and the unknown one is not created.
  EXPECT_FALSE(redis_ack_topic_cursor(store_, "t", "five", "letters"));
  put(subscription("t", "fan", TopicMode::Fanout));
  EXPECT_FALSE(redis_ack_topic_cursor(store_, "t", "fan", "1-0"));
  EXPECT_FALSE(redis_ack_topic_cursor(store_, "t", "missing", "1-0"));
  EXPECT_EQ(call({"EXISTS", store_.keys().subscription("t", "missing")}).integer(), 0);
}

TEST_F(RedisTopicMessagesTest, CursorReadsStartAfterTheCursorWhateverItsText) {
  // As text, 12-0 sorts before 5-3, yet reading after 5-3 must still yield 12-0, so the ids are
  // compared as numbers.
  append_ids("t", {"1-0", "5-3", "5-4", "12-0"});
  log_sub("t", "fresh");
  log_sub("t", "mid", "5-3");
  log_sub("t", "last", "12-0");
  // Both parts are at the 64-bit maximum, so no entry can follow and nothing is read.
  log_sub("t", "greatest", "18446744073709551615-18446744073709551615");
  put(subscription("t", "fan", TopicMode::Fanout));
  // Without a cursor, reading starts at the first entry and stops at the limit of 2.
  EXPECT_EQ(ids_of(redis_read_topic_messages(store_, "t", "fresh", 2)), (Ids{"1-0", "5-3"}));
  EXPECT_EQ(ids_of(redis_read_topic_messages(store_, "t", "mid", 10)), (Ids{"5-4", "12-0"}));
  EXPECT_TRUE(redis_read_topic_messages(store_, "t", "last", 10).empty());
  EXPECT_TRUE(redis_read_topic_messages(store_, "t", "greatest", 10).empty());
  // Fanout and unknown subscriptions read nothing.
  EXPECT_TRUE(redis_read_topic_messages(store_, "t", "fan", 10).empty());
  EXPECT_TRUE(redis_read_topic_messages(store_, "t", "missing", 10).empty());

  // With no cursor any text is taken as the first one; read as 0-0, it
  // leaves every message to read.
  ASSERT_TRUE(redis_ack_topic_cursor(store_, "t", "fresh", "letters"));
  EXPECT_EQ(ids_of(redis_read_topic_messages(store_, "t", "fresh", 10)), (Ids{"1-0", "5-3", "5-4", "12-0"}));
  EXPECT_TRUE(redis_ack_topic_cursor(store_, "t", "fresh", "5-3"));
  EXPECT_EQ(ids_of(redis_read_topic_messages(store_, "t", "fresh", 10)), (Ids{"5-4", "12-0"}));
}

TEST_F(RedisTopicMessagesTest, RacingCursorAcksNeverMoveACursorBackwards) {
  for (int round = 0; round < 20; ++round) {
    // A fresh subscription each round, starting without a cursor.
    const std::string name = "s" + std::to_string(round);
    log_sub("t", name);
    std::vector<std::thread> threads;
    // Thread t acks t+1, t+5, ..., t+97, so thread 3's last ack, 100-0, is the greatest of all.
    // Since a cursor only moves forward, it must be the final value whatever the interleaving.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          // Each thread acknowledges its own ascending run, interleaved
          // with the others'.
          redis_ack_topic_cursor(store_, "t", name, std::to_string(i * 4 + t + 1) + "-0");
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(sub_document("t", name).ends_with("\"cursor\":\"100-0\"}")) << sub_document("t", name);
  }
}

// ---- leases ----------------------------------------------------------------------------

TEST_F(RedisTopicMessagesTest, LeaseSkipsAckedAndRunningLeasesAndWritesTheLeaseEnd) {
  log_sub("t", "s");
  const Ids ids = append("t", 5);
  set_state("t", "s", ids[0], "acked");
  set_state("t", "s", ids[1], std::to_string(kNow + 1));
  // ids[0] is acked and ids[1] is leased until kNow + 1, still running at kNow, so a limit of 2
  // takes ids[2] and ids[3].
  const std::vector<TopicMessageRow> leased = redis_lease_topic_messages(store_, "t", "s", 2, 30000, kNow);
  EXPECT_EQ(ids_of(leased), (Ids{ids[2], ids[3]}));
  EXPECT_EQ(leased[0].payload, Bytes{2});
  EXPECT_EQ(leased[0].created_at, kNow + 2);
  // Only the two leased fields change, to kNow + 30000; the skipped states stay as they were.
  EXPECT_EQ(snapshot()["pmdeliv:t:s"], "hash {\"" + ids[0] + "\": \"acked\", \"" + ids[1] + "\": \"" +
                                           std::to_string(kNow + 1) + "\", \"" + ids[2] + "\": \"" +
                                           std::to_string(kNow + 30000) + "\", \"" + ids[3] + "\": \"" +
                                           std::to_string(kNow + 30000) + "\"}");
}

TEST_F(RedisTopicMessagesTest, EligibilityOfStoredDeliveryStates) {
  log_sub("t", "s");
  const Ids ids = append("t", 1);
  struct Case {
    std::string stored;
    bool eligible;
  };
  const std::string now = std::to_string(kNow);
  // A state blocks a lease only when it is "acked" in that exact case, or a number later than now.
  // kNow itself is an ended lease. A leading + or zeros still read as kNow + 1. Empty, sign-only
  // or non-numeric text, negatives and numbers beyond 64 bits all count as ended.
  for (const Case& c : std::vector<Case>{{now, true},
                                         {std::to_string(kNow + 1), false},
                                         {"+" + std::to_string(kNow + 1), false},
                                         {"000" + std::to_string(kNow + 1), false},
                                         {"0", true},
                                         {"-5", true},
                                         {"-0", true},
                                         {"", true},
                                         {"+", true},
                                         {"-", true},
                                         {"letters", true},
                                         {"ACKED", true},
                                         {"99999999999999999999", true},
                                         {"9223372036854775807", false},
                                         {"acked", false}}) {
    set_state("t", "s", ids[0], c.stored);
    EXPECT_EQ(lease("t", "s", 1, kNow).size(), c.eligible ? 1u : 0u) << "'" << c.stored << "'";
    // An eligible message is leased and its state overwritten with kNow + 30000; an ineligible one
    // keeps its stored text.
    EXPECT_EQ(state("t", "s", ids[0]), c.eligible ? std::to_string(kNow + 30000) : c.stored);
  }
  // A lease end beyond the 64-bit range saturates.
  set_state("t", "s", ids[0], "0");
  // kNow + INT64_MAX overflows, and the stored lease end is clamped to INT64_MAX instead of
  // wrapping.
  ASSERT_EQ(lease("t", "s", 1, kNow, INT64_MAX).size(), 1u);
  EXPECT_EQ(state("t", "s", ids[0]), "9223372036854775807");
}

TEST_F(RedisTopicMessagesTest, AcksNacksAndLeasesPageThroughTheStream) {
  log_sub("t", "s");
  put(subscription("t", "fan", TopicMode::Fanout));
  const Ids ids = append("t", 7);
  // A limit of zero or below, a fanout subscription and an unknown one each lease nothing.
  for (const auto& [sub, limit] :
       std::vector<std::pair<std::string, int64_t>>{{"s", 0}, {"s", -1}, {"fan", 5}, {"missing", 5}}) {
    EXPECT_TRUE(lease("t", sub, limit, kNow).empty()) << sub << " " << limit;
  }
  // Ack and reject act only on messages this subscription has leased.
  EXPECT_FALSE(ack("t", "s", ids[0]));  // never leased
  EXPECT_FALSE(nack("t", "s", ids[0]));
  ASSERT_EQ(lease("t", "s", 3, kNow), (Ids{ids[0], ids[1], ids[2]}));
  EXPECT_TRUE(ack("t", "s", ids[0]));
  // A second ack, and a reject after an ack, are refused; rejects may repeat.
  EXPECT_FALSE(ack("t", "s", ids[0]));
  EXPECT_FALSE(nack("t", "s", ids[0]));
  EXPECT_TRUE(nack("t", "s", ids[1]));
  EXPECT_TRUE(nack("t", "s", ids[1]));
  // Pages of three: the first page yields the rejected message, the next
  // pages the rest.
  EXPECT_EQ(lease("t", "s", 3, kNow + 1), (Ids{ids[1], ids[3], ids[4]}));
  // At kNow + 1 the lease on ids[2] still runs until kNow + 30000, so every page skips it. With
  // ids[0] acked, the second page holds the last two messages and the third is empty.
  EXPECT_EQ(lease("t", "s", 3, kNow + 1), (Ids{ids[5], ids[6]}));
  EXPECT_TRUE(lease("t", "s", 3, kNow + 1).empty());
  EXPECT_TRUE(ack("t", "s", ids[2]));  // an expired lease is acknowledged too
}

TEST_F(RedisTopicMessagesTest, AnAckRacingARejectNeverUnAcks) {
  log_sub("t", "s");
  const Ids ids = append("t", 200);
  // Every message is leased first, because ack and reject refuse messages that were never leased.
  ASSERT_EQ(lease("t", "s", 200, kNow).size(), 200u);
  for (const std::string& id : ids) {
    // acked is written on thread a and read after both joins.
    std::atomic<bool> acked{false};
    std::thread a([&] { acked = ack("t", "s", id); });
    std::thread b([&] { nack("t", "s", id); });
    a.join();
    b.join();
    // Both orders end acknowledged: a reject first is overwritten, a reject
    // after the ack is refused.
    EXPECT_TRUE(acked);
    EXPECT_EQ(state("t", "s", id), "acked") << id;
  }
}

TEST_F(RedisTopicMessagesTest, ConsumersInSeparateProcessesLeaseEveryMessageExactlyOnce) {
  log_sub("t", "s");
  const Ids ids = append("t", 300);
  const std::string tally = store_.key_prefix + "test:tally";
  // Four separate processes share only the Redis server; the returned count is how many of them
  // failed.
  const int failed = testing::failed_processes_run_at_once(4, [&](int) {
    for (;;) {
      // A visibility of INT64_MAX means no lease ends during the test. A message leased twice
      // could then only come from two consumers taking it at once.
      const std::vector<TopicMessageRow> got =
          redis_lease_topic_messages(store_, "t", "s", 7, INT64_MAX, kNow);
      if (got.empty()) return;
      for (const TopicMessageRow& m : got) {
        // The tally lives in Redis because the processes share no memory; each lease of a message
        // adds one to that message's field.
        open_redis_connection(store_).command({"HINCRBY", tally, m.id, "1"});
        // A refused ack throws, which fails that process and raises the failed count.
        if (!redis_ack_nack_message(store_, "t", "s", m.id, "acked")) throw std::runtime_error("ack refused");
      }
    }
  });
  EXPECT_EQ(failed, 0);
  std::map<std::string, std::string> counts;
  const RedisReply all = call({"HGETALL", tally});
  const std::vector<RedisReply>& flat = all.array();
  // HGETALL returns a flat list that alternates field and value.
  for (size_t i = 0; i + 1 < flat.size(); i += 2) counts[flat[i].string()] = flat[i + 1].string();
  // One field per id, each exactly 1: every message was leased, and none twice.
  ASSERT_EQ(counts.size(), ids.size());
  for (const std::string& id : ids) EXPECT_EQ(counts[id], "1") << id;
}

// ---- purge -----------------------------------------------------------------------------

TEST_F(RedisTopicMessagesTest, TrimStopsJustAfterTheLowestCursor) {
  struct Case {
    std::vector<std::string> cursors;
    Ids entries;
    Ids left;
  };
  int n = 0;
  // Purge trims a log topic up to and including its lowest cursor. With cursors 3-1 and 2-7,
  // entries 2-6 and 2-7 go while 2-8 and 3-0 stay. A sequence at the 64-bit maximum is still
  // compared correctly against 4-0. A cursor that is not an id trims nothing.
  for (const Case& c : std::vector<Case>{
           {{"3-1", "2-7"}, {"2-6", "2-7", "2-8", "3-0"}, {"2-8", "3-0"}},
           {{"4-18446744073709551615"}, {"4-0", "4-18446744073709551615", "5-0"}, {"5-0"}},
           {{"letters"}, {"0-1", "1-0"}, {"0-1", "1-0"}},
       }) {
    // Each case gets its own topic, so earlier cases' subscriptions and trims cannot affect it.
    const std::string topic = "t" + std::to_string(n++);
    append_ids(topic, c.entries);
    for (size_t i = 0; i < c.cursors.size(); ++i) log_sub(topic, "s" + std::to_string(i), c.cursors[i]);
    // The purge returns the number of entries removed, here the case's entries minus those left.
    EXPECT_EQ(purge(), c.entries.size() - c.left.size()) << topic;
    EXPECT_EQ(stream_ids(topic), c.left) << topic;
  }
}

TEST_F(RedisTopicMessagesTest, PurgeRulesByTopicKind) {
  // A subscription without cursor stops the trim, not the expiry.
  log_sub("half", "a", "9-0");
  // b has no cursor, so nothing is trimmed by cursor. The two messages expiring at kNow still go,
  // since expiring at now counts as expired, which leaves the one expiring at kNow + 1.
  log_sub("half", "b");
  const Ids half = append("half", 2, kNow);
  append("half", 1, kNow + 1);
  // A declared topic without subscriptions loses its expired messages only.
  call({"HSET", store_.keys().topics(), "declared",
        "{\"mode\":\"log\",\"retention_ms\":null,\"created_at\":1}"});
  // The topic is declared by its entry in the topics hash. Two of its messages expire at kNow, two
  // at kNow + 1, and one never.
  append("declared", 2, kNow);
  const Ids kept = append("declared", 2, kNow + 1);
  const Ids forever = append("declared", 1);
  // An undeclared topic without log subscriptions is never touched.
  put(subscription("fanned", "f", TopicMode::Fanout));
  const Ids fanned = append("fanned", 2, kNow - 5);

  // Two expired messages from half and two from declared make 4. Messages with no expiry stay, and
  // so does everything on the fanout-only topic.
  EXPECT_EQ(purge(), 4u);
  EXPECT_EQ(stream_ids("half").size(), 1u);
  EXPECT_EQ(stream_ids("declared"), (Ids{kept[0], kept[1], forever[0]}));
  EXPECT_EQ(stream_ids("fanned"), fanned);
}

TEST_F(RedisTopicMessagesTest, PurgeOfMessagesAckedByEveryLeaseConsumer) {
  log_sub("t", "a");
  log_sub("t", "b");
  const Ids ids = append("t", 3);
  ASSERT_EQ(lease("t", "a", 3, kNow), ids);
  for (const std::string& id : ids) ASSERT_TRUE(ack("t", "a", id));
  // b has leased nothing: its empty hash stops the rule.
  EXPECT_EQ(purge(), 0u);
  // b now leases ids[0] and ids[1] but acks only ids[1], the one message both subscriptions have
  // acked.
  ASSERT_EQ(lease("t", "b", 2, kNow), (Ids{ids[0], ids[1]}));
  ASSERT_TRUE(ack("t", "b", ids[1]));

  const auto before = snapshot();
  // Purging ids[1] removes its stream entry and its field in both delivery hashes; the other
  // fields are kept.
  EXPECT_EQ(purge(), 1u);
  auto after = snapshot();
  EXPECT_EQ(stream_ids("t"), (Ids{ids[0], ids[2]}));
  EXPECT_EQ(after["pmdeliv:t:a"], "hash {\"" + ids[0] + "\": \"acked\", \"" + ids[2] + "\": \"acked\"}");
  EXPECT_EQ(after["pmdeliv:t:b"], "hash {\"" + ids[0] + "\": \"" + std::to_string(kNow + 30000) + "\"}");
  // Nothing else changed: the same keys, the subscriptions untouched.
  after.erase("pmdeliv:t:a");
  after.erase("pmdeliv:t:b");
  after.erase("topic:t");
  auto rest = before;
  rest.erase("pmdeliv:t:a");
  rest.erase("pmdeliv:t:b");
  rest.erase("topic:t");
  EXPECT_EQ(after, rest);
}

// ---- publish ---------------------------------------------------------------------------

class RedisPublishTest : public RedisTopicMessagesTest {
 protected:
  // Resetting the hook keeps a throwing hook set by one test from reaching the next.
  void TearDown() override {
    set_redis_publish_hook(nullptr);
    RedisTopicMessagesTest::TearDown();
  }
  // Payload {1} by default, scheduled at kNow with a default timeout of 1000 ms.
  PublishRequest request(const std::string& topic, Bytes payload = {1}) const {
    PublishRequest p;
    p.topic = topic;
    p.payload = std::move(payload);
    p.scheduled_at = kNow;
    p.default_timeout_ms = 1000;
    return p;
  }
};

TEST_F(RedisPublishTest, KeysAfterAPublishToALogReaderAndTwoFanouts) {
  log_sub("t", "reader");
  // The fanouts are registered b before a, yet the jobs come back ordered a, b.
  put(subscription("t", "b", TopicMode::Fanout, kNow + 1));
  put(subscription("t", "a", TopicMode::Fanout, kNow + 1));
  PublishRequest p = request("t");
  p.metadata = "{\"m\":1}";
  p.notes = "{\"n\":2}";
  p.expires_at = kNow + 5000;
  const auto before = snapshot();
  // Each fanout subscription gets one job. The log reader gets none, since it reads the stream
  // itself.
  const std::vector<Job> jobs = redis_publish(store_, p, kNow);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(topic_subscription_from_metadata(jobs[0].notes)->subscription, "a");
  EXPECT_EQ(topic_subscription_from_metadata(jobs[1].notes)->subscription, "b");

  auto after = snapshot();
  const std::string stream = after["topic:t"];
  const std::string id = stream_ids("t").at(0);
  // The stream entry keeps payload, created_at (kNow), metadata, notes and expires_at as its
  // fields.
  EXPECT_EQ(stream,
            "stream [" + id +
                " {\"payload\": \"\\u{1}\", \"created_at\": \"1700000000000\", \"metadata\": "
                "\"{\\\"m\\\":1}\", \"notes\": \"{\\\"n\\\":2}\", \"expires_at\": \"1700000005000\"}]");
  std::set<std::string> added;
  for (const auto& [key, value] : after) {
    // Each key that is new after the publish is kept with its type, the first word of its snapshot
    // value.
    if (!before.contains(key)) added.insert(key + " " + value.substr(0, value.find(' ')));
  }
  std::set<std::string> expected = {"topic:t stream",       "jobs:status:0 set",     "queue:q:pending zset",
                                    "jobs:by_queue:q set",  "jobs:by_task:task set", "jobs:all zset",
                                    "sub:pending:t:a zset", "sub:pending:t:b zset"};
  // The expected keys are one stream, the job indexes, one sub:pending zset per fanout and one
  // document per job.
  for (const Job& job : jobs) expected.insert("job:" + job.id + " string");
  EXPECT_EQ(added, expected);
}

TEST_F(RedisPublishTest, DeclaredTopicsAndIdempotencyKeys) {
  // A declared log topic with the largest retention. kNow plus that retention overflows, so the
  // stored expires_at is clamped to INT64_MAX.
  call({"HSET", store_.keys().topics(), "huge",
        "{\"mode\":\"log\",\"retention_ms\":9223372036854775807,\"created_at\":1}"});
  // With no subscriptions the message is still appended, but no job is made.
  EXPECT_TRUE(redis_publish(store_, request("huge"), kNow).empty());
  const std::string stream = snapshot()["topic:huge"];
  EXPECT_NE(stream.find("\"expires_at\": \"9223372036854775807\""), std::string::npos) << stream;

  // An undeclared topic without subscriptions gets no stream at all.
  EXPECT_TRUE(redis_publish(store_, request("nobody"), kNow).empty());
  EXPECT_FALSE(snapshot().contains("topic:nobody"));

  put(subscription("k", "f", TopicMode::Fanout));
  PublishRequest p = request("k");
  p.idempotency_key = "once";
  const std::vector<Job> first = redis_publish(store_, p, kNow);
  // The same idempotency key a moment later returns the first publish's job and adds no second
  // pending entry.
  const std::vector<Job> second = redis_publish(store_, p, kNow + 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_EQ(call({"ZCARD", store_.keys().sub_pending("k", "f")}).integer(), 1);
}

TEST_F(RedisPublishTest, APublishFailingBeforeItsExecWritesNothing) {
  log_sub("t", "reader");
  put(subscription("t", "fan", TopicMode::Fanout));
  put(subscription("k", "fan", TopicMode::Fanout));
  const auto before = snapshot();
  // The hook throws before the transaction's EXEC. Neither the plain nor the keyed publish may
  // leave anything behind, so the snapshot must equal the one taken before.
  set_redis_publish_hook([] { throw QueueError::redis("injected"); });
  EXPECT_EQ(testing::error_of([&] { redis_publish(store_, request("t"), kNow); }).kind(),
            QueueErrorKind::Redis);
  PublishRequest keyed = request("k");
  keyed.idempotency_key = "x";
  EXPECT_EQ(testing::error_of([&] { redis_publish(store_, keyed, kNow); }).kind(), QueueErrorKind::Redis);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RedisPublishTest, ASubscriptionPausedAmidRacingPublishesGetsNoLaterDelivery) {
  log_sub("t", "reader");
  SubscriptionRecord fan = subscription("t", "fan", TopicMode::Fanout);
  put(fan);
  fan.active = false;
  // The subscription document as it reads once paused.
  std::string paused;
  serialize_sub_entry(fan, paused);

  std::atomic<int> published{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 3; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Each payload is the two bytes (t, i), unique across the 180 messages, so a job's payload
        // names its message.
        redis_publish(store_, request("t", Bytes{static_cast<uint8_t>(t), static_cast<uint8_t>(i)}), kNow);
        ++published;
      }
    });
  }
  while (published < 40) std::this_thread::yield();
  // The pause and a marker entry land together: the marker splits the
  // stream at the moment of the pause.
  RedisCommands pause;
  // Because the paused document and the marker are written in one transaction, the marker's place
  // in the stream marks the moment fan stopped being active.
  pause.add({"SET", store_.keys().subscription("t", "fan"), paused});
  pause.add({"XADD", store_.keys().topic("t"), "*", "payload", "pause", "created_at", "0"});
  open_redis_connection(store_).transaction(pause);
  for (std::thread& th : publishers) th.join();

  std::set<std::string> delivered;
  // Every job in queue q came from fan, the topic's only fanout, so their payloads are the
  // delivered messages.
  const RedisReply ids = call({"SMEMBERS", store_.keys().jobs_by_queue("q")});
  for (const RedisReply& id : ids.array()) {
    const Job job = job_from_json(call({"GET", store_.keys().job(id.string())}).string());
    delivered.insert(std::string(job.payload.begin(), job.payload.end()));
  }
  bool after_pause = false;
  int before_count = 0;
  int after_count = 0;
  // The reader has no cursor, so this reads the whole stream; 1000 exceeds its 181 entries.
  for (const TopicMessageRow& m : redis_read_topic_messages(store_, "t", "reader", 1000)) {
    const std::string payload(m.payload.begin(), m.payload.end());
    if (payload == "pause") {
      after_pause = true;
      continue;
    }
    if (after_pause) {
      ++after_count;
      EXPECT_FALSE(delivered.contains(payload)) << "a delivery of a message after the pause";
    } else {
      ++before_count;
      EXPECT_TRUE(delivered.contains(payload)) << "no delivery of a message before the pause";
    }
  }
  // All 180 messages are in the stream, and the deliveries are exactly the messages before the
  // marker.
  EXPECT_EQ(before_count + after_count, 180);
  EXPECT_EQ(delivered.size(), static_cast<size_t>(before_count));
}

}  // namespace
}  // namespace tarvel
