/*
 * Builds the reads and writes of token-bucket rows in rate_limits, leaving the refill arithmetic
 * to the caller. The two hand-written PostgreSQL statements create a full bucket if absent and
 * then lock it. upsert_rate_limits writes the result back in either dialect.
 */
#include "storage/statements/rate_limit_statements.h"

#include "storage/schema/coordination_tables.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::rate_limits;
using sql::Statement;

// Rows are read by position, so RateLimitRow must name as many fields as the table has columns.
static_assert(std::tuple_size_v<decltype(RateLimitRow::columns())> == sql::RateLimitsTable::all.size());

Statement select_rate_limits_by_key(Dialect d, std::string_view key) {
  return sql::Select()
      .columns(rate_limits.all)
      .from(rate_limits)
      .where(col(rate_limits.key) == key)
      .limit(int64_t{1})
      .build(d);
}

Statement insert_rate_limits_if_absent(std::string_view key, double capacity, double refill_rate,
                                       int64_t now) {
  // $2 appears twice, so a new bucket starts with tokens equal to max_tokens. DO NOTHING keeps an
  // existing bucket's state for the locked read.
  return sql::raw(
      "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate, last_refill) VALUES ($1, $2, "
      "$2, $3, $4) ON CONFLICT (key) DO NOTHING",
      {sql::SqlValue::text(key), sql::SqlValue::float64(capacity), sql::SqlValue::float64(refill_rate),
       sql::SqlValue::int64(now)});
}

Statement select_rate_limits_for_update(std::string_view key) {
  return sql::raw(
      "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits WHERE key = $1 FOR "
      "UPDATE",
      {sql::SqlValue::text(key)});
}

Statement upsert_rate_limits(Dialect d, const RateLimitRow& r) {
  sql::InsertRow row;
  row.set(rate_limits.key, r.key)
      .set(rate_limits.tokens, r.tokens)
      .set(rate_limits.max_tokens, r.max_tokens)
      .set(rate_limits.refill_rate, r.refill_rate)
      .set(rate_limits.last_refill, r.last_refill);
  sql::Insert insert(rate_limits);
  insert.row(std::move(row));
  // REPLACE deletes and reinserts any conflicting row, so all five columns come from this row.
  if (d == Dialect::Sqlite) {
    insert.replace();
  } else {
    // Every column is assigned again from its own bind; the stored row is
    // overwritten whole, as the SQLite REPLACE does.
    sql::Assignments set;
    set.set(rate_limits.key, r.key)
        .set(rate_limits.tokens, r.tokens)
        .set(rate_limits.max_tokens, r.max_tokens)
        .set(rate_limits.refill_rate, r.refill_rate)
        .set(rate_limits.last_refill, r.last_refill);
    insert.on_conflict_do_update({rate_limits.key}, std::move(set));
  }
  return insert.build(d);
}

}  // namespace tarvel::statements
