// The statements over circuit_breakers, workers, periodic_tasks,
// topic_subscriptions and the purge of topic messages, pinned text for text
// with their binds and bind types in both dialects.
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/circuit_breaker_statements.h"
#include "storage/statements/periodic_tasks_statements.h"
#include "storage/statements/topic_messages_statements.h"
#include "storage/statements/topic_subscriptions_statements.h"
#include "storage/statements/workers_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;
using testing::qualified_list;

// Every circuit_breakers column in table order. It builds the PostgreSQL SET list, which assigns
// all of them whether present or not.
const char* const kBreakerColumns[] = {"task_name",
                                       "state",
                                       "failure_count",
                                       "last_failure_at",
                                       "opened_at",
                                       "half_open_at",
                                       "threshold",
                                       "window_ms",
                                       "cooldown_ms",
                                       "half_open_max_probes",
                                       "half_open_success_rate",
                                       "half_open_probe_count",
                                       "half_open_success_count",
                                       "half_open_failure_count"};

// Joins unqualified names with ", ", quoted with double quotes on PostgreSQL and backticks on
// SQLite. For example {"a", "b"} on SQLite gives "`a`, `b`". An empty list gives an empty string.
std::string bare_list(Dialect d, std::initializer_list<const char*> names) {
  const char q = d == Dialect::Postgres ? '"' : '`';
  std::string out;
  for (const char* n : names) {
    if (!out.empty()) out += ", ";
    out += q + std::string(n) + q;
  }
  return out;
}

TEST(BreakerText, ReadsByTaskAndAll) {
  const std::string list = qualified_list(
      "circuit_breakers",
      {"task_name", "state", "failure_count", "last_failure_at", "opened_at", "half_open_at", "threshold",
       "window_ms", "cooldown_ms", "half_open_max_probes", "half_open_success_rate", "half_open_probe_count",
       "half_open_success_count", "half_open_failure_count"});
  // The single-row read carries its LIMIT as a bound int64 1, not as a literal in the text.
  expect_both([](Dialect d) { return select_circuit_breakers_by_task(d, "send"); },
              "SELECT " + list +
                  " FROM \"circuit_breakers\" WHERE (\"circuit_breakers\".\"task_name\" = $1) "
                  "LIMIT $2",
              {SqlValue::text("send"), SqlValue::int64(1)});
  expect_both([](Dialect d) { return select_circuit_breakers_all(d); },
              "SELECT " + list + " FROM \"circuit_breakers\"", {});
}

// The two dialects save differently. SQLite's REPLACE names only the present columns. PostgreSQL
// upserts and assigns every column again, so in both cases no value from an earlier row survives.
TEST(BreakerText, SaveReplacesTheWholeRecordInBothDialects) {
  CircuitBreakerState s;
  s.task_name = "send";
  s.state = kBreakerOpen;
  s.failure_count = 5;
  s.opened_at = 1000;  // last_failure_at and half_open_at absent
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 30000;
  // The twelve present fields in column order, skipping last_failure_at and half_open_at. The
  // probe fields not set above bind as 5, 0.8, 0, 0 and 0.
  const std::vector<SqlValue> present{SqlValue::text("send"), SqlValue::int32(1), SqlValue::int32(5),
                                      SqlValue::int64(1000),  SqlValue::int32(5), SqlValue::int64(60000),
                                      SqlValue::int64(30000), SqlValue::int32(5), SqlValue::float64(0.8),
                                      SqlValue::int32(0),     SqlValue::int32(0), SqlValue::int32(0)};

  // SQLite: REPLACE without the absent instants (they take NULL).
  expect_statement(upsert_circuit_breakers(Dialect::Sqlite, s),
                   "REPLACE INTO `circuit_breakers` (`task_name`, `state`, `failure_count`, "
                   "`opened_at`, `threshold`, `window_ms`, `cooldown_ms`, "
                   "`half_open_max_probes`, `half_open_success_rate`, `half_open_probe_count`, "
                   "`half_open_success_count`, `half_open_failure_count`) VALUES (?, ?, ?, ?, ?, "
                   "?, ?, ?, ?, ?, ?, ?)",
                   present);

  // PostgreSQL: DEFAULT in the VALUES row, and every column assigned again,
  // an absent instant as a typed NULL.
  std::vector<SqlValue> binds = present;
  // PostgreSQL binds the twelve VALUES entries and then all fourteen columns again for SET, with
  // the absent instants as Int64 NULLs: 26 binds in all.
  binds.insert(binds.end(), {SqlValue::text("send"), SqlValue::int32(1), SqlValue::int32(5),
                             SqlValue::null(sql::SqlType::Int64), SqlValue::int64(1000),
                             SqlValue::null(sql::SqlType::Int64), SqlValue::int32(5), SqlValue::int64(60000),
                             SqlValue::int64(30000), SqlValue::int32(5), SqlValue::float64(0.8),
                             SqlValue::int32(0), SqlValue::int32(0), SqlValue::int32(0)});
  std::string set;
  // $1 to $12 belong to the VALUES row, so the SET placeholders run from $13 to $26.
  int n = 13;
  for (const char* c : kBreakerColumns) {
    if (!set.empty()) set += ", ";
    set += "\"" + std::string(c) + "\" = $" + std::to_string(n++);
  }
  expect_statement(upsert_circuit_breakers(Dialect::Postgres, s),
                   "INSERT INTO \"circuit_breakers\" (" +
                       bare_list(Dialect::Postgres,
                                 {"task_name", "state", "failure_count", "last_failure_at", "opened_at",
                                  "half_open_at", "threshold", "window_ms", "cooldown_ms",
                                  "half_open_max_probes", "half_open_success_rate", "half_open_probe_count",
                                  "half_open_success_count", "half_open_failure_count"}) +
                       ") VALUES ($1, $2, $3, DEFAULT, $4, DEFAULT, $5, $6, $7, $8, $9, $10, $11, "
                       "$12) ON CONFLICT (\"task_name\") DO UPDATE SET " +
                       set,
                   binds, /*cacheable=*/false);
}

// With only the five required values, SQLite's REPLACE names just those five columns.
TEST(WorkerText, RegistrationWithOnlyTheRequiredValues) {
  WorkerRow w;
  w.worker_id = "w1";
  w.last_heartbeat = 50;
  w.queues = "default";
  w.status = "active";
  w.threads = 4;
  const std::vector<SqlValue> values{SqlValue::text("w1"), SqlValue::int64(50), SqlValue::text("default"),
                                     SqlValue::text("active"), SqlValue::int32(4)};
  expect_statement(upsert_workers(Dialect::Sqlite, w),
                   "REPLACE INTO `workers` (`worker_id`, `last_heartbeat`, `queues`, `status`, "
                   "`threads`) VALUES (?, ?, ?, ?, ?)",
                   values);
  // PostgreSQL assigns every column again, an absent one as a typed NULL, so
  // nothing of an earlier registration survives.
  const SqlValue null_text = SqlValue::null(sql::SqlType::Text);
  // 5 VALUES binds plus 15 SET binds, each typed by its column: Text, Int64 for started_at, Int32
  // for pid.
  std::vector<SqlValue> binds = values;
  binds.insert(
      binds.end(),
      {SqlValue::text("w1"), SqlValue::int64(50), SqlValue::text("default"), SqlValue::text("active"),
       null_text, null_text, null_text, SqlValue::int32(4), SqlValue::null(sql::SqlType::Int64), null_text,
       SqlValue::null(sql::SqlType::Int32), null_text, null_text, null_text, null_text});
  expect_statement(
      upsert_workers(Dialect::Postgres, w),
      "INSERT INTO \"workers\" (" +
          bare_list(Dialect::Postgres, {"worker_id", "last_heartbeat", "queues", "status", "tags",
                                        "resources", "resource_health", "threads", "started_at", "hostname",
                                        "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint"}) +
          ") VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, $5, DEFAULT, DEFAULT, DEFAULT, "
          "DEFAULT, DEFAULT, DEFAULT, DEFAULT) ON CONFLICT (\"worker_id\") DO UPDATE SET "
          "\"worker_id\" = $6, \"last_heartbeat\" = $7, \"queues\" = $8, \"status\" = $9, "
          "\"tags\" = $10, \"resources\" = $11, \"resource_health\" = $12, \"threads\" = $13, "
          "\"started_at\" = $14, \"hostname\" = $15, \"pid\" = $16, \"pool_type\" = $17, \"sdk\" = $18, "
          "\"sdk_version\" = $19, \"registry_fingerprint\" = $20",
      binds, /*cacheable=*/false);
}

// With every value present, neither dialect writes DEFAULT. PostgreSQL binds the fifteen values
// twice, once for VALUES and once for SET.
TEST(WorkerText, RegistrationWithEveryValue) {
  const WorkerRow w{"w1", 50,     "a,b", "active",  "t",      "r",   "h", 4,
                    40,   "host", 123,   "prefork", "python", "1.0", "fp"};
  const std::vector<SqlValue> values{
      SqlValue::text("w1"),     SqlValue::int64(50),    SqlValue::text("a,b"), SqlValue::text("active"),
      SqlValue::text("t"),      SqlValue::text("r"),    SqlValue::text("h"),   SqlValue::int32(4),
      SqlValue::int64(40),      SqlValue::text("host"), SqlValue::int32(123),  SqlValue::text("prefork"),
      SqlValue::text("python"), SqlValue::text("1.0"),  SqlValue::text("fp")};
  const auto names = {"worker_id", "last_heartbeat",  "queues",  "status",      "tags",
                      "resources", "resource_health", "threads", "started_at",  "hostname",
                      "pid",       "pool_type",       "sdk",     "sdk_version", "registry_fingerprint"};
  expect_statement(upsert_workers(Dialect::Sqlite, w),
                   "REPLACE INTO `workers` (" + bare_list(Dialect::Sqlite, names) +
                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   values);
  std::string set;
  // VALUES uses $1 to $15, so SET starts at $16.
  int n = 16;
  for (const char* c : names) {
    if (!set.empty()) set += ", ";
    set += "\"" + std::string(c) + "\" = $" + std::to_string(n++);
  }
  std::vector<SqlValue> twice = values;
  twice.insert(twice.end(), values.begin(), values.end());
  expect_statement(upsert_workers(Dialect::Postgres, w),
                   "INSERT INTO \"workers\" (" + bare_list(Dialect::Postgres, names) +
                       ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
                       "$15) ON CONFLICT (\"worker_id\") DO UPDATE SET " +
                       set,
                   twice, /*cacheable=*/false);
}

// The stale removal's RETURNING lists the removed ids in both dialects. PostgreSQL binds the
// candidates as one text array with ANY. SQLite writes one `?` per id, so its text depends on the
// list's length, and that statement is expected with cacheable false.
TEST(WorkerText, RemovalOfOneAndOfTheStale) {
  expect_both([](Dialect d) { return delete_workers_by_worker_id(d, "w1"); },
              "DELETE FROM \"workers\" WHERE (\"workers\".\"worker_id\" = $1)", {SqlValue::text("w1")});
  expect_statement(delete_workers_stale(Dialect::Postgres, {"a", "b", "c"}, 900),
                   "DELETE FROM \"workers\" WHERE ((\"workers\".\"worker_id\" = ANY($1)) AND "
                   "(\"workers\".\"last_heartbeat\" < $2)) RETURNING \"workers\".\"worker_id\"",
                   {SqlValue::text_array({"a", "b", "c"}), SqlValue::int64(900)});
  expect_statement(delete_workers_stale(Dialect::Sqlite, {"a", "b", "c"}, 900),
                   "DELETE FROM `workers` WHERE ((`workers`.`worker_id` IN (?, ?, ?)) AND "
                   "(`workers`.`last_heartbeat` < ?)) RETURNING `workers`.`worker_id`",
                   {SqlValue::text("a"), SqlValue::text("b"), SqlValue::text("c"), SqlValue::int64(900)},
                   /*cacheable=*/false);
}

// Due means enabled (bound as a boolean) and next_run at or before the given instant, inclusive.
// The runs update binds last_run, next_run, name and the expected next_run, so it changes a row
// only while next_run still holds the old value.
TEST(PeriodicText, ListingsAndTheirUpdates) {
  const std::string list =
      qualified_list("periodic_tasks", {"name", "task_name", "cron_expr", "args", "kwargs", "queue",
                                        "enabled", "last_run", "next_run", "timezone"});
  expect_both([](Dialect d) { return select_periodic_tasks_all(d); },
              "SELECT " + list + " FROM \"periodic_tasks\"", {});
  expect_both([](Dialect d) { return select_periodic_tasks_due(d, 1700000000000); },
              "SELECT " + list +
                  " FROM \"periodic_tasks\" WHERE ((\"periodic_tasks\".\"enabled\" = $1) AND "
                  "(\"periodic_tasks\".\"next_run\" <= $2))",
              {SqlValue::boolean(true), SqlValue::int64(1700000000000)});
  expect_both([](Dialect d) { return update_periodic_tasks_enabled(d, "nightly", false); },
              "UPDATE \"periodic_tasks\" SET \"enabled\" = $1 WHERE (\"periodic_tasks\".\"name\" = $2)",
              {SqlValue::boolean(false), SqlValue::text("nightly")});
  expect_both([](Dialect d) { return update_periodic_tasks_runs_if_next_run(d, "nightly", 50, 90, 40); },
              "UPDATE \"periodic_tasks\" SET \"last_run\" = $1, \"next_run\" = $2 WHERE "
              "((\"periodic_tasks\".\"name\" = $3) AND (\"periodic_tasks\".\"next_run\" = $4))",
              {SqlValue::int64(50), SqlValue::int64(90), SqlValue::text("nightly"), SqlValue::int64(40)});
}

// Registration is the same upsert in both dialects. The SET list assigns
// the optional columns always (a typed NULL when absent) and never last_run.
TEST(PeriodicText, RegistrationUpsertsEveryDefinitionColumn) {
  // last_run is absent here and isn't in the column list at all. Nine columns, bound twice: 18
  // binds.
  PeriodicEntry full{"nightly", "report", "0 0 3 * * *", Bytes{1, 2},   Bytes{3},
                     "reports", true,     std::nullopt,  1700000000000, "Europe/Berlin"};
  std::vector<SqlValue> values{
      SqlValue::text("nightly"),    SqlValue::text("report"),       SqlValue::text("0 0 3 * * *"),
      SqlValue::bytes(Bytes{1, 2}), SqlValue::bytes(Bytes{3}),      SqlValue::text("reports"),
      SqlValue::boolean(true),      SqlValue::int64(1700000000000), SqlValue::text("Europe/Berlin")};
  std::vector<SqlValue> twice = values;
  twice.insert(twice.end(), values.begin(), values.end());
  expect_both([&](Dialect d) { return upsert_periodic_tasks(d, full); },
              "INSERT INTO \"periodic_tasks\" (\"name\", \"task_name\", \"cron_expr\", \"args\", "
              "\"kwargs\", \"queue\", \"enabled\", \"next_run\", \"timezone\") VALUES ($1, $2, $3, $4, "
              "$5, $6, $7, $8, $9) ON CONFLICT (\"name\") DO UPDATE SET \"name\" = $10, \"task_name\" = "
              "$11, \"cron_expr\" = $12, \"args\" = $13, \"kwargs\" = $14, \"queue\" = $15, \"enabled\" "
              "= $16, \"next_run\" = $17, \"timezone\" = $18",
              twice, /*cacheable=*/false);

  // args, kwargs and timezone are absent. PostgreSQL writes DEFAULT for them in VALUES, and SQLite
  // leaves them out of its column list. Both then bind all nine again for SET, with typed NULLs: 6
  // plus 9, 15 binds.
  const PeriodicEntry bare{"nightly", "report",     "@daily", std::nullopt, std::nullopt, "default",
                           true,      std::nullopt, 5,        std::nullopt};
  std::vector<SqlValue> binds{SqlValue::text("nightly"), SqlValue::text("report"), SqlValue::text("@daily"),
                              SqlValue::text("default"), SqlValue::boolean(true),  SqlValue::int64(5)};
  for (SqlValue v :
       {SqlValue::text("nightly"), SqlValue::text("report"), SqlValue::text("@daily"),
        SqlValue::null(sql::SqlType::Bytes), SqlValue::null(sql::SqlType::Bytes), SqlValue::text("default"),
        SqlValue::boolean(true), SqlValue::int64(5), SqlValue::null(sql::SqlType::Text)}) {
    binds.push_back(v);
  }
  // The same SET text serves both dialects; sqlite_spelling turns it into SQLite's quoting and
  // placeholders.
  const std::string set =
      " ON CONFLICT (\"name\") DO UPDATE SET \"name\" = $7, \"task_name\" = $8, \"cron_expr\" = $9, "
      "\"args\" = $10, \"kwargs\" = $11, \"queue\" = $12, \"enabled\" = $13, \"next_run\" = $14, "
      "\"timezone\" = $15";
  expect_statement(upsert_periodic_tasks(Dialect::Postgres, bare),
                   "INSERT INTO \"periodic_tasks\" (\"name\", \"task_name\", \"cron_expr\", \"args\", "
                   "\"kwargs\", \"queue\", \"enabled\", \"next_run\", \"timezone\") VALUES ($1, $2, $3, "
                   "DEFAULT, DEFAULT, $4, $5, $6, DEFAULT)" +
                       set,
                   binds, /*cacheable=*/false);
  // Unlike workers and breakers, SQLite also saves schedules with ON CONFLICT rather than REPLACE,
  // so the stored row is updated and last_run survives re-registration.
  expect_statement(upsert_periodic_tasks(Dialect::Sqlite, bare),
                   "INSERT INTO `periodic_tasks` (`name`, `task_name`, `cron_expr`, `queue`, `enabled`, "
                   "`next_run`) VALUES (?, ?, ?, ?, ?, ?)" +
                       testing::sqlite_spelling(set),
                   binds, /*cacheable=*/false);
}

TEST(WorkerText, ListingsHeartbeatAndStatus) {
  expect_both(
      [](Dialect d) { return select_workers_all(d); },
      "SELECT " +
          qualified_list("workers", {"worker_id", "last_heartbeat", "queues", "status", "tags", "resources",
                                     "resource_health", "threads", "started_at", "hostname", "pid",
                                     "pool_type", "sdk", "sdk_version", "registry_fingerprint"}) +
          " FROM \"workers\"",
      {});
  // The heartbeat queries split at the same instant: before is strict `<` and since is `>=`, so
  // each worker falls into exactly one of them.
  expect_both([](Dialect d) { return select_workers_heartbeat_before(d, 70); },
              "SELECT \"workers\".\"worker_id\" FROM \"workers\" WHERE (\"workers\".\"last_heartbeat\" < $1)",
              {SqlValue::int64(70)});
  expect_both(
      [](Dialect d) { return select_workers_heartbeat_since(d, 70); },
      "SELECT \"workers\".\"worker_id\" FROM \"workers\" WHERE (\"workers\".\"last_heartbeat\" >= $1)",
      {SqlValue::int64(70)});
  // An absent resource health is still assigned, as a Text NULL, so a heartbeat without it clears
  // the stored value.
  expect_both([](Dialect d) { return update_workers_heartbeat(d, "w1", std::nullopt, 80); },
              "UPDATE \"workers\" SET \"last_heartbeat\" = $1, \"resource_health\" = $2 WHERE "
              "(\"workers\".\"worker_id\" = $3)",
              {SqlValue::int64(80), SqlValue::null(sql::SqlType::Text), SqlValue::text("w1")});
  expect_both([](Dialect d) { return update_workers_heartbeat(d, "w1", std::string("ok"), 80); },
              "UPDATE \"workers\" SET \"last_heartbeat\" = $1, \"resource_health\" = $2 WHERE "
              "(\"workers\".\"worker_id\" = $3)",
              {SqlValue::int64(80), SqlValue::text("ok"), SqlValue::text("w1")});
  expect_both([](Dialect d) { return update_workers_status(d, "w1", "draining"); },
              "UPDATE \"workers\" SET \"status\" = $1 WHERE (\"workers\".\"worker_id\" = $2)",
              {SqlValue::text("draining"), SqlValue::text("w1")});
}

TEST(RegistryText, SchedulesSubscriptionsAndMessagePurges) {
  expect_both([](Dialect d) { return delete_periodic_tasks_by_name(d, "nightly"); },
              "DELETE FROM \"periodic_tasks\" WHERE (\"periodic_tasks\".\"name\" = $1)",
              {SqlValue::text("nightly")});
  expect_both([](Dialect d) { return delete_topic_subscriptions_by_topic_name(d, "t", "s"); },
              "DELETE FROM \"topic_subscriptions\" WHERE ((\"topic_subscriptions\".\"topic\" = "
              "$1) AND (\"topic_subscriptions\".\"subscription_name\" = $2))",
              {SqlValue::text("t"), SqlValue::text("s")});
  // On PostgreSQL, live workers are excluded with `!= ALL` over one text array.
  expect_statement(delete_topic_subscriptions_orphaned(Dialect::Postgres, {"w1"}, 40),
                   "DELETE FROM \"topic_subscriptions\" WHERE (((\"topic_subscriptions\".\"owner_worker_id\" "
                   "IS NOT NULL) AND (\"topic_subscriptions\".\"owner_worker_id\" != ALL($1))) AND "
                   "(\"topic_subscriptions\".\"created_at\" < $2))",
                   {SqlValue::text_array({"w1"}), SqlValue::int64(40)});
  // On SQLite an empty live list becomes (1=1), so every owned subscription created before the
  // cut-off matches. The database test relies on this when it removes two.
  expect_statement(
      delete_topic_subscriptions_orphaned(Dialect::Sqlite, {}, 40),
      "DELETE FROM `topic_subscriptions` WHERE (((`topic_subscriptions`.`owner_worker_id` IS NOT "
      "NULL) AND (1=1)) AND (`topic_subscriptions`.`created_at` < ?))",
      {SqlValue::int64(40)});
  expect_statement(delete_topic_messages_by_ids(Dialect::Postgres, {"m"}),
                   "DELETE FROM \"topic_messages\" WHERE (\"topic_messages\".\"id\" = ANY($1))",
                   {SqlValue::text_array({"m"})});
  // SQLite spells the id list as one `?` per id, and that statement is expected with cacheable
  // false.
  expect_statement(delete_topic_deliveries_by_message_ids(Dialect::Sqlite, {"m", "n"}),
                   "DELETE FROM `topic_deliveries` WHERE (`topic_deliveries`.`message_id` IN (?, "
                   "?))",
                   {SqlValue::text("m"), SqlValue::text("n")}, /*cacheable=*/false);
}

}  // namespace
}  // namespace tarvel::statements
