/*
 * Tests the batch, delivery and claim helpers that turn enqueue options and publish requests into
 * jobs, job rows, unique keys and claim rows. A batch goes from EnqueueOptions to Jobs, then to
 * optional topic/subscription pairs read from each job's notes, then to NewJobRow values that
 * point at those jobs and pairs, so both vectors must stay alive and unresized while the rows are
 * used. Delivery options merge one publish request with one subscription. The claim helpers build
 * one row per id and put recorded outcomes back into request order.
 */
#include "model/batch.h"
#include "model/publish_request.h"

#include <gtest/gtest.h>

#include "common/time.h"
#include "model/enqueue_options.h"

namespace tarvel {
namespace {

// new_job_row stores addresses, so the job and the optional must outlive the row.
TEST(NewJobRowTest, BorrowsTheJobAndItsPair) {
  Job job;
  job.id = "j1";
  std::optional<TopicSubscription> pair = TopicSubscription{"t1", "s1"};
  NewJobRow row = new_job_row(job, pair);
  EXPECT_EQ(row.job, &job);  // borrowed, not copied
  EXPECT_EQ(row.pair, &pair);
}

TEST(BatchTest, JobsDependenciesPairsAndRowsKeepOrder) {
  // Pins now_millis() at 777 so created_at can be checked as an exact value.
  ScopedClockPin pin(777);
  std::vector<EnqueueOptions> batch(3);
  batch[0].task_name = "a";
  // Only notes that are a JSON object with topic and subscription yield a pair; free-text notes
  // and absent notes give nullopt at the same index.
  batch[0].notes = R"({"topic":"t","subscription":"s"})";
  batch[1].task_name = "b";
  batch[1].depends_on = {"x", "y"};
  batch[1].notes = "free text";
  batch[2].task_name = "c";
  batch[2].depends_on = {"z"};

  // One dependency list per option in batch order, empty where none was given.
  auto deps = collect_batch_dependencies(batch);
  EXPECT_EQ(deps, (std::vector<std::vector<std::string>>{{}, {"x", "y"}, {"z"}}));

  auto jobs = jobs_from_enqueue_options(batch, now_millis());
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].task_name, "a");
  EXPECT_EQ(jobs[2].task_name, "c");
  EXPECT_FALSE(jobs[0].has_deps);
  EXPECT_TRUE(jobs[1].has_deps);
  EXPECT_EQ(jobs[1].created_at, 777);

  auto pairs = collect_batch_topic_subscriptions(jobs);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (TopicSubscription{"t", "s"}));
  EXPECT_EQ(pairs[1], std::nullopt);
  EXPECT_EQ(pairs[2], std::nullopt);

  // Rows point into jobs and pairs. Row 2 points at an empty optional, not a null pointer, which
  // is why it can be dereferenced below.
  auto rows = new_job_rows(jobs, pairs);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0].pair, (TopicSubscription{"t", "s"}));
  EXPECT_EQ(rows[1].job, &jobs[1]);
  EXPECT_EQ(*rows[2].pair, std::nullopt);

  auto ids = dequeued_ids(jobs);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], jobs[1].id);

  // Each job is paired with its own depends_on list, and has_deps follows that list.
  auto idempotent = idempotent_delivery_jobs(batch, now_millis());
  ASSERT_EQ(idempotent.size(), 3u);
  EXPECT_EQ(idempotent[1].first.task_name, "b");
  EXPECT_TRUE(idempotent[1].first.has_deps);
  EXPECT_EQ(idempotent[1].second, (std::vector<std::string>{"x", "y"}));

  // Empty inputs give empty outputs.
  EXPECT_TRUE(jobs_from_enqueue_options({}, 0).empty());
  EXPECT_TRUE(collect_batch_dependencies({}).empty());
  EXPECT_TRUE(index_batch_job_namespaces({}).empty());
}

TEST(BatchTest, NamespaceIndexDecidesInBatchDependencies) {
  Job a;
  a.id = "a";
  a.namespace_ = "n1";
  Job b;
  b.id = "b";  // no namespace
  // Maps each job id to its namespace, with nullopt for a job that has none.
  auto index = index_batch_job_namespaces({a, b});
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a"), "n1");
  EXPECT_EQ(index.at("b"), std::nullopt);

  struct Case {
    std::string dep;
    std::optional<std::string> ns;
    BatchDependency expected;
  };
  // A dependency is SameNamespace only when the dependent's namespace equals the indexed one
  // exactly, both absent included. An id missing from the index is NotInBatch whatever the
  // namespace.
  const Case cases[] = {
      {"a", "n1", BatchDependency::SameNamespace},
      {"a", "n2", BatchDependency::OtherNamespace},
      {"a", std::nullopt, BatchDependency::OtherNamespace},
      {"b", std::nullopt, BatchDependency::SameNamespace},
      {"b", "", BatchDependency::OtherNamespace},  // empty is a namespace, not none
      {"c", "n1", BatchDependency::NotInBatch},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_batch_dependency(index, c.dep, c.ns), c.expected)
        << c.dep << "/" << c.ns.value_or("<none>");
  }
}

PublishRequest publish_request() {
  PublishRequest p;
  p.topic = "t";
  p.payload = {7};
  p.metadata = R"({"m":1})";
  p.scheduled_at = 100;
  p.expires_at = 200;
  p.result_ttl_ms = 300;
  p.namespace_ = "ns";
  p.default_priority = 0;
  p.default_max_retries = 3;
  p.default_timeout_ms = 300000;
  return p;
}

SubscriptionRecord subscription(std::string name) {
  SubscriptionRecord s;
  s.topic = "t";
  s.subscription_name = std::move(name);
  s.task_name = "handler";
  s.queue = "events";
  return s;
}

// Priority, max_retries and timeout each come from the publish request if set, else from the
// subscription, else from the request's default_* fields. Queue and task_name come from the
// subscription, the remaining fields from the publish request.
TEST(DeliveryTest, OptionsTakePublishThenSubscriptionThenQueueDefaults) {
  PublishRequest p = publish_request();
  SubscriptionRecord s = subscription("s");

  EnqueueOptions o = delivery_enqueue_options(p, s);
  EXPECT_EQ(o.queue, "events");
  EXPECT_EQ(o.task_name, "handler");
  EXPECT_EQ(o.payload, Bytes{7});
  EXPECT_EQ(o.priority, 0);
  EXPECT_EQ(o.max_retries, 3);
  EXPECT_EQ(o.timeout_ms, 300000);
  EXPECT_EQ(o.scheduled_at, 100);
  EXPECT_EQ(o.expires_at, 200);
  EXPECT_EQ(o.result_ttl_ms, 300);
  EXPECT_EQ(o.namespace_, "ns");
  EXPECT_EQ(o.metadata, R"({"m":1})");
  // The pair object is written with its keys in sorted order.
  EXPECT_EQ(o.notes, R"({"subscription":"s","topic":"t"})");
  EXPECT_EQ(o.unique_key, std::nullopt);
  EXPECT_TRUE(o.depends_on.empty());
  EXPECT_EQ(o.debounce_key, std::nullopt);

  // Each of the three is chosen on its own.
  s.priority = 3;
  s.timeout_ms = 50;
  o = delivery_enqueue_options(p, s);
  EXPECT_EQ(o.priority, 3);
  EXPECT_EQ(o.max_retries, 3);
  EXPECT_EQ(o.timeout_ms, 50);

  p.priority = 7;
  // A given max_retries of 0 wins over the default of 3, so zero counts as set.
  p.max_retries = 0;
  o = delivery_enqueue_options(p, s);
  EXPECT_EQ(o.priority, 7);
  EXPECT_EQ(o.max_retries, 0);
  EXPECT_EQ(o.timeout_ms, 50);

  // Publish notes that are a JSON array are replaced by the pair object;
  // an object keeps its other keys.
  p.notes = R"([1,2])";
  EXPECT_EQ(delivery_enqueue_options(p, s).notes, R"({"subscription":"s","topic":"t"})");
  // The pair's topic overwrites the notes' own topic key, and other keys are kept in sorted
  // position.
  p.notes = R"({"topic":"other","b":2})";
  EXPECT_EQ(delivery_enqueue_options(p, s).notes, R"({"b":2,"subscription":"s","topic":"t"})");
}

// The key is the idempotency key, "::", the topic length, ":", the subscription length, ":", then
// topic and subscription joined, so "k", "t1", "s" gives "k::2:1:t1s".
TEST(DeliveryTest, UniqueKeyCarriesLengthsOfTopicAndSubscription) {
  PublishRequest p = publish_request();
  p.idempotency_key = "k";
  p.topic = "t1";
  EXPECT_EQ(delivery_enqueue_options(p, subscription("s")).unique_key, "k::2:1:t1s");

  // The same concatenation split differently gives different keys.
  EXPECT_EQ(delivery_unique_key("k", "ab", "c"), "k::2:1:abc");
  EXPECT_EQ(delivery_unique_key("k", "a", "bc"), "k::1:2:abc");
  // Lengths are bytes, not characters.
  EXPECT_EQ(delivery_unique_key("", "\xC3\xA9", ""), "::2:0:\xC3\xA9");
}

TEST(ListConversionsTest, IdsKeysAndPairs) {
  Job r1;
  r1.id = "a";
  Job r2;
  r2.id = "b";
  EXPECT_EQ(collect_job_row_ids({r1, r2}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collect_pair_keys({{"j1", "w1"}, {"j2", "w2"}}), (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(subscription_pairs("t", {"s1", "s2"}),
            (std::vector<std::pair<std::string, std::string>>{{"t", "s1"}, {"t", "s2"}}));
}

// Each of 200 ids gets a row with the worker and time passed in. Every epoch must be non-negative,
// and the epochs must not all equal the first one.
TEST(ClaimTest, RowsCarryNonNegativeFreshEpochs) {
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back("job-" + std::to_string(i));
  auto rows = build_claim_rows(ids, "scheduler-1", 4242);
  ASSERT_EQ(rows.size(), ids.size());
  bool distinct = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].job_id, ids[i]);
    EXPECT_EQ(rows[i].worker_id, "scheduler-1");
    EXPECT_EQ(rows[i].claimed_at, 4242);
    EXPECT_GE(rows[i].epoch, 0);
    if (i > 0 && rows[i].epoch != rows[0].epoch) distinct = true;
  }
  EXPECT_TRUE(distinct);
}

TEST(ClaimTest, OutcomesFollowRequestOrderWithEmptyForMissing) {
  std::unordered_map<std::string, ClaimOutcome> recorded = {
      {"b", ClaimOutcome{true, 11}}, {"a", ClaimOutcome{false, 0}}, {"zz", ClaimOutcome{true, 5}}};
  // Outcomes follow the request list: a missing id gets {false, 0}, a repeated id repeats its
  // outcome, and recorded ids that were not requested are ignored.
  auto outcomes = claim_outcomes_in_order({"a", "b", "c", "b"}, recorded);
  EXPECT_EQ(outcomes, (std::vector<ClaimOutcome>{{false, 0}, {true, 11}, {false, 0}, {true, 11}}));
}

}  // namespace
}  // namespace tarvel
