// The dead_letter statements run on freshly migrated SQLite and PostgreSQL
// stores: listings, keyset pages, the retry scan, the retry's read, the
// deletes and the retention rules select exactly what their texts say.
#include <gtest/gtest.h>

#include <algorithm>

#include "migrated_store.h"
#include "storage/sql/connection.h"
#include "storage/statements/dead_letter_statements.h"
#include "support/dead_letter_sample.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;
using Ids = std::vector<std::string>;

// Builds a row from the shared sample with the given id and failed_at. The namespace defaults to
// none, which stores NULL. origin_job_id is copied from original_job_id, so every inserted row
// carries the same value in both columns.
DeadJobEntry entry(std::string id, int64_t failed_at, std::optional<std::string> ns = std::nullopt) {
  DeadJobEntry e = testing::sample_dead_letter(std::move(id), failed_at);
  e.namespace_ = std::move(ns);
  e.origin_job_id = e.original_job_id;
  return e;
}

class DeadLetterDbTest : public MigratedStoreTest {
 protected:
  // Each insert must report exactly one affected row, so a failed or duplicate insert shows up
  // here instead of as a puzzling listing result later.
  void insert(const DeadJobEntry& e) {
    EXPECT_EQ(conn().execute(insert_dead_letter(d(), e, std::nullopt)), 1);
  }
  // Maps rows through kDeadLetterListRow and keeps the statement's own row order, so the tests can
  // check ordering as well as membership.
  Ids ids_of(const sql::Statement& s) {
    Ids out;
    for (const DeadJobEntry& e : conn().load(s, kDeadLetterListRow)) out.push_back(e.id);
    return out;
  }
  // Loads a single text column and sorts it. The retention selects have no ORDER BY, so only the
  // set of ids can be compared.
  Ids sorted(const sql::Statement& s) {
    Ids out = conn().load<std::string>(s);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The failed_at values are b=300, c=200, a=100 and d=50, so newest first gives b, c, a, d. With
// limit 2 and offset 1, the first row b is skipped and the result is c, a. Row d differs only in
// its task name, so the "task" filter leaves it out.
TEST_P(DeadLetterDbTest, ListingsAreNewestFirstAndKeepToTheNamespace) {
  insert(entry("a", 100));
  insert(entry("b", 300, "ns"));
  insert(entry("c", 200, "other"));
  DeadJobEntry d_entry = entry("d", 50);
  d_entry.task_name = "other_task";
  insert(d_entry);

  EXPECT_EQ(ids_of(select_dead_letter_listing(d(), std::nullopt, 10, 0)), (Ids{"b", "c", "a", "d"}));
  EXPECT_EQ(ids_of(select_dead_letter_listing(d(), std::nullopt, 2, 1)), (Ids{"c", "a"}));
  // A namespace filter is plain equality, so rows with a NULL namespace never match "ns".
  EXPECT_EQ(ids_of(select_dead_letter_listing(d(), "ns", 10, 0)), Ids{"b"});
  EXPECT_EQ(ids_of(select_dead_letter_by_task(d(), "task", std::nullopt, 10, 0)), (Ids{"b", "c", "a"}));
  EXPECT_EQ(ids_of(select_dead_letter_by_task(d(), "task", "other", 10, 0)), Ids{"c"});
}

// Three rows share failed_at 500. The id tie-break orders them e3, e2, e1. The cursor (500, "e2")
// keeps rows with failed_at < 500, or failed_at = 500 and id < "e2". That leaves e1 and e0, and e2
// itself is never repeated.
TEST_P(DeadLetterDbTest, KeysetPagesSplitOneMillisecondByIdWithoutRepeatingTheCursor) {
  for (const char* id : {"e1", "e2", "e3"}) insert(entry(id, 500));
  insert(entry("e0", 400, "ns"));
  insert(entry("e9", 600));

  EXPECT_EQ(ids_of(select_dead_letter_listing_after(d(), std::nullopt, std::nullopt, 10)),
            (Ids{"e9", "e3", "e2", "e1", "e0"}));
  EXPECT_EQ(ids_of(select_dead_letter_listing_after(d(), std::nullopt, KeysetCursor{500, "e2"}, 10)),
            (Ids{"e1", "e0"}));
  EXPECT_EQ(ids_of(select_dead_letter_listing_after(d(), "ns", KeysetCursor{500, "e2"}, 10)), Ids{"e0"});
}

// The cut-off 200 is inclusive. With cap 2, "capped" (dlq_retry_count 2) fails the < 2 test, but
// cap 3 admits it between due (100) and edge (200). "shed" is always excluded. "elsewhere" needs
// q2 in the queue list. "named" is skipped because an absent namespace means IS NULL.
TEST_P(DeadLetterDbTest, RetryCandidatesAreOldestFirstUnshedUnderTheCapInTheQueues) {
  insert(entry("due", 100));
  insert(entry("edge", 200));  // failed_at equal to the cut-off: a candidate
  insert(entry("late", 201));
  DeadJobEntry shed = entry("shed", 100);
  shed.shed = true;
  insert(shed);
  DeadJobEntry capped = entry("capped", 150);
  capped.dlq_retry_count = 2;
  insert(capped);
  DeadJobEntry elsewhere = entry("elsewhere", 100);
  elsewhere.queue = "q2";
  insert(elsewhere);
  insert(entry("named", 100, "ns"));

  EXPECT_EQ(ids_of(select_dead_letter_retry_candidates(d(), 200, 2, {"q"}, std::nullopt, 50)),
            (Ids{"due", "edge"}));
  EXPECT_EQ(ids_of(select_dead_letter_retry_candidates(d(), 200, 3, {"q"}, std::nullopt, 50)),
            (Ids{"due", "capped", "edge"}));
  // Several rows qualify across q and q2, and the limit cuts them to exactly one.
  EXPECT_EQ(ids_of(select_dead_letter_retry_candidates(d(), 200, 2, {"q", "q2"}, std::nullopt, 1)).size(),
            1u);
  EXPECT_EQ(ids_of(select_dead_letter_retry_candidates(d(), 200, 2, {"q"}, "ns", 50)), Ids{"named"});
  // An empty queue list matches nothing rather than every queue.
  EXPECT_TRUE(ids_of(select_dead_letter_retry_candidates(d(), 200, 2, {}, std::nullopt, 50)).empty());
}

// delete_dead_letter_by_id has no namespace condition, so it removes the "ns" row by id alone. The
// second delete finds nothing and returns 0.
TEST_P(DeadLetterDbTest, TheRetryReadsPayloadAndJobMetadataAndDeletesByIdInAnyNamespace) {
  DeadJobEntry e = entry("e1", 100, "ns");
  e.metadata = R"({"codel":true})";
  e.job_metadata = R"({"k":1})";
  e.shed = true;
  insert(e);
  std::optional<DeadJobEntry> read =
      conn().first(select_dead_letter_detail_by_id(d(), "e1"), kDeadLetterDetailRow);
  ASSERT_TRUE(read);
  DeadJobEntry expected = e;
  // shed is not in the detail column list, so the row read back keeps the field's default of
  // false.
  expected.shed = false;  // never read back
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(conn().execute(delete_dead_letter_by_id(d(), "e1")), 1);
  EXPECT_EQ(conn().execute(delete_dead_letter_by_id(d(), "e1")), 0);
}

TEST_P(DeadLetterDbTest, DeletesByFilterTaskAndIds) {
  insert(entry("a", 1, "ns"));
  insert(entry("b", 1));
  DeadJobEntry c = entry("c", 1);
  c.task_name = "gone";
  insert(c);
  insert(entry("d", 1));

  EXPECT_EQ(conn().execute(delete_dead_letter_by_filter(d(), "a", "other")), 0);
  EXPECT_EQ(conn().execute(delete_dead_letter_by_filter(d(), "b", "ns")), 0);
  EXPECT_EQ(conn().execute(delete_dead_letter_by_filter(d(), "a", std::nullopt)), 1);
  EXPECT_EQ(conn().execute(delete_dead_letter_by_task_name(d(), "gone")), 1);
  EXPECT_EQ(conn().execute(delete_dead_letter_by_ids(d(), {})), 0);
  EXPECT_EQ(conn().execute(delete_dead_letter_by_ids(d(), {"b", "d", "zz"})), 2);
}

// At now=500, failed_before ignores result_ttl_ms and takes the three rows at 100. The window rule
// needs a NULL ttl, so it takes only "old". At 501, "edge" joins it for a count of 2.
TEST_P(DeadLetterDbTest, RetentionRulesSelectOnlyTheirRowsAndSurviveTheLargestTtl) {
  insert(entry("old", 100));
  insert(entry("edge", 500));  // failed_at equal to the cut-off: stays
  DeadJobEntry own_old = entry("own_old", 100);
  own_old.result_ttl_ms = 50;
  insert(own_old);
  DeadJobEntry own_edge = entry("own_edge", 100);  // 100 + 100 = now: stays
  own_edge.result_ttl_ms = 100;
  insert(own_edge);
  DeadJobEntry forever = entry("forever", 1700000000000);
  // The own-ttl rule compares result_ttl_ms with now minus failed_at and never adds the ttl to the
  // instant, so INT64_MAX cannot overflow. The row is never selected, even at now=INT64_MAX.
  forever.result_ttl_ms = INT64_MAX;
  insert(forever);

  EXPECT_EQ(sorted(select_dead_letter_ids_failed_before(d(), 500, 500)), (Ids{"old", "own_edge", "own_old"}));
  EXPECT_EQ(sorted(select_dead_letter_window_expired_ids(d(), 500, 500)), Ids{"old"});
  EXPECT_EQ(conn().one<int64_t>(count_dead_letter_window_expired(d(), 501)), 2);
  // At now=200: for own_old, 50 < 200-100 holds. For own_edge, 100 < 100 fails. At 201, own_edge's
  // 100 < 101 holds as well, giving a count of 2.
  EXPECT_EQ(sorted(select_dead_letter_own_ttl_expired_ids(d(), 200, 500)), Ids{"own_old"});
  EXPECT_EQ(conn().one<int64_t>(count_dead_letter_own_ttl_expired(d(), 201)), 2);
  EXPECT_EQ(sorted(select_dead_letter_own_ttl_expired_ids(d(), INT64_MAX, 500)),
            (Ids{"own_edge", "own_old"}));
  EXPECT_EQ(conn().one<int64_t>(count_dead_letter_own_ttl_expired(d(), INT64_MAX)), 2);
}

// Every test above runs once on a SQLite store and once on a PostgreSQL store, named by
// dialect_param_name.
INSTANTIATE_TEST_SUITE_P(Dialects, DeadLetterDbTest,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
