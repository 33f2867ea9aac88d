// The messages of log topics on the SQL stores, written once for SQLite and
// PostgreSQL: the append, cursor reads with their monotonic cursor, leased
// delivery with acknowledgement, the per-subscription lag, and the purge of
// messages nobody needs any more.
//
// Leases. Per log subscription and message, `topic_deliveries` holds at
// most one row: absent (never leased), leased (acked false, lease end after
// now), run out or released (acked false, lease end at or before now; a
// nack sets it to 0) and acknowledged (acked true, final). A lease takes,
// oldest first, the messages in the first and third states and writes each
// one's row with a conditional upsert that only applies while the message
// is still leasable (storage/statements/topic_messages_statements.h:
// upsert_topic_deliveries_lease), keeping the messages whose upsert applied.
// Invariant: two leases never both return one message while its lease
// runs; a lease that meets a concurrent one returns fewer messages than its
// limit rather than the same ones. The lease runs in the store's write
// transaction (BEGIN IMMEDIATE on SQLite, so it waits for the write lock at
// its start instead of failing on a stale read), and a failure leases
// nothing.
//
// Cursors are independent of the delivery rows: a cursor read returns the
// messages after the subscription's cursor and never moves it; the cursor
// moves only forward, by text order of the message ids (UUID v7, so append
// order).
//
// Reads and leases through a subscription that does not exist, or is not a
// log subscription, and those with a limit below 1, return nothing.
//
// Errors, as QueueError: pool (no connection), storage (a failed statement).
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

// Appends one message (a new UUID v7 id, created at `now`) and returns it as
// written.
TopicMessageRow sql_append_topic_message(const SqlStore& store, std::string_view topic,
                                                     const Bytes& payload,
                                                     const std::optional<std::string>& metadata,
                                                     const std::optional<std::string>& notes,
                                                     std::optional<int64_t> expires_at, int64_t now);

// Up to `limit` messages after the log subscription's cursor (from the
// start without one), oldest first. Expired messages are returned too.
std::vector<TopicMessageRow> sql_read_topic_messages(const SqlStore& store,
                                                                 std::string_view topic,
                                                                 std::string_view subscription_name,
                                                                 int64_t limit);

// Moves the log subscription's cursor to `cursor` when it has none or one
// before it; true when it moved.
bool sql_ack_topic_cursor(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                          std::string_view cursor);

// One entry per log subscription (paused ones included), in the store's
// order; ages at `now`.
std::vector<TopicLogStat> sql_topic_log_stats(const SqlStore& store, int64_t now);

// Leases up to `limit` messages to the log subscription until
// now + visibility_ms (saturating), oldest first (see above).
std::vector<TopicMessageRow> sql_lease_topic_messages(const SqlStore& store,
                                                                  std::string_view topic,
                                                                  std::string_view subscription_name,
                                                                  int64_t limit, int64_t visibility_ms,
                                                                  int64_t now);

// Acknowledges, or releases at once, an unacknowledged delivery (also one
// whose lease ran out); false when the subscription holds none for that
// message.
bool sql_ack_message(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                     std::string_view message_id);
bool sql_nack_message(const SqlStore& store, std::string_view topic, std::string_view subscription_name,
                      std::string_view message_id);

// Deletes, with their delivery rows, at most `limit` messages that nobody
// needs any more, and answers how many messages it deleted:
//   - expired ones (expires_at at or before `now`), of any topic;
//   - of a topic whose log subscriptions all have a cursor, those at or
//     before the lowest cursor (a subscription without cursor protects its
//     whole topic from this rule);
//   - of a topic with delivery rows, those every subscription that holds
//     delivery rows for it has acknowledged, unless one of the topic's log
//     subscriptions holds none (it reads by cursor, or has not leased yet).
// A limit below 1 does nothing. The ids are gathered by reads committing
// one by one; the deletes of messages and of their delivery rows run in one
// transaction, so no delivery row outlives its message. When the limit runs
// out, topics not reached wait for the next call.
uint64_t sql_purge_topic_messages(const SqlStore& store, int64_t now, int64_t limit);

}  // namespace tarvel
