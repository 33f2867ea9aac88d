// The SQL form of the store probe (store_probe.h), for SQLite and PostgreSQL.
#pragma once

#include <memory>

#include "storage/storage.h"
#include "support/store_probe.h"

namespace tarvel::testing {

// Precondition: storage.is_sql().
std::unique_ptr<StoreProbe> make_sql_store_probe(const Storage& storage);

}  // namespace tarvel::testing
