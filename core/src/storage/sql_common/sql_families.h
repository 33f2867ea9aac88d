// The SQL stores' implementation of every operation family
// (storage/ops/families.h): each operation is the sql_ function of the
// same name in this folder, written once for SQLite and PostgreSQL.
#pragma once

#include "storage/ops/families.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// The families over `store`. The pool (and, on PostgreSQL, the PgStore)
// the view points at must outlive them: Storage keeps both in one state.
StorageFamilies sql_families(SqlStore store);

}  // namespace tarvel
