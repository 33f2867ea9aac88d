// Statements from the builder, run on real connections of both dialects: the
// placeholders match the binds, the rows come back as built, and the
// statements that must not be kept stay out of the cache.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "sql_test_db.h"
#include "storage/sql/builder.h"

namespace tarvel::sql::testing {
namespace {

// Column descriptors for the table that SetUp creates. The order in all (id, n, note, flag)
// matches ScratchRow::columns, and the loads below select all and read ScratchRow. note is the
// only column given true, which matches its optional member and the only column in SetUp's table
// without NOT NULL.
struct ScratchTable : TableRef {
  constexpr ScratchTable() : TableRef("scratch") {}
  static constexpr Column id{"scratch", "id", SqlType::Text, false};
  static constexpr Column n{"scratch", "n", SqlType::Int64, false};
  static constexpr Column note{"scratch", "note", SqlType::Text, true};
  static constexpr Column flag{"scratch", "flag", SqlType::Bool, false};
  static constexpr std::array<Column, 4> all{id, n, note, flag};
};
constexpr ScratchTable scratch;

struct ScratchRow {
  std::string id;
  int64_t n = 0;
  std::optional<std::string> note;
  bool flag = false;
  static constexpr auto columns() {
    return std::tuple{&ScratchRow::id, &ScratchRow::n, &ScratchRow::note, &ScratchRow::flag};
  }
};

// Placeholders in a built text: distinct "$n" on PostgreSQL (numbered 1..N
// without gaps), "?" on SQLite. Built texts carry no literals that could
// hold either character.
size_t placeholder_count(const Statement& s, Dialect d) {
  // On SQLite, every '?' counts as one placeholder, because built texts carry no literals.
  if (d == Dialect::Sqlite) return static_cast<size_t>(std::count(s.text.begin(), s.text.end(), '?'));
  // A set counts a repeated "$n" once; for example, "$1 … $2 … $1" gives 2.
  std::set<int> numbers;
  for (size_t i = 0; i < s.text.size(); ++i) {
    if (s.text[i] != '$') continue;
    int v = 0;
    size_t j = i + 1;
    while (j < s.text.size() && std::isdigit(static_cast<unsigned char>(s.text[j]))) {
      v = v * 10 + (s.text[j++] - '0');
    }
    numbers.insert(v);
  }
  if (!numbers.empty()) {
    // The largest number equals the count only when the numbers are exactly 1..N. For example, {1,
    // 2, 4} has a largest of 4 but a size of 3, so the check fails.
    EXPECT_EQ(*numbers.rbegin(), static_cast<int>(numbers.size())) << s.text;
  }
  return numbers.size();
}

class BuiltStatementsTest : public DialectTest {
 protected:
  // The column defaults here, 7 and 'dflt', are what MultiRowInsertWithAbsentValues expects for
  // omitted values. SQLite stores the flag as INTEGER with a default of 0.
  void SetUp() override {
    DialectTest::SetUp();
    // With no connection from DialectTest::SetUp, there is nothing to create the table on.
    if (!conn) return;
    conn->execute(
        stmt(sql("CREATE TABLE scratch (id TEXT PRIMARY KEY, n BIGINT NOT NULL DEFAULT 7, "
                 "note TEXT DEFAULT 'dflt', flag BOOLEAN NOT NULL DEFAULT false)",
                 "CREATE TABLE scratch (id TEXT PRIMARY KEY, n INTEGER NOT NULL DEFAULT 7, "
                 "note TEXT DEFAULT 'dflt', flag INTEGER NOT NULL DEFAULT 0)")));
  }

  Dialect d() const { return GetParam(); }

  // Builds for this connection's dialect and checks the bind invariant.
  template <class B>
  Statement build(const B& builder) {
    Statement s = builder.build(d());
    // Every statement the tests run through here must have exactly one placeholder per bind.
    EXPECT_EQ(placeholder_count(s, d()), s.binds.size()) << s.text;
    return s;
  }

  // Results are ordered by id so that tests can index them, whatever order the ids were given in.
  std::vector<ScratchRow> select_ids(std::vector<std::string> ids) {
    Statement s = build(Select()
                            .columns(scratch.all)
                            .from(scratch)
                            .where(in_list(scratch.id, std::move(ids)))
                            .order_by(asc(scratch.id)));
    return conn->load<ScratchRow>(s);
  }
};

// Three rows that cover three cases: a value left absent, which takes the column default; a NULL
// that is present; and an empty string that is present.
TEST_P(BuiltStatementsTest, MultiRowInsertWithAbsentValues) {
  std::vector<InsertRow> rows;
  rows.push_back(InsertRow()
                     .set(scratch.id, "a")
                     .set(scratch.n, 1)
                     .set_opt(scratch.note, std::nullopt)  // absent: the column default
                     .set(scratch.flag, true));
  rows.push_back(InsertRow()
                     .set(scratch.id, "b")
                     .set_opt(scratch.n, std::optional<int64_t>())     // absent: default 7
                     .set(scratch.note, std::optional<std::string>())  // present NULL
                     .set(scratch.flag, false));
  // 1 << 40 is 1099511627776, beyond 32 bits, so the n column must carry a full int64.
  rows.push_back(InsertRow()
                     .set(scratch.id, "c")
                     .set(scratch.n, int64_t{1} << 40)
                     .set_opt(scratch.note, "")
                     .set(scratch.flag, true));
  // PostgreSQL takes all three rows in one statement, so execute reports 3 rows written.
  if (pg()) {
    EXPECT_EQ(conn->execute(build(Insert(scratch).rows(rows))), 3);
  } else {
    // One statement per row on SQLite.
    for (InsertRow& r : rows) EXPECT_EQ(conn->execute(build(Insert(scratch).row(r))), 1);
  }
  auto got =
      conn->load<ScratchRow>(build(Select().columns(scratch.all).from(scratch).order_by(asc(scratch.id))));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].n, 1);
  // set_opt with nullopt leaves the column out, so row a gets the default 'dflt' rather than NULL.
  EXPECT_EQ(got[0].note, "dflt");
  EXPECT_TRUE(got[0].flag);
  EXPECT_EQ(got[1].n, 7);
  EXPECT_EQ(got[1].note, std::nullopt);
  EXPECT_FALSE(got[1].flag);
  EXPECT_EQ(got[2].n, int64_t{1} << 40);
  // set_opt with a value, even "", sends that value, so the empty string is stored instead of the
  // default.
  EXPECT_EQ(got[2].note, "");
}

// Four rows, all with n = 1, so that the n filter further down removes nothing by itself.
TEST_P(BuiltStatementsTest, IdListsOfEverySize) {
  for (const char* id : {"a", "b", "c", "d"}) {
    conn->execute(build(
        Insert(scratch).row(InsertRow().set(scratch.id, id).set(scratch.n, 1).set(scratch.flag, false))));
  }
  // Later counts are measured from here, so statements cached by the inserts do not matter.
  const size_t base = conn->cached_statement_count();
  EXPECT_TRUE(select_ids({}).empty());
  auto one = select_ids({"c"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "c");
  // "zz" matches nothing and the second "d" adds no row, so only a and d come back, in id order.
  auto many = select_ids({"d", "zz", "a", "d"});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].id, "a");
  EXPECT_EQ(many[1].id, "d");
  // PostgreSQL keeps one statement for every list size; SQLite keeps only
  // the empty list's fixed text.
  EXPECT_EQ(conn->cached_statement_count(), base + 1);

  // The exclusion form over an empty list keeps every row.
  auto all = conn->load<ScratchRow>(build(Select()
                                              .columns(scratch.all)
                                              .from(scratch)
                                              .where(not_in_list(scratch.id, std::vector<std::string>{}))));
  EXPECT_EQ(all.size(), 4u);
  // Excluding a and b leaves c and d, and both have n = 1.
  auto rest = conn->load<ScratchRow>(
      build(Select()
                .columns(scratch.all)
                .from(scratch)
                .where(not_in_list(scratch.id, std::vector<std::string>{"a", "b"}) && col(scratch.n) == 1)
                .order_by(asc(scratch.id))));
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].id, "c");
}

// DO UPDATE adds the new n to the stored one. Here k is inserted with 5, then 10 is added to give
// 15, and m is inserted with 1.
TEST_P(BuiltStatementsTest, UpsertDoUpdateIsRunAndNeverKept) {
  auto upsert = [&](const std::string& id, int64_t n) {
    return build(Insert(scratch)
                     .row(InsertRow().set(scratch.id, id).set(scratch.n, n).set(scratch.flag, true))
                     .on_conflict_do_update({scratch.id}, Assignments().set(scratch.n, col(scratch.n) + n)));
  };
  const size_t base = conn->cached_statement_count();
  Statement first = upsert("k", 5);
  // A DO UPDATE build is marked not cacheable.
  EXPECT_FALSE(first.cacheable);
  EXPECT_EQ(conn->execute(first), 1);
  EXPECT_EQ(conn->execute(upsert("k", 10)), 1);
  EXPECT_EQ(conn->execute(upsert("m", 1)), 1);
  // The three runs leave the cache count where it started.
  EXPECT_EQ(conn->cached_statement_count(), base);

  auto rows =
      conn->load<ScratchRow>(build(Select().columns(scratch.all).from(scratch).order_by(asc(scratch.id))));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "k");
  EXPECT_EQ(rows[0].n, 15);
  EXPECT_EQ(rows[1].n, 1);

  // DO NOTHING keeps the stored row and stays cacheable.
  Statement nothing =
      build(Insert(scratch)
                .row(InsertRow().set(scratch.id, "k").set(scratch.n, 99).set(scratch.flag, false))
                .on_conflict_do_nothing({scratch.id}));
  EXPECT_TRUE(nothing.cacheable);
  // The key k is taken, so DO NOTHING writes 0 rows and the stored n stays 15.
  EXPECT_EQ(conn->execute(nothing), 0);
  EXPECT_EQ(
      conn->one<ScratchRow>(build(Select().columns(scratch.all).from(scratch).where(col(scratch.id) == "k")))
          .n,
      15);
}

// Every test runs once per dialect, and dialect_name names each instance.
INSTANTIATE_TEST_SUITE_P(Dialects, BuiltStatementsTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         dialect_name);

}  // namespace
}  // namespace tarvel::sql::testing
