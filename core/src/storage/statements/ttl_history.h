// The statements shared by the two history tables whose rows expire either
// by the table's retention window or by their own result_ttl_ms, counted
// from one time column: archived_jobs (completed_at) and dead_letter
// (failed_at). Each table describes itself once (TtlHistoryTable) and its
// statements are built over that description.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <cstdint>

#include "storage/sql/builder.h"
#include "storage/sql/column.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

struct TtlHistoryTable {
  sql::TableRef table;
  sql::Column id;
  sql::Column ttl;    // result_ttl_ms: absent means the window applies
  sql::Column stamp;  // the instant both rules count from
};

// The window rule: rows without their own time-to-live stamped strictly
// before `cutoff`:
//   ((ttl IS NULL) AND (stamp < $1))
sql::Cond ttl_window_expired(const TtlHistoryTable& t, int64_t cutoff);

// The own-TTL rule: rows whose stamp + ttl lies strictly before `now`,
// written as ttl < ($1 - stamp): the sum overflows int8 for a TTL near its
// maximum, which PostgreSQL reports as an error and so would stop every
// sweep; the difference of two non-negative instants cannot overflow. A
// nullable stamp must be set:
//   ((ttl IS NOT NULL) AND (ttl < ($1 - stamp)))
//   (((ttl IS NOT NULL) AND (stamp IS NOT NULL)) AND (ttl < ($1 - stamp)))
sql::Cond ttl_own_expired(const TtlHistoryTable& t, int64_t now);

// SELECT id FROM table WHERE cond LIMIT $n
sql::Statement select_ttl_history_ids(sql::Dialect d, const TtlHistoryTable& t, const sql::Cond& cond,
                                      int64_t limit);

// SELECT COUNT(*) FROM table WHERE cond
sql::Statement count_ttl_history(sql::Dialect d, const TtlHistoryTable& t, const sql::Cond& cond);

}  // namespace tarvel::statements
