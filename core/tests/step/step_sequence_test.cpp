// The step sequence: which recorded step a step asked for stands for, and
// the refusals when it stands for none.
#include <gtest/gtest.h>

#include <functional>

#include "common/error.h"
#include "step/step_sequence.h"

namespace tarvel {
namespace {

// A run record of job "j" whose result defaults to the single byte 'r'; pass nullopt for a step
// that stored nothing.
StepRecord run_rec(std::string key, int32_t seq, std::optional<Bytes> result = Bytes{'r'}) {
  return StepRecord{"j", seq, std::move(key), StepKind::Run, std::move(result), std::nullopt, 0};
}
// A sleep record with no result; wake_at may be absent to model a record without a deadline.
StepRecord sleep_rec(std::string key, int32_t seq, std::optional<int64_t> wake_at) {
  return StepRecord{"j", seq, std::move(key), StepKind::Sleep, std::nullopt, wake_at, 0};
}

// std::get throws if the decision is not RunMemoized, which fails the test.
std::string memoized_key(const RunDecision& d) {
  return std::get<RunMemoized>(d).step_key;
}

// The text of the error `body` throws.
std::string refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const QueueError& e) {
    return e.what();
  }
  return "(no error)";
}

// The closing advice shared by every step-sequence-changed message.
const std::string kSentence =
    "A memoized result would answer a different question than the step asking for it. Drain or dead-letter "
    "this task's in-flight jobs before deploying a change to its step sequence.";

// Steps asked for in recorded order replay their results and leave nothing pending. A different
// name at a recorded position throws, and the message lists the recorded keys beside the keys run
// so far.
TEST(StepSequence, ReplaysRecordedStepsAndDivergesOnAnother) {
  StepSequence same =
      StepSequence::build("j", {run_rec("a#0", 0, Bytes{'1'}), run_rec("b#0", 1, std::nullopt)});
  const RunDecision a = sequence_begin_run(same, "a", std::nullopt);
  EXPECT_EQ(std::get<RunMemoized>(a).result, Bytes{'1'});
  const RunDecision b = sequence_begin_run(same, "b", std::nullopt);
  EXPECT_EQ(memoized_key(b), "b#0");
  EXPECT_TRUE(std::get<RunMemoized>(b).result.empty());  // stored nothing: empty bytes
  // A replay commits nothing, so nothing stays pending.
  EXPECT_FALSE(same.pending);

  StepSequence other = StepSequence::build("j", {run_rec("a#0", 0), run_rec("b#0", 1)});
  sequence_begin_run(other, "a", std::nullopt);
  try {
    sequence_begin_run(other, "c", std::nullopt);
    FAIL() << "no divergence";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::StepSequenceChanged);
    EXPECT_EQ(std::string(e.what()),
              "step sequence changed for job j at position 1\n"
              "  recorded: a#0, b#0\n"
              "  running:  a#0, c#0\n"
              "  step 1 was 'b#0', now 'c#0'\n" +
                  kSentence);
  }
  // A divergence does not leave the refused step pending.
  EXPECT_FALSE(other.pending);
}

// Recorded order is [charge:1, a#0]. A numbered step is matched by position, so asking for "a"
// first meets charge:1 and diverges; a keyed step is found by its key, after which "a" matches the
// next position.
TEST(StepSequence, KeyedStepsAreFoundByKeyNumberedOnesInOrder) {
  const std::vector<StepRecord> recorded = {run_rec("charge:1", 0), run_rec("a#0", 1)};
  StepSequence numbered_first = StepSequence::build("j", recorded);
  EXPECT_NE(refusal([&] {
              sequence_begin_run(numbered_first, "a", std::nullopt);
            }).find("step sequence changed for job j at position 0\n"),
            std::string::npos);

  StepSequence keyed_first = StepSequence::build("j", recorded);
  EXPECT_EQ(memoized_key(sequence_begin_run(keyed_first, "charge", "1")), "charge:1");
  EXPECT_EQ(memoized_key(sequence_begin_run(keyed_first, "a", std::nullopt)), "a#0");

  // A key not recorded is new at the end, while recorded steps wait unreplayed.
  StepSequence fresh_key = StepSequence::build("j", recorded);
  // "charge:2" was never recorded, so it is new with seq 2, after both recorded steps, and becomes
  // pending.
  const RunDecision d = sequence_begin_run(fresh_key, "charge", "2");
  EXPECT_EQ(std::get<StepNew>(d), (StepNew{"charge:2", 2, StepKind::Run}));
  EXPECT_EQ(fresh_key.pending, (PendingStep{"charge:2", 2, StepKind::Run}));
}

// The same key recorded as a run but asked for as a sleep diverges, and the message names both
// kinds.
TEST(StepSequence, SameKeyOtherKindDiverges) {
  StepSequence s = StepSequence::build("j", {run_rec("nap:x", 0)});
  EXPECT_EQ(refusal([&] { sequence_begin_sleep(s, std::string("nap"), std::string("x"), 0); }),
            "step sequence changed for job j at position 0\n"
            "  recorded: nap:x\n"
            "  running:  nap:x\n"
            "  step 0 was 'nap:x' as a run step, now 'nap:x' as a sleep step\n" +
                kSentence);
}

// Only one step may be uncommitted at a time, and a commit must match the pending key and seq.
TEST(StepSequence, RefusalsOfOrder) {
  StepSequence s = StepSequence::build("j", {});
  sequence_begin_run(s, "a", std::nullopt);
  EXPECT_EQ(refusal([&] { sequence_begin_run(s, "b", std::nullopt); }),
            "config error: step 'b#0' of job j started while step 'a#0' is still uncommitted");
  // The refused begin left the earlier step pending.
  EXPECT_EQ(s.pending, (PendingStep{"a#0", 0, StepKind::Run}));
  EXPECT_EQ(refusal([&] { sequence_commit_step(s, "a#0", 1, StepKind::Run); }),
            "config error: step 'a#0' of job j was committed out of turn");
  // A refused commit leaves the step pending.
  EXPECT_TRUE(s.pending);
  sequence_commit_step(s, "a#0", 0, StepKind::Run);
  EXPECT_FALSE(s.pending);
  // Once committed, nothing is pending, so a second commit is out of turn.
  EXPECT_EQ(refusal([&] { sequence_commit_step(s, "a#0", 0, StepKind::Run); }),
            "config error: step 'a#0' of job j was committed out of turn");

  // The test advances step_count itself after a commit, as it does in the counting test below.
  s.step_count = 1;
  // A key may be used once per attempt; the second begin is refused after the first commit.
  const RunDecision k = sequence_begin_run(s, "pay", "x");
  sequence_commit_step(s, "pay:x", std::get<StepNew>(k).seq, StepKind::Run);
  EXPECT_EQ(
      refusal([&] { sequence_begin_run(s, "pay", "x"); }),
      "config error: step key 'pay:x' was used twice in one attempt of job j; give each keyed step a key "
      "of its own");
  // A refused name changes nothing.
  EXPECT_EQ(refusal([&] { sequence_begin_run(s, "a#b", std::nullopt); }).rfind("config error: ", 0), 0u);
}

// Successive numbered steps of one name get f#0, f#1, f#2 and seq 0, 1, 2.
TEST(StepSequence, NumberedStepsOfOneNameCountUp) {
  StepSequence s = StepSequence::build("j", {});
  for (int i = 0; i < 3; ++i) {
    const StepNew n = std::get<StepNew>(sequence_begin_run(s, "f", std::nullopt));
    EXPECT_EQ(n.step_key, "f#" + std::to_string(i));
    EXPECT_EQ(n.seq, i);
    sequence_commit_step(s, n.step_key, n.seq, n.kind);
    ++s.step_count;
  }
}

// With 999 passed and a recorded deadline of 1000, the sleep resumes and becomes pending. With 500
// passed and a deadline of 500, it counts as elapsed and nothing is pending.
TEST(StepSequence, SleepsResumeElapseOrDiverge) {
  StepSequence s = StepSequence::build("j", {sleep_rec("sleep#0", 0, 1000), sleep_rec("nap#0", 1, 500)});
  const SleepDecision ahead = sequence_begin_sleep(s, std::nullopt, std::nullopt, 999);
  EXPECT_EQ(std::get<SleepResume>(ahead).step_key, "sleep#0");
  EXPECT_EQ(s.pending, (PendingStep{"sleep#0", 0, StepKind::Sleep}));
  sequence_commit_step(s, "sleep#0", 0, StepKind::Sleep);
  const SleepDecision passed = sequence_begin_sleep(s, std::string("nap"), std::nullopt, 500);
  EXPECT_EQ(std::get<SleepElapsed>(passed).wake_at, 500);
  EXPECT_FALSE(s.pending);

  // A recorded sleep without a deadline is a StepDivergence, a different kind from a changed
  // sequence, and its position is left unclaimed.
  StepSequence none = StepSequence::build("j", {sleep_rec("sleep#0", 0, std::nullopt)});
  try {
    sequence_begin_sleep(none, std::nullopt, std::nullopt, 0);
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::StepDivergence);
    EXPECT_EQ(
        std::string(e.what()),
        "step divergence on job j at position 0: expected a sleep step with a deadline, found 'sleep#0' "
        "with none");
  }
  EXPECT_FALSE(none.claimed[0]);
}

// 2147483648 is one past the largest int32 seq, so one more step cannot be numbered.
TEST(StepSequence, CapacityOfOneSequence) {
  StepSequence s = StepSequence::build("j", {});
  s.step_count = 2147483648ULL;
  EXPECT_EQ(refusal([&] { sequence_begin_run(s, "a", std::nullopt); }),
            "config error: job j asked for more steps than a sequence can hold");
}

// With 20 keys centred on index 10, the window shows five on each side (k5..k15), five earlier and
// four more. Three keys show whole, and none shows "(none)".
TEST(StepSequence, KeyWindows) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("k" + std::to_string(i));
  EXPECT_EQ(render_key_window(twenty, 10),
            "…(5 earlier), k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, …(4 more)");
  EXPECT_EQ(render_key_window({"a", "b", "c"}, 1), "a, b, c");
  EXPECT_EQ(render_key_window({}, 0), "(none)");
  // Keys are clipped to 48 characters.
  EXPECT_EQ(render_key_window({std::string(60, 'x')}, 0), std::string(48, 'x') + "…");
}

}  // namespace
}  // namespace tarvel
