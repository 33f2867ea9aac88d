// The retry transaction of the SQL stores' dead-letter queue, the building
// block of a retry: it takes the entry back and writes the new job in one
// transaction, or leaves no job when the entry is gone.
#include <gtest/gtest.h>

#include "common/error.h"
#include "ops/outcome_fixture.h"
#include "storage/sql_common/dead_letter.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

using ::tarvel::testing::Record;

class DeadLettersSql : public ::tarvel::testing::SqlOnly<::tarvel::testing::OutcomeTest> {};

TEST_P(DeadLettersSql, RetryTransactionTakesTheEntryBackOrLeavesNoJob) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  ASSERT_EQ(storage_move_to_dead_letter(storage(), job(id), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  const std::string entry_id = probe().dead_letter_of_job(id)->entry.id;

  Job again = job(id);
  again.id = "retried";
  again.status = JobStatus::Pending;
  again.completed_at.reset();
  again.error.reset();
  const std::optional<TopicSubscription> pair = TopicSubscription{"t", "s"};
  sql_retry_dead_tx(store(), again, pair, entry_id);
  EXPECT_TRUE(live("retried"));
  EXPECT_EQ(probe().job_publication("retried"), pair);
  EXPECT_EQ(probe().count(Record::DeadLetter), 0);

  again.id = "second";
  try {
    sql_retry_dead_tx(store(), again, std::nullopt, entry_id);
    ADD_FAILURE() << "no error";
  } catch (const QueueError& e) {
    EXPECT_EQ(std::string(e.what()), "job not found: " + entry_id);
  }
  EXPECT_FALSE(live("second"));
}

INSTANTIATE_TEST_SUITE_P(Stores, DeadLettersSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
