// The claim check of the SQL stores in the form a step commit runs it,
// inside the caller's transaction: it writes the claim of a running attempt
// that has none and answers the job's namespace, and refuses another owner.
#include <gtest/gtest.h>

#include "common/error.h"
#include "ops/outcome_fixture.h"
#include "storage/sql_common/claim_check.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

using ::tarvel::testing::ClaimRecord;

class ClaimCheck : public ::tarvel::testing::SqlOnly<::tarvel::testing::OutcomeTest> {};

TEST_P(ClaimCheck, StepCommitFormWritesAMissingClaimAndRefusesAnotherOwner) {
  const std::string id = enqueue({}, "ns");
  const AttemptClaim mine = run(id, std::nullopt, 42);
  PooledConnection conn = store().checkout();
  const std::optional<std::string> ns = sql::with_transaction(*conn, write_tx(store()), [&] {
    return sql_verify_attempt_claim(*conn, id, mine, std::nullopt, kNow);
  });
  EXPECT_EQ(ns, "ns");
  EXPECT_EQ(probe().claim_of(id), (ClaimRecord{id, "w1", 42, kNow}));
  const AttemptClaim theirs{"w2", mine.attempt, std::nullopt};
  try {
    sql::with_transaction(*conn, write_tx(store()),
                          [&] { sql_verify_attempt_claim(*conn, id, theirs, std::nullopt, kNow); });
    ADD_FAILURE() << "no error";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::ClaimLost);
    EXPECT_EQ(std::string(e.what()), "execution claim lost for job " + id);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ClaimCheck, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
