/*
 * Builds the two expiry conditions over a TtlHistoryTable description, and the id and count
 * queries that accept either condition.
 */
#include "storage/statements/ttl_history.h"

namespace tarvel::statements {

using sql::col;
using sql::Cond;

Cond ttl_window_expired(const TtlHistoryTable& t, int64_t cutoff) {
  return sql::is_null(t.ttl) && col(t.stamp) < cutoff;
}

Cond ttl_own_expired(const TtlHistoryTable& t, int64_t now) {
  const Cond before = col(t.ttl) < sql::val(sql::SqlValue::int64(now)) - col(t.stamp);
  // nullable belongs to the column description, so the choice is fixed per table when the
  // condition is built. Example: now 10000, stamp 4000 and ttl 5000 give 5000 < 6000, so the row
  // is expired.
  if (t.stamp.nullable) return (sql::is_not_null(t.ttl) && sql::is_not_null(t.stamp)) && before;
  return sql::is_not_null(t.ttl) && before;
}

sql::Statement select_ttl_history_ids(sql::Dialect d, const TtlHistoryTable& t, const Cond& cond,
                                      int64_t limit) {
  return sql::Select().column(t.id).from(t.table).where(cond).limit(limit).build(d);
}

sql::Statement count_ttl_history(sql::Dialect d, const TtlHistoryTable& t, const Cond& cond) {
  return sql::Select().column(sql::count_star()).from(t.table).where(cond).build(d);
}

}  // namespace tarvel::statements
