// Predecessor job ids of a step at submit time.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "workflows/predecessor_job_ids.h"
#include "workflows/submit_error.h"

namespace tarvel {
namespace {

using Names = std::vector<std::string>;

// The sets overlap on "both", and "b" and "hit" still have ids in the map, so any "-unused" id in
// a result would mean a skipped predecessor got through.
TEST(PredecessorJobIdsTest, SkipsDeferredAndCachedAndKeepsOrder) {
  const std::unordered_set<std::string> deferred = {"b", "both"};
  const std::unordered_set<std::string> cached = {"hit", "both"};
  const std::unordered_map<std::string, std::string> ids = {
      {"a", "id-a"}, {"c", "id-c"}, {"b", "id-b-unused"}, {"hit", "id-hit-unused"}};
  struct Case {
    Names predecessors;
    Names expected;
  };
  // The cases give an empty list, skips between kept names, given order kept rather than sorted,
  // every name skipped (empty result), and a repeated predecessor whose id comes back twice.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"a", "b", "c"}, {"id-a", "id-c"}},
      {{"c", "a"}, {"id-c", "id-a"}},
      {{"both", "hit", "b"}, {}},
      {{"a", "a"}, {"id-a", "id-a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_predecessor_job_ids("s", c.predecessors, deferred, cached, ids), c.expected);
  }
}

// "y" and "z" both lack ids, and the message names "y", the first unmapped one in list order.
TEST(PredecessorJobIdsTest, FirstUnmappedPredecessorFailsTheSubmit) {
  const std::unordered_map<std::string, std::string> ids = {{"x", "id-x"}};
  try {
    collect_predecessor_job_ids("s", {"x", "y", "z"}, {}, {}, ids);
    // Reached only when the call returned without throwing.
    ADD_FAILURE() << "no error";
  } catch (const SubmitMessageError& e) {
    EXPECT_EQ(e.text(), "predecessor 'y' of step 's' has no job id");
    // text() and what() carry the same message.
    EXPECT_STREQ(e.what(), "predecessor 'y' of step 's' has no job id");
  }
}

}  // namespace
}  // namespace tarvel
