// Records read through column mappings, against real databases in both
// dialects: each codec's conversion and that a codec fails with the plain
// reader's texts of the type the column is stored as.
#include <gtest/gtest.h>

#include <climits>

#include "sql_test_db.h"

namespace tarvel::sql::testing {
namespace {

// A single descriptor serves every field. The fault texts below name the query's column alias,
// such as 'mode' or 'cancel_requested', and not this descriptor.
constexpr Column kCol{"t", "c", SqlType::Text, false};

struct Coded {
  JobStatus status = JobStatus::Running;
  bool flag = false;
  TopicMode mode = TopicMode::Log;
  StepKind kind = StepKind::Sleep;
  std::string label;
};

// status int4, flag int4, mode text, a dropped int8, kind text, label text.
constexpr auto kCoded =
    row_columns<Coded>(std::tuple{field<StatusCode>(kCol, &Coded::status), field<IntFlag>(kCol, &Coded::flag),
                                  field<TopicModeText>(kCol, &Coded::mode), dropped<int64_t>(kCol),
                                  field<StepKindText>(kCol, &Coded::kind), field(kCol, &Coded::label)});

class ColumnCodecsTest : public DialectTest {
 protected:
  // The dropped int8 column is always 0 and the label is always 'x'. Only the four coded values
  // vary per case, and they are bound as int32 and text to match the casts.
  Coded read(int64_t status, int64_t flag, const std::string& mode, const std::string& kind) {
    return conn->one(
        stmt(sql("SELECT $1::int4, $2::int4, $3::text, 0::int8, $4::text, 'x'", "SELECT ?, ?, ?, 0, ?, 'x'"),
             {SqlValue::int32(static_cast<int32_t>(status)), SqlValue::int32(static_cast<int32_t>(flag)),
              SqlValue::text(mode), SqlValue::text(kind)}),
        kCoded);
  }
};

TEST_P(ColumnCodecsTest, EachCodecConvertsTheStoredValue) {
  struct Case {
    int64_t status;
    int64_t flag;
    std::string mode;
    std::string kind;
    JobStatus want_status;
    bool want_flag;
    TopicMode want_mode;
    StepKind want_kind;
  };
  // The cases pin down how each codec falls back. Any status code not in the table (6, -1,
  // INT32_MIN) reads as Pending. Any nonzero flag, including -1 and 2, reads as true. Only exactly
  // "log" and exactly "sleep" map to Log and Sleep; "LOG", "log ", "" and "x" give Fanout and Run.
  const Case cases[] = {
      {0, 0, "log", "sleep", JobStatus::Pending, false, TopicMode::Log, StepKind::Sleep},
      {5, 1, "fanout", "run", JobStatus::Cancelled, true, TopicMode::Fanout, StepKind::Run},
      {4, -1, "LOG", "Sleep", JobStatus::Dead, true, TopicMode::Fanout, StepKind::Run},
      {6, 2, "log ", "sleep ", JobStatus::Pending, true, TopicMode::Fanout, StepKind::Run},
      {-1, 0, "", "", JobStatus::Pending, false, TopicMode::Fanout, StepKind::Run},
      {INT32_MIN, INT32_MIN, "x", "x", JobStatus::Pending, true, TopicMode::Fanout, StepKind::Run},
  };
  for (const Case& c : cases) {
    const Coded got = read(c.status, c.flag, c.mode, c.kind);
    EXPECT_EQ(got.status, c.want_status) << c.status;
    EXPECT_EQ(got.flag, c.want_flag) << c.flag;
    EXPECT_EQ(got.mode, c.want_mode) << c.mode;
    EXPECT_EQ(got.kind, c.want_kind) << c.kind;
    EXPECT_EQ(got.label, "x");
  }
  // The mapping is a select list too.
  EXPECT_EQ(columns_of(kCoded).size(), 6u);
}

TEST_P(ColumnCodecsTest, CodecsFailWithThePlainReadersTexts) {
  // A NULL in the int4 status column, which maps to a non-optional field, gives the plain reader's
  // null error.
  StorageFault f = storage_fault_of([&] {
    conn->load(stmt(sql("SELECT NULL::int4, 0::int4, 'log', 0::int8, 'run', 'x'",
                        "SELECT NULL, 0, 'log', 0, 'run', 'x'")),
               kCoded);
  });
  EXPECT_EQ(f.message, "Unexpected null for non-null column");
  f = storage_fault_of([&] {
    conn->load(stmt(sql("SELECT 0::int4, 0::int4, 'log', NULL::int8, 'run', 'x'",
                        "SELECT 0, 0, 'log', NULL, 'run', 'x'")),
               kCoded);
  });
  EXPECT_EQ(f.message, "Unexpected null for non-null column");  // a dropped column is still read
  // Two columns against six fields: the reader runs out of the row at the third field.
  f = storage_fault_of([&] { conn->load(stmt(sql("SELECT 0::int4, 0::int4", "SELECT 0, 0")), kCoded); });
  EXPECT_EQ(f.message, "Unexpected end of row");
  f = storage_fault_of([&] {
    // The bytes 0x41 0xff are not valid UTF-8. The fault names the alias 'mode' and points at
    // index 1, the second byte.
    conn->load(stmt(sql("SELECT 0::int4, 0::int4, '\\x41ff'::bytea AS mode, 0::int8, 'run', 'x'",
                        "SELECT 0, 0, CAST(x'41ff' AS TEXT) AS mode, 0, 'run', 'x'")),
               kCoded);
  });
  EXPECT_EQ(f.message,
            "Error deserializing field 'mode': invalid utf-8 sequence of 1 bytes from "
            "index 1");
  // The width checks that follow rely on PostgreSQL's typed values and are not run on SQLite.
  if (!pg()) return;
  // The status and the flag are read as int4.
  f = storage_fault_of(
      [&] { conn->load(stmt("SELECT 7::int8 AS status, 0::int4, 'log', 0::int8, 'run', 'x'"), kCoded); });
  // An int8 sends 8 bytes where the status codec reads a 4-byte int4.
  EXPECT_EQ(f.message,
            "Error deserializing field 'status': Received more bytes (8) than the 4-byte value "
            "expected: the declared type of the column may not match its actual type");
  f = storage_fault_of([&] {
    conn->load(stmt("SELECT 0::int4, true AS cancel_requested, 'log', 0::int8, 'run', 'x'"), kCoded);
  });
  // A boolean sends 1 byte where the flag codec reads a 4-byte int4. The fault takes its field
  // name from the alias.
  EXPECT_EQ(f.message,
            "Error deserializing field 'cancel_requested': Received fewer bytes (1) than the 4-byte "
            "value expected: the declared type of the column may not match its actual type");
}

// Every test runs once per dialect, with PostgreSQL first.
INSTANTIATE_TEST_SUITE_P(Dialects, ColumnCodecsTest, ::testing::Values(Dialect::Postgres, Dialect::Sqlite),
                         dialect_name);

}  // namespace
}  // namespace tarvel::sql::testing
