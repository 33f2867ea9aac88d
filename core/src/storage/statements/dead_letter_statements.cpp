/*
 * Builds the dead_letter statements. Listings start from list_rows, order by failed_at DESC then
 * id DESC, and page by OFFSET or by after_cursor, which matches that order. Listings and the
 * scoped delete use admitted_by or with_scope, while the retry scan uses the strict owned_by.
 * Retention batches and counts pass kHistory, whose instant is failed_at, to the TTL history
 * helpers, and the insert joins the entry's fields with the optional publication pair.
 */
#include "storage/statements/dead_letter_statements.h"

#include <utility>

#include "storage/statements/namespace_conditions.h"
#include "storage/statements/ttl_history.h"

namespace tarvel::statements {

using sql::col;
using sql::Cond;
using sql::dead_letter;
using sql::Dialect;
using sql::Statement;

namespace {

// Returned unbuilt so each caller adds its own conditions, order and paging.
sql::Select list_rows() {
  sql::Select s;
  s.columns(sql::columns_of(kDeadLetterListRow)).from(dead_letter);
  return s;
}

Cond after_cursor(const KeysetCursor& cursor) {
  // Example: for the cursor {millis 500, id "k"}, rows at 499 match, rows at 500 match only with
  // ids below "k", and NULL failed_at never matches.
  return col(dead_letter.failed_at) < cursor.millis ||
         (col(dead_letter.failed_at) == cursor.millis && col(dead_letter.id) < cursor.id);
}

// The table's time-to-live description (ttl_history.h).
constexpr TtlHistoryTable kHistory{dead_letter, dead_letter.id, dead_letter.result_ttl_ms,
                                   dead_letter.failed_at};

Statement ids_where(Dialect d, const Cond& cond, int64_t limit) {
  return select_ttl_history_ids(d, kHistory, cond, limit);
}

Statement count_where(Dialect d, const Cond& cond) {
  return count_ttl_history(d, kHistory, cond);
}

}  // namespace

sql::Statement insert_dead_letter(sql::Dialect d, const DeadJobEntry& entry,
                                  const std::optional<TopicSubscription>& pair) {
  using T = sql::DeadLetterTable;
  // Only entry members appear in this tuple; topic and subscription_name do not belong to
  // DeadJobEntry, so they are set on the row below.
  const auto fields = std::tuple_cat(dead_letter_columns::identity(),
                                     std::tuple{sql::field(T::payload, &DeadJobEntry::payload)},
                                     dead_letter_columns::detail(),
                                     std::tuple{sql::field(T::shed, &DeadJobEntry::shed),
                                                sql::field(T::origin_job_id, &DeadJobEntry::origin_job_id),
                                                sql::field(T::job_metadata, &DeadJobEntry::job_metadata)});
  sql::InsertRow values = sql::insert_values(fields, entry);
  // Both columns follow one test of the pair, so they are absent together or present together.
  values.set_opt(dead_letter.topic, pair ? std::optional(pair->topic) : std::nullopt)
      .set_opt(dead_letter.subscription_name, pair ? std::optional(pair->subscription) : std::nullopt);
  return sql::insert_row(d, dead_letter, dead_letter.all, values);
}

sql::Statement count_dead_letter_by_subscription(sql::Dialect d) {
  sql::Select s;
  // topic is not filtered, so a subscription without a topic forms its own group with a NULL
  // topic.
  s.columns({dead_letter.topic, dead_letter.subscription_name, sql::count_of(dead_letter.id)})
      .from(dead_letter)
      .where(sql::is_not_null(dead_letter.subscription_name))
      .group_by({dead_letter.topic, dead_letter.subscription_name});
  return s.build(d);
}

Statement select_dead_letter_listing(Dialect d, const NamespaceScope& scope, int64_t limit, int64_t offset) {
  sql::Select s = list_rows();
  if (auto c = admitted_by(dead_letter.namespace_, scope)) s.where(*c);
  return s.order_by({sql::desc(dead_letter.failed_at), sql::desc(dead_letter.id)})
      .limit(limit)
      .offset(offset)
      .build(d);
}

Statement select_dead_letter_by_task(Dialect d, std::string_view task_name, const NamespaceScope& scope,
                                     int64_t limit, int64_t offset) {
  sql::Select s = list_rows();
  // with_scope returns the task condition alone without a namespace, or ANDs the namespace
  // condition onto it.
  s.where(with_scope(col(dead_letter.task_name) == task_name, dead_letter.namespace_, scope));
  return s.order_by({sql::desc(dead_letter.failed_at), sql::desc(dead_letter.id)})
      .limit(limit)
      .offset(offset)
      .build(d);
}

Statement select_dead_letter_listing_after(Dialect d, const NamespaceScope& scope,
                                           const std::optional<KeysetCursor>& cursor, int64_t limit) {
  sql::Select s = list_rows();
  // The cursor condition is added before the namespace, so its three binds come first, the reverse
  // of the archived keyset listing.
  if (cursor) s.and_where(after_cursor(*cursor));
  if (auto c = admitted_by(dead_letter.namespace_, scope)) s.and_where(*c);
  return s.order_by({sql::desc(dead_letter.failed_at), sql::desc(dead_letter.id)}).limit(limit).build(d);
}

Statement select_dead_letter_retry_candidates(Dialect d, int64_t cutoff, int32_t max_retries,
                                              std::vector<std::string> queues, const NamespaceScope& scope,
                                              int64_t limit) {
  sql::Select s = list_rows();
  // owned_by is strict: without a namespace only entries whose namespace is NULL qualify. An empty
  // queue list matches nothing, and the shed test binds false.
  s.where((((col(dead_letter.failed_at) <= cutoff && col(dead_letter.dlq_retry_count) < max_retries) &&
            sql::in_list(dead_letter.queue, std::move(queues))) &&
           col(dead_letter.shed) == false) &&
          owned_by(dead_letter.namespace_, scope));
  // Oldest first by failed_at alone; entries of one instant have no tie-breaker.
  return s.order_by(sql::asc(dead_letter.failed_at)).limit(limit).build(d);
}

Statement select_dead_letter_detail_by_id(Dialect d, std::string_view id) {
  return sql::Select()
      .columns(sql::columns_of(kDeadLetterDetailRow))
      .from(dead_letter)
      .where(col(dead_letter.id) == id)
      .limit(int64_t{1})
      .build(d);
}

Statement delete_dead_letter_by_id(Dialect d, std::string_view id) {
  // No namespace condition: the retry path deletes the exact entry it read by id.
  return sql::Delete(dead_letter).where(col(dead_letter.id) == id).build(d);
}

Statement delete_dead_letter_by_filter(Dialect d, std::string_view id, const NamespaceScope& scope) {
  // The host's delete: with a namespace an entry of another namespace is left untouched.
  return sql::Delete(dead_letter)
      .where(with_scope(col(dead_letter.id) == id, dead_letter.namespace_, scope))
      .build(d);
}

Statement delete_dead_letter_by_task_name(Dialect d, std::string_view task_name) {
  return sql::Delete(dead_letter).where(col(dead_letter.task_name) == task_name).build(d);
}

Statement delete_dead_letter_by_ids(Dialect d, std::vector<std::string> ids) {
  return sql::Delete(dead_letter).where(sql::in_list(dead_letter.id, std::move(ids))).build(d);
}

Statement select_dead_letter_ids_failed_before(Dialect d, int64_t cutoff, int64_t limit) {
  // Age alone decides here, whatever the entry's own result_ttl_ms.
  return ids_where(d, col(dead_letter.failed_at) < cutoff, limit);
}

Statement select_dead_letter_window_expired_ids(Dialect d, int64_t cutoff, int64_t limit) {
  return ids_where(d, ttl_window_expired(kHistory, cutoff), limit);
}

Statement count_dead_letter_window_expired(Dialect d, int64_t cutoff) {
  return count_where(d, ttl_window_expired(kHistory, cutoff));
}

Statement select_dead_letter_own_ttl_expired_ids(Dialect d, int64_t now, int64_t limit) {
  return ids_where(d, ttl_own_expired(kHistory, now), limit);
}

Statement count_dead_letter_own_ttl_expired(Dialect d, int64_t now) {
  return count_where(d, ttl_own_expired(kHistory, now));
}

}  // namespace tarvel::statements
