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

// ---- INSERT ---------------------------------------------------------------------

// The insert row of one entry: the 21 columns in table order, from the
// entry and the publication pair it came from. error, metadata, notes,
// result_ttl_ms, namespace, origin_job_id, job_metadata and the pair are
// absent when unset (DEFAULT on PostgreSQL, left out with their columns on
// SQLite); every other value is always bound.
sql::InsertRow dead_letter_insert_values(const DeadJobEntry& entry,
                                         const std::optional<TopicSubscription>& pair);

// INSERT INTO "dead_letter" ("id", ..., "job_metadata") VALUES ($1, ..., $21)
// One row per statement; no conflict clause (a second row with the same id
// fails as the database reports it).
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
sql::Statement count_subscription_dead_letters(sql::Dialect d);

}  // namespace tarvel::statements
