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

// The broad reading: the column equals the caller's namespace; nothing to
// test for a caller without one.
std::optional<sql::Cond> admitted_by(const sql::Column& column, const NamespaceScope& scope);

// `c`, and the broad reading when it tests anything.
sql::Cond with_scope(const sql::Cond& c, const sql::Column& column, const NamespaceScope& scope);

}  // namespace tarvel::statements
