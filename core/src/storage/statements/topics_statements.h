// The statements over `topics` (its columns: storage/schema/topic_tables.h),
// the declared topics, read whole into a DeclaredTopic (topic_rows.h).
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <string_view>

#include "model/records.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// The declaration of a topic, one upsert in both dialects:
// INSERT INTO "topics" ("name", "mode", "retention_ms", "created_at")
//   VALUES ($1, $2, $3, $4) ON CONFLICT ("name") DO UPDATE SET
//   "mode" = $5, "retention_ms" = $6
// An absent retention is DEFAULT in the PostgreSQL VALUES row and left out
// with its column on SQLite; the SET list always assigns it (a typed NULL
// when absent), so a re-declaration replaces the stored retention and keeps
// created_at. Never cacheable (an upsert with DO UPDATE).
sql::Statement upsert_topics(sql::Dialect d, const DeclaredTopic& topic);

// SELECT "topics"."name", "topics"."mode", "topics"."retention_ms",
//   "topics"."created_at" FROM "topics"
sql::Statement select_topics_all(sql::Dialect d);

// The same WHERE ("topics"."name" = $1) LIMIT $2, the limit 1.
sql::Statement select_topics_by_name(sql::Dialect d, std::string_view name);

}  // namespace tarvel::statements
