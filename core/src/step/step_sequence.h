// StepSequence: the per-attempt state machine that decides each durable step
// the moment a task asks for it.
//
// An attempt runs the task's code from the top and asks for its steps in
// order. Each one is either the recorded step it stands for (replayed: a run
// step answers its memoized result, a sleep its deadline) or new (it becomes
// the one pending step, to be committed before the next one begins). A step
// asked for where a different one was recorded means the task's code changed
// under a job in flight: the sequence refuses it rather than hand a memoized
// result to a step asking a different question.
//
// How a step finds its record:
//   keyed     "name:key", looked up by key anywhere in the record; a key not
//             recorded is new, whatever recorded steps are still unreplayed.
//   numbered  "name#n", n counting the numbered steps of that name in this
//             attempt; compared in order with the first recorded step not yet
//             replayed (the cursor). The same key replays it, another key is
//             a divergence, and past the end of the record the step is new.
//
// Invariants: at most one step is pending; recorded[i].seq == i (the session
// checks before building); claimed flags only go from false to true; begun,
// used_keys and occurrences only grow. step_count and total_bytes are raised
// by the session after each commit.
//
// Every refusal throws QueueError and leaves the sequence usable. Not
// thread-safe: the step session's lock serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/error.h"
#include "model/bytes.h"
#include "model/records.h"
#include "model/step_kind.h"

namespace tarvel {

// The step begun as new (or a recorded sleep resumed) and not yet committed.
struct PendingStep {
  std::string step_key;
  int32_t seq = 0;
  StepKind kind = StepKind::Run;

  bool operator==(const PendingStep&) const = default;
};

struct StepSequence {
  std::string job_id;
  std::vector<StepRecord> recorded;
  std::vector<bool> claimed;
  std::vector<std::string> begun;
  std::optional<PendingStep> pending;
  std::unordered_map<std::string, size_t> recorded_positions;
  std::unordered_set<std::string> used_keys;
  std::unordered_map<std::string, uint32_t> occurrences;
  size_t cursor = 0;
  uint64_t step_count = 0;
  uint64_t total_bytes = 0;

  // A fresh sequence over a job's recorded steps (seq i at index i).
  static StepSequence build(std::string job_id, std::vector<StepRecord> recorded);
};

// A step asked for is the recorded step at `position`.
struct StepReplay {
  size_t position = 0;
};
// A step asked for is new, and is now the pending step.
using StepNew = PendingStep;

// A run step: its memoized result (empty bytes when it stored none), or new.
struct RunMemoized {
  std::string step_key;
  Bytes result;
};
using RunDecision = std::variant<RunMemoized, StepNew>;

// A sleep: recorded with a deadline that has passed (nothing pending),
// recorded with a deadline still ahead (pending again, to be committed
// again), or new.
struct SleepElapsed {
  int64_t wake_at = 0;
  std::string step_key;
};
struct SleepResume {
  std::string step_key;
  int32_t seq = 0;
};
using SleepDecision = std::variant<SleepElapsed, SleepResume, StepNew>;

std::variant<StepReplay, StepNew> sequence_begin_step(StepSequence& seq, std::string_view name,
                                                      const std::optional<std::string>& key, StepKind kind);
RunDecision sequence_begin_run(StepSequence& seq, std::string_view name,
                               const std::optional<std::string>& key);
// A sleep without a name is named "sleep".
SleepDecision sequence_begin_sleep(StepSequence& seq, const std::optional<std::string>& name,
                                   const std::optional<std::string>& key, int64_t now);
// Clears the pending step when it is exactly (key, seq, kind); otherwise
// refuses as committed out of turn and leaves it pending.
void sequence_commit_step(StepSequence& seq, std::string_view step_key, int32_t position, StepKind kind);

// The StepSequenceChanged error for the step `new_key` of `new_kind` asked
// for where recorded[position] stands.
QueueError sequence_divergence_error(const StepSequence& seq, size_t position, std::string_view new_key,
                                     StepKind new_kind);

// Up to five keys before `center` and five after it, clipped, with counts of
// the keys left out: "…(5 earlier), k5, ..., k15, …(4 more)"; "(none)" for
// no keys.
std::string render_key_window(const std::vector<std::string>& keys, size_t center);

}  // namespace tarvel
