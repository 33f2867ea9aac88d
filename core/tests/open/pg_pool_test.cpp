// The PostgreSQL store's pool against the test server: schema names, opening,
// checkout with the search path, schema preparation from several processes,
// and the contract floor before migrating. Each test works in schemas of its
// own and drops them.
#include <gtest/gtest.h>

#include <tuple>
#include <variant>

#include "common/error.h"
#include "storage/open/pg_store.h"
#include "storage/sql/pg_connection.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

using testing::unique_name;
using namespace std::chrono_literals;

// Runs f and returns the QueueError's message, or '<no error>' when nothing was thrown, so an
// unexpected success shows up as a mismatched string.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QueueError& e) {
    return e.message();
  }
  return "<no error>";
}

// Reads the first column of the first row as an integer; when the query yields nothing it returns
// -1, a value COUNT(*) never gives.
int64_t number(sql::SqlConnection& conn, const std::string& query) {
  return conn.first<int64_t>(sql::Statement{query, {}, false}).value_or(-1);
}

// Drops the named schemas when the test ends.
class SchemaCleanup {
 public:
  SchemaCleanup(std::string url, std::vector<std::string> names)
      : url_(std::move(url)), names_(std::move(names)) {}
  // Connects afresh instead of through a test's pool, and swallows every failure, so a server that
  // is unreachable at cleanup cannot make the destructor throw; CASCADE also drops the schema's
  // tables.
  ~SchemaCleanup() {
    try {
      auto conn = sql::PgConnection::connect(url_);
      for (const std::string& n : names_) conn->run_control("DROP SCHEMA IF EXISTS \"" + n + "\" CASCADE");
    } catch (...) {
    }
  }
  // Looks the schema up in pg_namespace through a fresh connection, with an exact, case-sensitive
  // match on nspname.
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
  // Every refusal comes from the schema-name check: an empty name, a hyphen, a space, a non-ASCII
  // letter, or quotes and semicolons.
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
  // A max_size of 0 is also refused with its own message before any connection is made.
  EXPECT_EQ(failure_of([&] { pg_open_pool(nowhere, 0, "tarvel", true); }),
            "config error: max_size must be positive");
  // Upper case and digits are accepted; only the set of characters is checked.
  EXPECT_NO_THROW(validate_schema_name("Tenant_01"));
  EXPECT_NO_THROW(validate_schema_name("tarvel"));
}

// A refused port may open later: it is retried until the wait ends, and the
// error then says what the socket said, not that the last attempt had no
// time left.
TEST(PgPool, ARefusedPortIsRetriedUntilTheWaitEndsAndSaysRefused) {
  constexpr auto kWait = 400ms;
  // A port found free is expected to have no listener, so each attempt is refused.
  const int port = testing::free_port();
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/none";
  const std::string expected =
      "connection pool error: timed out waiting for connection: connection to server at "
      "\"127.0.0.1\", port " +
      std::to_string(port) + " failed: Connection refused";
  const auto start = std::chrono::steady_clock::now();
  // The last argument is the wait; the pool keeps retrying the refused port until that wait has
  // passed.
  const std::string opening = failure_of([&] { pg_open_pool(url, 2, "tarvel", false, kWait); });
  // An elapsed time of at least kWait shows that the failure came from the wait ending, not from
  // the first refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kWait);
  // rfind at position 0 tests for a prefix, so text that libpq appends after the refusal is not
  // compared.
  EXPECT_EQ(opening.rfind(expected, 0), 0u) << opening;
}

// The role and the database are refused by the server, which says so with
// a SQLSTATE; waiting cannot make them exist, so the pool's wait (an hour
// here) ends at once, naming them.
TEST(PgPool, AnUnknownRoleOrDatabaseEndsTheWaitAtOnce) {
  TARVEL_REQUIRE_PG(url);
  // Parameters of a URI's query override its user and database.
  const std::string with = url.find('?') == std::string::npos ? "?" : "&";
  // Fresh names, so that no role or database by that name exists on the server.
  const std::string role = unique_name("no_such_role");
  const std::string database = unique_name("no_such_db");
  struct Case {
    std::string url;
    std::string cause;
    std::string sqlstate;
  };
  const Case cases[] = {
      {url + with + "user=" + role, "FATAL:  role \"" + role + "\" does not exist", "28000"},
      {url + with + "dbname=" + database, "FATAL:  database \"" + database + "\" does not exist", "3D000"},
  };
  for (const Case& c : cases) {
    try {
      sql::PgConnection::connect(c.url);
      ADD_FAILURE() << c.url << " connected";
    } catch (const QueueError& e) {
      // The connect failure carries a StorageFault payload holding the SQLSTATE the server sent:
      // 28000 for the role and 3D000 for the database.
      const auto* fault = std::get_if<StorageFault>(&e.payload());
      ASSERT_NE(fault, nullptr) << e.what();
      EXPECT_EQ(fault->sqlstate, c.sqlstate);
      EXPECT_TRUE(fault->message.ends_with(" failed: " + c.cause)) << fault->message;
      // Both failures count as final, which is why the pool below gives up at once despite its
      // hour-long wait.
      EXPECT_TRUE(sql::pg_connect_failure_is_final(*fault));
    }
    const std::string message = failure_of([&] { pg_open_pool(c.url, 2, "tarvel", false, 1h); });
    EXPECT_EQ(message.rfind("connection pool error: connection to server at ", 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(" failed: " + c.cause)) << message;
  }
}

// What the server refuses for good is known by its SQLSTATE; libpq's own
// failures carry none and are known by their text.
TEST(PgPool, ConnectFailuresThatWaitingCannotClear) {
  // With a SQLSTATE, the code decides: authentication (28P01, 28000) and a missing database
  // (3D000) are final, while startup (57P03) and too many clients (53300) may clear. Without one,
  // the text decides: a missing password or role is final, while refusals and timeouts are not.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"FATAL:  password authentication failed for user \"x\"", "28P01", true},
      {"FATAL:  no pg_hba.conf entry for host \"10.0.0.1\", user \"x\"", "28000", true},
      {"FATAL:  database \"x\" does not exist", "3D000", true},
      {"FATAL:  the database system is starting up", "57P03", false},
      {"FATAL:  sorry, too many clients already", "53300", false},
      {"fe_sendauth: no password supplied", "", true},
      {"FATAL:  role \"x\" does not exist", "", true},
      {"Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?", "",
       false},
      {"timeout expired after 10000 ms", "", false},
  };
  for (const auto& [message, sqlstate, cannot_clear] : cases) {
    EXPECT_EQ(sql::pg_connect_failure_is_final(
                  StorageFault{"connection to server at \"h\", port 1 failed: " + message, sqlstate, 0}),
              cannot_clear)
        << message;
  }
}

TEST(PgPool, OpensMigratesAndSetsTheSearchPathOnEveryCheckout) {
  TARVEL_REQUIRE_PG(url);
  const std::string upper = unique_name("Tenant");
  const std::string lower = unique_name("tenant");
  SchemaCleanup cleanup(url, {upper, lower});

  // A pool of one connection, opened with false, so nothing is created yet; both later checkouts
  // must reuse that same connection.
  PgStore store = pg_open_pool(url, 1, upper, false);
  EXPECT_FALSE(pg_is_migrated(store));
  EXPECT_FALSE(cleanup.exists(upper)) << "asking must create nothing";

  // Preparing a fresh schema applies 18 migrations; doing it again applies none and returns an
  // empty report.
  const MigrationReport report = pg_prepare_schema(store);
  EXPECT_EQ(report.applied.size(), 18u);
  EXPECT_FALSE(report.schemaless);
  EXPECT_TRUE(pg_is_migrated(store));
  EXPECT_EQ(pg_prepare_schema(store), MigrationReport{});

  {
    PooledConnection conn = pg_checkout(store);
    EXPECT_EQ(conn->first<std::string>(sql::Statement{"SELECT current_schema()::text", {}, false}), upper);
    EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM schema_migrations"), 18);
    // Changes the search path on the checked-out connection; the next checkout has to undo this.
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
  // The twin's preparation leaves the first schema needing nothing, and the first pool still holds
  // its single connection.
  EXPECT_EQ(pg_prepare_schema(store), MigrationReport{});
  EXPECT_EQ(store.pool->state().connections, 1u);
}

TEST(PgPool, ProcessesOpeningOneFreshSchemaAtOnceAllSucceed) {
  TARVEL_REQUIRE_PG(url);
  const std::string schema = unique_name("race");
  SchemaCleanup cleanup(url, {schema});
  // Four processes open and prepare the same new schema at once; none may fail because of the
  // others' concurrent work, and the schema ends up with exactly 18 recorded migrations.
  const int failed =
      testing::failed_processes_run_at_once(4, [&] { PgStore store = pg_open_pool(url, 2, schema, true); });
  EXPECT_EQ(failed, 0) << "a process failed to open the schema";
  PgStore store = pg_open_pool(url, 1, schema, false);
  PooledConnection conn = pg_checkout(store);
  EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM schema_migrations"), 18);
}

TEST(PgPool, ProcessesMigratingTheWorkflowTablesOfOneFreshSchemaAtOnceAllSucceed) {
  TARVEL_REQUIRE_PG(url);
  // Three rounds, each in a new schema, give the race several chances to appear.
  for (int round = 0; round < 3; ++round) {
    const std::string schema = unique_name("wfrace");
    SchemaCleanup cleanup(url, {schema});
    const int failed = testing::failed_processes_run_at_once(4, [&](int) {
      PgStore store = pg_open_pool(url, 2, schema, true);
      pg_migrate_workflow_schema(store);
    });
    EXPECT_EQ(failed, 0) << "a process failed to migrate, round " << round;
    PgStore store = pg_open_pool(url, 1, schema, false);
    PooledConnection conn = pg_checkout(store);
    // Four workflow migrations and fourteen workflow_nodes columns must exist, whichever process
    // applied them.
    EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM workflow_schema_migrations"), 4);
    EXPECT_EQ(number(*conn,
                     "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                     "AND table_name = 'workflow_nodes'"),
              14);
  }
}

TEST(PgPool, AFloorThatRefusesThisBuildStopsPreparationBeforeAnyChange) {
  TARVEL_REQUIRE_PG(url);
  const std::string schema = unique_name("floor");
  SchemaCleanup cleanup(url, {schema});
  PgStore store = pg_open_pool(url, 2, schema, true);
  {
    PooledConnection conn = pg_checkout(store);
    // Removes one recorded migration so that preparation has work to do, then sets a contract
    // floor above this build's contract.
    conn->execute(
        sql::Statement{"DELETE FROM schema_migrations WHERE version = '0016_claim_epoch'", {}, false});
    conn->execute(sql::Statement{
        "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('contract:min_sdk', '7', 0)",
        {},
        false});
  }
  // Preparation reads the floor and refuses; the message is matched exactly, including its run of
  // spaces.
  EXPECT_EQ(failure_of([&] { pg_prepare_schema(store); }),
            "storage requires contract 7, but this build speaks contract 2:          upgrade this process, "
            "or lower "
            "the floor from one that is already current");
  PooledConnection conn = pg_checkout(store);
  // Still 17 rows: the deleted migration was not reapplied, so the refusal came before any change.
  EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM schema_migrations"), 17);
}

}  // namespace
}  // namespace tarvel
