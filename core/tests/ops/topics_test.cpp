// Topics on every store: declarations, subscriptions and their reaping,
// the delivery backlog, the log's cursor reads, statistics and leases, the
// publish routing, and the purge of messages nobody needs any more. Time is
// pinned: every operation takes `now`.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"
#include "support/dead_letter_sample.h"

namespace tarvel {
namespace {

using ::tarvel::testing::DeliveryRecord;
using ::tarvel::testing::OpsTest;
using ::tarvel::testing::Record;
using Ids = std::vector<std::string>;

// Expected timestamps, ages and lease ends below are computed from this value: for example, a
// 30000 ms lease taken at kNow ends at kNow + 30000.
constexpr int64_t kNow = 1'700'000'000'000;

// Each test runs once per store kind through the INSTANTIATE at the end, and branches with redis()
// where the stores answer differently.
class Topics : public OpsTest {
 protected:
  // Builds an active, durable subscription for task "task" on queue "q". Tests that compare whole
  // records, such as the re-registration one, rely on these defaults and on the optional fields
  // left unset.
  static SubscriptionRecord subscription(std::string topic, std::string name,
                                         TopicMode mode = TopicMode::Fanout, int64_t created_at = kNow) {
    SubscriptionRecord s;
    s.topic = std::move(topic);
    s.subscription_name = std::move(name);
    s.task_name = "task";
    s.queue = "q";
    s.active = true;
    s.durable = true;
    s.created_at = created_at;
    s.mode = mode;
    return s;
  }

  // Registers the record built by subscription(), with the same defaults.
  void subscribe(std::string topic, std::string name, TopicMode mode = TopicMode::Fanout,
                 int64_t created_at = kNow) const {
    storage_register_subscription(storage(),
                                  subscription(std::move(topic), std::move(name), mode, created_at));
  }

  // Scans every subscription of every topic, inactive ones included, so a paused subscription is
  // still found. Moving out is fine because the listed vector is a temporary that lives only for
  // the loop.
  std::optional<SubscriptionRecord> find(const std::string& topic, const std::string& name) const {
    for (SubscriptionRecord& s : storage_list_subscriptions(storage())) {
      if (s.topic == topic && s.subscription_name == name) return std::move(s);
    }
    return std::nullopt;
  }

  // The stores differ on purge bounds, cursor ordering, delivery attempts and id format, so tests
  // branch on this.
  bool redis() const { return kind() == ::tarvel::testing::StoreKind::Redis; }

  std::optional<DeclaredTopic> declared(const std::string& name) const {
    return storage_get_topic_mode(storage(), name);
  }

  // Appends `n` messages and answers their ids, oldest first.
  Ids append(const std::string& topic, int n, int64_t created_at = kNow,
             std::optional<int64_t> expires_at = std::nullopt) const {
    Ids ids;
    for (int i = 0; i < n; ++i) {
      // Each payload is the index byte i, and each created_at is created_at + i, so creation order
      // is append order. For example, n = 3 at kNow gives the times kNow, kNow+1 and kNow+2 and
      // the payloads 0, 1 and 2. Every message shares the one expires_at.
      ids.push_back(storage_append_topic_message(storage(), topic, Bytes{static_cast<uint8_t>(i)},
                                                 std::nullopt, std::nullopt, expires_at, created_at + i)
                        .id);
    }
    return ids;
  }

  // Reduces rows to their ids, keeping the store's order, so tests can compare sequences.
  static Ids ids_of(const std::vector<TopicMessageRow>& rows) {
    Ids ids;
    for (const TopicMessageRow& r : rows) ids.push_back(r.id);
    return ids;
  }

  // The default limit of 100 is above any topic's size here, so a read returns everything past the
  // cursor.
  Ids read(const std::string& topic, const std::string& sub, int64_t limit = 100) const {
    return ids_of(storage_read_topic_messages(storage(), topic, sub, limit));
  }

  // The lease ends at now + visibility_ms, which is 30000 unless a test passes another value.
  Ids lease(const std::string& topic, const std::string& sub, int64_t limit, int64_t now,
            int64_t visibility_ms = 30000) const {
    return ids_of(storage_lease_topic_messages(storage(), topic, sub, limit, visibility_ms, now));
  }

  // The delivery of message `id` of topic "t" to `sub`.
  DeliveryRecord delivery(const std::string& sub, const std::string& id) const {
    // Looks only at topic "t". A missing delivery adds a non-fatal failure and answers an empty
    // record, so the rest of the test still runs.
    for (DeliveryRecord& d : probe().deliveries("t")) {
      if (d.subscription_name == sub && d.message_id == id) return std::move(d);
    }
    ADD_FAILURE() << "no delivery of " << id << " to " << sub;
    return DeliveryRecord{};
  }

  // Lists the stored messages through the probe, with no cursor or lease applied, to check what a
  // purge left behind.
  Ids remaining(const std::string& topic) const { return ids_of(probe().topic_messages(topic)); }

  // Answers "no error" when nothing is thrown, so a missing refusal shows up as a text mismatch.
  // Exceptions other than QueueError propagate.
  static std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const QueueError& e) {
      return e.what();
    }
    return "no error";
  }
};

// ---- declarations and subscriptions ------------------------------------------------------

TEST_P(Topics, DeclarationRefusalsAndRedeclaration) {
  // Each refused declaration must leave no trace, which the two checks after the loop confirm.
  struct Refusal {
    TopicMode mode;
    std::optional<int64_t> retention;
    std::string text;
  } refusals[] = {
      {TopicMode::Fanout, 10, "config error: only \"log\" topics are declarable, got Fanout"},
      {TopicMode::Log, -1, "config error: topic retention_ms must be non-negative"},
      // The mode is checked first.
      {TopicMode::Fanout, -1, "config error: only \"log\" topics are declarable, got Fanout"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(error_of([&] { storage_declare_topic(storage(), "t", r.mode, r.retention, kNow); }), r.text);
  }
  EXPECT_TRUE(storage_list_declared_topics(storage()).empty());
  EXPECT_EQ(declared("t"), std::nullopt);

  // A retention of 0 is accepted: the non-negative check is inclusive.
  storage_declare_topic(storage(), "zero", TopicMode::Log, 0, kNow);
  EXPECT_EQ(declared("zero"), (DeclaredTopic{"zero", TopicMode::Log, 0, kNow}));

  storage_declare_topic(storage(), "t", TopicMode::Log, 60000, kNow);
  storage_declare_topic(storage(), "t", TopicMode::Log, std::nullopt, kNow + 500);
  // One rule on both stores: the absent retention is cleared; created_at stays.
  EXPECT_EQ(declared("t"), (DeclaredTopic{"t", TopicMode::Log, std::nullopt, kNow}));
  // The two entries are "zero" and "t". Declaring "t" again updates its row and adds none.
  EXPECT_EQ(storage_list_declared_topics(storage()).size(), 2u);
}

// Re-registering replaces the settings but keeps the active flag, created_at and cursor that the
// stored row already has.
TEST_P(Topics, ReRegistrationReplacesSettingsAndKeepsActiveCreatedAtAndCursor) {
  SubscriptionRecord first = subscription("t", "s", TopicMode::Log, kNow);
  first.owner_worker_id = "w1";
  first.priority = 9;
  first.max_retries = 2;
  first.timeout_ms = 5000;
  first.durable = false;
  storage_register_subscription(storage(), first);
  EXPECT_EQ(find("t", "s"), first);
  // These two calls set up the state the second registration must keep: the subscription is
  // inactive and its cursor is "m5".
  ASSERT_TRUE(storage_set_subscription_active(storage(), "t", "s", false));
  ASSERT_TRUE(storage_ack_topic_cursor(storage(), "t", "s", "m5"));

  SubscriptionRecord again = subscription("t", "s", TopicMode::Log, kNow + 1000);
  again.queue = "other";
  again.task_name = "task2";
  // The cursor given in a registration is not stored, so the expected cursor stays "m5".
  again.cursor = "ignored";
  storage_register_subscription(storage(), again);

  // Starting from `again` means owner, priority, retries and timeout stay unset, because the new
  // registration replaces them.
  SubscriptionRecord expected = again;
  expected.active = false;
  expected.created_at = kNow;
  expected.cursor = "m5";
  EXPECT_EQ(find("t", "s"), expected);  // no owner, priority, retries or timeout left
  EXPECT_EQ(storage_list_subscriptions(storage()).size(), 1u);
}

TEST_P(Topics, UnsubscribeAndActivationAnswerWhetherTheSubscriptionExists) {
  subscribe("t", "s", TopicMode::Log);
  append("t", 1);
  // This lease writes the one delivery row that outlives the unsubscribe below.
  ASSERT_EQ(lease("t", "s", 1, kNow).size(), 1u);

  EXPECT_FALSE(storage_set_subscription_active(storage(), "t", "missing", false));
  EXPECT_TRUE(storage_set_subscription_active(storage(), "t", "s", true));  // unchanged still matches
  EXPECT_TRUE(storage_set_subscription_active(storage(), "t", "s", false));
  EXPECT_FALSE(find("t", "s")->active);

  EXPECT_FALSE(storage_unsubscribe(storage(), "t", "missing"));
  EXPECT_TRUE(storage_unsubscribe(storage(), "t", "s"));
  // The subscription is already gone, so the same call now answers false.
  EXPECT_FALSE(storage_unsubscribe(storage(), "t", "s"));
  EXPECT_EQ(find("t", "s"), std::nullopt);
  // The deliveries stay: subscribing again under the name sees them.
  EXPECT_EQ(probe().count(Record::Delivery), 1);
  subscribe("t", "s", TopicMode::Log);
  // The old lease taken at kNow runs until kNow + 30000, so the re-created subscription gets
  // nothing back from a lease at kNow.
  EXPECT_TRUE(lease("t", "s", 10, kNow).empty());
}

TEST_P(Topics, ActiveSubscriptionsOfATopicByCreationThenName) {
  subscribe("t", "b", TopicMode::Fanout, kNow);
  subscribe("t", "a", TopicMode::Log, kNow);
  subscribe("t", "early", TopicMode::Fanout, kNow - 1);
  subscribe("t", "paused", TopicMode::Fanout, kNow - 2);
  subscribe("u", "other", TopicMode::Fanout, kNow - 3);
  ASSERT_TRUE(storage_set_subscription_active(storage(), "t", "paused", false));

  // "early" (kNow-1) comes before "a" and "b", which share kNow and fall back to name order.
  // "paused" is excluded as inactive, and "other" belongs to topic u.
  Ids names;
  for (const SubscriptionRecord& s : storage_list_topic_subscriptions(storage(), "t"))
    names.push_back(s.subscription_name);
  EXPECT_EQ(names, (Ids{"early", "a", "b"}));
  // The full list still holds all five, inactive and other-topic ones included.
  EXPECT_EQ(storage_list_subscriptions(storage()).size(), 5u);
  EXPECT_TRUE(storage_list_topic_subscriptions(storage(), "none").empty());
}

TEST_P(Topics, ReapDeletesOwnedSubscriptionsOfGoneWorkersAfterTheGrace) {
  // created_at is kNow - age_ms, so age_ms is the subscription's age at kNow. Subscriptions are
  // non-durable unless a test says otherwise.
  auto owned = [&](std::string name, std::optional<std::string> owner, int64_t age_ms, bool durable = false) {
    SubscriptionRecord s = subscription("t", std::move(name), TopicMode::Fanout, kNow - age_ms);
    s.owner_worker_id = std::move(owner);
    s.durable = durable;
    storage_register_subscription(storage(), s);
  };
  owned("young", "gone", 59000);
  owned("old", "gone", 61000);
  owned("at_grace", "gone", 60000);  // strictly older than the grace only
  owned("durable_owned", "gone", 61000, true);
  owned("live_owner", "w1", 61000);
  owned("no_owner", std::nullopt, 1'000'000, true);

  // The two removed are "old" and "durable_owned": being durable does not save a subscription
  // whose owner is gone. "live_owner" has its owner in the live list, and "no_owner" has no owner
  // at all.
  EXPECT_EQ(storage_reap_ephemeral_subscriptions(storage(), {"w1"}, kNow), 2u);
  Ids left;
  for (const SubscriptionRecord& s : storage_list_subscriptions(storage()))
    left.push_back(s.subscription_name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Ids{"at_grace", "live_owner", "no_owner", "young"}));

  // With no live worker every owned subscription past the grace goes.
  EXPECT_EQ(storage_reap_ephemeral_subscriptions(storage(), {}, kNow + 2000), 3u);
  ASSERT_EQ(storage_list_subscriptions(storage()).size(), 1u);
  EXPECT_EQ(storage_list_subscriptions(storage())[0].subscription_name, "no_owner");
}

TEST_P(Topics, BacklogCountsDeliveriesByState) {
  subscribe("orders", "billing");
  subscribe("old", "gone");
  PublishRequest p;
  p.payload = {1};
  p.default_max_retries = 3;
  p.default_timeout_ms = 1000;
  p.topic = "orders";
  Ids billing;
  // Each publish is scheduled at its own created time, so billing's jobs date from kNow-5000,
  // kNow-1000 and kNow-10.
  for (int64_t created : {kNow - 5000, kNow - 1000, kNow - 10}) {
    p.scheduled_at = created;
    const std::vector<Job> jobs = storage_publish(storage(), p, created);
    ASSERT_EQ(jobs.size(), 1u);
    billing.push_back(jobs[0].id);
  }
  set_status(billing[2], JobStatus::Running);
  // Deliveries of a subscription that no longer exists are not reported.
  p.topic = "old";
  ASSERT_EQ(storage_publish(storage(), p, kNow - 9000).size(), 1u);
  ASSERT_TRUE(storage_unsubscribe(storage(), "old", "gone"));
  // "idle" subscribes after every publish, so it has no deliveries, and its entry is all zero with
  // no age.
  subscribe("orders", "idle");
  for (int i = 0; i < 3; ++i) {
    // The three dead letters are attached to billing, which gives the 3 in its entry.
    probe().put_dead_letter(::tarvel::testing::sample_dead_letter("dead" + std::to_string(i)),
                            TopicSubscription{"orders", "billing"});
  }

  // The stats come back in no asserted order, hence the sort by name.
  std::vector<SubscriptionBacklog> backlog = storage_topic_backlog_stats(storage(), kNow);
  std::sort(backlog.begin(), backlog.end(),
            [](const auto& a, const auto& b) {
              return a.subscription.subscription_name < b.subscription.subscription_name;
            });
  // Each entry carries its subscription as stored.
  std::map<std::string, SubscriptionRecord> stored;
  for (SubscriptionRecord& s : storage_list_topic_subscriptions(storage(), "orders")) {
    stored.emplace(s.subscription_name, std::move(s));
  }
  ASSERT_EQ(backlog.size(), 2u);
  // 2, 1 and 3 are billing's two pending jobs, its one running job and its three dead letters.
  // 5000 is kNow minus the oldest pending job's time, kNow-5000.
  EXPECT_EQ(backlog[0], (SubscriptionBacklog{stored.at("billing"), 2, 1, 3, 5000}));
  EXPECT_EQ(backlog[1], (SubscriptionBacklog{stored.at("idle"), 0, 0, 0, std::nullopt}));
  // An oldest pending job from the future reads as age 0.
  for (const SubscriptionBacklog& b : storage_topic_backlog_stats(storage(), kNow - 6000)) {
    if (b.subscription.subscription_name == "billing") EXPECT_EQ(b.oldest_pending_age_ms, 0);
  }
}

// ---- the log: cursor reads, statistics, leases --------------------------------------------

TEST_P(Topics, CursorReadsAndMonotonicCursorAcks) {
  subscribe("t", "reader", TopicMode::Log);
  subscribe("t", "fan", TopicMode::Fanout);
  // This message is built with every optional field filled, including an expiry at kNow+50, and
  // the answered row echoes the topic and the given created_at.
  const TopicMessageRow first = storage_append_topic_message(
      storage(), "t", Bytes{7, 0}, std::string("{\"m\":1}"), std::string("n"), kNow + 50, kNow);
  EXPECT_EQ(first.topic, "t");
  EXPECT_EQ(first.created_at, kNow);
  // A UUID on the SQL stores, a stream id ("<ms>-<seq>") on Redis.
  if (!redis()) EXPECT_EQ(first.id.size(), 36u);
  Ids ids{first.id};
  for (std::string& id : append("t", 3)) ids.push_back(std::move(id));
  // Messages of topic u must not show up in reads of t.
  append("u", 2);

  // A limit of 1 returns exactly the first row, equal to what the append answered.
  EXPECT_EQ(storage_read_topic_messages(storage(), "t", "reader", 1), std::vector<TopicMessageRow>{first});
  // A limit of zero or below, a fanout subscription and an unknown subscription all read nothing.
  for (const auto& [sub, limit] : std::vector<std::pair<std::string, int64_t>>{
           {"reader", 0}, {"reader", -1}, {"fan", 10}, {"missing", 10}}) {
    EXPECT_TRUE(read("t", sub, limit).empty()) << sub << " " << limit;
  }
  EXPECT_EQ(read("t", "reader"), ids);
  EXPECT_EQ(read("t", "reader"), ids);  // reading does not move the cursor

  // The cursor is exclusive: after acking ids[1], a read starts at ids[2].
  EXPECT_TRUE(storage_ack_topic_cursor(storage(), "t", "reader", ids[1]));
  EXPECT_EQ(read("t", "reader"), (Ids{ids[2], ids[3]}));
  EXPECT_FALSE(storage_ack_topic_cursor(storage(), "t", "reader", ids[1]));  // equal
  EXPECT_FALSE(storage_ack_topic_cursor(storage(), "t", "reader", ids[0]));  // older
  // A cursor ack answers false for a fanout subscription and for an unknown one, and neither gains
  // a cursor.
  EXPECT_FALSE(storage_ack_topic_cursor(storage(), "t", "fan", ids[3]));
  EXPECT_FALSE(storage_ack_topic_cursor(storage(), "t", "missing", ids[3]));
  EXPECT_EQ(find("t", "reader")->cursor, ids[1]);
  EXPECT_EQ(find("t", "fan")->cursor, std::nullopt);
  // Any text may be a cursor. The SQL stores order cursors as text: "zzz"
  // is past the newest id and nothing is left. Redis orders them as stream
  // ids, where letters read as 0-0: before every id.
  if (redis()) {
    EXPECT_FALSE(storage_ack_topic_cursor(storage(), "t", "reader", "zzz"));
    EXPECT_EQ(read("t", "reader"), (Ids{ids[2], ids[3]}));
    return;
  }
  EXPECT_TRUE(storage_ack_topic_cursor(storage(), "t", "reader", "zzz"));
  EXPECT_TRUE(read("t", "reader").empty());
}

TEST_P(Topics, LogStatsPerLogSubscription) {
  subscribe("t", "fresh", TopicMode::Log);
  subscribe("t", "done", TopicMode::Log);
  subscribe("t", "fan", TopicMode::Fanout);
  const Ids ids = append("t", 5, kNow - 3000);
  ASSERT_TRUE(storage_ack_topic_cursor(storage(), "t", "done", ids.back()));

  std::vector<TopicLogStat> stats = storage_topic_log_stats(storage(), kNow);
  std::sort(stats.begin(), stats.end(),
            [](const auto& a, const auto& b) { return a.subscription_name < b.subscription_name; });
  // "done" has its cursor on the last id, so nothing is left and there is no age. "fresh" has no
  // cursor, so all 5 are unread, and the oldest was created at kNow-3000, which gives 3000. The
  // fanout subscription has no entry.
  EXPECT_EQ(stats, (std::vector<TopicLogStat>{{"t", "done", ids.back(), 0, std::nullopt},
                                              {"t", "fresh", std::nullopt, 5, 3000}}));
}

TEST_P(Topics, LeasesAcksAndNacks) {
  subscribe("t", "s", TopicMode::Log);
  subscribe("t", "other", TopicMode::Log);
  subscribe("t", "fan", TopicMode::Fanout);
  const Ids ids = append("t", 3);
  const int64_t t = kNow;

  // None of these leases may write a delivery row, which the count right after confirms.
  for (const auto& [sub, limit] :
       std::vector<std::pair<std::string, int64_t>>{{"s", 0}, {"s", -2}, {"fan", 5}, {"missing", 5}}) {
    EXPECT_TRUE(lease("t", sub, limit, t).empty()) << sub << " " << limit;
  }
  EXPECT_EQ(probe().count(Record::Delivery), 0);

  const std::vector<TopicMessageRow> first = storage_lease_topic_messages(storage(), "t", "s", 2, 30000, t);
  EXPECT_EQ(ids_of(first), (Ids{ids[0], ids[1]}));
  EXPECT_EQ(first[0].payload, Bytes{0});
  // Redis keeps the lease end alone: no attempts, no delivery time.
  for (const std::string& id : {ids[0], ids[1]}) {
    const DeliveryRecord d = delivery("s", id);
    EXPECT_EQ(d.lease_expires_at, t + 30000);
    if (redis()) continue;
    EXPECT_EQ(d.attempts, 1);
    EXPECT_EQ(d.delivered_at, t);
  }
  // At t+1000 the first two leases run until t+30000, so only the never-leased ids[2] comes back.
  EXPECT_EQ(lease("t", "s", 2, t + 1000), Ids{ids[2]});
  EXPECT_TRUE(lease("t", "s", 2, t + 1000).empty());
  // Another subscription's leases are its own.
  EXPECT_EQ(lease("t", "other", 5, t), ids);

  // A nack makes the message leasable at once: at t+2000, well inside its lease, ids[1] is leased
  // again and counts a second attempt.
  EXPECT_TRUE(storage_nack_message(storage(), "t", "s", ids[1]));
  EXPECT_EQ(lease("t", "s", 5, t + 2000), Ids{ids[1]});
  if (!redis()) EXPECT_EQ(delivery("s", ids[1]).attempts, 2);

  EXPECT_TRUE(storage_ack_message(storage(), "t", "s", ids[0]));
  // Acking a second time, or nacking after the ack, answers false because the delivery is already
  // acknowledged.
  EXPECT_FALSE(storage_ack_message(storage(), "t", "s", ids[0]));
  EXPECT_FALSE(storage_nack_message(storage(), "t", "s", ids[0]));
  EXPECT_FALSE(storage_ack_message(storage(), "t", "fan", ids[0]));  // never leased to it

  // A lease ending exactly now is leasable; an acknowledged message never.
  EXPECT_EQ(lease("t", "s", 5, t + 31000), Ids{ids[2]});
  if (!redis()) EXPECT_EQ(delivery("s", ids[2]).attempts, 2);
  EXPECT_TRUE(storage_ack_message(storage(), "t", "s", ids[2]));
  // At INT64_MAX every lease has ended. Only ids[1] is left, because ids[0] and ids[2] are
  // acknowledged.
  EXPECT_EQ(lease("t", "s", 5, INT64_MAX), Ids{ids[1]});
  // The lease end saturates instead of wrapping around to the past.
  EXPECT_EQ(delivery("s", ids[1]).lease_expires_at, INT64_MAX);
  // One step before INT64_MAX, the lease ending at INT64_MAX is still live.
  EXPECT_TRUE(lease("t", "s", 5, INT64_MAX - 1).empty());
}

// ---- publish ---------------------------------------------------------------------------

TEST_P(Topics, PublishAppendsForLogReadersOrADeclaredLogTopic) {
  PublishRequest p;
  p.payload = {1};
  p.default_timeout_ms = 1000;
  auto expiries = [&](const std::string& topic) {
    std::vector<std::optional<int64_t>> out;
    for (const TopicMessageRow& m : probe().topic_messages(topic)) out.push_back(m.expires_at);
    return out;
  };
  // With no subscription and no declaration, a publish creates no job and appends no message.
  p.topic = "nobody";
  EXPECT_TRUE(storage_publish(storage(), p, kNow).empty());
  EXPECT_TRUE(expiries("nobody").empty());

  // A declared log topic with no reader still receives the message, but creates no job. The
  // message expires at now plus the retention: kNow + 60000.
  storage_declare_topic(storage(), "declared", TopicMode::Log, 60000, kNow);
  p.topic = "declared";
  EXPECT_TRUE(storage_publish(storage(), p, kNow).empty());
  // An explicit expires_at wins over the retention, which gives kNow + 5000 for the second
  // message.
  p.expires_at = kNow + 5000;
  storage_publish(storage(), p, kNow);
  p.expires_at.reset();
  // A retention of INT64_MAX saturates the expiry at INT64_MAX instead of overflowing kNow +
  // INT64_MAX.
  storage_declare_topic(storage(), "huge", TopicMode::Log, INT64_MAX, kNow);
  p.topic = "huge";
  storage_publish(storage(), p, kNow);
  EXPECT_EQ(expiries("declared"), (std::vector<std::optional<int64_t>>{kNow + 60000, kNow + 5000}));
  EXPECT_EQ(expiries("huge"), (std::vector<std::optional<int64_t>>{INT64_MAX}));

  // A log reader keeps the message; the declaration's retention is not read.
  subscribe("declared", "reader", TopicMode::Log);
  // Both fanout subscriptions share kNow+1, so their jobs come in name order, fan1 then fan2. The
  // log reader gets no job.
  subscribe("declared", "fan1", TopicMode::Fanout, kNow + 1);
  subscribe("declared", "fan2", TopicMode::Fanout, kNow + 1);
  p.topic = "declared";
  const std::vector<Job> jobs = storage_publish(storage(), p, kNow);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(*jobs[0].notes, "{\"subscription\":\"fan1\",\"topic\":\"declared\"}");
  EXPECT_EQ(*jobs[1].notes, "{\"subscription\":\"fan2\",\"topic\":\"declared\"}");
  EXPECT_EQ(expiries("declared").back(), std::nullopt);
  EXPECT_EQ(count_jobs(), 2);
}

// ---- purge -----------------------------------------------------------------------------

TEST_P(Topics, PurgeOfExpiredAndCursorReadMessages) {
  // An empty store purges nothing, whether the limit is 0 or 10.
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 0), 0u);
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 10), 0u);

  // Expiry includes the boundary, whatever the subscriptions.
  subscribe("e", "never_read", TopicMode::Log);
  // Within this topic only `due` is purged, because expiry at exactly kNow counts. `later`, due at
  // kNow+1, stays.
  const Ids due = append("e", 1, kNow, kNow);
  const Ids later = append("e", 1, kNow, kNow + 1);

  // Cursors at the 5th and 9th message: the first five go.
  subscribe("c", "a", TopicMode::Log);
  subscribe("c", "b", TopicMode::Log);
  const Ids c = append("c", 10);
  ASSERT_TRUE(storage_ack_topic_cursor(storage(), "c", "a", c[4]));
  ASSERT_TRUE(storage_ack_topic_cursor(storage(), "c", "b", c[8]));
  // A NULL cursor protects its topic.
  subscribe("n", "a", TopicMode::Log);
  subscribe("n", "b", TopicMode::Log);
  const Ids n = append("n", 3);
  ASSERT_TRUE(storage_ack_topic_cursor(storage(), "n", "a", n[2]));
  // Qualifying twice (expired and below the cursor) counts once.
  subscribe("x", "a", TopicMode::Log);
  // Both messages expired at kNow-1 and are also at or below the cursor x[1], yet they count as 2,
  // not 4.
  const Ids x = append("x", 2, kNow, kNow - 1);
  ASSERT_TRUE(storage_ack_topic_cursor(storage(), "x", "a", x[1]));
  // Deliveries of a purged message go with it.
  ASSERT_EQ(lease("c", "a", 1, kNow).size(), 1u);

  // The total is 1 from e, 5 from c, 0 from n and 2 from x.
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 10000), 1u + 5u + 2u);
  EXPECT_EQ(remaining("e"), later);
  EXPECT_EQ(remaining("c"), Ids(c.begin() + 5, c.end()));
  EXPECT_EQ(remaining("n"), n);
  EXPECT_TRUE(remaining("x").empty());
  // Redis drops delivery states only with messages acknowledged by all; a
  // trimmed message's state stays.
  EXPECT_EQ(probe().count(Record::Delivery), redis() ? 1 : 0);
  // Once everything eligible is gone, a second purge finds nothing.
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 10000), 0u);
}

TEST_P(Topics, PurgeOfMessagesAcknowledgedByEveryDeliverySubscriber) {
  // Subscribers a and b lease; a message acknowledged by a alone stays.
  subscribe("d", "a", TopicMode::Log);
  subscribe("d", "b", TopicMode::Log);
  const Ids d = append("d", 3);
  // a leases all three, while b leases only d[0] and d[1], so b never holds d[2].
  ASSERT_EQ(lease("d", "a", 3, kNow), d);
  ASSERT_EQ(lease("d", "b", 2, kNow), (Ids{d[0], d[1]}));
  for (const std::string& id : d) storage_ack_message(storage(), "d", "a", id);
  ASSERT_TRUE(storage_ack_message(storage(), "d", "b", d[1]));

  // A log subscriber without delivery rows blocks the rule for its topic.
  subscribe("blocked", "a", TopicMode::Log);
  subscribe("blocked", "c", TopicMode::Log);
  const Ids blocked = append("blocked", 2);
  // c never leases, so it has no delivery rows, and every message of this topic must stay even
  // though a acknowledged them all.
  ASSERT_EQ(lease("blocked", "a", 5, kNow), blocked);
  for (const std::string& id : blocked) storage_ack_message(storage(), "blocked", "a", id);

  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 10000), 1u);  // d[1], acknowledged by both
  EXPECT_EQ(remaining("d"), (Ids{d[0], d[2]}));
  ASSERT_TRUE(storage_ack_message(storage(), "d", "b", d[0]));
  // b's ack of d[0] completes it. d[2] stays because only a acknowledged it.
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 10000), 1u);
  EXPECT_EQ(remaining("d"), Ids{d[2]});
  EXPECT_EQ(remaining("blocked"), blocked);
  // The one delivery left is a's acknowledged delivery of d[2]; the purged messages' deliveries
  // went with them.
  EXPECT_EQ(probe().deliveries("d").size(), 1u);
}

TEST_P(Topics, PurgeStopsAtItsLimit) {
  subscribe("c", "a", TopicMode::Log);
  const Ids c = append("c", 4);
  ASSERT_TRUE(storage_ack_topic_cursor(storage(), "c", "a", c[3]));
  // Topic e has no subscription and no declaration, and all three of its messages expired at
  // kNow-10.
  const Ids expired = append("e", 3, kNow, kNow - 10);

  if (redis()) {
    // Redis bounds each deletion step per topic, never the trim, and
    // leaves a topic without log subscription or declaration alone.
    EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 3), 4u);
    EXPECT_TRUE(remaining("c").empty());
    EXPECT_EQ(remaining("e"), expired);
    return;
  }
  // The expired messages fill the limit: the cursor rule waits.
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 3), 3u);
  EXPECT_EQ(remaining("c"), c);
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 3), 3u);
  EXPECT_EQ(remaining("c"), Ids{c[3]});
  // The cursor message counts as read too: c[3] goes last, so passes of 3, 3 and 1 cover all seven
  // messages.
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 3), 1u);
  EXPECT_TRUE(remaining("e").empty());
}

// More ids than one SQLite list binds: the purge's deletes run in chunks
// inside one transaction.
TEST_P(Topics, PurgeOfManyMessages) {
  subscribe("c", "a", TopicMode::Log);
  const Ids c = append("c", 1200);
  // The lease and acks give every message a delivery row acknowledged by the one log subscriber,
  // so all 1200 qualify together, and their delivery rows go with them.
  ASSERT_EQ(lease("c", "a", 1200, kNow).size(), 1200u);
  for (const std::string& id : c) ASSERT_TRUE(storage_ack_message(storage(), "c", "a", id));
  EXPECT_EQ(storage_purge_topic_messages(storage(), kNow, 10000), 1200u);
  EXPECT_EQ(probe().count(Record::Delivery), 0);
}

// Runs each test once per store in kStoreKinds, named by store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, Topics, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
