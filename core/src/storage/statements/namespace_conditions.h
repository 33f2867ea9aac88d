// The two readings of a caller's NamespaceScope as SQL conditions on a
// table's `namespace` column (model/namespace_scope.h says which statement
// takes which).
#pragma once

#include <optional>

#include "model/namespace_scope.h"
#include "storage/sql/column.h"
#include "storage/sql/condition.h"

namespace tarvel::statements {

// The strict reading: equal to the caller's namespace, or NULL without one.
sql::Cond owned_by(const sql::Column& column, const NamespaceScope& scope);

// The strict reading written as the key of the unique-key index
// (idx_jobs_unique_key: (namespace IS NULL), COALESCE(namespace, '')), so
// that a lookup can seek that index on both of its namespace parts:
//   ((("t"."namespace" IS NULL) IS TRUE) AND (COALESCE("t"."namespace", '') = $n))
// with '' bound without a namespace; with one, IS FALSE and the name
// (SQLite: "= 1" / "= 0", condition.h truth_equals).
sql::Cond owned_by_key(const sql::Column& column, const NamespaceScope& scope);

// The broad reading: the column equals the caller's namespace; nothing to
// test for a caller without one.
std::optional<sql::Cond> admitted_by(const sql::Column& column, const NamespaceScope& scope);

// `c`, and the broad reading when it tests anything.
sql::Cond with_scope(const sql::Cond& c, const sql::Column& column, const NamespaceScope& scope);

}  // namespace tarvel::statements
