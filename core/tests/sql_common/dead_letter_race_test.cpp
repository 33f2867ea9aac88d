// Two processes retrying one dead-letter entry at the same moment: every
// round ends with exactly one new job, and the other process is told the
// entry is gone ("job not found: {id}"), never with a second job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "sql_common/ops_fixture.h"
#include "storage/sql_common/dead_letter.h"
#include "storage/statements/dead_letter_statements.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

class DeadLetterRace : public OpsTest {};

TEST_P(DeadLetterRace, TwoProcessesRetryingOneEntryMakeOneJob) {
  ::tarvel::testing::TempDir out;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string entry_id = "entry-" + std::to_string(round);
    {
      DeadJobEntry e;
      e.id = entry_id;
      e.original_job_id = "orig-" + entry_id;
      e.queue = "q";
      e.task_name = "task";
      e.failed_at = 1;
      PooledConnection conn = store().checkout();
      conn->execute(statements::insert_dead_letter(store().dialect, e, std::nullopt));
    }
    // No thread of this process may outlive the fork: the parent's pool is
    // closed until the children are done.
    storage_.reset();
    const int failed = ::tarvel::testing::failed_processes_run_at_once(2, [&] {
      const Storage mine = open_again();
      std::string outcome;
      try {
        outcome = "new " + sql_retry_dead(mine.sql(), entry_id, std::nullopt, 1000);
      } catch (const QueueError& e) {
        outcome = e.what();
      }
      std::ofstream file(out.file(entry_id + "-" + std::to_string(::getpid())));
      file << outcome << '\n';
      if (!file) throw std::runtime_error("could not write the outcome");
    });
    storage_ = open_again();
    ASSERT_EQ(failed, 0);

    int made = 0;
    int refused = 0;
    for (const auto& file : std::filesystem::directory_iterator(out.path())) {
      if (file.path().filename().string().rfind(entry_id + "-", 0) != 0) continue;
      std::ifstream in(file.path());
      std::string line;
      std::getline(in, line);
      if (line.rfind("new ", 0) == 0) {
        ++made;
      } else {
        EXPECT_EQ(line, "job not found: " + entry_id);
        ++refused;
      }
    }
    EXPECT_EQ(made, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(count_jobs(), round + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DeadLetterRace, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
