// The statements over `queue_state`, built for one dialect: the paused mark
// of a queue. One row per queue name; a queue without a row is not paused.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/sql/statement.h"

namespace tarvel::statements {

// The pause of a queue at `now`, by dialect:
//   PostgreSQL  INSERT INTO "queue_state" ("queue_name", "paused", "paused_at")
//               VALUES ($1, $2, $3) ON CONFLICT ("queue_name")
//               DO UPDATE SET "paused" = $4, "paused_at" = $5
//               (binds the name, true, now, true, now; never cacheable)
//   SQLite      REPLACE INTO `queue_state` (...) VALUES (?, ?, ?)
// Pausing twice keeps one row, with the later paused_at.
sql::Statement upsert_queue_state_paused(sql::Dialect d, std::string_view queue_name, int64_t now);

// The resume: DELETE FROM "queue_state" WHERE (queue_name = $1).
sql::Statement delete_queue_state_by_queue_name(sql::Dialect d, std::string_view queue_name);

// SELECT queue_name FROM "queue_state" WHERE (paused = $1), bound true. Rows:
// one text each, in the engine's order.
sql::Statement select_queue_state_paused_names(sql::Dialect d);

}  // namespace tarvel::statements
