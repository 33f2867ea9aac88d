// The probe of each backend, and the schema a PostgreSQL store test drops.
#include "support/store_probe.h"

#include <stdexcept>
#include <string>

#include "common/error.h"

#include "storage/sql/pg_connection.h"
#include "support/redis_store_probe.h"
#include "support/sql_store_probe.h"
#include "support/store_fixture.h"

namespace tarvel::testing {

// Picks the probe form by backend: both SQL backends share one form, Redis has its own, and any
// other backend throws a logic_error naming it.
std::unique_ptr<StoreProbe> make_store_probe(const Storage& storage) {
  if (storage.is_sql()) return make_sql_store_probe(storage);
  if (storage.backend() == Backend::Redis) return make_redis_store_probe(storage);
  throw std::logic_error("no store probe for the " + std::string(backend_name(storage.backend())) + " store");
}

// Uses a connection of its own; IF EXISTS keeps a schema never created from failing, and CASCADE
// takes its tables with it.
void drop_pg_schema(const std::string& url, const std::string& schema) {
  auto admin = sql::PgConnection::connect(url);
  admin->execute(sql::Statement{"DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE", {}, false});
}

}  // namespace tarvel::testing
