// The builder's less common shapes, run on real databases of both dialects:
// each must be accepted by the engine and mean what its text says (the
// negated WHERE, the parenthesised join source, DEFAULT VALUES, the no-op
// empty batch, REPLACE, the DO NOTHING fallback, row locks, aggregates over
// no rows, typed array binds against int4 and text columns).
#include <gtest/gtest.h>

#include <array>

#include "sql_test_db.h"
#include "storage/sql/builder.h"

namespace tarvel::sql::testing {
namespace {

// Mirrors the tasks DDL in SetUp. The last Column argument is true exactly for started_at, note
// and blob, the columns the DDL leaves nullable.
struct Tasks : TableRef {
  constexpr Tasks() : TableRef("tasks") {}
  static constexpr Column id{"tasks", "id", SqlType::Text, false};
  static constexpr Column status{"tasks", "status", SqlType::Int32, false};
  static constexpr Column started_at{"tasks", "started_at", SqlType::Int64, true};
  static constexpr Column timeout_ms{"tasks", "timeout_ms", SqlType::Int64, false};
  static constexpr Column note{"tasks", "note", SqlType::Text, true};
  static constexpr Column flag{"tasks", "flag", SqlType::Bool, false};
  static constexpr Column blob{"tasks", "blob", SqlType::Bytes, true};
};
constexpr Tasks tasks;

struct Claims : TableRef {
  constexpr Claims() : TableRef("claims") {}
  static constexpr Column job_id{"claims", "job_id", SqlType::Text, false};
  static constexpr Column worker_id{"claims", "worker_id", SqlType::Text, false};
};
constexpr Claims claims;

struct Messages : TableRef {
  constexpr Messages() : TableRef("messages") {}
  static constexpr Column id{"messages", "id", SqlType::Text, false};
  static constexpr Column topic{"messages", "topic", SqlType::Text, false};
  static constexpr Column created_at{"messages", "created_at", SqlType::Int64, false};
};
constexpr Messages messages;

struct Deliveries : TableRef {
  constexpr Deliveries() : TableRef("deliveries") {}
  static constexpr Column topic{"deliveries", "topic", SqlType::Text, false};
  static constexpr Column sub{"deliveries", "sub", SqlType::Text, false};
  static constexpr Column message_id{"deliveries", "message_id", SqlType::Text, false};
  static constexpr Column lease{"deliveries", "lease", SqlType::Int64, false};
  static constexpr Column attempts{"deliveries", "attempts", SqlType::Int32, false};
};
constexpr Deliveries deliveries;

// columns() lists the members in the same order all_tasks selects its columns, so the two must
// change together. The nullable columns map to std::optional fields.
struct TaskRow {
  std::string id;
  int32_t status = 0;
  std::optional<int64_t> started_at;
  int64_t timeout_ms = 0;
  std::optional<std::string> note;
  bool flag = false;
  std::optional<Bytes> blob;
  static constexpr auto columns() {
    return std::tuple{&TaskRow::id,   &TaskRow::status, &TaskRow::started_at, &TaskRow::timeout_ms,
                      &TaskRow::note, &TaskRow::flag,   &TaskRow::blob};
  }
};

// oldest is optional because MIN over no matching rows yields NULL, as stats("none") checks below.
struct CountMin {
  int64_t count = 0;
  std::optional<int64_t> oldest;
  static constexpr auto columns() { return std::tuple{&CountMin::count, &CountMin::oldest}; }
};

class StatementShapesDbTest : public DialectTest {
 protected:
  // Runs after the base fixture's SetUp; a null conn means no database is available for this
  // dialect, so no tables are made. Each ddl pair holds the PostgreSQL text first (BOOLEAN, BYTEA,
  // BIGINT) and the SQLite text second (INTEGER flag, BLOB), and sql() picks one. The defaults
  // 'dflt', 300, 'n' and true are what the insert and REPLACE checks below expect.
  void SetUp() override {
    DialectTest::SetUp();
    if (!conn) return;
    const char* ddl[][2] = {
        {"CREATE TABLE tasks (id TEXT PRIMARY KEY DEFAULT 'dflt', status INTEGER NOT NULL DEFAULT 0, "
         "started_at BIGINT, timeout_ms BIGINT NOT NULL DEFAULT 300, note TEXT DEFAULT 'n', "
         "flag BOOLEAN NOT NULL DEFAULT true, blob BYTEA)",
         "CREATE TABLE tasks (id TEXT PRIMARY KEY DEFAULT 'dflt', status INTEGER NOT NULL DEFAULT 0, "
         "started_at INTEGER, timeout_ms INTEGER NOT NULL DEFAULT 300, note TEXT DEFAULT 'n', "
         "flag INTEGER NOT NULL DEFAULT 1, blob BLOB)"},
        {"CREATE TABLE claims (job_id TEXT PRIMARY KEY, worker_id TEXT NOT NULL)",
         "CREATE TABLE claims (job_id TEXT PRIMARY KEY, worker_id TEXT NOT NULL)"},
        {"CREATE TABLE messages (id TEXT PRIMARY KEY, topic TEXT NOT NULL, created_at BIGINT NOT NULL)",
         "CREATE TABLE messages (id TEXT PRIMARY KEY, topic TEXT NOT NULL, created_at INTEGER NOT NULL)"},
        {"CREATE TABLE deliveries (topic TEXT NOT NULL, sub TEXT NOT NULL, message_id TEXT NOT NULL, "
         "lease BIGINT NOT NULL, attempts INTEGER NOT NULL, PRIMARY KEY (topic, sub, message_id))",
         "CREATE TABLE deliveries (topic TEXT NOT NULL, sub TEXT NOT NULL, message_id TEXT NOT NULL, "
         "lease INTEGER NOT NULL, attempts INTEGER NOT NULL, PRIMARY KEY (topic, sub, message_id))"},
    };
    for (const auto& pair : ddl) conn->execute(raw(sql(pair[0], pair[1]), {}, false));
  }

  // Renders the builder for the dialect this test instance was parameterised with.
  Statement build(const auto& builder) { return builder.build(GetParam()); }

  // Orders by id so indexes are stable. For example "b" sorts before "dflt", which the first test
  // relies on.
  std::vector<TaskRow> all_tasks() {
    return conn->load<TaskRow>(build(Select()
                                         .columns({tasks.id, tasks.status, tasks.started_at, tasks.timeout_ms,
                                                   tasks.note, tasks.flag, tasks.blob})
                                         .from(tasks)
                                         .order_by(asc(tasks.id))));
  }
};

TEST_P(StatementShapesDbTest, AbsentValuesDefaultValuesAndTheEmptyBatch) {
  // With every value absent the insert names no columns, so the row takes the defaults id 'dflt',
  // timeout_ms 300, note 'n' and flag true.
  EXPECT_EQ(conn->execute(build(Insert(tasks).row(InsertRow()
                                                      .set_opt(tasks.id, std::nullopt)
                                                      .set_opt(tasks.status, std::nullopt)
                                                      .set_opt(tasks.note, std::nullopt)))),
            1);  // PostgreSQL: all DEFAULT; SQLite: DEFAULT VALUES
  // The absent note is left out of the column list rather than written as NULL, so the default 'n'
  // applies. rows[0].note checks this.
  EXPECT_EQ(conn->execute(build(Insert(tasks).row(InsertRow()
                                                      .set(tasks.id, "b")
                                                      .set_opt(tasks.note, std::nullopt)
                                                      .set(tasks.blob, Bytes{0, 255})
                                                      .set(tasks.flag, false)))),
            1);
  // A batch with no rows still builds and executes, and it reports 0 affected rows.
  EXPECT_EQ(conn->execute(build(Insert(tasks).rows({}))), 0);

  const auto rows = all_tasks();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "b");
  EXPECT_EQ(rows[0].note, "n");
  EXPECT_EQ(rows[0].blob, (Bytes{0, 255}));
  EXPECT_FALSE(rows[0].flag);
  EXPECT_EQ(rows[1].id, "dflt");
  EXPECT_EQ(rows[1].timeout_ms, 300);
  EXPECT_TRUE(rows[1].flag);
  EXPECT_EQ(rows[1].blob, std::nullopt);
}

TEST_P(StatementShapesDbTest, NegatedListsAndTypedArrays) {
  for (const char* w : {"w1", "w2"}) {
    conn->execute(build(
        Insert(claims).row(InsertRow().set(claims.job_id, std::string("j") + w).set(claims.worker_id, w))));
  }
  // Returns the job ids whose worker is not in live. For example live {"w1"} leaves only jw2.
  auto orphans = [&](std::vector<std::string> live) {
    return conn->load<std::string>(build(Select()
                                             .columns({claims.job_id})
                                             .from(claims)
                                             .where(!in_list(claims.worker_id, std::move(live)))
                                             .order_by(asc(claims.job_id))));
  };
  // Negating an empty list keeps every row, because nothing can be a member of an empty list.
  EXPECT_EQ(orphans({}), (std::vector<std::string>{"jw1", "jw2"}));
  EXPECT_EQ(orphans({"w1"}), (std::vector<std::string>{"jw2"}));
  // The order of the list does not matter: both workers are live, so nothing is orphaned.
  EXPECT_TRUE(orphans({"w2", "w1"}).empty());

  // Creates t0, t1 and t2 with status equal to their suffix. The filter below then reduces status
  // in {0,2} (t0, t2) by excluding t2, leaving t0.
  for (int32_t s : {0, 1, 2}) {
    conn->execute(
        build(Insert(tasks).row(InsertRow().set(tasks.id, "t" + std::to_string(s)).set(tasks.status, s))));
  }
  // int4[] against an int4 column, text[] under != ALL.
  auto ids =
      conn->load<std::string>(build(Select()
                                        .columns({tasks.id})
                                        .from(tasks)
                                        .where(in_list(tasks.status, {0, 2}) && not_in_list(tasks.id, {"t2"}))
                                        .order_by(asc(tasks.id))));
  EXPECT_EQ(ids, (std::vector<std::string>{"t0"}));
}

TEST_P(StatementShapesDbTest, JoinSourceAggregatesAndRowLocks) {
  for (const char* id : {"m1", "m2", "m3"}) {
    conn->execute(build(Insert(messages).row(
        InsertRow().set(messages.id, id).set(messages.topic, "t").set(messages.created_at, 5))));
  }
  // Upserts one delivery. The first call inserts attempts 1; a repeat on the same (topic, sub,
  // message_id) adds 1 to attempts and overwrites lease with the new value.
  auto delivery = [&](const char* msg, const char* sub, int64_t lease) {
    conn->execute(build(Insert(deliveries)
                            .row(InsertRow()
                                     .set(deliveries.topic, "t")
                                     .set(deliveries.sub, sub)
                                     .set(deliveries.message_id, msg)
                                     .set(deliveries.lease, lease)
                                     .set(deliveries.attempts, 1))
                            .on_conflict_do_update({deliveries.topic, deliveries.sub, deliveries.message_id},
                                                   Assignments()
                                                       .set(deliveries.attempts, col(deliveries.attempts) + 1)
                                                       .set(deliveries.lease, lease))));
  };
  delivery("m2", "s", 10);
  delivery("m3", "other", 0);
  delivery("m2", "s", 3);  // a second lease: attempts 2, lease 3

  // The sub == "s" test sits inside the ON clause, not in WHERE. m3's delivery for sub "other"
  // therefore fails to join, and m3 still appears with NULL delivery columns.
  const Cond on = (col(deliveries.topic) == col(messages.topic) && col(deliveries.sub) == "s") &&
                  col(deliveries.message_id) == col(messages.id);
  auto due = [&](int64_t now) {
    return conn->load<std::string>(
        build(Select()
                  .columns({messages.id})
                  .from(LeftJoin{messages, deliveries, on})
                  .where(col(messages.topic) == "t" &&
                         (is_null(deliveries.message_id) || col(deliveries.lease) <= now))
                  .order_by(asc(messages.id))
                  .limit(10)));
  };
  // At now 2, m1 (no delivery) and m3 (NULL-joined) are due. m2 is not, because its lease is now 3
  // after the second upsert, not 10.
  EXPECT_EQ(due(2), (std::vector<std::string>{"m1", "m3"}));
  // At now 3, m2's lease of 3 satisfies <=, so all three messages are due.
  EXPECT_EQ(due(3), (std::vector<std::string>{"m1", "m2", "m3"}));
  // The repeated upsert for m2 raised attempts from 1 to 2.
  EXPECT_EQ(conn->first<int32_t>(build(Select()
                                           .columns({deliveries.attempts})
                                           .from(deliveries)
                                           .where(col(deliveries.message_id) == "m2")
                                           .limit(1))),
            2);

  // An aggregate with no GROUP BY always returns exactly one row, which is why one<> suits even a
  // topic with no messages.
  auto stats = [&](const char* topic) {
    return conn->one<CountMin>(build(Select()
                                         .columns({count_star(), min_of(messages.created_at)})
                                         .from(messages)
                                         .where(col(messages.topic) == topic)));
  };
  EXPECT_EQ(stats("t").count, 3);
  EXPECT_EQ(stats("t").oldest, 5);
  EXPECT_EQ(stats("none").count, 0);
  EXPECT_EQ(stats("none").oldest, std::nullopt);

  // A locking read with a sum comparison, LIMIT and OFFSET; the lock is
  // written on PostgreSQL only and both engines accept the statement.
  conn->execute(build(
      Insert(tasks).row(InsertRow().set(tasks.id, "late").set(tasks.status, 1).set(tasks.started_at, 100))));
  conn->execute(build(
      Insert(tasks).row(InsertRow().set(tasks.id, "fresh").set(tasks.status, 1).set(tasks.started_at, 900))));
  // Wraps the locking read in a transaction. On SQLite, BEGIN IMMEDIATE takes the write lock up
  // front.
  conn->run_control(pg() ? "BEGIN" : "BEGIN IMMEDIATE");
  // With the default timeout_ms of 300, "late" gives 100+300=400, which is < 1000 and matches.
  // "fresh" gives 900+300=1200, which does not.
  auto timed_out =
      conn->load<std::string>(build(Select()
                                        .columns({tasks.id})
                                        .from(tasks)
                                        .where((col(tasks.status) == 1 && is_not_null(tasks.started_at)) &&
                                               col(tasks.started_at) + col(tasks.timeout_ms) < 1000)
                                        .order_by(asc(tasks.id))
                                        .limit(5)
                                        .offset(0)
                                        .for_update_skip_locked()));
  conn->run_control("COMMIT");
  EXPECT_EQ(timed_out, (std::vector<std::string>{"late"}));

  // GROUP BY with aggregates.
  struct Group {
    int32_t status = 0;
    int64_t n = 0;
    static constexpr auto columns() { return std::tuple{&Group::status, &Group::n}; }
  };
  // Only "late" and "fresh" exist in tasks in this test, both with status 1, so a single group
  // with n 2 is expected.
  auto groups = conn->load<Group>(build(Select()
                                            .columns({tasks.status, count_of(tasks.id)})
                                            .from(tasks)
                                            .group_by({tasks.status})
                                            .order_by(asc(tasks.status))));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].n, 2);
}

TEST_P(StatementShapesDbTest, UpdateReplaceAndTheDoNothingFallback) {
  // The note "keep" lets the later checks tell an untouched note from one reset to its default.
  conn->execute(
      build(Insert(tasks).row(InsertRow().set(tasks.id, "a").set(tasks.status, 1).set(tasks.note, "keep"))));

  // DO UPDATE with nothing to set degrades to DO NOTHING: the row stays.
  const Statement fallback =
      build(Insert(tasks)
                .row(InsertRow().set(tasks.id, "a").set(tasks.status, 5))
                .on_conflict_do_update({tasks.id}, Assignments().set_opt(tasks.note, std::nullopt)));
  // Neither conflict fallback touches the row, so both report 0 affected rows.
  EXPECT_EQ(conn->execute(fallback), 0);
  // Targetless DO NOTHING.
  EXPECT_EQ(
      conn->execute(build(
          Insert(tasks).row(InsertRow().set(tasks.id, "a").set(tasks.status, 6)).on_conflict_do_nothing())),
      0);
  // Status is still 1, not 5 or 6, confirming both conflicting inserts left the row alone.
  EXPECT_EQ(all_tasks().at(0).status, 1);

  // UPDATE with nullable, optional and expression values, guarded by WHERE.
  const int64_t changed = conn->execute(build(Update(tasks)
                                                  .set(tasks.status, 0)
                                                  .set(tasks.started_at, std::optional<int64_t>())
                                                  .set_opt(tasks.note, std::nullopt)
                                                  .set(tasks.timeout_ms, col(tasks.timeout_ms) + 5)
                                                  .where(col(tasks.id) == "a" && col(tasks.status) == 1)));
  EXPECT_EQ(changed, 1);
  auto row = all_tasks().at(0);
  EXPECT_EQ(row.status, 0);
  // note is unchanged because set_opt with nullopt skipped the column.
  EXPECT_EQ(row.note, "keep");
  EXPECT_EQ(row.timeout_ms, 305);

  // REPLACE runs on SQLite only. The old row is deleted and reinserted, so note returns to 'n' and
  // timeout_ms to 300 instead of 305.
  if (!pg()) {
    // REPLACE: the whole row goes, unnamed columns take their defaults.
    EXPECT_EQ(conn->execute(
                  build(Insert(tasks).row(InsertRow().set(tasks.id, "a").set(tasks.status, 4)).replace())),
              1);
    row = all_tasks().at(0);
    EXPECT_EQ(row.status, 4);
    EXPECT_EQ(row.note, "n");
    EXPECT_EQ(row.timeout_ms, 300);
  }

  // "zz" matches no row, so deleting by the list removes only "a" and reports 1.
  EXPECT_EQ(conn->execute(build(Delete(tasks).where(in_list(tasks.id, {"a", "zz"})))), 1);
  EXPECT_TRUE(all_tasks().empty());
}

// Runs every test once per dialect, with dialect_name naming each instance.
INSTANTIATE_TEST_SUITE_P(Dialects, StatementShapesDbTest,
                         ::testing::Values(Dialect::Sqlite, Dialect::Postgres), dialect_name);

}  // namespace
}  // namespace tarvel::sql::testing
