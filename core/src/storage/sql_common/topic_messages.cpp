/*
 * Stores and serves the messages of log topics over a pooled SQL connection: appending, reading
 * past a subscription's cursor, moving that cursor, per-subscription lag, leasing with ack and
 * nack, and purging. Each public function checks out one connection from the store and builds its
 * statements with the store's dialect, so the same code serves every dialect the store supports.
 * The lease checks the subscription first, then reads candidates and upserts leases inside one
 * write transaction. The purge gathers ids through separate reads that each commit by themselves,
 * and deletes only at the end, removing messages and their delivery rows together.
 */
#include "storage/sql_common/topic_messages.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/checked.h"
#include "common/uuid.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/topic_subscriptions_statements.h"

namespace tarvel {

namespace st = statements;

TopicMessageRow sql_append_topic_message(const SqlStore& store, std::string_view topic, const Bytes& payload,
                                         const std::optional<std::string>& metadata,
                                         const std::optional<std::string>& notes,
                                         std::optional<int64_t> expires_at, int64_t now) {
  // The id is a version 7 UUID, whose leading bits are a millisecond timestamp. The row returned
  // is the row written, so the caller gets the id without a second read.
  TopicMessageRow row{new_uuid_v7(), std::string(topic), payload, metadata, notes, now, expires_at};
  PooledConnection conn = store.checkout();
  conn->execute(st::insert_topic_messages(store.dialect, row));
  return row;
}

std::vector<TopicMessageRow> sql_read_topic_messages(const SqlStore& store, std::string_view topic,
                                                     std::string_view subscription_name, int64_t limit) {
  // A limit of zero or below returns before any connection is taken.
  if (limit < 1) return {};
  PooledConnection conn = store.checkout();
  // Two layers: the outer optional is empty when no matching subscription row exists, which ends
  // the read with no messages. The inner one is the cursor column, empty for a subscription that
  // has acknowledged nothing, and it is passed on unchanged.
  const std::optional<std::optional<std::string>> cursor = conn->first<std::optional<std::string>>(
      st::select_topic_subscriptions_cursor_of_mode(store.dialect, topic, subscription_name));
  if (!cursor) return {};
  return conn->load<TopicMessageRow>(st::select_topic_messages_after(store.dialect, topic, *cursor, limit));
}

bool sql_ack_topic_cursor(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                          std::string_view cursor) {
  PooledConnection conn = store.checkout();
  // True only when a subscription row was updated; an unknown topic or name changes no row and
  // gives false.
  return conn->execute(
             st::update_topic_subscriptions_cursor(store.dialect, topic, subscription_name, cursor)) > 0;
}

std::vector<TopicLogStat> sql_topic_log_stats(const SqlStore& store, int64_t now) {
  PooledConnection conn = store.checkout();
  std::vector<TopicLogStat> out;
  // One stats query runs per subscription, one after another on the same connection, so the cost
  // grows with the number of subscriptions.
  for (st::TopicSubscriptionCursor& sub : conn->load<st::TopicSubscriptionCursor>(
           st::select_topic_subscriptions_cursors_by_mode(store.dialect))) {
    const st::TopicMessageStatsRow stats = conn->one<st::TopicMessageStatsRow>(
        st::select_topic_messages_stats(store.dialect, sub.topic, sub.cursor));
    std::optional<int64_t> age;
    // The age stays empty when no message lies past the cursor. saturating_sub keeps extreme
    // values from overflowing, and the clamp turns a creation time ahead of now into 0: now 1000
    // with oldest 1500 gives 0, and with oldest 400 gives 600.
    if (stats.oldest_created_at) age = std::max<int64_t>(0, saturating_sub(now, *stats.oldest_created_at));
    out.push_back(TopicLogStat{std::move(sub.topic), std::move(sub.subscription_name), std::move(sub.cursor),
                               stats.count, age});
  }
  return out;
}

std::vector<TopicMessageRow> sql_lease_topic_messages(const SqlStore& store, std::string_view topic,
                                                      std::string_view subscription_name, int64_t limit,
                                                      int64_t visibility_ms, int64_t now) {
  if (limit < 1) return {};
  const sql::Dialect d = store.dialect;
  PooledConnection conn = store.checkout();
  // The subscription is looked up on the same connection before the transaction opens; without it
  // no lease row is written.
  if (!conn->first<std::string>(st::select_topic_subscriptions_name_of_mode(d, topic, subscription_name))) {
    return {};
  }
  // Saturating, so a huge visibility cannot wrap around: now 10000 with visibility 30000 ends the
  // lease at 40000.
  const int64_t lease_end = saturating_add(now, visibility_ms);
  sql::SqlConnection& c = *conn;
  return sql::with_transaction(c, write_tx(store), [&] {
    std::vector<TopicMessageRow> candidates =
        c.load<TopicMessageRow>(st::select_topic_messages_leasable(d, subscription_name, topic, now, limit));
    std::vector<TopicMessageRow> leased;
    leased.reserve(candidates.size());
    for (TopicMessageRow& message : candidates) {
      // No row back: a concurrent lease holds the message, or it was
      // acknowledged since the candidates were read.
      if (c.load<std::string>(
               st::upsert_topic_deliveries_lease(d, topic, subscription_name, message.id, lease_end, now))
              .empty()) {
        continue;
      }
      // Only messages whose upsert returned a row are handed back, so the result can be shorter
      // than limit, or empty, even when candidates existed.
      leased.push_back(std::move(message));
    }
    return leased;
  });
}

bool sql_ack_message(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                     std::string_view message_id) {
  PooledConnection conn = store.checkout();
  // False when no delivery row changed, as for a message this subscription never leased.
  return conn->execute(
             st::update_topic_deliveries_acked(store.dialect, topic, subscription_name, message_id)) > 0;
}

bool sql_nack_message(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                      std::string_view message_id) {
  PooledConnection conn = store.checkout();
  // The row is kept with its lease end set to 0, which makes the message leasable again at once;
  // false when no row changed.
  return conn->execute(
             st::update_topic_deliveries_released(store.dialect, topic, subscription_name, message_id)) > 0;
}

namespace {

// Per topic, the lowest cursor among its log subscriptions; empty as soon as
// one of them has no cursor (it has read nothing, so nothing of the topic is
// read by all). Cursors compare byte-wise.
std::map<std::string, std::optional<std::string>> cursor_floors(std::vector<st::TopicCursor> rows) {
  // Example: the rows (a,"5"), (a,"3"), (b,"7") and (b,null) give a→"3" and an empty floor for b.
  // Once a topic's floor is empty it stays empty, because later rows are skipped at the check
  // below.
  std::map<std::string, std::optional<std::string>> floors;
  for (st::TopicCursor& row : rows) {
    // The first row of a topic seeds its floor, whether that row's cursor is null or not.
    auto [it, fresh] = floors.try_emplace(row.topic, row.cursor);
    if (fresh) continue;
    std::optional<std::string>& floor = it->second;
    if (!floor) continue;
    if (!row.cursor) {
      floor.reset();
    } else if (*row.cursor < *floor) {
      floor = std::move(row.cursor);
    }
  }
  return floors;
}

// The ids of `candidates` (one topic's oldest messages, in order) that every
// one of `subscribers` subscriptions has acknowledged, appended to `ids`.
void append_acked_by_all(sql::SqlConnection& conn, sql::Dialect d, std::string_view topic,
                         const std::vector<std::string>& candidates, size_t subscribers,
                         std::vector<std::string>& ids) {
  // Counts are summed across chunks. A candidate absent from every result has no acknowledgement
  // at all and is never appended.
  std::unordered_map<std::string, int64_t> counts;
  for (std::vector<std::string>& chunk : st::id_list_chunks(d, candidates)) {
    for (st::MessageAckCount& row : conn.load<st::MessageAckCount>(
             st::select_topic_deliveries_acked_counts(d, topic, std::move(chunk)))) {
      counts[std::move(row.message_id)] += row.count;
    }
  }
  for (const std::string& id : candidates) {
    auto it = counts.find(id);
    // The count must equal the number of subscriptions with delivery rows. With 2 such
    // subscriptions, a message acknowledged by both has count 2 and is appended; one acknowledged
    // by only one is not. The candidates' order is kept.
    if (it != counts.end() && it->second == static_cast<int64_t>(subscribers)) ids.push_back(id);
  }
}

}  // namespace

uint64_t sql_purge_topic_messages(const SqlStore& store, int64_t now, int64_t limit) {
  // A limit below 1 purges nothing and takes no connection.
  if (limit < 1) return 0;
  const sql::Dialect d = store.dialect;
  const size_t budget = static_cast<size_t>(limit);
  // The room left in the budget. The subtraction cannot wrap, because each read below is limited
  // by this value and the loops stop once ids reaches the budget.
  auto left = [&](const std::vector<std::string>& ids) { return static_cast<int64_t>(budget - ids.size()); };
  PooledConnection conn = store.checkout();
  sql::SqlConnection& c = *conn;

  // The floors are read before the expired ids. Each read commits by itself, so a cursor that
  // moves afterwards is not seen by this purge.
  const auto floors =
      cursor_floors(c.load<st::TopicCursor>(st::select_topic_subscriptions_topic_cursors_by_mode(d)));
  // First source: expired messages, up to the whole budget.
  std::vector<std::string> ids = c.load<std::string>(st::select_topic_messages_ids_expired(d, now, limit));

  for (const auto& [topic, floor] : floors) {
    if (ids.size() >= budget) break;
    // An empty floor means one log subscription has read nothing, so no message of that topic
    // counts as read by all.
    if (!floor) continue;
    // Second source: the messages this topic's floor covers, limited to the room left.
    for (std::string& id :
         c.load<std::string>(st::select_topic_messages_ids_up_to(d, topic, *floor, left(ids)))) {
      ids.push_back(std::move(id));
    }
  }

  // Third source, read only while room is left: topics that have delivery rows.
  if (ids.size() < budget) {
    std::map<std::string, std::set<std::string>> delivering;
    for (st::TopicSubscriptionKey& row :
         c.load<st::TopicSubscriptionKey>(st::select_topic_deliveries_subscriptions(d))) {
      delivering[std::move(row.topic)].insert(std::move(row.subscription_name));
    }
    // With no delivery rows at all, the subscription listing is not read.
    if (!delivering.empty()) {
      std::map<std::string, std::vector<std::string>> log_subscribers;
      for (st::TopicSubscriptionKey& row :
           c.load<st::TopicSubscriptionKey>(st::select_topic_subscriptions_names_by_mode(d))) {
        log_subscribers[std::move(row.topic)].push_back(std::move(row.subscription_name));
      }
      for (const auto& [topic, subscribers] : delivering) {
        if (ids.size() >= budget) break;
        auto logs = log_subscribers.find(topic);
        // The topic is skipped when any subscription listed by this statement has no delivery row
        // for it. A message is then never counted as acknowledged by all while that subscription
        // has taken no part.
        if (logs != log_subscribers.end() &&
            std::any_of(logs->second.begin(), logs->second.end(),
                        [&](const std::string& name) { return !subscribers.contains(name); })) {
          continue;
        }
        const std::vector<std::string> oldest =
            c.load<std::string>(st::select_topic_messages_ids_of_topic(d, topic, left(ids)));
        // A topic with no messages needs no acknowledgement reads.
        if (oldest.empty()) continue;
        append_acked_by_all(c, d, topic, oldest, subscribers.size(), ids);
      }
    }
  }

  if (ids.empty()) return 0;
  // One id can come from more than one source, for example both expired and under a floor. Sorting
  // and unique leave each id once, so it is deleted once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::vector<std::vector<std::string>> chunks = st::id_list_chunks(d, ids);
  // The return value counts only deleted messages, not delivery rows. An id whose message is
  // already gone adds nothing to the count.
  return sql::with_transaction(c, write_tx(store), [&] {
    uint64_t deleted = 0;
    for (const std::vector<std::string>& chunk : chunks) {
      deleted += static_cast<uint64_t>(c.execute(st::delete_topic_messages_by_ids(d, chunk)));
    }
    for (const std::vector<std::string>& chunk : chunks) {
      c.execute(st::delete_topic_deliveries_by_message_ids(d, chunk));
    }
    return deleted;
  });
}

}  // namespace tarvel
