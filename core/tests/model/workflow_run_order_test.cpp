// Run order of workflow listings: newest first, then the greater id.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/workflow_run_order.h"

namespace tarvel {
namespace {

using Runs = std::vector<std::pair<int64_t, std::string>>;

TEST(RunOrderTest, NewestFirstThenGreaterId) {
  struct Case {
    const char* what;
    Runs runs;
    Runs expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one", {{5, "x"}}, {{5, "x"}}},
      {"by time", {{3000, "a"}, {1000, "b"}, {2000, "c"}}, {{3000, "a"}, {2000, "c"}, {1000, "b"}}},
      {"same millisecond, later id first",
       {{7, "0190a0b0-0000-7000-8000-000000000001"}, {7, "0190a0b0-0000-7000-8000-000000000002"}},
       {{7, "0190a0b0-0000-7000-8000-000000000002"}, {7, "0190a0b0-0000-7000-8000-000000000001"}}},
      {"prefix is lesser", {{1, "ab"}, {1, "abc"}}, {{1, "abc"}, {1, "ab"}}},
      {"bytes, not chars", {{1, "z"}, {1, "\xc3\xa9"}}, {{1, "\xc3\xa9"}, {1, "z"}}},
      {"negative times", {{-5, "a"}, {0, "a"}, {-1, "a"}}, {{0, "a"}, {-1, "a"}, {-5, "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Runs runs = c.runs;
    sort_workflow_runs(runs);
    EXPECT_EQ(runs, c.expected);
  }
  // A strict order: equal pairs precede neither way, so the stable sort
  // keeps them as loaded.
  EXPECT_FALSE(workflow_run_precedes(2, "b", 2, "b"));
}

}  // namespace
}  // namespace tarvel
