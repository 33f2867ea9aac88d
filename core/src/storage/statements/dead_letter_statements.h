// Statements over the `dead_letter` table (its columns: storage/schema/).
//
// One row per dead-lettered job [id]: the entry's own id, the job's id
// (original_job_id) and the job's fields as they stood when it was moved.
// topic and subscription_name name the publication that created the job
// (both present or both absent as the move writes them); shed marks entries
// that load shedding made; origin_job_id and job_metadata keep where the
// entry came from.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "storage/schema/dead_letter_table.h"
#include "storage/sql/builder.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// ---- the entry's columns -----------------------------------------------------------

namespace dead_letter_columns {

constexpr auto identity() {
  using T = sql::DeadLetterTable;
  return std::tuple{
      sql::field(T::id, &DeadJobEntry::id), sql::field(T::original_job_id, &DeadJobEntry::original_job_id),
      sql::field(T::queue, &DeadJobEntry::queue), sql::field(T::task_name, &DeadJobEntry::task_name)};
}

constexpr auto detail() {
  using T = sql::DeadLetterTable;
  return std::tuple{sql::field(T::error, &DeadJobEntry::error),
                    sql::field(T::retry_count, &DeadJobEntry::retry_count),
                    sql::field(T::failed_at, &DeadJobEntry::failed_at),
                    sql::field(T::metadata, &DeadJobEntry::metadata),
                    sql::field(T::notes, &DeadJobEntry::notes),
                    sql::field(T::priority, &DeadJobEntry::priority),
                    sql::field(T::max_retries, &DeadJobEntry::max_retries),
                    sql::field(T::timeout_ms, &DeadJobEntry::timeout_ms),
                    sql::field(T::result_ttl_ms, &DeadJobEntry::result_ttl_ms),
                    sql::field(T::namespace_, &DeadJobEntry::namespace_),
                    sql::field(T::dlq_retry_count, &DeadJobEntry::dlq_retry_count)};
}

}  // namespace dead_letter_columns

// The listing row read as an entry: 16 columns, the table's without payload,
// topic, subscription_name, shed and job_metadata. The entry keeps its
// defaults for those it holds: empty payload, shed false, no job metadata.
inline constexpr auto kDeadLetterListRow = sql::row_columns<DeadJobEntry>(
    std::tuple_cat(dead_letter_columns::identity(), dead_letter_columns::detail(),
                   std::tuple{sql::field(sql::dead_letter.origin_job_id, &DeadJobEntry::origin_job_id)}));

// The detail row read as an entry (the read of the dead-letter retry): 18
// columns, the list row with payload after task_name and job_metadata last.
// topic, subscription_name and shed are never read back (shed stays false).
inline constexpr auto kDeadLetterDetailRow = sql::row_columns<DeadJobEntry>(std::tuple_cat(
    dead_letter_columns::identity(), std::tuple{sql::field(sql::dead_letter.payload, &DeadJobEntry::payload)},
    dead_letter_columns::detail(),
    std::tuple{sql::field(sql::dead_letter.origin_job_id, &DeadJobEntry::origin_job_id),
               sql::field(sql::dead_letter.job_metadata, &DeadJobEntry::job_metadata)}));

// ---- INSERT ---------------------------------------------------------------------

// INSERT INTO "dead_letter" ("id", ..., "job_metadata") VALUES ($1, ..., $21)
// The 21 columns in table order: every field of the entry, and topic and
// subscription_name from the publication pair it came from. error,
// metadata, notes, result_ttl_ms, namespace, origin_job_id, job_metadata and
// the pair are absent when unset (DEFAULT on PostgreSQL, left out with their
// columns on SQLite); every other value is always bound. One row per
// statement; no conflict clause (a second row with the same id fails as the
// database reports it).
sql::Statement insert_dead_letter(sql::Dialect d, const DeadJobEntry& entry,
                                  const std::optional<TopicSubscription>& pair);

// ---- listings -------------------------------------------------------------------
//
// Namespace rule: a listing given a namespace keeps to entries of exactly
// that namespace; without one it has no namespace condition (entries of
// every namespace, those without one included). The retry candidates read
// it strictly instead: without a namespace only entries without one.

// An offset page, newest first (entries of one failed_at by id, descending,
// so that pages neither repeat nor skip them): SELECT (list row) FROM "dead_letter"
//   [WHERE ("dead_letter"."namespace" = $1)]
//   ORDER BY "dead_letter"."failed_at" DESC, "dead_letter"."id" DESC
//   LIMIT $n OFFSET $n
sql::Statement select_dead_letter_listing(sql::Dialect d, const NamespaceScope& scope, int64_t limit,
                                          int64_t offset);

// An offset page of one task, newest first:
//   WHERE ("dead_letter"."task_name" = $1), or with a namespace
//   WHERE (("dead_letter"."task_name" = $1) AND ("dead_letter"."namespace" = $2)),
//   then as select_dead_letter_listing.
sql::Statement select_dead_letter_by_task(sql::Dialect d, std::string_view task_name,
                                          const NamespaceScope& scope, int64_t limit, int64_t offset);

// A keyset page: the entries strictly after the cursor (failed_at c, id i)
// in the order failed_at DESC, id DESC:
//   WHERE ((("dead_letter"."failed_at" < $1) OR (("dead_letter"."failed_at"
//   = $2) AND ("dead_letter"."id" < $3))) AND ("dead_letter"."namespace" = $4))
// (the cursor condition first, then the namespace; either alone, or no
// WHERE at all), ORDER BY "dead_letter"."failed_at" DESC,
// "dead_letter"."id" DESC LIMIT $n.
sql::Statement select_dead_letter_listing_after(sql::Dialect d, const NamespaceScope& scope,
                                                const std::optional<KeysetCursor>& cursor, int64_t limit);

// The automatic retry's scan, oldest first: entries failed at or before
// `cutoff`, retried from the dead-letter queue fewer than `max_retries`
// times, of the listed queues, not shed, of exactly the caller's namespace:
// WHERE ((((("dead_letter"."failed_at" <= $1) AND
//   ("dead_letter"."dlq_retry_count" < $2)) AND ("dead_letter"."queue" =
//   ANY($3))) AND ("dead_letter"."shed" = $4)) AND ("dead_letter"."namespace"
//   = $5)), or ... AND ("dead_letter"."namespace" IS NULL)) without one;
// ORDER BY "dead_letter"."failed_at" ASC LIMIT $n. $4 binds false. SQLite
// writes IN (?, ...) for the queues, "1=0" for none.
sql::Statement select_dead_letter_retry_candidates(sql::Dialect d, int64_t cutoff, int32_t max_retries,
                                                   std::vector<std::string> queues,
                                                   const NamespaceScope& scope, int64_t limit);

// The entry the dead-letter retry takes back: SELECT (detail row)
//   FROM "dead_letter" WHERE ("dead_letter"."id" = $1) LIMIT $2 (1)
sql::Statement select_dead_letter_detail_by_id(sql::Dialect d, std::string_view id);

// ---- DELETE ---------------------------------------------------------------------

// DELETE FROM "dead_letter" WHERE ("dead_letter"."id" = $1): the entry taken
// back, in the transaction that enqueues its new job.
sql::Statement delete_dead_letter_by_id(sql::Dialect d, std::string_view id);

// The host's deletion of one entry: WHERE ("dead_letter"."id" = $1), or
// WHERE (("dead_letter"."id" = $1) AND ("dead_letter"."namespace" = $2))
// with a namespace.
sql::Statement delete_dead_letter_by_filter(sql::Dialect d, std::string_view id, const NamespaceScope& scope);

// DELETE FROM "dead_letter" WHERE ("dead_letter"."task_name" = $1), every
// namespace.
sql::Statement delete_dead_letter_by_task_name(sql::Dialect d, std::string_view task_name);

// A purge batch: DELETE FROM "dead_letter" WHERE ("dead_letter"."id" =
// ANY($1)); SQLite IN (?, ...), "1=0" for no ids.
sql::Statement delete_dead_letter_by_ids(sql::Dialect d, std::vector<std::string> ids);

// ---- retention ------------------------------------------------------------------
//
// An entry without its own result_ttl_ms expires once it failed strictly
// before the cut-off of the dead-letter window (when one is set); an entry
// with one expires once failed_at + result_ttl_ms lies strictly before now,
// whatever the window. The sum is written as result_ttl_ms < (now -
// failed_at): for a time-to-live near the int8 maximum the sum overflows,
// which PostgreSQL reports as an error and so would stop every sweep; the
// difference of two instants never does. No namespace condition.

// One batch of ids older than the cut-off (the host's purge by age):
// SELECT "dead_letter"."id" FROM "dead_letter"
//   WHERE ("dead_letter"."failed_at" < $1) LIMIT $2
sql::Statement select_dead_letter_ids_failed_before(sql::Dialect d, int64_t cutoff, int64_t limit);

// The window rule: WHERE (("dead_letter"."result_ttl_ms" IS NULL) AND
//   ("dead_letter"."failed_at" < $1)), ids LIMIT $2 / COUNT(*).
sql::Statement select_dead_letter_window_expired_ids(sql::Dialect d, int64_t cutoff, int64_t limit);
sql::Statement count_dead_letter_window_expired(sql::Dialect d, int64_t cutoff);

// The own-TTL rule: WHERE (("dead_letter"."result_ttl_ms" IS NOT NULL) AND
//   ("dead_letter"."result_ttl_ms" < ($1 - "dead_letter"."failed_at"))),
//   ids LIMIT $2 / COUNT(*).
sql::Statement select_dead_letter_own_ttl_expired_ids(sql::Dialect d, int64_t now, int64_t limit);
sql::Statement count_dead_letter_own_ttl_expired(sql::Dialect d, int64_t now);

// ---- statistics -----------------------------------------------------------------

// The dead entries of one subscription. `topic` is read as nullable: the
// condition excludes only rows without a subscription_name, and one row with
// a subscription but no topic must not fail the whole read.
struct SubscriptionDeadCount {
  std::optional<std::string> topic;
  std::string subscription_name;
  int64_t count = 0;

  bool operator==(const SubscriptionDeadCount&) const = default;
  static constexpr auto columns() {
    return std::tuple{&SubscriptionDeadCount::topic, &SubscriptionDeadCount::subscription_name,
                      &SubscriptionDeadCount::count};
  }
};

// Per subscription, the number of its dead entries (SubscriptionDeadCount
// rows, in no particular order):
// SELECT "dead_letter"."topic", "dead_letter"."subscription_name",
//   count("dead_letter"."id") FROM "dead_letter"
//   WHERE ("dead_letter"."subscription_name" IS NOT NULL)
//   GROUP BY "dead_letter"."topic", "dead_letter"."subscription_name"
// It covers every namespace; no bind.
sql::Statement count_dead_letter_by_subscription(sql::Dialect d);

}  // namespace tarvel::statements
