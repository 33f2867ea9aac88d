// The PostgreSQL store's pool against the test server: schema names, opening,
// checkout with the search path, schema preparation from several processes,
// and the contract floor before migrating. Each test works in schemas of its
// own and drops them.
#include <gtest/gtest.h>

#include "common/error.h"
#include "storage/open/pg_store.h"
#include "storage/sql/pg_connection.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

using testing::unique_name;
using namespace std::chrono_literals;

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QueueError& e) {
    return e.message();
  }
  return "<no error>";
}

int64_t number(sql::SqlConnection& conn, const std::string& query) {
  return conn.first<int64_t>(sql::Statement{query, {}, false}).value_or(-1);
}

// Drops the named schemas when the test ends.
class SchemaCleanup {
 public:
  SchemaCleanup(std::string url, std::vector<std::string> names)
      : url_(std::move(url)), names_(std::move(names)) {}
  ~SchemaCleanup() {
    try {
      auto conn = sql::PgConnection::connect(url_);
      for (const std::string& n : names_) conn->run_control("DROP SCHEMA IF EXISTS \"" + n + "\" CASCADE");
    } catch (...) {
    }
  }
  bool exists(const std::string& name) const {
    auto conn = sql::PgConnection::connect(url_);
    return number(*conn, "SELECT COUNT(*) FROM pg_namespace WHERE nspname = '" + name + "'") > 0;
  }

 private:
  std::string url_;
  std::vector<std::string> names_;
};

TEST(PgPool, SchemaNamesAndSizesAreCheckedBeforeConnecting) {
  // Nothing listens here: a refusal that connected first would time out.
  const std::string nowhere = "postgresql://postgres@127.0.0.1:1/none?connect_timeout=1";
  const std::pair<std::string, std::string> refused[] = {
      {"", "config error: Schema name cannot be empty"},
      {"tenant-01",
       "config error: Invalid schema name 'tenant-01': only alphanumeric characters and underscores are "
       "allowed"},
      {"a b",
       "config error: Invalid schema name 'a b': only alphanumeric characters and underscores are allowed"},
      {"caf\xC3\xA9",
       "config error: Invalid schema name 'caf\xC3\xA9': only alphanumeric characters and "
       "underscores are allowed"},
      {"x\"; DROP SCHEMA public; --",
       "config error: Invalid schema name 'x\"; DROP SCHEMA public; --': only "
       "alphanumeric characters and underscores are allowed"},
  };
  for (const auto& [schema, message] : refused) {
    EXPECT_EQ(failure_of([&] { pg_open_pool(nowhere, 10, schema, true); }), message) << schema;
  }
  EXPECT_EQ(failure_of([&] { pg_open_pool(nowhere, 0, "tarvel", true); }),
            "config error: max_size must be positive");
  EXPECT_NO_THROW(validate_schema_name("Tenant_01"));
  EXPECT_NO_THROW(validate_schema_name("tarvel"));
}

TEST(PgPool, AnUnreachableServerFailsWithThePoolError) {
  const std::string message =
      failure_of([] { pg_open_pool("postgresql://postgres@127.0.0.1:1/none", 10, "tarvel", false, 200ms); });
  EXPECT_EQ(message.rfind("connection pool error: timed out waiting for connection: ", 0), 0u) << message;
  EXPECT_NE(message.find("127.0.0.1"), std::string::npos) << message;
}

TEST(PgPool, OpensMigratesAndSetsTheSearchPathOnEveryCheckout) {
  TARVEL_REQUIRE_PG(url);
  const std::string upper = unique_name("Tenant");
  const std::string lower = unique_name("tenant");
  SchemaCleanup cleanup(url, {upper, lower});

  PgStore store = pg_open_pool(url, 1, upper, false);
  EXPECT_FALSE(pg_is_migrated(store));
  EXPECT_FALSE(cleanup.exists(upper)) << "asking must create nothing";

  const MigrationReport report = pg_prepare_schema(store);
  EXPECT_EQ(report.applied.size(), 18u);
  EXPECT_FALSE(report.schemaless);
  EXPECT_TRUE(pg_is_migrated(store));
  EXPECT_EQ(pg_prepare_schema(store), MigrationReport{});

  {
    PooledConnection conn = pg_checkout(store);
    EXPECT_EQ(conn->first<std::string>(sql::Statement{"SELECT current_schema()::text", {}, false}), upper);
    EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM schema_migrations"), 18);
    conn->run_control("SET search_path TO public");
  }
  {
    // The pool's only connection comes back with its search path reset.
    PooledConnection conn = pg_checkout(store);
    EXPECT_EQ(conn->first<std::string>(sql::Statement{"SELECT current_schema()::text", {}, false}), upper);
  }

  // The quoted name keeps its case: the lower-case twin is another schema.
  PgStore twin = pg_open_pool(url, 2, lower, true);
  EXPECT_TRUE(cleanup.exists(lower));
  EXPECT_EQ(pg_prepare_schema(store), MigrationReport{});
  EXPECT_EQ(store.pool->state().connections, 1u);
}

TEST(PgPool, ProcessesOpeningOneFreshSchemaAtOnceAllSucceed) {
  TARVEL_REQUIRE_PG(url);
  const std::string schema = unique_name("race");
  SchemaCleanup cleanup(url, {schema});
  const int failed =
      testing::failed_processes_run_at_once(4, [&] { PgStore store = pg_open_pool(url, 2, schema, true); });
  EXPECT_EQ(failed, 0) << "a process failed to open the schema";
  PgStore store = pg_open_pool(url, 1, schema, false);
  PooledConnection conn = pg_checkout(store);
  EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM schema_migrations"), 18);
}

TEST(PgPool, AFloorThatRefusesThisBuildStopsPreparationBeforeAnyChange) {
  TARVEL_REQUIRE_PG(url);
  const std::string schema = unique_name("floor");
  SchemaCleanup cleanup(url, {schema});
  PgStore store = pg_open_pool(url, 2, schema, true);
  {
    PooledConnection conn = pg_checkout(store);
    conn->execute(
        sql::Statement{"DELETE FROM schema_migrations WHERE version = '0016_claim_epoch'", {}, false});
    conn->execute(sql::Statement{
        "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('contract:min_sdk', '7', 0)",
        {},
        false});
  }
  EXPECT_EQ(failure_of([&] { pg_prepare_schema(store); }),
            "storage requires contract 7, but this build speaks contract 2:          upgrade this process, "
            "or lower "
            "the floor from one that is already current");
  PooledConnection conn = pg_checkout(store);
  EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM schema_migrations"), 17);
}

}  // namespace
}  // namespace tarvel
