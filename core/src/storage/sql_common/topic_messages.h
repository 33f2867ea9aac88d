// The SQL stores' side of TopicOps' log messages (storage/ops/topics.h),
// written once for SQLite and PostgreSQL: the append, cursor reads, leased
// delivery with acknowledgement, the per-subscription lag, and the purge.
// Messages are `topic_messages` rows; a cursor is the `cursor` column of the
// subscription's `topic_subscriptions` row; a delivery is a
// `topic_deliveries` row.
//
// Leases. A delivery's states are its columns: no row (never leased), acked
// false with lease_expires_at after now (leased), acked false with
// lease_expires_at at or before now (run out, or released: a nack sets it
// to 0), acked true (acknowledged). A lease reads the leasable messages,
// oldest first, and writes each one's row with a conditional upsert that
// only applies while the message is still leasable
// (storage/statements/topic_messages_statements.h:
// upsert_topic_deliveries_lease), keeping the messages whose upsert applied.
// The lease runs in the store's write transaction (BEGIN IMMEDIATE on
// SQLite, so it waits for the write lock at its start instead of failing on
// a stale read); the subscription is checked before it, on the same
// connection.
//
// Thread safety: every function may be called from any thread; each call
// holds one pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/records.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/topic_messages_statements.h"

namespace tarvel {

// TopicOps::append_topic_message: one INSERT.
TopicMessageRow sql_append_topic_message(const SqlStore& store, std::string_view topic,
                                                     const Bytes& payload,
                                                     const std::optional<std::string>& metadata,
                                                     const std::optional<std::string>& notes,
                                                     std::optional<int64_t> expires_at, int64_t now);

// TopicOps::read_topic_messages: the log subscription's cursor, then the
// messages with a greater id, ORDER BY id.
std::vector<TopicMessageRow> sql_read_topic_messages(const SqlStore& store,
                                                                 std::string_view topic,
                                                                 std::string_view subscription_name,
                                                                 int64_t limit);

// TopicOps::ack_topic_cursor: one conditional UPDATE of the cursor column.
bool sql_ack_topic_cursor(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                          std::string_view cursor);

// TopicOps::topic_log_stats: the log subscriptions' cursors, then one
// COUNT and min(created_at) per subscription.
std::vector<TopicLogStat> sql_topic_log_stats(const SqlStore& store, int64_t now);

// TopicOps::lease_topic_messages (see above).
std::vector<TopicMessageRow> sql_lease_topic_messages(const SqlStore& store,
                                                                  std::string_view topic,
                                                                  std::string_view subscription_name,
                                                                  int64_t limit, int64_t visibility_ms,
                                                                  int64_t now);

// TopicOps::ack_message and nack_message: one UPDATE of the unacknowledged
// row each (acked true / lease_expires_at 0).
bool sql_ack_message(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                     std::string_view message_id);
bool sql_nack_message(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                      std::string_view message_id);

// TopicOps::purge_topic_messages. The ids are gathered by reads committing
// one by one (the expired ones; per topic the cursor floor's; per topic
// with deliveries its oldest, counted against the acknowledgements in
// chunks); the deletes of the messages and of their `topic_deliveries` rows
// then run in one write transaction, so no delivery row outlives its
// message.
uint64_t sql_purge_topic_messages(const SqlStore& store, int64_t now, int64_t limit);

}  // namespace tarvel
