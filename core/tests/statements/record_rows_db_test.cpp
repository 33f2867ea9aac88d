// Records read straight from their select lists on freshly migrated SQLite
// and PostgreSQL stores: what each listing leaves out and what the record
// holds instead, stored status codes and flags outside the usual values, and
// the mode and kind texts. Also the rule a new job's row keeps whatever the
// job holds: no cancellation, nothing an attempt writes.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include "migrated_store.h"
#include "storage/sql/connection.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/topic_rows.h"

namespace tarvel::statements {
namespace {

using sql::SqlValue;
using testing::dialect_param_name;
using testing::MigratedStoreTest;

// Adds one helper to the migrated store: a statement whose SQL is written here with SQLite's `?`
// placeholders and is rewritten for PostgreSQL.
class RecordRowsDb : public MigratedStoreTest {
 protected:
  // An unlocked statement whose text is written out here, in both dialects.
  sql::Statement raw(const std::string& text, std::vector<SqlValue> binds = {}) {
    // Each `?` is rewritten in order on PostgreSQL, so "SET status = ?, cancel_requested = ?"
    // becomes "SET status = $1, cancel_requested = $2"; SQLite keeps the text as written. The
    // binds must follow the same order as the placeholders.
    std::string out;
    int n = 0;
    for (char c : text) {
      if (c == '?' && pg()) {
        out += "$" + std::to_string(++n);
      } else {
        out += c;
      }
    }
    return sql::Statement{out, std::move(binds), false};
  }
};

// A completed job with every field an attempt writes set to a value (started, completed, result,
// error, progress). The tests can then see which of these a statement or a listing drops. The
// instants 10 to 13 are distinct so that a swapped column would show.
Job finished_job(std::string id) {
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "t";
  job.payload = Bytes{1, 2};
  job.status = JobStatus::Complete;
  job.created_at = 10;
  job.scheduled_at = 11;
  job.started_at = 12;
  job.completed_at = 13;
  job.result = Bytes{3};
  job.error = "e";
  job.progress = 100;
  job.metadata = "{}";
  job.namespace_ = "ns";
  return job;
}

// The jobs listing returns neither payload nor result but keeps has_deps and debounce_key. The
// archived listing returns every other field of a finished job, including error, progress and
// completed_at.
TEST_P(RecordRowsDb, ListingsLeavePayloadAndResultEmpty) {
  Job live = finished_job("live");
  live.status = JobStatus::Pending;
  live.debounce_key = "d";
  live.has_deps = true;
  // No topic/subscription pair, so new_job_row gets nothing to copy into the row.
  const std::optional<TopicSubscription> none;
  ASSERT_EQ(conn().execute(insert_jobs(d(), new_job_row(live, none))), 1);
  Job listed = conn().one(select_jobs_listing(d(), {}, 10, 0), kJobListRow);
  EXPECT_TRUE(listed.payload.empty());
  EXPECT_FALSE(listed.result.has_value());
  EXPECT_TRUE(listed.has_deps);
  EXPECT_EQ(listed.debounce_key, "d");
  // The payload is still stored; reading by id returns it, so only the listing leaves it out.
  EXPECT_EQ(conn().one(select_jobs_row_by_id(d(), "live"), kJobRow).payload, (Bytes{1, 2}));

  const Job archived = finished_job("a");
  ASSERT_EQ(conn().execute(insert_archived_jobs(d(), archived)), 1);
  Job expected = archived;
  expected.payload.clear();
  expected.result.reset();
  EXPECT_EQ(conn().one(select_archived_jobs_listing(d(), std::nullopt, 10, 0), kArchivedJobListRow),
            expected);
}

// Status codes outside the usual values (7, -1, INT32_MIN) read as Pending, while 5 and 4 read as
// Cancelled and Dead. Any non-zero cancel flag (1, 2, -1) reads as true.
TEST_P(RecordRowsDb, StoredStatusCodesAndCancelFlagsReadLeniently) {
  struct Case {
    int32_t status;
    int32_t cancel;
    JobStatus want_status;
    bool want_cancel;
  };
  const Case cases[] = {
      {7, 0, JobStatus::Pending, false},         {-1, 1, JobStatus::Pending, true},
      {5, 2, JobStatus::Cancelled, true},        {4, -1, JobStatus::Dead, true},
      {INT32_MIN, 0, JobStatus::Pending, false},
  };
  const std::optional<TopicSubscription> none;
  const Job live = finished_job("j");
  // The same job goes into both tables, so each table holds exactly the one row that the
  // unfiltered UPDATE below rewrites for every case.
  ASSERT_EQ(conn().execute(insert_jobs(d(), new_job_row(live, none))), 1);
  ASSERT_EQ(conn().execute(insert_archived_jobs(d(), live)), 1);
  for (const Case& c : cases) {
    for (const char* table : {"jobs", "archived_jobs"}) {
      conn().execute(raw(std::string("UPDATE ") + table + " SET status = ?, cancel_requested = ?",
                         {SqlValue::int32(c.status), SqlValue::int32(c.cancel)}));
    }
    // All four readers must decode the stored values the same way: by id and listing, on jobs and
    // on archived_jobs.
    for (const Job& job :
         {conn().one(select_jobs_row_by_id(d(), "j"), kJobRow),
          conn().one(select_jobs_listing(d(), {}, 10, 0), kJobListRow),
          conn().one(select_archived_jobs_by_id(d(), "j"), kArchivedJobRow),
          conn().one(select_archived_jobs_listing(d(), std::nullopt, 10, 0), kArchivedJobListRow)}) {
      EXPECT_EQ(job.status, c.want_status) << c.status;
      EXPECT_EQ(job.cancel_requested, c.want_cancel) << c.cancel;
    }
  }
}

// The dead-letter listing drops the payload, reads shed as false and leaves job_metadata absent.
// Everything else round trips, including metadata, notes and origin_job_id.
TEST_P(RecordRowsDb, DeadLetterListingHoldsNoPayloadShedOrJobMetadata) {
  DeadJobEntry e;
  e.id = "e1";
  e.original_job_id = "j1";
  e.queue = "q";
  e.task_name = "t";
  e.payload = Bytes{1};
  e.error = "boom";
  e.retry_count = 3;
  e.failed_at = 77;
  e.metadata = R"({"codel":true})";
  e.notes = "n";
  e.priority = 2;
  e.max_retries = 4;
  e.timeout_ms = 500;
  e.result_ttl_ms = 60;
  e.namespace_ = "ns";
  e.dlq_retry_count = 1;
  e.shed = true;
  e.origin_job_id = "j0";
  e.job_metadata = "{}";
  ASSERT_EQ(conn().execute(insert_dead_letter(d(), e, TopicSubscription{"t", "s"})), 1);
  // The columns are exactly those of kDeadLetterListRow, so the check follows whatever that row
  // lists.
  const DeadJobEntry back =
      conn().one(sql::Select().columns(sql::columns_of(kDeadLetterListRow)).from(sql::dead_letter).build(d()),
                 kDeadLetterListRow);
  DeadJobEntry expected = e;
  expected.payload.clear();
  expected.shed = false;
  expected.job_metadata.reset();
  EXPECT_EQ(back, expected);
}

// Only the exact text "sleep" reads as Sleep. A different case ("Sleep") or a trailing space
// ("sleep ") falls back to Run, as "run" does.
TEST_P(RecordRowsDb, StepKindIsSleepOnlyForTheExactText) {
  const std::pair<std::string, StepKind> kinds[] = {{"sleep", StepKind::Sleep},
                                                    {"Sleep", StepKind::Run},
                                                    {"sleep ", StepKind::Run},
                                                    {"run", StepKind::Run}};
  int32_t seq = 0;
  for (const auto& [text, kind] : kinds) {
    // Each row gets its own id, its own key ("k" plus the kind text) and a seq from 0 to 3, so the
    // four inserts don't collide.
    const JobStepRow row{"s" + std::to_string(seq),
                         "j1",
                         std::string("ns"),
                         "k" + text,
                         seq,
                         text,
                         Bytes{1, 2},
                         2,
                         123,
                         INT64_MAX};
    ASSERT_EQ(conn().execute(insert_job_steps(d(), row)), 1);
    ++seq;
  }
  // Ordering by seq lines steps[i] up with kinds[i] for the checks below.
  const auto steps = conn().load(sql::Select()
                                     .columns(sql::job_steps.all)
                                     .from(sql::job_steps)
                                     .order_by(sql::asc(sql::job_steps.seq))
                                     .build(d()),
                                 kStepRecordRow);
  ASSERT_EQ(steps.size(), 4u);
  // The row's id, namespace and result_len are not carried; the full 64-bit
  // instant is.
  EXPECT_EQ(steps[0], (StepRecord{"j1", 0, "ksleep", StepKind::Sleep, Bytes{1, 2}, 123, INT64_MAX}));
  // Only the kind is checked for the rest; the first row already shows the other fields.
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].kind, kinds[i].second) << i;
}

// Only the exact text "log" reads as Log, in subscriptions and declared topics alike. "LOG", "log
// " and "fanout" all read as Fanout.
TEST_P(RecordRowsDb, TopicModeIsLogOnlyForTheExactText) {
  const std::string modes[] = {"log", "LOG", "fanout", "log "};
  for (const std::string& mode : modes) {
    // The mode text doubles as the subscription name, so each row is distinct. active is false
    // only for "fanout", so a false boolean is also read back.
    conn().execute(
        raw("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
            "queue, active, durable, owner_worker_id, created_at, priority, "
            "max_retries, timeout_ms, mode, cursor) VALUES ('t', ?, 'task', 'q', ?, "
            "?, 'w', 5, 1, 2, 3, ?, '0-1')",
            {SqlValue::text(mode), SqlValue::boolean(mode != "fanout"), SqlValue::boolean(true),
             SqlValue::text(mode)}));
    // The topic name is also the mode text, for the lookup by name below.
    conn().execute(
        raw("INSERT INTO topics (name, mode, retention_ms, created_at) VALUES (?, ?, "
            "NULL, 8)",
            {SqlValue::text(mode), SqlValue::text(mode)}));
  }
  // Keyed by name here: the databases' text orders differ.
  std::map<std::string, SubscriptionRecord> subs;
  for (SubscriptionRecord& r : conn().load(
           sql::Select().columns(sql::columns_of(kSubscriptionRow)).from(sql::topic_subscriptions).build(d()),
           kSubscriptionRow)) {
    subs.emplace(r.subscription_name, std::move(r));
  }
  ASSERT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs.at("log"), (SubscriptionRecord{"t", "log", "task", "q", true, true, "w", 5, 1, 2, 3,
                                                TopicMode::Log, "0-1"}));
  // Matching is case- and space-exact: both "LOG" and "log " fall back to Fanout.
  EXPECT_EQ(subs.at("LOG").mode, TopicMode::Fanout);
  EXPECT_EQ(subs.at("fanout").mode, TopicMode::Fanout);
  EXPECT_FALSE(subs.at("fanout").active);
  EXPECT_EQ(subs.at("log ").mode, TopicMode::Fanout);

  std::map<std::string, DeclaredTopic> topics;
  for (DeclaredTopic& t :
       conn().load(sql::Select().columns(sql::topics.all).from(sql::topics).build(d()), kDeclaredTopicRow)) {
    topics.emplace(t.name, std::move(t));
  }
  ASSERT_EQ(topics.size(), 4u);
  EXPECT_EQ(topics.at("log"), (DeclaredTopic{"log", TopicMode::Log, std::nullopt, 8}));
  for (const char* name : {"LOG", "fanout", "log "}) {
    EXPECT_EQ(topics.at(name).mode, TopicMode::Fanout) << name;
  }
}

// The job asks for cancellation and carries every attempt field from finished_job, yet the
// inserted row holds none of them. Payload and notes are kept.
TEST_P(RecordRowsDb, NewJobRowNeverCarriesCancellationNorAttemptFields) {
  Job job = finished_job("n1");
  job.status = JobStatus::Pending;
  job.cancel_requested = true;
  job.notes = R"({"topic":"t1","subscription":"s1"})";
  const std::optional<TopicSubscription> pair = TopicSubscription{"t1", "s1"};
  const sql::Statement s = insert_jobs(d(), new_job_row(job, pair));
  // Searching the text checks that these columns are left out of the INSERT altogether, not just
  // bound as NULL.
  EXPECT_EQ(s.text.find("started_at"), std::string::npos);
  EXPECT_EQ(s.text.find("progress"), std::string::npos);
  ASSERT_EQ(conn().execute(s), 1);
  const Job back = conn().one(select_jobs_row_by_id(d(), "n1"), kJobRow);
  EXPECT_FALSE(back.cancel_requested);
  EXPECT_FALSE(back.started_at.has_value());
  EXPECT_FALSE(back.completed_at.has_value());
  EXPECT_FALSE(back.result.has_value());
  EXPECT_FALSE(back.error.has_value());
  EXPECT_FALSE(back.progress.has_value());
  EXPECT_EQ(back.payload, job.payload);
  EXPECT_EQ(back.notes, job.notes);
  // jobs holds only this row, so the unfiltered SELECT reads it. The topic and subscription
  // columns hold t1 and s1.
  EXPECT_EQ(conn().one<std::string>(raw("SELECT topic FROM jobs")), "t1");
  EXPECT_EQ(conn().one<std::string>(raw("SELECT subscription_name FROM jobs")), "s1");
}

// Each TEST_P runs once per dialect, named "Sqlite" or "Postgres" by dialect_param_name.
INSTANTIATE_TEST_SUITE_P(Dialects, RecordRowsDb,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
