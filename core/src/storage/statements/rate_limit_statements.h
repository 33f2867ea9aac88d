// The statements over `rate_limits`, built for one dialect, and the bucket
// row they read and write.
//
// A bucket holds `tokens` (fractional) as of `last_refill` (Unix
// milliseconds), refilling at `refill_rate` tokens per second up to
// `max_tokens`. The refill arithmetic belongs to the operation; these
// statements only read and write the row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "storage/sql/statement.h"

namespace tarvel {

// One bucket row, in the column order of the table (read by position).
struct RateLimitRow {
  std::string key;
  double tokens = 0.0;
  double max_tokens = 0.0;
  double refill_rate = 0.0;
  int64_t last_refill = 0;

  bool operator==(const RateLimitRow&) const = default;

  static constexpr auto columns() {
    return std::tuple{&RateLimitRow::key, &RateLimitRow::tokens, &RateLimitRow::max_tokens,
                      &RateLimitRow::refill_rate, &RateLimitRow::last_refill};
  }
};

}  // namespace tarvel

namespace tarvel::statements {

// SELECT key, tokens, max_tokens, refill_rate, last_refill FROM "rate_limits"
//   WHERE (key = $1) LIMIT $2; binds the key and 1. Read as RateLimitRow.
sql::Statement select_rate_limits_by_key(sql::Dialect d, std::string_view key);

// The two reads of a PostgreSQL take, written by hand and unquoted (the
// search path picks the schema); PostgreSQL only, both cacheable:
//
// A new bucket starts full, the capacity filling tokens and max_tokens:
// "INSERT INTO rate_limits (key, tokens, max_tokens, refill_rate,
//  last_refill) VALUES ($1, $2, $2, $3, $4) ON CONFLICT (key) DO NOTHING"
// with the key (text), the capacity, the refill rate (float8) and now (int8);
// "$2" stands twice, so the statement has four binds.
sql::Statement insert_rate_limits_if_absent(std::string_view key, double capacity, double refill_rate,
                                            int64_t now);

// The bucket, row-locked until the transaction ends, so concurrent takers of
// one key run one after the other:
// "SELECT key, tokens, max_tokens, refill_rate, last_refill FROM rate_limits
//  WHERE key = $1 FOR UPDATE". Read as RateLimitRow.
sql::Statement select_rate_limits_for_update(std::string_view key);

// The bucket written back after a refill and take, by dialect:
//   PostgreSQL  INSERT INTO "rate_limits" ("key", "tokens", "max_tokens",
//               "refill_rate", "last_refill") VALUES ($1, $2, $3, $4, $5)
//               ON CONFLICT ("key") DO UPDATE SET "key" = $6, "tokens" = $7,
//               "max_tokens" = $8, "refill_rate" = $9, "last_refill" = $10
//               (the five values bound twice; never cacheable)
//   SQLite      REPLACE INTO `rate_limits` (...) VALUES (?, ?, ?, ?, ?)
sql::Statement upsert_rate_limits(sql::Dialect d, const RateLimitRow& row);

}  // namespace tarvel::statements
