/*
 * Pins the Redis key layout and the pure helpers around it, with no server involved. It checks
 * every key family's text under a prefix and the raw joining of key parts. It also checks the
 * length-prefixed namespace scope, the pending score that combines priority and due time, and the
 * plain-digit text of that score. The last tests cover splitting subscription members at the first
 * bar and spotting names whose keys would coincide with fixed keys.
 */
#include "storage/redis/key_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "common/number_text.h"
#include "storage/redis/store.h"

namespace tarvel {
namespace {

// Each family's layout is pinned so a change to any key builder shows up as a single failing pair.
TEST(RedisKeySpace, EveryDocumentedKey) {
  const RedisKeys k("tarvel:");
  // Ids go into keys verbatim; the hyphens are kept as they are.
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::pair<std::string, const char*> cases[] = {
      {k.job(id), "tarvel:job:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {k.jobs_status(0), "tarvel:jobs:status:0"},
      {k.jobs_status(5), "tarvel:jobs:status:5"},
      {k.jobs_by_queue("emails"), "tarvel:jobs:by_queue:emails"},
      {k.jobs_by_task("send"), "tarvel:jobs:by_task:send"},
      {k.jobs_all(), "tarvel:jobs:all"},
      {k.queue_pending("emails"), "tarvel:queue:emails:pending"},
      {k.queue_pending("a:b"), "tarvel:queue:a:b:pending"},
      {k.jobs_cancel_requested(), "tarvel:jobs:cancel_requested"},
      {k.jobs_unique("ab", "c"), "tarvel:jobs:unique:2:ab:c"},
      {k.jobs_unique("tenantA", "report-42"), "tarvel:jobs:unique:7:tenantA:report-42"},
      {k.jobs_unique(std::nullopt, "c"), "tarvel:jobs:unique:-:c"},
      {k.jobs_unique("", "c"), "tarvel:jobs:unique:0::c"},
      {k.jobs_debounce("ns", "d"), "tarvel:jobs:debounce:2:ns:d"},
      {k.jobs_debounce(std::nullopt, "d"), "tarvel:jobs:debounce:-:d"},
      {k.job_depends_on("j1"), "tarvel:job:j1:depends_on"},
      {k.job_dependents("j1"), "tarvel:job:j1:dependents"},
      {k.job_errors("j1"), "tarvel:job_errors:j1"},
      {k.job_steps("j1"), "tarvel:job_steps:j1"},
      {k.exec_claim("j1"), "tarvel:exec_claim:j1"},
      {k.exec_claims_by_time(), "tarvel:exec_claims:by_time"},
      {k.archived("j1"), "tarvel:archived:j1"},
      {k.archived_status(4), "tarvel:archived:status:4"},
      {k.archived_by_queue("q"), "tarvel:archived:by_queue:q"},
      {k.archived_all(), "tarvel:archived:all"},
      {k.archived_expiry(), "tarvel:archived:expiry"},
      {k.archived_expiry_backfilled(), "tarvel:archived:expiry:backfilled"},
      {k.archived_expiry_cursor(), "tarvel:archived:expiry:cursor"},
      {k.dlq("e1"), "tarvel:dlq:e1"},
      {k.dlq_all(), "tarvel:dlq:all"},
      {k.queues_paused(), "tarvel:queues:paused"},
      {k.rate_limit("task:send|q"), "tarvel:rate_limit:task:send|q"},
      {k.circuit_breaker("send"), "tarvel:cb:send"},
      {k.circuit_breakers_all(), "tarvel:cb:all"},
      {k.dashboard_settings(), "tarvel:dashboard:settings"},
      {k.lock("nightly"), "tarvel:lock:nightly"},
      {k.worker("w1"), "tarvel:worker:w1"},
      {k.workers_all(), "tarvel:workers:all"},
      {k.metric("m1"), "tarvel:metric:m1"},
      {k.metrics_all(), "tarvel:metrics:all"},
      {k.metrics_by_task("send"), "tarvel:metrics:by_task:send"},
      {k.replay("r1"), "tarvel:replay:r1"},
      {k.replay_by_original("j1"), "tarvel:replay:by_original:j1"},
      {k.log("l1"), "tarvel:log:l1"},
      {k.logs_all(), "tarvel:logs:all"},
      {k.logs_by_job("j1"), "tarvel:logs:by_job:j1"},
      {k.periodic("hourly"), "tarvel:periodic:hourly"},
      {k.periodic_due(), "tarvel:periodic:due"},
      {k.topics(), "tarvel:topics"},
      {k.topic("orders"), "tarvel:topic:orders"},
      {k.subscription("orders", "billing"), "tarvel:sub:orders:billing"},
      {k.subs_all(), "tarvel:subs:all"},
      {k.subs_by_topic("orders"), "tarvel:subs:by_topic:orders"},
      {k.subs_by_owner("w1"), "tarvel:subs:by_owner:w1"},
      {k.sub_pending("orders", "billing"), "tarvel:sub:pending:orders:billing"},
      {k.sub_running("orders", "billing"), "tarvel:sub:running:orders:billing"},
      {k.sub_dead("orders", "billing"), "tarvel:sub:dead:orders:billing"},
      {k.pmdeliv("orders", "billing"), "tarvel:pmdeliv:orders:billing"},
      {k.lock_pattern(), "tarvel:lock:*"},
      {k.job_errors_pattern(), "tarvel:job_errors:*"},
      {k.periodic_pattern(), "tarvel:periodic:*"},
      {k.jobs_by_queue_pattern(), "tarvel:jobs:by_queue:*"},
      {k.archived_by_queue_pattern(), "tarvel:archived:by_queue:*"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// `redis_key` appends parts to the prefix with ':' between them and escapes nothing.
TEST(RedisKeySpace, KeyRuleJoinsPartsAfterThePrefixByteForByte) {
  RedisStore store{"tarvel:", {}, {}};
  EXPECT_EQ(redis_key(store, {"jobs", "status", "0"}), "tarvel:jobs:status:0");
  EXPECT_EQ(redis_key(store, {"topics"}), "tarvel:topics");
  EXPECT_EQ(redis_key(store, {"queue", "emails", "pending"}), "tarvel:queue:emails:pending");
  // Parts are not escaped: separators and arbitrary bytes pass through.
  EXPECT_EQ(redis_key(store, {"q", std::string_view("a|b:\0c", 6)}), std::string("tarvel:q:a|b:\0c", 15));
  // Empty parts still get their separators: "p:" + "" + ":x" + ":" + "" gives "p::x:".
  EXPECT_EQ(RedisKeys("p:").key({"", "x", ""}), "p::x:");
}

// The scope is the namespace's byte count, a colon, then the namespace; a null namespace gives
// "-", and an empty one gives "0:".
TEST(RedisKeySpace, KeyScopeCountsNamespaceBytes) {
  EXPECT_EQ(key_scope(std::nullopt), "-");
  EXPECT_EQ(key_scope("tenantA"), "7:tenantA");
  EXPECT_EQ(key_scope("a:b"), "3:a:b");
  EXPECT_EQ(key_scope("\xC3\xA9"), "2:\xC3\xA9");  // bytes, not characters
  // The length keeps namespace "a" + key "1:x" apart from namespace "a:1" + key "x".
  RedisKeys k("t:");
  // Worked case: "a" with "1:x" gives "1:a:1:x", while "a:1" with "x" gives "3:a:1:x".
  EXPECT_NE(k.jobs_unique("a", "1:x"), k.jobs_unique("a:1", "x"));
}

// The score is (1000 - clamped priority) * 10^13 + due time, with priority clamped to 0..999.
// Lower scores mean higher priority.
TEST(RedisKeySpace, PendingOrderScore) {
  const int64_t t = 1'700'000'000'000;
  EXPECT_EQ(pending_order_score(0, t), 1000 * 10'000'000'000'000 + t);
  EXPECT_EQ(pending_order_score(999, t), 10'000'000'000'000 + t);
  // Priorities outside 0..999 rank as the nearest end.
  EXPECT_EQ(pending_order_score(2000, t), pending_order_score(999, t));
  EXPECT_EQ(pending_order_score(std::numeric_limits<int32_t>::max(), t), pending_order_score(999, t));
  EXPECT_EQ(pending_order_score(-5, t), pending_order_score(0, t));
  EXPECT_EQ(pending_order_score(std::numeric_limits<int32_t>::min(), t), pending_order_score(0, t));
  // Higher priority sorts first even when due much later.
  EXPECT_LT(pending_order_score(1, t + 1'000'000'000), pending_order_score(0, t));
  EXPECT_LT(pending_order_score(5, t), pending_order_score(5, t + 1));
  // Extreme due times saturate instead of overflowing.
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Adding the priority band to int64 max would overflow, so the result stays at max.
  EXPECT_EQ(pending_order_score(0, max), max);
  // At the low end no clamp is needed: the band is added to int64 min without overflow.
  EXPECT_EQ(pending_order_score(0, std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::min() + 1000 * 10'000'000'000'000);
}

TEST(RedisKeySpace, PendingScoresGoOutAsPlainDigits) {
  // A priority-0 score is above 10^16 and above 2^53: the text is the
  // double's plain digits (the due time rounded to even), never exponent form.
  const int64_t t = 1'700'000'000'123;
  // 10001700000000123 is above 2^53, where doubles are spaced by 2, so it rounds to the even
  // neighbour ...124.
  EXPECT_EQ(f64_to_string(static_cast<double>(pending_order_score(0, t))), "10001700000000124");
  // Priority 999 gives 10^13 + t, which is below 2^53 and therefore exact.
  EXPECT_EQ(f64_to_string(static_cast<double>(pending_order_score(999, t))), "11700000000123");
  // int64 max becomes the double 2^63, printed in full.
  EXPECT_EQ(f64_to_string(static_cast<double>(pending_order_score(0, std::numeric_limits<int64_t>::max()))),
            "9223372036854775808");
}

// A member is topic, bar, subscription. Splitting uses the first bar, so bars after it stay in the
// subscription. Members without a bar are dropped, while empty sides are kept.
TEST(RedisKeySpace, SubscriptionMembersSplitAtTheFirstBar) {
  EXPECT_EQ(subscription_member("t", "a|b"), "t|a|b");
  const std::vector<std::string> members = {"t|a|b", "nobar", "orders|billing", "|s", "t|", ""};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"t", "a|b"}, {"orders", "billing"}, {"", "s"}, {"t", ""}};
  EXPECT_EQ(collect_pipe_separated_pairs(members), want);
  EXPECT_TRUE(collect_pipe_separated_pairs({}).empty());
}

// Breaker and schedule names alias only on an exact, case-sensitive match. A topic aliases when it
// is pending, running or dead on its own or followed by ':', or when it contains a bar.
TEST(RedisKeySpace, NamesThatAliasAFixedKeyAreRecognised) {
  using F = RedisNamedFamily;
  struct Case {
    F family;
    const char* name;
    bool aliases;
  };
  const Case cases[] = {
      {F::BreakerTask, "all", true},       {F::BreakerTask, "All", false},
      {F::BreakerTask, "all:x", false},    {F::BreakerTask, "due", false},
      {F::Schedule, "due", true},          {F::Schedule, "due:x", false},
      {F::Schedule, "all", false},         {F::Topic, "pending", true},
      {F::Topic, "running", true},         {F::Topic, "dead", true},
      {F::Topic, "dead:letters", true},    {F::Topic, "pending:", true},
      {F::Topic, "deadline", false},       {F::Topic, "pendings", false},
      {F::Topic, "x:pending", false},      {F::Topic, "a|b", true},
      {F::Topic, "|", true},               {F::Topic, "orders", false},
      {F::Topic, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redis_name_aliases(c.family, c.name), c.aliases) << static_cast<int>(c.family) << " " << c.name;
  }
  // What the refusals prevent: the aliased keys coincide.
  RedisKeys keys("tarvel:");
  EXPECT_EQ(keys.circuit_breaker("all"), keys.circuit_breakers_all());
  EXPECT_EQ(keys.periodic("due"), keys.periodic_due());
  EXPECT_EQ(keys.subscription("pending:x", "y"), keys.sub_pending("x", "y"));
  EXPECT_EQ(keys.subscription("dead", "x:y"), keys.sub_dead("x", "y"));
}

}  // namespace
}  // namespace tarvel
