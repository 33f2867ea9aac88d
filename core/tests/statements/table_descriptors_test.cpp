// The builder's table descriptors and the schema the migrations create are
// two descriptions of the same tables: each descriptor must name exactly the
// schema's columns with the same types and nullability, so that a change to
// one without the other fails here.
#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>

#include "storage/schema/archived_jobs_table.h"
#include "storage/schema/circuit_breakers_table.h"
#include "storage/schema/coordination_tables.h"
#include "storage/schema/core_schema.h"
#include "storage/schema/history_tables.h"
#include "storage/schema/jobs_table.h"
#include "storage/schema/periodic_tasks_table.h"
#include "storage/schema/topic_tables.h"
#include "storage/schema/workers_table.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel {
namespace {

sql::SqlType bind_type(ddl::ColumnType t) {
  switch (t) {
    case ddl::ColumnType::Text:
      return sql::SqlType::Text;
    case ddl::ColumnType::Bytes:
    case ddl::ColumnType::Bytes1:
      return sql::SqlType::Bytes;
    case ddl::ColumnType::Int32:
      return sql::SqlType::Int32;
    case ddl::ColumnType::Int64:
      return sql::SqlType::Int64;
    case ddl::ColumnType::Double:
      return sql::SqlType::Float64;
    case ddl::ColumnType::Bool:
      return sql::SqlType::Bool;
  }
  return sql::SqlType::Text;
}

struct Shape {
  sql::SqlType type;
  bool nullable;
  bool operator==(const Shape&) const = default;
};

std::string describe(const Shape& s) {
  return std::string(sql::sql_type_name(s.type)) + (s.nullable ? " NULL" : " NOT NULL");
}

// Compares a descriptor's columns with the schema's table of that name;
// with `in_order` the descriptor must also list them in declaration order.
void expect_matches_schema(std::string_view table, std::span<const sql::Column> columns, bool in_order) {
  SCOPED_TRACE(std::string(table));
  const ddl::Table& schema = schema::core_table(table);
  ASSERT_EQ(columns.size(), schema.columns.size());
  std::map<std::string_view, Shape> declared;
  for (const ddl::Column& c : schema.columns) {
    declared[c.name] = Shape{bind_type(c.type), c.nullability == ddl::Nullability::Nullable};
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const sql::Column& c = columns[i];
    EXPECT_EQ(c.table, table) << c.name;
    auto it = declared.find(c.name);
    ASSERT_NE(it, declared.end()) << c.name << " is not a column of the schema";
    EXPECT_EQ(describe(Shape{c.type, c.nullable}), describe(it->second)) << c.name;
    if (in_order) {
      EXPECT_EQ(c.name, schema.columns[i].name) << "position " << i;
    }
  }
}

TEST(TableDescriptors, MatchTheMigratedSchema) {
  // jobs lists its columns in Job field order, which is not the physical
  // order (has_deps was created before namespace was added).
  expect_matches_schema("jobs", sql::jobs.all, false);
  expect_matches_schema("archived_jobs", sql::archived_jobs.all, true);
  expect_matches_schema("distributed_locks", sql::distributed_locks.all, true);
  expect_matches_schema("rate_limits", sql::rate_limits.all, true);
  expect_matches_schema("queue_state", sql::queue_state.all, true);
  expect_matches_schema("dashboard_settings", sql::dashboard_settings.all, true);
  expect_matches_schema("job_dependencies", sql::job_dependencies.all, true);
  expect_matches_schema("execution_claims", sql::execution_claims.all, true);
  expect_matches_schema("job_steps", sql::job_steps.all, true);
  expect_matches_schema("job_errors", sql::job_errors.all, true);
  expect_matches_schema("replay_history", sql::replay_history.all, true);
  expect_matches_schema("dead_letter", sql::dead_letter.all, true);
  expect_matches_schema("task_metrics", sql::task_metrics.all, true);
  expect_matches_schema("task_logs", sql::task_logs.all, true);
  expect_matches_schema("topic_messages", sql::topic_messages.all, true);
  expect_matches_schema("topic_deliveries", sql::topic_deliveries.all, true);
  expect_matches_schema("topic_subscriptions", sql::topic_subscriptions.all, true);
  expect_matches_schema("topics", sql::topics.all, true);
  expect_matches_schema("circuit_breakers", sql::circuit_breakers.all, true);
  expect_matches_schema("workers", sql::workers.all, true);
  expect_matches_schema("periodic_tasks", sql::periodic_tasks.all, true);
}

TEST(TableDescriptors, ArchivedJobsAreTheFirstJobsColumnsThenNamespace) {
  // The archive move copies a job column for column: every archived column
  // is the jobs column of the same name with the same type and nullability.
  for (const sql::Column& a : sql::archived_jobs.all) {
    bool found = false;
    for (const sql::Column& j : sql::jobs.all) {
      if (j.name != a.name) continue;
      found = true;
      EXPECT_EQ(j.type, a.type) << a.name;
      EXPECT_EQ(j.nullable, a.nullable) << a.name;
    }
    EXPECT_TRUE(found) << a.name;
  }
  // The listing list is the whole row without payload and result.
  size_t k = 0;
  for (const sql::Column& a : sql::archived_jobs.all) {
    if (a.name == "payload" || a.name == "result") continue;
    ASSERT_LT(k, sql::archived_jobs.listing.size());
    EXPECT_EQ(sql::archived_jobs.listing[k++].name, a.name);
  }
  EXPECT_EQ(k, sql::archived_jobs.listing.size());
}

}  // namespace
}  // namespace tarvel
