// The step snapshot: written and read back, and the four ways a snapshot
// fails to read.
#include <gtest/gtest.h>

#include "common/error.h"
#include "worker/step_snapshot.h"

namespace tarvel {
namespace {

// The bytes are copied one by one into a string, so snapshots compare against plain text.
std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A snapshot is the JSON metadata line, a newline, then each run result's bytes back to back in
// seq order; result_len tells the reader where each ends. Here "abc" (3), "" (0) and "\nz" (2)
// give the tail "abc\nz", and the sleep step, with a null result_len, adds no bytes.
TEST(StepSnapshot, RoundTrip) {
  EXPECT_EQ(text(build_step_snapshot({})), "[]\n");
  EXPECT_TRUE(parse_step_snapshot("j", "[]\n").empty());

  const std::vector<StepRecord> steps = {
      {"j", 0, "fetch#0", StepKind::Run, Bytes{'a', 'b', 'c'}, std::nullopt, 5},
      {"j", 1, "sleep#0", StepKind::Sleep, std::nullopt, 900, 6},
      {"j", 2, "empty#0", StepKind::Run, Bytes{}, std::nullopt, 7},
      {"j", 3, "nl#0", StepKind::Run, Bytes{'\n', 'z'}, std::nullopt, 8},
  };
  const Bytes snap = build_step_snapshot(steps);
  EXPECT_EQ(text(snap),
            "[{\"seq\":0,\"step_key\":\"fetch#0\",\"kind\":\"run\",\"result_len\":3,\"wake_at\":null,"
            "\"created_at\":5},"
            "{\"seq\":1,\"step_key\":\"sleep#0\",\"kind\":\"sleep\",\"result_len\":null,\"wake_at\":900,"
            "\"created_at\":6},"
            "{\"seq\":2,\"step_key\":\"empty#0\",\"kind\":\"run\",\"result_len\":0,\"wake_at\":null,"
            "\"created_at\":7},"
            "{\"seq\":3,\"step_key\":\"nl#0\",\"kind\":\"run\",\"result_len\":2,\"wake_at\":null,\"created_"
            "at\":8}]\n"
            "abc\nz");
  // The metadata holds no job id, so the parsed records take "j" from the first argument; the
  // newline inside the last result shows results are split by length, not by lines.
  EXPECT_EQ(parse_step_snapshot("j", text(snap)), steps);
}

// Each failure is a StepUnavailable QueueError naming the job: no newline after the metadata,
// bytes left over after the last result, a result shorter than its result_len (4 of 10), and an
// unreadable metadata line with the JSON reader's text appended.
TEST(StepSnapshot, ReadFailures) {
  struct Case {
    std::string snapshot;
    std::string error;
  };
  const std::string meta10 =
      "[{\"seq\":0,\"step_key\":\"k\",\"kind\":\"run\",\"result_len\":10,\"wake_at\":null,\"created_at\":1}]"
      "\n";
  const std::vector<Case> cases = {
      {"[]", "the step snapshot for job j has no metadata line"},
      {"[]\nx", "the step snapshot for job j carries 1 byte(s) no step claims"},
      {meta10 + "abcd", "the step snapshot for job j is truncated at step k (4 of 10 bytes)"},
      {"{}\n",
       "the step snapshot for job j has an unreadable metadata line: invalid type: map, expected a "
       "sequence at line 1 column 0"},
  };
  for (const Case& c : cases) {
    try {
      parse_step_snapshot("j", c.snapshot);
      // Reaching this line means the snapshot was read without an error.
      ADD_FAILURE() << c.snapshot;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::StepUnavailable);
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace tarvel
