// The statements over circuit_breakers, workers, periodic_tasks,
// topic_subscriptions and the topic-message purge run on freshly migrated
// SQLite and PostgreSQL stores and do what their texts say.
#include <gtest/gtest.h>

#include <algorithm>

#include "migrated_store.h"
#include "storage/sql/builder.h"
#include "storage/sql/connection.h"
#include "storage/statements/circuit_breaker_statements.h"
#include "storage/statements/periodic_tasks_statements.h"
#include "storage/statements/topic_messages_statements.h"
#include "storage/statements/topic_subscriptions_statements.h"
#include "storage/statements/workers_statements.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;
using Ids = std::vector<std::string>;

// Helpers for running SQL written out in the test. exec sends the text unchanged with no binds, so
// callers spell dialect-specific literals themselves.
class RegistryDbTest : public MigratedStoreTest {
 protected:
  void exec(const std::string& text) { conn().execute(sql::raw(text, {}, false)); }
  // Rows come back without ORDER BY, so the list is sorted before being compared.
  Ids texts(const std::string& query) {
    Ids out = conn().load<std::string>(sql::raw(query, {}, false));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns nullopt when no breaker row exists for the task.
  std::optional<CircuitBreakerState> breaker(std::string_view task) {
    return conn().first(select_circuit_breakers_by_task(d(), task), kCircuitBreakerRow);
  }
};

// A second save of a mostly default record reads back equal to it, so none of the first record's
// counters or instants survive.
TEST_P(RegistryDbTest, BreakerSavesReplaceTheStoredRecordWhole) {
  EXPECT_FALSE(breaker("send"));
  CircuitBreakerState open{"send", kBreakerOpen, 5, 900, 1000, 2000, 5, 60000, 30000, 3, 0.5, 1, 1, 0};
  conn().execute(upsert_circuit_breakers(d(), open));
  EXPECT_EQ(breaker("send"), open);

  CircuitBreakerState closed;
  closed.task_name = "send";
  closed.threshold = 7;
  conn().execute(upsert_circuit_breakers(d(), closed));
  EXPECT_EQ(breaker("send"), closed);  // the three instants read back absent

  CircuitBreakerState other = closed;
  other.task_name = "other";
  conn().execute(upsert_circuit_breakers(d(), other));
  auto all = conn().load(select_circuit_breakers_all(d()), kCircuitBreakerRow);
  // Sorted by task name, "other" comes before "send".
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.task_name < b.task_name; });
  EXPECT_EQ(all, (std::vector<CircuitBreakerState>{other, closed}));
}

// Re-registering w1 with only the required values keeps a single row (worker_id is the conflict
// key). It reads back equal to the bare record.
TEST_P(RegistryDbTest, WorkerRegistrationAgainWithoutOptionalValues) {
  const WorkerRow full{"w1", 50,     "a", "active",  "t",      "r",   "h", 4,
                       40,   "host", 123, "prefork", "python", "1.0", "fp"};
  conn().execute(upsert_workers(d(), full));
  WorkerRow bare;
  bare.worker_id = "w1";
  bare.last_heartbeat = 60;
  bare.queues = "b";
  bare.status = "draining";
  bare.threads = 2;
  conn().execute(upsert_workers(d(), bare));
  auto rows = conn().load<WorkerRow>(sql::Select().columns(sql::workers.all).from(sql::workers).build(d()));
  ASSERT_EQ(rows.size(), 1u);
  // Both stores replace the row whole: absent values are NULL, none kept.
  EXPECT_EQ(rows[0], bare);
}

// The stale cut-off is strict: with cut-off 20, heartbeat 10 is removed and heartbeat 20 is kept.
// Only workers named in the candidate list are considered.
TEST_P(RegistryDbTest, WorkerRemovalKeepsAHeartbeatAtTheCutoff) {
  for (const auto& [id, beat] : {std::pair{"old", 10}, {"edge", 20}, {"live", 30}}) {
    WorkerRow w;
    w.worker_id = id;
    w.last_heartbeat = beat;
    w.queues = "q";
    w.status = "active";
    conn().execute(upsert_workers(d(), w));
  }
  // The DELETE names exactly the rows it removed.
  EXPECT_EQ(conn().load<std::string>(delete_workers_stale(d(), {"old", "edge", "live"}, 20)), Ids{"old"});
  // An empty candidate list removes nothing, even though every heartbeat is below 100.
  EXPECT_EQ(conn().execute(delete_workers_stale(d(), {}, 100)), 0);
  EXPECT_EQ(conn().execute(delete_workers_by_worker_id(d(), "live")), 1);
  EXPECT_EQ(texts("SELECT worker_id FROM workers"), Ids{"edge"});
}

// The conditional run update sets last_run 10 and next_run 20 only where next_run is still 10,
// which it is after the upsert, so one row changes.
TEST_P(RegistryDbTest, ScheduleRowsRoundTripThroughTheirStatements) {
  PeriodicEntry e{"n", "t", "0 0 3 * * *", Bytes{0, 1}, Bytes{2}, "q", true, std::nullopt, 10, "UTC"};
  conn().execute(upsert_periodic_tasks(d(), e));
  EXPECT_EQ(conn().execute(update_periodic_tasks_runs_if_next_run(d(), "n", 10, 20, 10)), 1);
  EXPECT_EQ(conn().execute(update_periodic_tasks_enabled(d(), "n", false)), 1);
  e.last_run = 10;
  e.next_run = 20;
  e.enabled = false;
  EXPECT_EQ(conn().load(select_periodic_tasks_all(d()), kPeriodicEntryRow), std::vector<PeriodicEntry>{e});
  // next_run 20 is at the due bound, but the entry is disabled, so nothing is due.
  EXPECT_TRUE(conn().load(select_periodic_tasks_due(d(), 20), kPeriodicEntryRow).empty());

  // Registering again replaces the definition: args, kwargs and timezone become absent and
  // next_run becomes 30. last_run keeps 10 because the upsert never assigns it.
  const PeriodicEntry bare{"n", "t",  "@daily",     std::nullopt, std::nullopt,
                           "q", true, std::nullopt, 30,           std::nullopt};
  conn().execute(upsert_periodic_tasks(d(), bare));
  PeriodicEntry expected = bare;
  expected.last_run = 10;
  EXPECT_EQ(conn().load(select_periodic_tasks_due(d(), 30), kPeriodicEntryRow),
            std::vector<PeriodicEntry>{expected});
}

// An orphan has a non-NULL owner that isn't among the live workers and was created before the
// cut-off. With w1 live and cut-off 50, only dead_owner matches: durable has no owner, live_owner
// is live, and young was created at 50, which is not below 50.
TEST_P(RegistryDbTest, SchedulesSubscriptionsAndMessages) {
  exec("INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('n', 't', '* * * * *', 1)");
  EXPECT_EQ(conn().execute(delete_periodic_tasks_by_name(d(), "n")), 1);

  const std::string sub =
      "INSERT INTO topic_subscriptions (topic, subscription_name, task_name, queue, active, "
      "durable, owner_worker_id, created_at, mode) VALUES ";
  // exec passes text unchanged, so the boolean literals are spelled per dialect.
  const std::string t = pg() ? "TRUE" : "1";
  const std::string f = pg() ? "FALSE" : "0";
  exec(sub + "('t', 'durable', 'x', 'q', " + t + ", " + t + ", NULL, 1, 'fanout')");
  exec(sub + "('t', 'dead_owner', 'x', 'q', " + t + ", " + f + ", 'gone', 1, 'fanout')");
  exec(sub + "('t', 'live_owner', 'x', 'q', " + t + ", " + f + ", 'w1', 1, 'fanout')");
  exec(sub + "('t', 'young', 'x', 'q', " + t + ", " + f + ", 'gone', 50, 'fanout')");
  EXPECT_EQ(conn().execute(delete_topic_subscriptions_orphaned(d(), {"w1"}, 50)), 1);
  EXPECT_EQ(texts("SELECT subscription_name FROM topic_subscriptions"),
            (Ids{"durable", "live_owner", "young"}));
  // No live worker: every owned subscription created before the cut-off.
  EXPECT_EQ(conn().execute(delete_topic_subscriptions_orphaned(d(), {}, 51)), 2);
  EXPECT_EQ(conn().execute(delete_topic_subscriptions_by_topic_name(d(), "t", "durable")), 1);

  // Two messages, each with a delivery. Deleting m1 from both tables leaves only m2's delivery.
  for (const char* id : {"m1", "m2"}) {
    conn().execute(insert_topic_messages(
        d(), TopicMessageRow{id, "t", Bytes{1}, std::nullopt, std::nullopt, 1, std::nullopt}));
    exec(std::string("INSERT INTO topic_deliveries (topic, subscription_name, message_id, acked, "
                     "attempts, lease_expires_at, delivered_at) VALUES ('t', 's', '") +
         id + "', " + f + ", 1, 1, 1)");
  }
  EXPECT_EQ(conn().execute(delete_topic_messages_by_ids(d(), {"m1"})), 1);
  EXPECT_EQ(conn().execute(delete_topic_deliveries_by_message_ids(d(), {"m1"})), 1);
  EXPECT_EQ(texts("SELECT message_id FROM topic_deliveries"), Ids{"m2"});
}

INSTANTIATE_TEST_SUITE_P(Dialects, RegistryDbTest,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
