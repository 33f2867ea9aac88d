// The plain INSERTs run on freshly migrated SQLite and PostgreSQL stores:
// each writes one row that reads back value for value, a value left absent
// reads back as NULL, and a conflicting row fails with the unique-violation
// kind instead of being dropped or merged.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "common/error.h"
#include "migrated_store.h"
#include "storage/schema/history_tables.h"
#include "storage/schema/topic_tables.h"
#include "storage/sql/builder.h"
#include "storage/sql/connection.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"
#include "storage/statements/topic_messages_statements.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;

// A whole dead_letter row: the entry's fields with the publication pair in
// its column place.
struct DeadLetterReadBack : DeadJobEntry {
  // Optional because an entry inserted without a TopicSubscription reads back with neither value,
  // as the sparse row shows.
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  static constexpr auto columns() {
    using E = DeadJobEntry;
    using R = DeadLetterReadBack;
    // The member pointers follow the dead_letter column order used by the insert. The two topic
    // members sit between dlq_retry_count and shed, so the read-back lines up column by column.
    return std::tuple{&E::id,          &E::original_job_id,
                      &E::queue,       &E::task_name,
                      &E::payload,     &E::error,
                      &E::retry_count, &E::failed_at,
                      &E::metadata,    &E::notes,
                      &E::priority,    &E::max_retries,
                      &E::timeout_ms,  &E::result_ttl_ms,
                      &E::namespace_,  &E::dlq_retry_count,
                      &R::topic,       &R::subscription_name,
                      &E::shed,        &E::origin_job_id,
                      &E::job_metadata};
  }
};

struct JobErrorReadBack : JobError {
  static constexpr auto columns() {
    using R = JobError;
    return std::tuple{&R::id, &R::job_id, &R::attempt, &R::error, &R::failed_at};
  }
};

struct JobStepReadBack : JobStepRow {
  static constexpr auto columns() {
    using R = JobStepRow;
    return std::tuple{&R::id,   &R::job_id, &R::namespace_, &R::step_key, &R::seq,
                      &R::kind, &R::result, &R::result_len, &R::wake_at,  &R::created_at};
  }
};

// A standalone row type for execution_claims. The defaulted operator== lets whole vectors of
// claims be compared. epoch is optional because a plain claim may be inserted without one.
struct ClaimReadBack {
  std::string job_id;
  std::string worker_id;
  int64_t claimed_at = 0;
  std::optional<int64_t> epoch;
  bool operator==(const ClaimReadBack&) const = default;
  static constexpr auto columns() {
    return std::tuple{&ClaimReadBack::job_id, &ClaimReadBack::worker_id, &ClaimReadBack::claimed_at,
                      &ClaimReadBack::epoch};
  }
};

// Each test runs once per dialect through the INSTANTIATE_TEST_SUITE_P at the bottom, on a store
// that MigratedStoreTest has already migrated.
class RowInsertsDb : public MigratedStoreTest {
 protected:
  // Every row of a table, whole, ordered by its first column.
  template <class Row, class Table>
  std::vector<Row> rows(const Table& table) {
    // Ordering by the first column makes the read-back order match the expected vectors. The ids
    // "d1" < "d2", "m1" < "m2" and "s1" < "s2" < "s3" sort in insertion order, as do the claim job
    // ids "j1" < "j2".
    return conn().load<Row>(
        sql::Select().columns(table.all).from(table).order_by(sql::asc(table.all[0])).build(d()));
  }

  // Passes only when execute throws a QueueError that is_unique_violation recognises. A silent
  // success is reported as a failure naming the statement text. Any other exception type escapes
  // to gtest, which also fails the test.
  void expect_unique_violation(const sql::Statement& s) {
    try {
      conn().execute(s);
      ADD_FAILURE() << "no conflict reported for " << s.text;
    } catch (const QueueError& e) {
      EXPECT_TRUE(sql::is_unique_violation(e)) << e.what();
    }
  }
};

// Fills only the fields every dead-letter row needs and leaves the optionals unset. The payload
// {0, 255} covers both byte extremes, and the priority -2 checks that negative values survive.
DeadJobEntry dead_entry(std::string id) {
  DeadJobEntry e;
  e.id = std::move(id);
  e.original_job_id = "j1";
  e.queue = "q";
  e.task_name = "send";
  e.payload = {0, 255};
  e.retry_count = 3;
  e.failed_at = 500;
  e.priority = -2;
  e.max_retries = 3;
  e.timeout_ms = 300000;
  e.dlq_retry_count = 1;
  return e;
}

// The full entry fills every optional field and also carries a topic pair. The sparse one leaves
// them all unset and has no pair. The test checks that both round-trip exactly and that reusing an
// id is refused.
TEST_P(RowInsertsDb, DeadLetterRowsReadBackWithAbsentValuesNull) {
  DeadJobEntry full = dead_entry("d1");
  full.error = "boom";
  full.metadata = "{\"codel\":true}";
  full.notes = "{\"topic\":\"t\",\"subscription\":\"s\"}";
  // INT64_MAX checks that a 64-bit value round-trips on both stores without truncation.
  full.result_ttl_ms = INT64_MAX;
  full.namespace_ = "";
  full.shed = true;
  full.origin_job_id = "j0";
  full.job_metadata = "{\"k\":1}";
  const DeadJobEntry sparse = dead_entry("d2");

  // execute returns the affected row count, so 1 means exactly one row was written.
  EXPECT_EQ(conn().execute(insert_dead_letter(d(), full, TopicSubscription{"t", "s"})), 1);
  EXPECT_EQ(conn().execute(insert_dead_letter(d(), sparse, std::nullopt)), 1);

  const auto back = rows<DeadLetterReadBack>(sql::dead_letter);
  ASSERT_EQ(back.size(), 2u);
  // The cast slices off topic and subscription_name, so DeadJobEntry's equality covers only the
  // entry fields. The pair is checked on the next lines.
  EXPECT_EQ(static_cast<const DeadJobEntry&>(back[0]), full);
  EXPECT_EQ(back[0].topic, "t");
  EXPECT_EQ(back[0].subscription_name, "s");
  // The empty namespace stays distinct from none.
  EXPECT_EQ(back[0].namespace_, std::optional<std::string>(""));
  EXPECT_EQ(static_cast<const DeadJobEntry&>(back[1]), sparse);
  EXPECT_FALSE(back[1].topic);
  EXPECT_FALSE(back[1].subscription_name);

  // A fresh entry with the already-used id "d1" must conflict rather than overwrite or merge with
  // the first row.
  expect_unique_violation(insert_dead_letter(d(), dead_entry("d1"), std::nullopt));
}

TEST_P(RowInsertsDb, HistoryAndObservabilityRows) {
  const JobError error{"e1", "j1", 2, "boom", INT64_MAX};
  EXPECT_EQ(conn().execute(insert_job_errors(d(), error)), 1);
  EXPECT_EQ(rows<JobErrorReadBack>(sql::job_errors), std::vector<JobErrorReadBack>{JobErrorReadBack{error}});
  expect_unique_violation(insert_job_errors(d(), error));

  // Fields in column order are id, task_name, job_id, wall_time_ns, memory_bytes, succeeded,
  // recorded_at and namespace. They cover INT64_MAX and 0, false and true, 1 << 20 = 1048576
  // bytes, and a namespace present and absent.
  const TaskMetricRow failed{"m1", "send", "j1", INT64_MAX, 0, false, 10, std::string("ns")};
  const TaskMetricRow succeeded{"m2", "send", "j2", 5, 1 << 20, true, 11, std::nullopt};
  EXPECT_EQ(conn().execute(insert_task_metrics(d(), failed)), 1);
  EXPECT_EQ(conn().execute(insert_task_metrics(d(), succeeded)), 1);
  EXPECT_EQ(rows<TaskMetricRow>(sql::task_metrics), (std::vector<TaskMetricRow>{failed, succeeded}));

  const TaskLogRow with_extra{
      "l1", "j1", "send", "error", "it broke", std::string("{\"a\":[1]}"), 20, std::string("ns")};
  // The empty message is still a bound value. Only extra and namespace are absent here.
  const TaskLogRow plain{"l2", "j1", "send", "info", "", std::nullopt, 21, std::nullopt};
  EXPECT_EQ(conn().execute(insert_task_logs(d(), with_extra)), 1);
  EXPECT_EQ(conn().execute(insert_task_logs(d(), plain)), 1);
  EXPECT_EQ(rows<TaskLogRow>(sql::task_logs), (std::vector<TaskLogRow>{with_extra, plain}));
}

TEST_P(RowInsertsDb, PlainClaimRefusesASecondClaimOfTheSameJob) {
  // Arguments are job_id, worker_id, claimed_at and epoch. One claim carries the largest epoch and
  // the other carries none.
  EXPECT_EQ(conn().execute(insert_execution_claims(d(), "j1", "w1", 10, INT64_MAX)), 1);
  EXPECT_EQ(conn().execute(insert_execution_claims(d(), "j2", "w1", 10, std::nullopt)), 1);
  EXPECT_EQ(rows<ClaimReadBack>(sql::execution_claims),
            (std::vector<ClaimReadBack>{{"j1", "w1", 10, INT64_MAX}, {"j2", "w1", 10, std::nullopt}}));

  // The claim stays with its first owner.
  expect_unique_violation(insert_execution_claims(d(), "j1", "w2", 11, 5));
  // Ordered by job_id, element 0 is still j1. Its worker must remain w1 after the refused insert
  // from w2.
  EXPECT_EQ(rows<ClaimReadBack>(sql::execution_claims).at(0).worker_id, "w1");
}

TEST_P(RowInsertsDb, StepRowsAndTheirUniqueness) {
  // Fields in order are id, job_id, namespace, step_key, seq, kind, result, result_len, wake_at
  // and created_at.
  const JobStepRow run{"s1", "j1", std::string("ns"), "fetch", 0, "run", Bytes{1, 2, 3}, 3, std::nullopt, 50};
  const JobStepRow nap{"s2", "j1", std::nullopt, "nap", 1, "sleep", std::nullopt, 0, 900, 60};
  // An empty result is a value, not an absent one.
  const JobStepRow empty{"s3", "j1", std::nullopt, "noop", 2, "run", Bytes{}, 0, std::nullopt, 70};
  for (const JobStepRow& r : {run, nap, empty}) {
    EXPECT_EQ(conn().execute(insert_job_steps(d(), r)), 1) << r.id;
  }
  // Each inner {row} initialises the JobStepReadBack base from a JobStepRow.
  EXPECT_EQ(rows<JobStepReadBack>(sql::job_steps), (std::vector<JobStepReadBack>{{run}, {nap}, {empty}}));

  // Keeps nap's job j1 and seq 1 but takes a new id and step_key. It must still conflict.
  JobStepRow same_seq = nap;
  same_seq.id = "s4";
  same_seq.step_key = "other";
  expect_unique_violation(insert_job_steps(d(), same_seq));
  // Keeps run's job j1 and step_key "fetch" with a new id and an unused seq of 9. It must still
  // conflict.
  JobStepRow same_key = run;
  same_key.id = "s5";
  same_key.seq = 9;
  expect_unique_violation(insert_job_steps(d(), same_key));
  // Another job may reuse both.
  same_key.job_id = "j2";
  // With job j2, the same key and seq are accepted as one new row.
  EXPECT_EQ(conn().execute(insert_job_steps(d(), same_key)), 1);
}

TEST_P(RowInsertsDb, TopicMessageRows) {
  // Fields in order are id, topic, payload, metadata, notes, created_at and expires_at. The
  // payload {7, 0} ends in a zero byte, and bare's empty payload is a value rather than an absent
  // one.
  const TopicMessageRow full{"m1", "orders", Bytes{7, 0}, std::string("{}"), std::string("n"), 10, INT64_MAX};
  const TopicMessageRow bare{"m2", "orders", Bytes{}, std::nullopt, std::nullopt, 11, std::nullopt};
  EXPECT_EQ(conn().execute(insert_topic_messages(d(), full)), 1);
  EXPECT_EQ(conn().execute(insert_topic_messages(d(), bare)), 1);
  EXPECT_EQ(rows<TopicMessageRow>(sql::topic_messages), (std::vector<TopicMessageRow>{full, bare}));
  // Inserting the m1 row a second time must fail on its repeated id.
  expect_unique_violation(insert_topic_messages(d(), full));
}

// dialect_param_name gives each instantiation a readable suffix per dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, RowInsertsDb,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
