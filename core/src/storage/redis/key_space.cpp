/*
 * Builds every Redis key of a store by joining its prefix and the given parts with ':', with one
 * thin method per key family. It also encodes namespace scopes, pending-order scores and
 * "topic|subscription" members. Two tests flag names and caller ids that would build the same key
 * as a fixed key. Parts are never escaped and keys are never split back, so the length-prefixed
 * scope and the '|' separator are the only guards against ambiguity.
 */
#include "storage/redis/key_space.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/checked.h"

namespace tarvel {

// One step of the pending order per priority level.
inline constexpr int64_t kPriorityStride = 10'000'000'000'000;  // 10^13
// Priorities are clamped to this value, so (1000 - p) stays between 1 and 1000 and every score
// keeps a positive priority band.
inline constexpr int32_t kMaxOrderedPriority = 999;
// (1000 - p) * stride stays far below INT64_MAX for every clamped p.
static_assert(1000 * kPriorityStride < INT64_MAX / 2);

// Reserves prefix plus each part plus one byte per part, which is one more than the n-1 colons
// need, so the string is built with one allocation. Prefix "tarvel:" and parts {"job","42"} give
// "tarvel:job:42".
std::string RedisKeys::key(std::initializer_list<std::string_view> parts) const {
  size_t len = prefix_.size();
  for (std::string_view p : parts) len += p.size() + 1;
  std::string out;
  out.reserve(len);
  out.append(prefix_);
  // No colon goes before the first part because the prefix already ends with one. An empty part
  // still gets its colon, so {"a",""} gives "tarvel:a:".
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back(':');
    out.append(p);
    first = false;
  }
  return out;
}

// The id is used as given: job("x:depends_on") gives the same key as job_depends_on("x").
std::string RedisKeys::job(std::string_view job_id) const {
  return key({"job", job_id});
}
// The status code is written in decimal, so status 2 gives jobs:status:2.
std::string RedisKeys::jobs_status(int32_t status_code) const {
  return key({"jobs", "status", std::to_string(status_code)});
}
std::string RedisKeys::jobs_by_queue(std::string_view queue) const {
  return key({"jobs", "by_queue", queue});
}
std::string RedisKeys::jobs_by_task(std::string_view task_name) const {
  return key({"jobs", "by_task", task_name});
}
std::string RedisKeys::jobs_all() const {
  return key({"jobs", "all"});
}
// The queue name sits between two fixed parts, so queue "a:b" gives queue:a:b:pending.
std::string RedisKeys::queue_pending(std::string_view queue) const {
  return key({"queue", queue, "pending"});
}
std::string RedisKeys::jobs_cancel_requested() const {
  return key({"jobs", "cancel_requested"});
}
// Namespace "ns" with key "k" gives jobs:unique:2:ns:k; no namespace gives jobs:unique:-:k.
std::string RedisKeys::jobs_unique(std::optional<std::string_view> ns, std::string_view unique_key) const {
  return key({"jobs", "unique", key_scope(ns), unique_key});
}
std::string RedisKeys::jobs_debounce(std::optional<std::string_view> ns,
                                     std::string_view debounce_key) const {
  return key({"jobs", "debounce", key_scope(ns), debounce_key});
}
std::string RedisKeys::job_depends_on(std::string_view job_id) const {
  return key({"job", job_id, "depends_on"});
}
std::string RedisKeys::job_dependents(std::string_view job_id) const {
  return key({"job", job_id, "dependents"});
}
std::string RedisKeys::job_errors(std::string_view job_id) const {
  return key({"job_errors", job_id});
}
std::string RedisKeys::job_steps(std::string_view job_id) const {
  return key({"job_steps", job_id});
}
std::string RedisKeys::exec_claim(std::string_view job_id) const {
  return key({"exec_claim", job_id});
}
std::string RedisKeys::exec_claims_by_time() const {
  return key({"exec_claims", "by_time"});
}

// Ids "all", "expiry", "expiry:backfilled" and "expiry:cursor" land on the fixed keys below, the
// exact names redis_id_names_key tests.
std::string RedisKeys::archived(std::string_view job_id) const {
  return key({"archived", job_id});
}
std::string RedisKeys::archived_status(int32_t status_code) const {
  return key({"archived", "status", std::to_string(status_code)});
}
std::string RedisKeys::archived_by_queue(std::string_view queue) const {
  return key({"archived", "by_queue", queue});
}
std::string RedisKeys::archived_all() const {
  return key({"archived", "all"});
}
std::string RedisKeys::archived_expiry() const {
  return key({"archived", "expiry"});
}
// This key and the cursor key sit under archived:expiry: as extra parts, so neither is the expiry
// zset itself.
std::string RedisKeys::archived_expiry_backfilled() const {
  return key({"archived", "expiry", "backfilled"});
}
std::string RedisKeys::archived_expiry_cursor() const {
  return key({"archived", "expiry", "cursor"});
}

// dlq("all") equals dlq_all().
std::string RedisKeys::dlq(std::string_view entry_id) const {
  return key({"dlq", entry_id});
}
std::string RedisKeys::dlq_all() const {
  return key({"dlq", "all"});
}

std::string RedisKeys::queues_paused() const {
  return key({"queues", "paused"});
}
std::string RedisKeys::rate_limit(std::string_view bucket_key) const {
  return key({"rate_limit", bucket_key});
}
// A task named "all" gives the same key as circuit_breakers_all(); redis_name_aliases(BreakerTask)
// tests that name.
std::string RedisKeys::circuit_breaker(std::string_view task_name) const {
  return key({"cb", task_name});
}
std::string RedisKeys::circuit_breakers_all() const {
  return key({"cb", "all"});
}
std::string RedisKeys::dashboard_settings() const {
  return key({"dashboard", "settings"});
}
std::string RedisKeys::lock(std::string_view lock_name) const {
  return key({"lock", lock_name});
}
std::string RedisKeys::locks_all() const {
  return key({"locks", "all"});
}
std::string RedisKeys::locks_backfilled() const {
  return key({"locks", "backfilled"});
}
std::string RedisKeys::worker(std::string_view worker_id) const {
  return key({"worker", worker_id});
}
std::string RedisKeys::workers_all() const {
  return key({"workers", "all"});
}

std::string RedisKeys::metric(std::string_view metric_id) const {
  return key({"metric", metric_id});
}
std::string RedisKeys::metrics_all() const {
  return key({"metrics", "all"});
}
std::string RedisKeys::metrics_by_task(std::string_view task_name) const {
  return key({"metrics", "by_task", task_name});
}
std::string RedisKeys::replay(std::string_view replay_id) const {
  return key({"replay", replay_id});
}
std::string RedisKeys::replay_by_original(std::string_view job_id) const {
  return key({"replay", "by_original", job_id});
}
std::string RedisKeys::log(std::string_view log_id) const {
  return key({"log", log_id});
}
std::string RedisKeys::logs_all() const {
  return key({"logs", "all"});
}
std::string RedisKeys::logs_by_job(std::string_view job_id) const {
  return key({"logs", "by_job", job_id});
}
// A schedule named "due" gives periodic_due()'s key; redis_name_aliases(Schedule) tests that name.
std::string RedisKeys::periodic(std::string_view name) const {
  return key({"periodic", name});
}
std::string RedisKeys::periodic_due() const {
  return key({"periodic", "due"});
}

// One part only: the key is the prefix followed by "topics".
std::string RedisKeys::topics() const {
  return key({"topics"});
}
std::string RedisKeys::topic(std::string_view topic) const {
  return key({"topic", topic});
}
// Its first part is shared with sub_pending/running/dead. Topic "pending" with subscription "x:y"
// gives sub:pending:x:y, the same key as sub_pending("x","y").
std::string RedisKeys::subscription(std::string_view topic, std::string_view subscription) const {
  return key({"sub", topic, subscription});
}
std::string RedisKeys::subs_all() const {
  return key({"subs", "all"});
}
std::string RedisKeys::subs_by_topic(std::string_view topic) const {
  return key({"subs", "by_topic", topic});
}
std::string RedisKeys::subs_by_owner(std::string_view worker_id) const {
  return key({"subs", "by_owner", worker_id});
}
std::string RedisKeys::sub_pending(std::string_view topic, std::string_view subscription) const {
  return key({"sub", "pending", topic, subscription});
}
std::string RedisKeys::sub_running(std::string_view topic, std::string_view subscription) const {
  return key({"sub", "running", topic, subscription});
}
std::string RedisKeys::sub_dead(std::string_view topic, std::string_view subscription) const {
  return key({"sub", "dead", topic, subscription});
}
std::string RedisKeys::pmdeliv(std::string_view topic, std::string_view subscription) const {
  return key({"pmdeliv", topic, subscription});
}

std::string RedisKeys::wf_definition(std::string_view definition_id) const {
  return key({"wf", "def", definition_id});
}
std::string RedisKeys::wf_definitions_by_name(std::string_view name) const {
  return key({"wf", "def", "by_name", name});
}
std::string RedisKeys::wf_run(std::string_view run_id) const {
  return key({"wf", "run", run_id});
}
std::string RedisKeys::wf_runs_all() const {
  return key({"wf", "runs", "all"});
}
std::string RedisKeys::wf_runs_by_definition(std::string_view definition_id) const {
  return key({"wf", "runs", "by_def", definition_id});
}
std::string RedisKeys::wf_runs_by_state(std::string_view state_name) const {
  return key({"wf", "runs", "by_state", state_name});
}
std::string RedisKeys::wf_node(std::string_view run_id, std::string_view node_name) const {
  return key({"wf", "node", run_id, node_name});
}
std::string RedisKeys::wf_run_nodes(std::string_view run_id) const {
  return key({"wf", "run_nodes", run_id});
}
std::string RedisKeys::wf_children(std::string_view parent_run_id) const {
  return key({"wf", "children", parent_run_id});
}

// The '*' goes through key() as an ordinary part, so each pattern gets the same prefix and
// separators as the keys it matches.
std::string RedisKeys::lock_pattern() const {
  return key({"lock", "*"});
}
std::string RedisKeys::job_errors_pattern() const {
  return key({"job_errors", "*"});
}
std::string RedisKeys::periodic_pattern() const {
  return key({"periodic", "*"});
}
std::string RedisKeys::jobs_by_queue_pattern() const {
  return key({"jobs", "by_queue", "*"});
}
std::string RedisKeys::archived_by_queue_pattern() const {
  return key({"archived", "by_queue", "*"});
}

// Length first keeps the split unambiguous: namespace "a:b" gives "3:a:b", and an empty namespace
// gives "0:". A namespace scope always starts with digits, so it never equals "-".
std::string key_scope(std::optional<std::string_view> ns) {
  if (!ns) return "-";
  return fmt::format("{}:{}", ns->size(), *ns);
}

// Priority 5 due at 1000 gives 995 * 10^13 + 1000 = 9,950,000,000,001,000. Priority 6 starts its
// band at 9,940,000,000,000,000, so it sorts first.
int64_t pending_order_score(int32_t priority, int64_t scheduled_at) {
  // Priority -3 ranks with 0 and priority 2000 with 999.
  int64_t p = std::clamp<int32_t>(priority, 0, kMaxOrderedPriority);
  // A due time within 10^16 of INT64_MAX would overflow the sum; it saturates
  // instead, so such far-future jobs share the largest score.
  return saturating_add<int64_t>((1000 - p) * kPriorityStride, scheduled_at);
}

// Members read back by splitting at the first '|'. A subscription may hold '|' but a topic may
// not: "t|s|x" reads back as topic "t", subscription "s|x".
std::string subscription_member(std::string_view topic, std::string_view subscription) {
  return fmt::format("{}|{}", topic, subscription);
}

std::vector<std::pair<std::string, std::string>> collect_pipe_separated_pairs(
    const std::vector<std::string>& members) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(members.size());
  for (const std::string& m : members) {
    size_t bar = m.find('|');
    // A member without '|' is dropped instead of failing the whole list.
    if (bar == std::string::npos) continue;
    // Everything after the first bar, other bars included, is the subscription name.
    out.emplace_back(m.substr(0, bar), m.substr(bar + 1));
  }
  return out;
}

bool redis_name_aliases(RedisNamedFamily family, std::string_view name) {
  switch (family) {
    case RedisNamedFamily::BreakerTask:
      return name == "all";
    case RedisNamedFamily::Schedule:
      return name == "due";
    case RedisNamedFamily::Topic:
      // Any '|' in a topic would split its members in the wrong place.
      if (name.find('|') != std::string_view::npos) return true;
      for (std::string_view set : {"pending", "running", "dead"}) {
        // The set name must end the topic or be followed by ':'. "pending" and "pending:x" alias,
        // but "pendingx" does not.
        if (name.starts_with(set) && (name.size() == set.size() || name[set.size()] == ':')) return true;
      }
      return false;
  }
  // Reached only for a value outside the three enumerators, which counts as not aliasing.
  return false;
}

bool redis_id_names_key(std::string_view id) {
  // Exact names of fixed keys directly under archived: and dlq:; archived("expiry") equals
  // archived_expiry().
  for (std::string_view fixed : {"all", "expiry", "expiry:backfilled", "expiry:cursor"}) {
    if (id == fixed) return true;
  }
  // Index-family prefixes: id "status:2" gives archived:status:2, a set rather than a document.
  for (std::string_view family : {"status:", "by_queue:"}) {
    if (id.starts_with(family)) return true;
  }
  // Dependency-set suffixes: id "x:dependents" gives job:x:dependents, another job's set.
  for (std::string_view set : {":depends_on", ":dependents"}) {
    if (id.ends_with(set)) return true;
  }
  // Any other id, such as a UUID, names no fixed key.
  return false;
}

}  // namespace tarvel
