/*
 * Stores topic declarations and subscriptions, and produces backlog statistics and publishes, for
 * the SQL stores; each call uses a connection from the store's pool. Most functions run a single
 * statement. The backlog joins four reads in memory by topic and subscription name. Publish chains
 * the subscription read, an optional log append and the delivery enqueue, each committing on its
 * own, so a failure part way leaves the earlier steps written.
 */
#include "storage/sql_common/topics.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "model/batch.h"
#include "model/publish_request.h"
#include "model/row_conversions.h"
#include "storage/sql_common/enqueue.h"
#include "storage/sql_common/topic_messages.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/topic_rows.h"
#include "storage/statements/topic_subscriptions_statements.h"
#include "storage/statements/topics_statements.h"

namespace tarvel {

namespace st = statements;

void sql_declare_topic(const SqlStore& store, std::string_view name, TopicMode mode,
                       std::optional<int64_t> retention_ms, int64_t now) {
  // The checks run before any connection is taken. The upsert below is built with TopicMode::Log,
  // not with the mode argument.
  check_topic_declaration(mode, retention_ms);
  const DeclaredTopic topic{std::string(name), TopicMode::Log, retention_ms, now};
  PooledConnection conn = store.checkout();
  conn->execute(st::upsert_topics(store.dialect, topic));
}

std::vector<DeclaredTopic> sql_list_declared_topics(const SqlStore& store) {
  PooledConnection conn = store.checkout();
  return conn->load(st::select_topics_all(store.dialect), st::kDeclaredTopicRow);
}

std::optional<DeclaredTopic> sql_get_topic_mode(const SqlStore& store, std::string_view name) {
  PooledConnection conn = store.checkout();
  return conn->first(st::select_topics_by_name(store.dialect, name), st::kDeclaredTopicRow);
}

void sql_register_subscription(const SqlStore& store, const SubscriptionRecord& row) {
  PooledConnection conn = store.checkout();
  conn->execute(st::upsert_topic_subscriptions(store.dialect, row));
}

bool sql_unsubscribe(const SqlStore& store, std::string_view topic, std::string_view subscription_name) {
  PooledConnection conn = store.checkout();
  // True only when a row was deleted; a second unsubscribe of the same name gives false.
  return conn->execute(
             st::delete_topic_subscriptions_by_topic_name(store.dialect, topic, subscription_name)) > 0;
}

bool sql_set_subscription_active(const SqlStore& store, std::string_view topic,
                                 std::string_view subscription_name, bool active) {
  PooledConnection conn = store.checkout();
  return conn->execute(
             st::update_topic_subscriptions_active(store.dialect, topic, subscription_name, active)) > 0;
}

std::vector<SubscriptionRecord> sql_list_subscriptions(const SqlStore& store) {
  PooledConnection conn = store.checkout();
  return conn->load(st::select_topic_subscriptions_all(store.dialect), st::kSubscriptionRow);
}

std::vector<SubscriptionRecord> sql_list_topic_subscriptions(const SqlStore& store, std::string_view topic) {
  PooledConnection conn = store.checkout();
  // Publish uses this list for both its log decision and its deliveries.
  return conn->load(st::select_topic_subscriptions_active_of_topic(store.dialect, topic),
                    st::kSubscriptionRow);
}

uint64_t sql_reap_ephemeral_subscriptions(const SqlStore& store, std::vector<std::string> live_worker_ids,
                                          int64_t now) {
  // The cut-off is now minus the grace period, saturating, so an extreme now cannot wrap around.
  const int64_t cutoff = saturating_sub(now, kEphemeralSubscriptionGraceMs);
  PooledConnection conn = store.checkout();
  // One statement on SQLite too: a live list split into chunks would delete
  // the owners of one chunk that are live in another.
  return static_cast<uint64_t>(conn->execute(
      st::delete_topic_subscriptions_orphaned(store.dialect, std::move(live_worker_ids), cutoff)));
}

std::vector<SubscriptionBacklog> sql_topic_backlog_stats(const SqlStore& store, int64_t now) {
  PooledConnection conn = store.checkout();
  const sql::Dialect d = store.dialect;
  const std::vector<SubscriptionRecord> subscriptions =
      conn->load(st::select_topic_subscriptions_all(d), st::kSubscriptionRow);
  const auto counts = conn->load<st::SubscriptionStatusCount>(st::select_jobs_backlog_status_counts(d));
  const auto oldest = conn->load<st::SubscriptionOldestPendingRow>(st::select_jobs_backlog_oldest(d));
  const auto dead = conn->load<st::SubscriptionDeadCount>(st::count_dead_letter_by_subscription(d));

  // Every subscription gets an entry before any count is read, so a subscription with no jobs or
  // dead letters still appears in the result.
  std::map<BacklogKey, SubscriptionBacklog> entries = seed_backlog_entries(subscriptions);
  auto find = [&](const std::optional<std::string>& topic,
                  const std::optional<std::string>& name) -> SubscriptionBacklog* {
    // Rows with a NULL topic or subscription name, and rows for subscriptions missing from the
    // first read, are dropped.
    if (!topic || !name) return nullptr;
    auto it = entries.find(BacklogKey(*topic, *name));
    return it == entries.end() ? nullptr : &it->second;
  };
  for (const st::SubscriptionStatusCount& row : counts) {
    SubscriptionBacklog* entry = find(row.topic, row.subscription_name);
    if (entry == nullptr) continue;
    // Only the Running and Pending counts are kept; rows for other statuses are ignored.
    if (row.status == static_cast<int32_t>(JobStatus::Running)) entry->running = row.count;
    if (row.status == static_cast<int32_t>(JobStatus::Pending)) entry->pending = row.count;
  }
  for (const st::SubscriptionOldestPendingRow& row : oldest) {
    SubscriptionBacklog* entry = find(row.topic, row.subscription_name);
    if (entry == nullptr || !row.oldest_created_at) continue;
    // Clamped at 0 for a creation time ahead of now: now 1000 with oldest 1200 gives 0, and with
    // oldest 700 gives 300.
    entry->oldest_pending_age_ms = std::max<int64_t>(0, saturating_sub(now, *row.oldest_created_at));
  }
  for (const st::SubscriptionDeadCount& row : dead) {
    SubscriptionBacklog* entry = find(row.topic, std::optional<std::string>(row.subscription_name));
    if (entry != nullptr) entry->dead = row.count;
  }
  std::vector<SubscriptionBacklog> out;
  out.reserve(entries.size());
  // The output follows the map's key order, not the order of the subscription read.
  for (auto& [key, entry] : entries) out.push_back(std::move(entry));
  return out;
}

std::vector<Job> sql_publish(const SqlStore& store, const PublishRequest& publish, int64_t now) {
  // Read first, because the same list decides both whether the message is kept and who gets a
  // delivery.
  const std::vector<SubscriptionRecord> subscriptions = sql_list_topic_subscriptions(store, publish.topic);
  const PublishLogEntry log = publish_log_entry(
      publish, subscriptions, [&] { return sql_get_topic_mode(store, publish.topic); }, now);
  if (log.kept) {
    // The appended row is not returned; publish returns only the delivery jobs.
    sql_append_topic_message(store, publish.topic, publish.payload, publish.metadata, publish.notes,
                             log.expires_at, now);
  }

  std::vector<EnqueueOptions> deliveries = publish_deliveries(publish, subscriptions);
  // With no deliveries nothing is enqueued, and the result is empty even when a message was
  // appended.
  if (deliveries.empty()) return {};
  if (!publish.idempotency_key) return sql_enqueue_batch(store, std::move(deliveries), now);
  std::vector<Job> jobs;
  // The existed flag is dropped, so jobs that already existed under the idempotency key are
  // returned alongside the new ones.
  for (auto& [job, existed] : sql_enqueue_batch_idempotent(store, std::move(deliveries), now)) {
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace tarvel
