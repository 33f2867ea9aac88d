// The reap of the SQL stores' worker registry runs its DELETE only when
// there is a dead worker to remove.
#include <gtest/gtest.h>

#include <string>

#include "ops/ops_fixture.h"
#include "storage/sql/sqlite_connection.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

constexpr int64_t kT = 1'700'000'000'000;

WorkerRegistration bare_registration(const std::string& id) {
  WorkerRegistration r;
  r.worker_id = id;
  r.queues = "q";
  r.threads = 1;
  return r;
}

class RegistrySql : public ::tarvel::testing::SqlOnly<::tarvel::testing::OpsTest> {};

// With no dead worker the reap runs its read only. A DELETE would need the
// table's write lock, which another connection holds here: on SQLite the
// whole file's (a DELETE fails "database is locked"), on PostgreSQL a
// statement trigger records every DELETE, even one that removes no row.
TEST_P(RegistrySql, NoDeadWorkerRunsNoDelete) {
  storage_register_worker(storage(), bare_registration("live"), kT);
  if (pg()) {
    exec("CREATE TABLE reap_deletes (n INTEGER)");
    exec(
        "CREATE FUNCTION note_reap_delete() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN INSERT INTO reap_deletes VALUES (1); RETURN NULL; END $$");
    exec(
        "CREATE TRIGGER workers_delete AFTER DELETE ON workers FOR EACH STATEMENT "
        "EXECUTE FUNCTION note_reap_delete()");
    EXPECT_TRUE(storage_reap_dead_workers(storage(), kT).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM reap_deletes"), 0);
    storage_deregister_worker(storage(), "nobody");  // the trigger does see a DELETE of no row
    EXPECT_EQ(count("SELECT COUNT(*) FROM reap_deletes"), 1);
    return;
  }
  auto writer = sql::SqliteConnection::open(db_path());
  writer->run_control("BEGIN IMMEDIATE");
  EXPECT_TRUE(storage_reap_dead_workers(storage(), kT).empty());
  writer->run_control("ROLLBACK");
}

INSTANTIATE_TEST_SUITE_P(Stores, RegistrySql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
