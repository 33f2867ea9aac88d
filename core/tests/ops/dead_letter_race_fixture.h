// Two processes retrying one dead-letter entry at the same moment, round
// after round: each round puts a fresh entry, forks two children that each
// retry it once, and holds that exactly one made a new job while the other
// was told the entry is gone ("job not found: {id}").
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/error.h"
#include "ops/ops_fixture.h"
#include "support/dead_letter_sample.h"
#include "support/processes.h"

namespace tarvel::testing {

class DeadLetterRaceTest : public OpsTest {
 protected:
  // A child's retry of `entry_id` on its own handle: the new job's id.
  using Retry = std::function<std::string(const Storage& mine, const std::string& entry_id)>;

  // `rounds` rounds with entries named `prefix` + the round; `before_round`
  // runs in the parent before each fork.
  void race_rounds(const std::string& prefix, int rounds, const Retry& retry,
                   const std::function<void()>& before_round = {}) {
    TempDir out;
    int jobs = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << prefix << " round " << round);
      const std::string entry_id = prefix + std::to_string(round);
      probe().put_dead_letter(sample_dead_letter(entry_id, 1));
      if (before_round) before_round();
      // No thread of this process may outlive the fork: the parent's pool is
      // closed until the children are done.
      close_store();
      const int failed = failed_processes_run_at_once(2, [&] {
        const Storage mine = open_again();
        std::string outcome;
        try {
          outcome = "new " + retry(mine, entry_id);
        } catch (const QueueError& e) {
          outcome = e.what();
        }
        std::ofstream file(out.file(entry_id + "-" + std::to_string(::getpid())));
        file << outcome << '\n';
        if (!file) throw std::runtime_error("could not write the outcome");
      });
      reopen_store();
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
      jobs += made;
      EXPECT_EQ(count_jobs(), jobs);
      EXPECT_EQ(probe().count(Record::DeadLetter), 0);
    }
  }
};

}  // namespace tarvel::testing
