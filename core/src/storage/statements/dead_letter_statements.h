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
#include <tuple>

#include "model/records.h"
#include "storage/schema/dead_letter_table.h"
#include "storage/sql/builder.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// ---- the entry's columns -----------------------------------------------------------

namespace dead_letter_columns {

constexpr auto identity() {
  using T = sql::DeadLetterTable;
  return std::tuple{sql::field(T::id, &DeadJobEntry::id),
                    sql::field(T::original_job_id, &DeadJobEntry::original_job_id),
                    sql::field(T::queue, &DeadJobEntry::queue),
                    sql::field(T::task_name, &DeadJobEntry::task_name)};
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
inline constexpr auto kDeadLetterListRow = sql::row_columns<DeadJobEntry>(std::tuple_cat(
    dead_letter_columns::identity(), dead_letter_columns::detail(),
    std::tuple{sql::field(sql::dead_letter.origin_job_id, &DeadJobEntry::origin_job_id)}));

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
