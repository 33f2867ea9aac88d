// Decoding query rows into row structs, against real databases in both
// dialects: the failure texts, all-or-nothing loads, single rows and rows
// read by column name.
#include <gtest/gtest.h>

#include "sql_test_db.h"

namespace tarvel::sql::testing {
namespace {

// Decoded by position: columns() lists the members in result order, so the first column fills pos
// and the second fills label.
struct ItemRow {
  int64_t pos = 0;
  std::string label;
  static constexpr auto columns() { return std::tuple{&ItemRow::pos, &ItemRow::label}; }
};

// Expects three columns, so a two-column result shows the short-row failure.
struct ThreeRow {
  int64_t a = 0;
  int64_t b = 0;
  int64_t c = 0;
  static constexpr auto columns() { return std::tuple{&ThreeRow::a, &ThreeRow::b, &ThreeRow::c}; }
};

// One field per decoded kind, in the order of the seven selected columns; the optional fields take
// a NULL as std::nullopt instead of failing.
struct KindsRow {
  int32_t status = 0;
  int64_t at = 0;
  double rate = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::optional<Bytes> blob;
  std::optional<int64_t> maybe;
  static constexpr auto columns() {
    return std::tuple{&KindsRow::status, &KindsRow::at,   &KindsRow::rate, &KindsRow::flag,
                      &KindsRow::note,   &KindsRow::blob, &KindsRow::maybe};
  }
};

// columns_by_name pairs each field with a column name, so one_by_name matches columns by name and
// ignores their position in the result.
struct LockRow {
  std::string lock_name;
  std::string owner_id;
  int64_t acquired_at = 0;
  int64_t expires_at = 0;
  static constexpr auto columns_by_name() {
    return std::tuple{by_name("lock_name", &LockRow::lock_name), by_name("owner_id", &LockRow::owner_id),
                      by_name("acquired_at", &LockRow::acquired_at),
                      by_name("expires_at", &LockRow::expires_at)};
  }
};

// A single named double column, used to show that by-name value failures carry no field prefix.
struct RateRow {
  double tokens = 0;
  static constexpr auto columns_by_name() { return std::tuple{by_name("tokens", &RateRow::tokens)}; }
};

class RowReaderTest : public DialectTest {
 protected:
  // items(pos, label) with labels "a".."e" at positions 1..5; `null_at`
  // (if any) holds NULL instead.
  void make_items(int null_at = 0) {
    // label is nullable so that make_items can store a NULL in one row.
    conn->execute(stmt("CREATE TABLE items (pos BIGINT NOT NULL, label TEXT)"));
    for (int i = 1; i <= 5; ++i) {
      // Row i gets the letter 'a' + i - 1, so i = 3 gives "c"; the default null_at of 0 never
      // matches because i starts at 1.
      SqlValue label = i == null_at ? SqlValue::null(SqlType::Text)
                                    : SqlValue::text(std::string(1, static_cast<char>('a' + i - 1)));
      // p(1) and p(2) give "$1, $2" on PostgreSQL and "?, ?" on SQLite.
      conn->execute(stmt("INSERT INTO items (pos, label) VALUES (" + p(1) + ", " + p(2) + ")",
                         {SqlValue::int64(i), label}));
    }
  }
  // The fixed order makes index checks and first-row reads predictable.
  Statement items_in_order() { return stmt("SELECT pos, label FROM items ORDER BY pos"); }
};

TEST_P(RowReaderTest, DecodesEveryKindAndNullableColumns) {
  // The PostgreSQL text casts each value to an exact type; the SQLite text uses plain literals,
  // with 1 as the boolean and x'00ff' as the blob.
  auto row = conn->one<KindsRow>(
      stmt(sql("SELECT 7::int4, 9000000000::int8, 0.25::float8, true, 'é'::text, '\\x00ff'::bytea, "
               "NULL::int8",
               "SELECT 7, 9000000000, 0.25, 1, 'é', x'00ff', NULL")));
  EXPECT_EQ(row.status, 7);
  // 9000000000 does not fit in 32 bits, so this checks the 64-bit path.
  EXPECT_EQ(row.at, 9000000000);
  EXPECT_EQ(row.rate, 0.25);
  EXPECT_TRUE(row.flag);
  EXPECT_EQ(row.note, "é");
  EXPECT_EQ(row.blob, (Bytes{0x00, 0xff}));
  EXPECT_EQ(row.maybe, std::nullopt);
}

TEST_P(RowReaderTest, LoadKeepsResultOrderAndEmptyResultIsNoFailure) {
  make_items();
  // With DESC order, rows[0] holds pos 5 and rows[4] holds label "a", so load keeps the order of
  // the result.
  auto rows = conn->load<ItemRow>(stmt("SELECT pos, label FROM items ORDER BY pos DESC"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].pos, 5);
  EXPECT_EQ(rows[4].label, "a");

  Statement none = stmt("SELECT pos, label FROM items WHERE pos > 99");
  EXPECT_TRUE(conn->load<ItemRow>(none).empty());
  // On an empty result first returns std::nullopt, while one throws a storage fault with "Record
  // not found".
  EXPECT_EQ(conn->first<ItemRow>(none), std::nullopt);
  StorageFault f = storage_fault_of([&] { conn->one<ItemRow>(none); });
  EXPECT_EQ(f.message, "Record not found");

  // A single-column result reads into plain values.
  auto labels = conn->load<std::string>(stmt("SELECT label FROM items ORDER BY pos"));
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_P(RowReaderTest, NullInALaterRowFailsTheWholeLoad) {
  // Row 3 holds a NULL label and ItemRow::label is not optional, so load throws although rows 1
  // and 2 decode; no partial vector is returned.
  make_items(/*null_at=*/3);
  try {
    conn->load<ItemRow>(items_in_order());
    FAIL() << "load succeeded";
  } catch (const QueueError& e) {
    // QueueError::what() prefixes the storage message with "storage error: ".
    EXPECT_STREQ(e.what(), "storage error: Unexpected null for non-null column");
  }
  // Optional fields take the NULL as absent; a single-row read looks at the
  // first row only, so the bad third row does not matter to it.
  struct OptRow {
    int64_t pos = 0;
    std::optional<std::string> label;
    static constexpr auto columns() { return std::tuple{&OptRow::pos, &OptRow::label}; }
  };
  auto rows = conn->load<OptRow>(items_in_order());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].label, std::nullopt);
  // one decodes only the first row, whose label is "a".
  EXPECT_EQ(conn->one<ItemRow>(items_in_order()).label, "a");
}

TEST_P(RowReaderTest, ShortRowFailsAndExtraColumnsAreIgnored) {
  // ThreeRow asks for a third column that the row lacks; in the opposite case, with more columns
  // than columns() lists, the extra ones are skipped.
  StorageFault f =
      storage_fault_of([&] { conn->load<ThreeRow>(stmt(sql("SELECT 1::int8, 2::int8", "SELECT 1, 2"))); });
  EXPECT_EQ(f.message, "Unexpected end of row");
  auto row = conn->one<ItemRow>(stmt(sql("SELECT 4::int8, 'x', 'ignored'", "SELECT 4, 'x', 'ignored'")));
  EXPECT_EQ(row.pos, 4);
  EXPECT_EQ(row.label, "x");
}

TEST_P(RowReaderTest, InvalidUtf8IsRefusedWithTheColumnName) {
  struct Case {
    std::string hex;
    std::string inner;
  };
  // Each case pairs the hex of a column's raw bytes with the message text expected after the field
  // prefix; each index counts bytes from the start of the value.
  const Case cases[] = {
      {"41ff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"41e282", "incomplete utf-8 byte sequence from index 1"},
      {"e228a1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"f0908028", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
  };
  for (const Case& c : cases) {
    // PostgreSQL cannot hold invalid UTF-8 in a text value of a UTF-8
    // database; a bytea read as text delivers the same raw bytes.
    Statement s = stmt(
        sql("SELECT '\\x" + c.hex + "'::bytea AS name", "SELECT CAST(x'" + c.hex + "' AS TEXT) AS name"));
    // The quoted field name comes from the column alias "AS name".
    StorageFault f = storage_fault_of([&] { conn->load<std::string>(s); });
    EXPECT_EQ(f.message, "Error deserializing field 'name': " + c.inner) << c.hex;
  }
  // A valid multi-byte sequence read as text comes back unchanged.
  EXPECT_EQ(conn->one<std::string>(stmt(sql("SELECT '\\xe282ac'::bytea", "SELECT x'e282ac'"))),
            "\xe2\x82\xac");
}

TEST_P(RowReaderTest, IntegerAndBooleanWidths) {
  // SQLite converts stored integers to any width, and a nonzero value such as 2 reads as true.
  if (!pg()) {
    // The engine converts whatever is stored: no width failures.
    EXPECT_EQ(conn->one<int32_t>(stmt("SELECT 7")), 7);
    EXPECT_EQ(conn->one<int64_t>(stmt("SELECT 7")), 7);
    EXPECT_TRUE(conn->one<bool>(stmt("SELECT 2")));
    EXPECT_FALSE(conn->one<bool>(stmt("SELECT 0")));
    return;
  }
  // An int8 column read into int32 delivers 8 bytes against the 4 expected; the positional reader
  // adds the alias "status" to the message.
  StorageFault f = storage_fault_of([&] { conn->load<int32_t>(stmt("SELECT 7::int8 AS status")); });
  EXPECT_EQ(f.message,
            "Error deserializing field 'status': Received more bytes (8) than the 4-byte value "
            "expected: the declared type of the column may not match its actual type");
  f = storage_fault_of([&] { conn->load<int64_t>(stmt("SELECT 7::int4 AS failed_at")); });
  EXPECT_EQ(f.message,
            "Error deserializing field 'failed_at': Received fewer bytes (4) than the 8-byte value "
            "expected: the declared type of the column may not match its actual type");
  f = storage_fault_of([&] { conn->load<double>(stmt("SELECT 1.5::float4 AS tokens")); });
  EXPECT_EQ(f.message,
            "Error deserializing field 'tokens': Received fewer bytes (4) than the 8-byte floating "
            "point value expected: the declared type of the column may not match its actual type");
  // An empty bytea cannot be a boolean; a single byte reads as true when nonzero (0x02) and false
  // when zero (0x00).
  f = storage_fault_of([&] { conn->load<bool>(stmt("SELECT ''::bytea AS has_deps")); });
  EXPECT_EQ(f.message, "Error deserializing field 'has_deps': Received an empty response from the server");
  EXPECT_TRUE(conn->one<bool>(stmt("SELECT '\\x02'::bytea AS has_deps")));
  EXPECT_FALSE(conn->one<bool>(stmt("SELECT '\\x00'::bytea AS has_deps")));
}

TEST_P(RowReaderTest, RowsReadByColumnName) {
  // Column order does not matter; the first of two equal names wins.
  auto lock = conn->one_by_name<LockRow>(
      stmt(sql("SELECT 5::int8 AS expires_at, 'me' AS owner_id, 'l1' AS lock_name, "
               "'shadow' AS lock_name, 3::int8 AS acquired_at",
               "SELECT 5 AS expires_at, 'me' AS owner_id, 'l1' AS lock_name, "
               "'shadow' AS lock_name, 3 AS acquired_at")));
  EXPECT_EQ(lock.lock_name, "l1");
  EXPECT_EQ(lock.owner_id, "me");
  EXPECT_EQ(lock.acquired_at, 3);
  EXPECT_EQ(lock.expires_at, 5);

  // Names match byte for byte: letter case counts.
  StorageFault f = storage_fault_of([&] {
    // The quoted alias keeps its capital letter on PostgreSQL, so no column is named exactly
    // lock_name and the lookup fails.
    conn->one_by_name<LockRow>(
        stmt(sql("SELECT 'l1' AS \"Lock_name\", 'me' AS owner_id, 3::int8 AS acquired_at, "
                 "5::int8 AS expires_at",
                 "SELECT 'l1' AS Lock_name, 'me' AS owner_id, 3 AS acquired_at, 5 AS expires_at")));
  });
  EXPECT_EQ(f.message, "Column `lock_name` was not present in query");

  f = storage_fault_of([&] {
    // A NULL owner_id cannot fill a non-optional string, so the by-name read fails as a positional
    // one would.
    conn->one_by_name<LockRow>(
        stmt(sql("SELECT 'l1' AS lock_name, NULL::text AS owner_id, 3::int8 AS acquired_at, "
                 "5::int8 AS expires_at",
                 "SELECT 'l1' AS lock_name, NULL AS owner_id, 3 AS acquired_at, 5 AS expires_at")));
  });
  EXPECT_EQ(f.message, "Unexpected null for non-null column");

  // No row is the not-found outcome, not a decoding failure.
  EXPECT_EQ(conn->first_by_name<RateRow>(stmt("SELECT 1.5 AS tokens WHERE 1 = 0")), std::nullopt);

  // Unlike positional reads, these messages lack the "Error deserializing field" prefix.
  if (pg()) {
    // Value checks by name are not wrapped with the column name.
    f = storage_fault_of([&] { conn->one_by_name<RateRow>(stmt("SELECT 1.5::float4 AS tokens")); });
    EXPECT_EQ(f.message,
              "Received fewer bytes (4) than the 8-byte floating point value expected: the "
              "declared type of the column may not match its actual type");
    f = storage_fault_of([&] {
      // A 16-byte value against the 8 expected gives the "more bytes" form of the message.
      conn->one_by_name<RateRow>(stmt("SELECT '\\x000102030405060708090a0b0c0d0e0f'::bytea AS tokens"));
    });
    EXPECT_EQ(f.message,
              "Received more bytes (16) than the 8-byte floating point value expected: the "
              "declared type of the column may not match its actual type");
  } else {
    // SQLite converts the literal 1.5 straight into the double field.
    EXPECT_EQ(conn->one_by_name<RateRow>(stmt("SELECT 1.5 AS tokens")).tokens, 1.5);
  }
}

// Each TEST_P runs once per dialect, and dialect_name appends "Sqlite" or "Postgres" to the test
// name.
INSTANTIATE_TEST_SUITE_P(Dialects, RowReaderTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         dialect_name);

}  // namespace
}  // namespace tarvel::sql::testing
