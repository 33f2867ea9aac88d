// Two processes retrying one dead-letter entry at the same moment: every
// round ends with exactly one new job, and the other process is told the
// entry is gone ("job not found: {id}"), never with a second job.
#include <gtest/gtest.h>

#include "ops/dead_letter_race_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

class DeadLetterRace : public ::tarvel::testing::DeadLetterRaceTest {};

TEST_P(DeadLetterRace, TwoProcessesRetryingOneEntryMakeOneJob) {
  race_rounds("free-", 20, [](const Storage& mine, const std::string& entry_id) {
    return storage_retry_dead(mine, entry_id, std::nullopt, 1000);
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, DeadLetterRace, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
