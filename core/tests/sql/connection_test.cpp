// Running statements on real connections of both dialects: binds of every
// type, row counts, errors with their codes, the prepared-statement cache
// and transactions.
#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>
#include <algorithm>
#include <filesystem>

#include <limits>

#include "sql_test_db.h"

namespace tarvel::sql::testing {
namespace {

struct ValuesRow {
  std::optional<int32_t> i4;
  std::optional<int64_t> i8;
  std::optional<double> f8;
  std::optional<bool> b;
  std::optional<std::string> t;
  std::optional<Bytes> y;
  static constexpr auto columns() {
    return std::tuple{&ValuesRow::i4, &ValuesRow::i8, &ValuesRow::f8,
                      &ValuesRow::b,  &ValuesRow::t,  &ValuesRow::y};
  }
};

class ConnectionTest : public DialectTest {
 protected:
  void make_values_table() {
    conn->execute(
        stmt(sql("CREATE TABLE vals (id INT PRIMARY KEY, i4 INTEGER, i8 BIGINT, "
                 "f8 DOUBLE PRECISION, b BOOLEAN, t TEXT, y BYTEA)",
                 "CREATE TABLE vals (id INTEGER PRIMARY KEY, i4 INTEGER, i8 INTEGER, "
                 "f8 REAL, b INTEGER, t TEXT, y BLOB)")));
  }
  void insert_values(int id, std::vector<SqlValue> values) {
    values.insert(values.begin(), SqlValue::int32(id));
    std::string text = "INSERT INTO vals (id, i4, i8, f8, b, t, y) VALUES (";
    for (int i = 1; i <= 7; ++i) text += (i > 1 ? ", " : "") + p(i);
    conn->execute(stmt(text + ")", std::move(values)));
  }
  void make_unique_table() { conn->execute(stmt("CREATE TABLE uv (k TEXT PRIMARY KEY, u TEXT UNIQUE)")); }
  int64_t count_rows(const std::string& table) {
    return conn->one<int64_t>(stmt("SELECT COUNT(*) FROM " + table));
  }
  Statement insert_uv(const std::string& k, const std::string& u, bool cacheable = true) {
    return stmt("INSERT INTO uv (k, u) VALUES (" + p(1) + ", " + p(2) + ")",
                {SqlValue::text(k), SqlValue::text(u)}, cacheable);
  }
};

TEST_P(ConnectionTest, BindsOfEveryTypeRoundTrip) {
  make_values_table();
  insert_values(1,
                {SqlValue::int32(std::numeric_limits<int32_t>::min()),
                 SqlValue::int64(std::numeric_limits<int64_t>::max()), SqlValue::float64(-0.125),
                 SqlValue::boolean(true), SqlValue::text("héllo ✓"), SqlValue::bytes(Bytes{0, 255, 10, 0})});
  insert_values(
      2, {SqlValue::null(SqlType::Int32), SqlValue::null(SqlType::Int64), SqlValue::null(SqlType::Float64),
          SqlValue::null(SqlType::Bool), SqlValue::null(SqlType::Text), SqlValue::null(SqlType::Bytes)});
  insert_values(
      3, {SqlValue::int32(0), SqlValue::int64(std::numeric_limits<int64_t>::min()), SqlValue::float64(1e300),
          SqlValue::boolean(false), SqlValue::text(""), SqlValue::bytes(Bytes{})});

  auto rows = conn->load<ValuesRow>(stmt("SELECT i4, i8, f8, b, t, y FROM vals ORDER BY id"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].i4, std::numeric_limits<int32_t>::min());
  EXPECT_EQ(rows[0].i8, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rows[0].f8, -0.125);
  EXPECT_EQ(rows[0].b, true);
  EXPECT_EQ(rows[0].t, "héllo ✓");
  EXPECT_EQ(rows[0].y, (Bytes{0, 255, 10, 0}));

  EXPECT_FALSE(rows[1].i4 || rows[1].i8 || rows[1].f8 || rows[1].b || rows[1].t || rows[1].y);

  EXPECT_EQ(rows[2].i8, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(rows[2].f8, 1e300);
  EXPECT_EQ(rows[2].b, false);
  EXPECT_EQ(rows[2].t, std::string());
  EXPECT_EQ(rows[2].y, Bytes{});
  // Empty text and blob are stored as empty values, not as NULL.
  EXPECT_EQ(conn->one<int64_t>(stmt("SELECT COUNT(*) FROM vals WHERE id = 3 AND t IS NOT NULL "
                                    "AND y IS NOT NULL")),
            1);
}

TEST_P(ConnectionTest, ArrayBinds) {
  if (!pg()) {
    StorageFault f =
        storage_fault_of([&] { conn->execute(stmt("SELECT ?", {SqlValue::text_array({"a"})})); });
    EXPECT_EQ(f.message, "cannot bind a text[] value on SQLite");
    return;
  }
  using Strings = std::vector<std::string>;
  for (const Strings& items : {Strings{}, Strings{""}, Strings{"b", "a", "ü"}}) {
    auto got = conn->load<std::string>(
        stmt("SELECT x FROM unnest($1) AS u(x) ORDER BY x", {SqlValue::text_array(items)}));
    Strings want = items;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(conn->load<int64_t>(stmt("SELECT x FROM unnest($1) AS u(x) ORDER BY x",
                                     {SqlValue::int64_array({9, -1, 1LL << 40})})),
            (std::vector<int64_t>{-1, 9, 1LL << 40}));
  EXPECT_EQ(conn->load<int32_t>(
                stmt("SELECT x FROM unnest($1) AS u(x) ORDER BY x", {SqlValue::int32_array({1, 0})})),
            (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(conn->one<int64_t>(stmt("SELECT COUNT(*) FROM generate_series(1, 5) AS g(v) "
                                    "WHERE v = ANY($1)",
                                    {SqlValue::int64_array({})})),
            0);
}

TEST_P(ConnectionTest, ExecuteCountsRowsWritten) {
  make_unique_table();
  EXPECT_EQ(conn->execute(insert_uv("a", "1")), 1);
  EXPECT_EQ(conn->execute(insert_uv("b", "2")), 1);
  EXPECT_EQ(conn->execute(stmt("UPDATE uv SET u = u || 'x'")), 2);
  EXPECT_EQ(conn->execute(stmt("UPDATE uv SET u = 'z' WHERE k = 'none'")), 0);
  // A statement that writes nothing reports 0, not an earlier count.
  EXPECT_EQ(conn->execute(stmt("SELECT k FROM uv")), 0);
  EXPECT_EQ(conn->execute(stmt("CREATE TABLE other (x INTEGER)")), 0);
  // Rows returned by a write are read like any query.
  auto keys = conn->load<std::string>(stmt("DELETE FROM uv WHERE k = 'a' RETURNING k"));
  EXPECT_EQ(keys, std::vector<std::string>{"a"});
}

TEST_P(ConnectionTest, UniqueViolationKeepsTheDatabaseCodeAndMessage) {
  make_unique_table();
  conn->execute(insert_uv("a", "1"));
  try {
    conn->execute(insert_uv("a", "2"));
    FAIL() << "duplicate key accepted";
  } catch (const QueueError& e) {
    EXPECT_TRUE(is_unique_violation(e));
    const auto& f = std::get<StorageFault>(e.payload());
    if (pg()) {
      EXPECT_EQ(f.sqlstate, "23505");
      EXPECT_EQ(f.message, "duplicate key value violates unique constraint \"uv_pkey\"");
    } else {
      EXPECT_EQ(f.sqlite_code, SQLITE_CONSTRAINT_PRIMARYKEY);
      EXPECT_EQ(f.message, "UNIQUE constraint failed: uv.k");
    }
    EXPECT_EQ(e.what(), "storage error: " + f.message);
  }
  try {
    conn->execute(insert_uv("b", "1"));
    FAIL() << "duplicate unique value accepted";
  } catch (const QueueError& e) {
    EXPECT_TRUE(is_unique_violation(e));
    if (!pg()) {
      EXPECT_EQ(std::get<StorageFault>(e.payload()).sqlite_code, SQLITE_CONSTRAINT_UNIQUE);
    }
  }
  try {
    conn->execute(stmt("SELEC 1"));
    FAIL() << "syntax error accepted";
  } catch (const QueueError& e) {
    EXPECT_FALSE(is_unique_violation(e));
    const auto& f = std::get<StorageFault>(e.payload());
    if (pg()) {
      EXPECT_EQ(f.sqlstate, "42601");
      EXPECT_EQ(f.message, "syntax error at or near \"SELEC\"");
    } else {
      EXPECT_EQ(f.sqlite_code, SQLITE_ERROR);
      EXPECT_EQ(f.message, "near \"SELEC\": syntax error");
    }
  }
  EXPECT_FALSE(is_unique_violation(QueueError::config("x")));
}

TEST_P(ConnectionTest, TakenKeyIsAnAnswerAndOtherFailuresStillThrow) {
  make_unique_table();
  EXPECT_EQ(conn->execute_unless_key_taken(insert_uv("a", "1")), WriteOutcome::Done);
  EXPECT_EQ(conn->execute_unless_key_taken(insert_uv("a", "2")), WriteOutcome::KeyTaken);
  EXPECT_EQ(conn->execute_unless_key_taken(insert_uv("b", "1")), WriteOutcome::KeyTaken);
  EXPECT_THROW(conn->execute_unless_key_taken(stmt("SELEC 1")), QueueError);
  EXPECT_EQ(conn->load<std::string>(stmt("SELECT k FROM uv")), std::vector<std::string>{"a"});
}

TEST_P(ConnectionTest, CacheKeepsCacheableStatementsOnce) {
  make_unique_table();
  const size_t base = conn->cached_statement_count();
  Statement count = stmt("SELECT COUNT(*) FROM uv");
  conn->one<int64_t>(count);
  conn->one<int64_t>(count);
  EXPECT_EQ(conn->cached_statement_count(), base + 1);
  conn->execute(insert_uv("a", "1"));
  conn->execute(insert_uv("b", "2"));
  EXPECT_EQ(conn->cached_statement_count(), base + 2);

  // A failing execution leaves the cache as it was and the statement usable.
  EXPECT_THROW(conn->execute(insert_uv("a", "3")), QueueError);
  EXPECT_EQ(conn->cached_statement_count(), base + 2);
  EXPECT_EQ(conn->execute(insert_uv("c", "3")), 1);

  // Statements not marked cacheable never enter the cache...
  for (int i = 0; i < 3; ++i) {
    conn->execute(insert_uv("n" + std::to_string(i), "n" + std::to_string(i), false));
  }
  EXPECT_EQ(conn->cached_statement_count(), base + 2);
  EXPECT_EQ(count_rows("uv"), 6);

  // ...and are released after their execution: the engine holds exactly the
  // cached statements.
  if (pg()) {
    auto held = conn->one<int64_t>(stmt("SELECT COUNT(*) FROM pg_prepared_statements", {}, false));
    EXPECT_EQ(static_cast<size_t>(held), conn->cached_statement_count());
  } else {
    sqlite3* db = static_cast<SqliteConnection&>(*conn).handle();
    size_t held = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
      EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
      ++held;
    }
    EXPECT_EQ(held, conn->cached_statement_count());
  }
}

TEST_P(ConnectionTest, CacheKeyFollowsTheIdListForms) {
  make_unique_table();
  for (const char* k : {"a", "b", "c"}) conn->execute(insert_uv(k, k));
  const size_t base = conn->cached_statement_count();
  if (pg()) {
    // An id list is one array bind: one entry whatever the number of ids.
    Statement in = stmt("DELETE FROM uv WHERE uv.k = ANY($1)", {SqlValue::text_array({"x"})});
    conn->execute(in);
    in.binds = {SqlValue::text_array({"x", "y", "z"})};
    conn->execute(in);
    EXPECT_EQ(conn->cached_statement_count(), base + 1);
    // The same text with other bind types is another entry.
    conn->one<bool>(stmt("SELECT $1 IS NULL", {SqlValue::int64(1)}));
    conn->one<bool>(stmt("SELECT $1 IS NULL", {SqlValue::int64(2)}));
    conn->one<bool>(stmt("SELECT $1 IS NULL", {SqlValue::null(SqlType::Int64)}));
    EXPECT_EQ(conn->cached_statement_count(), base + 2);
    conn->one<bool>(stmt("SELECT $1 IS NULL", {SqlValue::text("x")}));
    EXPECT_EQ(conn->cached_statement_count(), base + 3);
  } else {
    // A list with elements is one "?" each and is never kept; two batches of
    // different sizes leave no entry.
    EXPECT_EQ(conn->execute(stmt("DELETE FROM uv WHERE uv.k IN (?)", {SqlValue::text("a")}, false)), 1);
    EXPECT_EQ(conn->execute(stmt("DELETE FROM uv WHERE uv.k IN (?, ?)",
                                 {SqlValue::text("b"), SqlValue::text("zz")}, false)),
              1);
    EXPECT_EQ(conn->cached_statement_count(), base);
    // The empty list is a fixed text: kept once and reused.
    Statement empty = stmt("DELETE FROM uv WHERE 1=0");
    EXPECT_EQ(conn->execute(empty), 0);
    EXPECT_EQ(conn->execute(empty), 0);
    EXPECT_EQ(conn->cached_statement_count(), base + 1);
    EXPECT_EQ(count_rows("uv"), 1);
  }
}

TEST_P(ConnectionTest, TransactionsCommitAndRollBack) {
  make_unique_table();
  with_transaction(*conn, TxBegin::Immediate, [&] { conn->execute(insert_uv("a", "1")); });
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(count_rows("uv"), 1);

  EXPECT_THROW(with_transaction(*conn, TxBegin::Immediate,
                                [&] {
                                  conn->execute(insert_uv("b", "2"));
                                  conn->execute(insert_uv("a", "3"));  // unique violation
                                }),
               QueueError);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(count_rows("uv"), 1);

  // Returns the body's value; the connection is usable after a failed
  // transaction (PostgreSQL's aborted state is rolled back).
  int64_t n = with_transaction(*conn, TxBegin::Deferred, [&] {
    conn->execute(insert_uv("c", "3"));
    return count_rows("uv");
  });
  EXPECT_EQ(n, 2);

  // A statement first prepared inside a transaction that rolls back stays
  // prepared for later use.
  Statement remove_c = stmt("DELETE FROM uv WHERE k = " + p(1), {SqlValue::text("c")});
  {
    Transaction tx(*conn);
    conn->execute(insert_uv("d", "4"));
    EXPECT_EQ(conn->execute(remove_c), 1);
    tx.rollback();
  }
  {
    Transaction tx(*conn);
    conn->execute(insert_uv("e", "5"));
    // Dropped without commit: rolled back.
  }
  EXPECT_EQ(count_rows("uv"), 2);
  EXPECT_EQ(conn->execute(remove_c), 1);
  EXPECT_EQ(count_rows("uv"), 1);
}

TEST_P(ConnectionTest, NestedTransactionsUseSavepoints) {
  make_unique_table();
  {
    Transaction outer(*conn, TxBegin::Immediate);
    EXPECT_FALSE(outer.is_savepoint());
    conn->execute(insert_uv("a", "1"));
    {
      Transaction inner(*conn);
      EXPECT_TRUE(inner.is_savepoint());
      conn->execute(insert_uv("b", "2"));
      // An error inside the savepoint is undone with it; the outer level
      // goes on (also on PostgreSQL, where the error aborted the savepoint).
      EXPECT_THROW(conn->execute(insert_uv("a", "9")), QueueError);
    }
    with_transaction(*conn, TxBegin::Deferred, [&] {
      conn->execute(insert_uv("c", "3"));
      with_transaction(*conn, TxBegin::Deferred, [&] { conn->execute(insert_uv("d", "4")); });
    });
    EXPECT_TRUE(conn->in_transaction());
    outer.commit();
  }
  EXPECT_EQ(conn->load<std::string>(stmt("SELECT k FROM uv ORDER BY k")),
            (std::vector<std::string>{"a", "c", "d"}));

  // A committed savepoint is still undone by the outer rollback.
  {
    Transaction outer(*conn);
    {
      Transaction inner(*conn);
      conn->execute(insert_uv("e", "5"));
      inner.commit();
    }
  }
  EXPECT_EQ(count_rows("uv"), 3);
  EXPECT_FALSE(conn->in_transaction());
}

TEST_P(ConnectionTest, StatementsAreResetAfterUse) {
  make_unique_table();
  for (const char* k : {"a", "b", "c"}) conn->execute(insert_uv(k, k));
  Transaction tx(*conn, TxBegin::Immediate);
  // A single-row read stops after the first row; a failed insert stops at
  // its error. Neither may leave a statement running into the commit.
  EXPECT_EQ(conn->one<std::string>(stmt("SELECT k FROM uv ORDER BY k")), "a");
  EXPECT_THROW(conn->execute(insert_uv("a", "x")), QueueError);
  if (pg()) {
    tx.rollback();
    return;
  }
  sqlite3* db = static_cast<SqliteConnection&>(*conn).handle();
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s)) {
    EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
  }
  conn->execute(insert_uv("d", "d"));
  tx.commit();
  EXPECT_EQ(count_rows("uv"), 4);
}

TEST_P(ConnectionTest, HeldBackWritesFailWithTheirOwnError) {
  make_unique_table();
  conn->execute(insert_uv("a", "1"));
  const StorageFault direct = storage_fault_of([&] { conn->execute(insert_uv("a", "2")); });

  // Held back to the commit (PostgreSQL), a write fails there with the error
  // it meets when run at once, and takes its transaction with it.
  const StorageFault at_commit = storage_fault_of([&] {
    with_transaction(*conn, TxBegin::Immediate, [&] {
      conn->execute_deferred(insert_uv("b", "2"));
      conn->execute_deferred(insert_uv("a", "9"));
    });
  });
  EXPECT_EQ(at_commit.message, direct.message);
  EXPECT_EQ(at_commit.sqlstate, direct.sqlstate);
  EXPECT_EQ(at_commit.sqlite_code, direct.sqlite_code);
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(count_rows("uv"), 1);

  // The key a held-back write finds taken is its own failure, not the answer
  // of the write after it (whose key, u = 1, is taken too).
  const StorageFault before_unique = storage_fault_of([&] {
    Transaction tx(*conn);
    conn->execute_deferred(insert_uv("a", "3"));
    (void)conn->execute_unless_key_taken(insert_uv("c", "1"));
  });
  EXPECT_EQ(before_unique.message, direct.message);

  // Rolled back, a held-back write leaves nothing; outside a transaction
  // one runs at once.
  {
    Transaction tx(*conn);
    conn->execute_deferred(insert_uv("d", "4"));
    tx.rollback();
  }
  conn->execute_deferred(insert_uv("e", "5"));
  EXPECT_EQ(conn->load<std::string>(stmt("SELECT k FROM uv ORDER BY k")),
            (std::vector<std::string>{"a", "e"}));
}

TEST_P(ConnectionTest, ReadsRunTogetherHandEachRowWithItsStatement) {
  make_unique_table();
  conn->execute(insert_uv("a", "1"));
  conn->execute(insert_uv("b", "2"));
  const std::vector<Statement> reads{stmt("SELECT k FROM uv ORDER BY k"),
                                     stmt("SELECT k FROM uv WHERE k = 'z'"),
                                     stmt("SELECT u FROM uv WHERE k = 'b'")};
  std::vector<std::pair<size_t, std::string>> rows;
  auto collect = [&](size_t i, const RowView& row) { rows.emplace_back(i, decode_row<std::string>(row)); };
  conn->query_each(reads, collect);
  EXPECT_EQ(rows, (std::vector<std::pair<size_t, std::string>>{{0, "a"}, {0, "b"}, {2, "2"}}));

  // A write held back before them runs first; a failing read throws its own
  // error, and the connection serves the next call.
  rows.clear();
  const StorageFault direct = storage_fault_of([&] { conn->execute(stmt("SELECT k FROM missing_table")); });
  const StorageFault failed = storage_fault_of([&] {
    with_transaction(*conn, TxBegin::Immediate, [&] {
      conn->execute_deferred(insert_uv("c", "3"));
      conn->query_each(std::vector<Statement>{stmt("SELECT COUNT(*) FROM uv"),
                                              stmt("SELECT k FROM missing_table"), stmt("SELECT 1")},
                       collect);
    });
  });
  EXPECT_EQ(failed.message, direct.message);
  EXPECT_FALSE(conn->in_transaction());
  conn->query_each(reads, collect);
  EXPECT_EQ(rows.back(), (std::pair<size_t, std::string>{2, "2"}));
  EXPECT_EQ(count_rows("uv"), 2);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConnectionTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         dialect_name);

// ---- SQLite only --------------------------------------------------------------

class SqliteOnlyTest : public DialectTest {};

TEST_P(SqliteOnlyTest, NewConnectionsCarryTheStorePragmas) {
  EXPECT_EQ(conn->one<std::string>(stmt("PRAGMA journal_mode")), "wal");
  EXPECT_EQ(conn->one<int64_t>(stmt("PRAGMA busy_timeout")), 5000);
  EXPECT_EQ(conn->one<int64_t>(stmt("PRAGMA journal_size_limit")), 67108864);
  EXPECT_EQ(conn->one<int64_t>(stmt("PRAGMA synchronous")), 1);  // NORMAL
  EXPECT_EQ(conn->cached_statement_count(), 4u);                 // only this test's reads

  // The journal mode is stored in the file: a plain connection that runs no
  // setup finds it too.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

TEST_P(SqliteOnlyTest, OpenFailureCarriesTheEngineError) {
  StorageFault f = storage_fault_of([&] { SqliteConnection::open(db_path() + "/missing-folder/x.db"); });
  EXPECT_EQ(f.sqlite_code, SQLITE_CANTOPEN);
  EXPECT_EQ(f.message, "unable to open database file");
}

TEST_P(SqliteOnlyTest, FileUriNamesAreAccepted) {
  const std::string path = db_path() + ".uri.db";
  auto uri_conn = SqliteConnection::open("file:" + path + "?cache=private");
  uri_conn->execute(stmt("CREATE TABLE t (x INTEGER)"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists("file:" + path + "?cache=private"));
}

TEST_P(SqliteOnlyTest, ImmediateAndExclusiveTakeTheWriteLock) {
  conn->execute(stmt("CREATE TABLE t (x INTEGER)"));
  auto other = open_another();
  other->execute(stmt("PRAGMA busy_timeout = 0", {}, false));  // fail at once, no waiting
  for (TxBegin mode : {TxBegin::Immediate, TxBegin::Exclusive}) {
    Transaction tx(*conn, mode);
    // Past this process's line, as another process's writer comes.
    StorageFault f = storage_fault_of([&] { other->run_control("BEGIN IMMEDIATE"); });
    EXPECT_EQ(f.sqlite_code, SQLITE_BUSY);
    EXPECT_EQ(f.message, "database is locked");
    tx.commit();
  }
  // A deferred transaction takes no lock until it writes.
  Transaction tx(*conn, TxBegin::Deferred);
  Transaction second(*other, TxBegin::Immediate);
  second.commit();
}

TEST_P(SqliteOnlyTest, RefusesMalformedStatementInput) {
  StorageFault f = storage_fault_of([&] { conn->execute(stmt("SELECT ?, ?", {SqlValue::int32(1)})); });
  EXPECT_EQ(f.message, "statement has 2 placeholders but 1 values to bind");
  f = storage_fault_of([&] { conn->execute(stmt("CREATE TABLE a (x INTEGER); DROP TABLE a")); });
  EXPECT_EQ(f.message, "statement text holds more than one statement");
  EXPECT_EQ(conn->execute(stmt("CREATE TABLE a (x INTEGER); -- trailing comment")), 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SqliteOnlyTest, ::testing::Values(Dialect::Sqlite), dialect_name);

// ---- PostgreSQL only ----------------------------------------------------------

class PgOnlyTest : public DialectTest {};

TEST_P(PgOnlyTest, ConnectFailureCarriesTheClientError) {
  StorageFault f = storage_fault_of(
      [&] { PgConnection::connect("postgresql://postgres@127.0.0.1:1/none?connect_timeout=5"); });
  EXPECT_NE(f.message.find("127.0.0.1"), std::string::npos) << f.message;
  EXPECT_NE(f.message.back(), '\n');
}

TEST_P(PgOnlyTest, ParametersTravelInBinaryWithTheirTypes) {
  // The server sees each parameter with its declared type, also a NULL.
  EXPECT_EQ(
      conn->load<std::string>(stmt(
          "SELECT pg_typeof($1)::text UNION ALL SELECT pg_typeof($2)::text UNION ALL "
          "SELECT pg_typeof($3)::text UNION ALL SELECT pg_typeof($4)::text UNION ALL "
          "SELECT pg_typeof($5)::text UNION ALL SELECT pg_typeof($6)::text UNION ALL "
          "SELECT pg_typeof($7)::text",
          {SqlValue::int32(1), SqlValue::null(SqlType::Int64), SqlValue::float64(1), SqlValue::boolean(false),
           SqlValue::text(""), SqlValue::bytes(Bytes{}), SqlValue::int64_array({})})),
      (std::vector<std::string>{"integer", "bigint", "double precision", "boolean", "text", "bytea",
                                "bigint[]"}));
  EXPECT_EQ(conn->one<std::string>(stmt("SHOW client_encoding")), "UTF8");
}

TEST_P(PgOnlyTest, StatementsThatWaitForNoAnswerShareTheNextRoundTrip) {
  auto& pg = static_cast<PgConnection&>(*conn);
  conn->execute(stmt("CREATE TABLE uv (k TEXT PRIMARY KEY)"));
  auto insert = [](const char* k) { return stmt("INSERT INTO uv (k) VALUES ($1)", {SqlValue::text(k)}); };
  uint64_t before = pg.round_trips();
  // BEGIN, both inserts (the statement prepared on its first use) and COMMIT.
  with_transaction(*conn, TxBegin::Deferred, [&] {
    conn->execute_deferred(insert("a"));
    conn->execute_deferred(insert("b"));
  });
  EXPECT_EQ(pg.round_trips() - before, 1u);
  before = pg.round_trips();
  {
    Transaction tx(*conn);
    conn->execute_deferred(insert("c"));
    // Dropped before anything was sent: nothing to tell the server.
  }
  EXPECT_EQ(pg.round_trips() - before, 0u);
  EXPECT_EQ(conn->load<std::string>(stmt("SELECT k FROM uv ORDER BY k")),
            (std::vector<std::string>{"a", "b"}));
}

TEST_P(PgOnlyTest, ReadsThatWaitOnNoAnswerShareOneRoundTrip) {
  auto& pg = static_cast<PgConnection&>(*conn);
  std::vector<Statement> reads;
  for (int i = 0; i < 300; ++i) reads.push_back(stmt("SELECT " + p(1) + "::int", {SqlValue::int32(i)}));
  int64_t sum = 0;
  const uint64_t before = pg.round_trips();
  conn->query_each(reads, [&](size_t i, const RowView& row) {
    sum += decode_row<int32_t>(row) - static_cast<int64_t>(i);
  });
  EXPECT_EQ(pg.round_trips() - before, 1u);
  EXPECT_EQ(sum, 0);
}

TEST_P(PgOnlyTest, StatementsWhoseRoundTripsTurnSlowArePreparedAgainAndTheOldNamesLeaveOutsideATransaction) {
  auto& pg = static_cast<PgConnection&>(*conn);
  // Sleeps $1 ms: its round trips turn slow at will.
  const std::string text = "SELECT pg_sleep($1 / 1000.0)";
  auto sleep = [&](int64_t ms) { return stmt(text, {SqlValue::int64(ms)}); };
  auto name = [&] {
    return conn->first<std::string>(
        stmt("SELECT name FROM pg_prepared_statements WHERE statement = $1", {SqlValue::text(text)}, false));
  };
  auto names = [&] { return conn->load<std::string>(stmt("SELECT name FROM pg_prepared_statements", {}, false)); };
  // Past the server's custom plans, and fast enough to know.
  for (int i = 0; i < 8; ++i) conn->execute(sleep(0));
  const std::optional<std::string> first = name();
  ASSERT_TRUE(first);
  {
    Transaction tx(*conn);
    for (int i = 0; i < 3; ++i) conn->execute(sleep(20));
    EXPECT_EQ(pg.replans(), 1u);
    // Nothing is sent into the caller's transaction: the old name stays.
    const std::vector<std::string> inside = names();
    EXPECT_EQ(std::count(inside.begin(), inside.end(), *first), 1);
    tx.commit();
  }
  // They leave with the next round trip, probed at a checkout as well.
  conn->begin_checkout(true, nullptr);
  conn->execute(sleep(0));
  conn->end_checkout();
  const std::vector<std::string> after = names();
  EXPECT_EQ(std::count(after.begin(), after.end(), *first), 0);
  const std::optional<std::string> second = name();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
}

TEST_P(PgOnlyTest, TheCheckoutTravelsWithTheFirstStatement) {
  auto& pg = static_cast<PgConnection&>(*conn);
  conn->execute(stmt("CREATE TABLE t (x INTEGER)"));
  conn->run_control("SET search_path TO public");
  auto current_schema = [&] { return conn->one<std::string>(stmt("SELECT current_schema()::text")); };

  const uint64_t before = pg.round_trips();
  conn->begin_checkout(true, nullptr);
  conn->run_on_checkout("SET search_path TO " + schema_);
  // The probe is a transaction of its own, so the next transaction can still
  // choose its isolation first: probe, search path, BEGIN and SET
  // TRANSACTION go in the first round trip, then the read, then COMMIT.
  const std::string isolation = with_transaction(*conn, TxBegin::Deferred, [&] {
    conn->run_control("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    return conn->one<std::string>(stmt("SHOW transaction_isolation"));
  });
  EXPECT_EQ(isolation, "repeatable read");
  EXPECT_EQ(pg.round_trips() - before, 3u);
  EXPECT_EQ(current_schema(), schema_);
  conn->end_checkout();

  // A rollback undoes the search path set in its transaction; the checkout
  // sets it again before the next statement.
  conn->run_control("SET search_path TO public");
  conn->begin_checkout(true, nullptr);
  conn->run_on_checkout("SET search_path TO " + schema_);
  {
    Transaction tx(*conn);
    conn->execute(stmt("INSERT INTO t (x) VALUES (1)"));
    tx.rollback();
  }
  EXPECT_EQ(current_schema(), schema_);
  conn->end_checkout();
}

// A session-level counter: each run of the checkout statement adds one.
const std::string kCountCheckout =
    "SELECT set_config('tarvel.checkouts', (COALESCE(NULLIF(current_setting('tarvel.checkouts', true), ''), "
    "'0')::int + 1)::text, false)";

TEST_P(PgOnlyTest, CheckoutStatementsGoOncePerSession) {
  conn->execute(stmt("CREATE TABLE t (x INTEGER)"));
  int reopened = 0;
  auto reopen = [&]() -> std::unique_ptr<SqlConnection> {
    ++reopened;
    auto c = open_pg();
    c->execute(stmt("SET search_path TO " + schema_, {}, false));
    return c;
  };
  auto runs = [&] { return conn->one<std::string>(stmt("SELECT current_setting('tarvel.checkouts')")); };
  auto checkout = [&](bool probe) {
    conn->begin_checkout(probe, reopen);
    conn->run_on_checkout(kCountCheckout);
  };

  // Rolled back with the first transaction, it goes again with the next
  // statement, whose commit makes it the session's.
  checkout(true);
  {
    Transaction tx(*conn);
    conn->execute(stmt("INSERT INTO t (x) VALUES (1)"));
    tx.rollback();
  }
  EXPECT_EQ(runs(), "1");
  conn->end_checkout();
  // Later checkouts leave it out, whether or not they roll back.
  for (const bool commit : {true, false, true}) {
    checkout(true);
    {
      Transaction tx(*conn);
      conn->execute_deferred(stmt("INSERT INTO t (x) VALUES (2)"));
      if (commit) tx.commit();
    }
    EXPECT_EQ(runs(), "1");
    conn->end_checkout();
  }
  // A session ended by the server takes it along: the new connection of the
  // checkout runs it first.
  const auto pid = conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint"));
  open_pg()->execute(
      stmt("SELECT pg_terminate_backend($1, 5000)", {SqlValue::int32(static_cast<int32_t>(pid))}));
  checkout(true);
  with_transaction(*conn, TxBegin::Deferred, [&] { conn->execute_deferred(stmt("INSERT INTO t (x) VALUES (3)")); });
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(runs(), "1");
  EXPECT_NE(conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint")), pid);
  conn->end_checkout();
  EXPECT_EQ(conn->load<int32_t>(stmt("SELECT x FROM t ORDER BY x")), (std::vector<int32_t>{2, 2, 3}));
}

TEST_P(PgOnlyTest, ATransactionsFirstRoundTripIsSentAgainWhenTheSessionEndsUnderIt) {
  auto& pg = static_cast<PgConnection&>(*conn);
  conn->execute(stmt("CREATE TABLE t (x INTEGER)"));
  conn->execute(stmt("INSERT INTO t (x) VALUES (0)"));
  int reopened = 0;
  auto reopen = [&]() -> std::unique_ptr<SqlConnection> {
    ++reopened;
    return open_pg();
  };
  // Ends the session it runs on when that is the given one.
  auto end_session = [&](int64_t pid) {
    return stmt("SELECT x FROM t WHERE pg_backend_pid() <> $1 OR pg_terminate_backend($1) FOR UPDATE",
                {SqlValue::int32(static_cast<int32_t>(pid))});
  };
  const auto pid = conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint"));

  // BEGIN, the held insert and the locking read: the session ends under
  // them, nothing of them was committed, so they go whole to a new session
  // (no probe needed), where the transaction goes on and commits.
  conn->begin_checkout(true, reopen);
  conn->run_on_checkout("SET search_path TO " + schema_);
  uint64_t before = pg.round_trips();
  const auto read = with_transaction(*conn, TxBegin::Deferred, [&] {
    conn->execute_deferred(stmt("INSERT INTO t (x) VALUES (1)"));
    return conn->load<int32_t>(end_session(pid));
  });
  EXPECT_EQ(read, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(pg.round_trips() - before, 3u);  // the lost one, the one sent again, COMMIT
  EXPECT_NE(conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint")), pid);
  conn->end_checkout();

  // Lost after the first round trip of a transaction, the session took the
  // transaction with it: the next round trip fails and is not sent again
  // (it would run outside any transaction).
  const auto pid2 = conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint"));
  conn->begin_checkout(true, reopen);
  conn->run_on_checkout("SET search_path TO " + schema_);
  {
    Transaction tx(*conn);
    EXPECT_EQ(conn->load<int32_t>(stmt("SELECT x FROM t ORDER BY x FOR UPDATE")), (std::vector<int32_t>{0, 1}));
    open_pg()->execute(
        stmt("SELECT pg_terminate_backend($1, 5000)", {SqlValue::int32(static_cast<int32_t>(pid2))}));
    storage_fault_of([&] {
      conn->execute(stmt("INSERT INTO t (x) VALUES (2)"));
      tx.commit();
    });
  }
  EXPECT_EQ(reopened, 1);
  EXPECT_FALSE(conn->reusable());
  conn->end_checkout();

  // A round trip that commits is not sent again: the probe tells whether
  // the session was there.
  conn = open_pg();
  conn->execute(stmt("SET search_path TO " + schema_, {}, false));
  const auto pid3 = conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint"));
  conn->begin_checkout(true, reopen);
  storage_fault_of([&] { conn->execute(end_session(pid3)); });
  EXPECT_EQ(reopened, 1);
  conn->end_checkout();
  EXPECT_EQ(open_another()->load<int32_t>(stmt("SELECT x FROM t ORDER BY x")), (std::vector<int32_t>{0, 1}));
}

TEST_P(PgOnlyTest, AConnectionFoundDeadAtCheckoutIsReplaced) {
  conn->execute(stmt("CREATE TABLE t (x INTEGER)"));
  int reopened = 0;
  auto reopen = [&]() -> std::unique_ptr<SqlConnection> {
    ++reopened;
    return open_pg();
  };
  // The server ended the idle session: the checkout finds it gone and goes
  // on with a new connection.
  const auto pid = conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint"));
  open_pg()->execute(
      stmt("SELECT pg_terminate_backend($1, 5000)", {SqlValue::int32(static_cast<int32_t>(pid))}));
  conn->begin_checkout(true, reopen);
  conn->run_on_checkout("SET search_path TO " + schema_);
  EXPECT_NE(conn->one<int64_t>(stmt("SELECT pg_backend_pid()::bigint")), pid);
  EXPECT_EQ(reopened, 1);
  EXPECT_TRUE(conn->reusable());
  conn->end_checkout();

  // A checkout statement the server refuses stops the round trip before the
  // operation's statements; they are sent again on a new connection, once.
  conn->begin_checkout(false, reopen);
  conn->run_on_checkout("SET search_path TO " + schema_);
  conn->run_on_checkout("SELECT 1 / 0");
  const StorageFault f = storage_fault_of([&] {
    with_transaction(*conn, TxBegin::Deferred,
                     [&] { conn->execute_deferred(stmt("INSERT INTO t (x) VALUES (1)")); });
  });
  EXPECT_EQ(f.message, "division by zero");
  EXPECT_EQ(reopened, 2);
  conn->end_checkout();
  conn->execute(stmt("SET search_path TO " + schema_, {}, false));
  EXPECT_EQ(conn->one<int64_t>(stmt("SELECT COUNT(*) FROM t")), 0);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PgOnlyTest, ::testing::Values(Dialect::Postgres), dialect_name);

}  // namespace
}  // namespace tarvel::sql::testing
