// The step session over a store kept in memory: what reaches the store, the
// limits checked before it, the open refusals and the unrun-step warning.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/error.h"
#include "step/step_session.h"
#include "support/captured_log.h"

namespace tarvel {
namespace {

// A step store that keeps what it is handed.
struct MemoryStore final : StepStore {
  // Kept outside the store so the test can inspect it after the store is moved into the session;
  // it must outlive that session.
  struct Shared {
    std::vector<StepRecord> loaded;
    std::vector<StepCommit> commits;
    std::vector<int64_t> sleep_wakes;
    std::optional<int64_t> recorded_wake;  // what a sleep replay answers
    // False makes implements_steps report that steps are unsupported.
    bool implements = true;
  };
  explicit MemoryStore(Shared& s) : s(s) {}
  bool implements_steps() const override { return s.implements; }
  // Hands back the same records whatever job and namespace are asked for.
  std::vector<StepRecord> load_steps(std::string_view, const std::optional<std::string>&) override {
    return s.loaded;
  }
  // Records each commit it is handed.
  bool commit_run(const StepCommit& step, const StepLimits&, const std::optional<std::string>&) override {
    s.commits.push_back(step);
    return false;
  }
  // Records the commit and the proposed wake. If a recorded wake is set it answers {true, that
  // wake}; otherwise it answers {false, the proposed wake}.
  SleepCommit commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits&,
                           const std::optional<std::string>&) override {
    s.commits.push_back(step);
    s.sleep_wakes.push_back(wake_at);
    return s.recorded_wake ? SleepCommit{true, *s.recorded_wake} : SleepCommit{false, wake_at};
  }
  Shared& s;
};

Job job_j() {
  Job j;
  j.id = "j";
  return j;
}

// Opens a session for job "j" over a fresh store sharing shared.
StepSessionCore open(MemoryStore::Shared& shared, StepLimits limits = kDefaultStepLimits) {
  return step_session_open(std::make_unique<MemoryStore>(shared), job_j(), limits);
}

std::string refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const QueueError& e) {
    return e.what();
  }
  return "(no error)";
}

// Begins the next run step and commits `bytes` of result.
void run_step(StepSessionCore& s, const std::string& name, size_t bytes) {
  const StepNew n = std::get<StepNew>(sequence_begin_run(s.sequence, name, std::nullopt));
  session_commit_run(s, n.step_key, n.seq, n.kind, Bytes(bytes, 'x'));
}

// StepLimits fields are, as the cases use them, step bytes, total bytes and step count. The
// defaults allow 262144 bytes per step, 4194304 in total (sixteen full steps) and a count whose
// overflow shows below. Huge limits are clamped to 1048576 bytes per step.
TEST(StepSession, LimitsAreCheckedBeforeTheStore) {
  struct Case {
    const char* what;
    StepLimits limits;
    std::vector<size_t> sizes;  // results committed in order; the last one is refused when `refused` is set
    std::string refused;
  };
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {"exactly the step bytes", kDefaultStepLimits, {262144}, ""},
      {"one byte over",
       kDefaultStepLimits,
       {262145},
       "step 'a#0' exceeds the step bytes limit: 262145 > 262144"},
      {"total bytes at the limit", kDefaultStepLimits, std::vector<size_t>(16, 262144), ""},
      {"total bytes one over",
       kDefaultStepLimits,
       {262144, 262144, 262144, 262144, 262144, 262144, 262144, 262144, 262144, 262144, 262144, 262144,
        262144, 262144, 262144, 262144, 1},
       "step 'a#16' exceeds the total bytes limit: 4194305 > 4194304"},
      {"step bytes clamped",
       {huge, huge, huge},
       {1048577},
       "step 'a#0' exceeds the step bytes limit: 1048577 > 1048576"},
      {"step count", {10, 100, 2}, {1, 1, 1}, "step 'a#2' exceeds the step count limit: 3 > 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStore::Shared shared;
    StepSessionCore s = open(shared, c.limits);
    // Every commit before the last must pass.
    for (size_t i = 0; i + 1 < c.sizes.size(); ++i) run_step(s, "a", c.sizes[i]);
    EXPECT_EQ(refusal([&] { run_step(s, "a", c.sizes.back()); }),
              c.refused.empty() ? "(no error)" : c.refused);
    // A refused commit never reaches the store.
    EXPECT_EQ(shared.commits.size(), c.refused.empty() ? c.sizes.size() : c.sizes.size() - 1);
    EXPECT_EQ(s.sequence.pending.has_value(), !c.refused.empty());  // a refusal leaves the step pending
  }
}

// Replays commit nothing, yet the 1000 recorded steps count when a new one arrives: a#1000 makes
// 1001, over the default of 1000.
TEST(StepSession, RecordedStepsCountOnlyTowardNewOnes) {
  MemoryStore::Shared shared;
  for (int32_t i = 0; i < 1000; ++i) {
    shared.loaded.push_back(
        StepRecord{"j", i, "a#" + std::to_string(i), StepKind::Run, Bytes{}, std::nullopt, 0});
  }
  StepSessionCore s = open(shared);
  for (int i = 0; i < 1000; ++i) sequence_begin_run(s.sequence, "a", std::nullopt);  // replays never count
  EXPECT_EQ(refusal([&] { run_step(s, "a", 1); }), "step 'a#1000' exceeds the step count limit: 1001 > 1000");
  EXPECT_TRUE(shared.commits.empty());
}

// Loaded seqs 0, 1, 3 leave position 2 holding seq 3, so the session refuses to open.
TEST(StepSession, OpenRefusals) {
  MemoryStore::Shared holes;
  for (int32_t seq : {0, 1, 3}) {
    holes.loaded.push_back(
        StepRecord{"j", seq, "a#" + std::to_string(seq), StepKind::Run, std::nullopt, std::nullopt, 0});
  }
  EXPECT_EQ(refusal([&] { open(holes); }),
            "config error: job j has a hole in its step sequence: position 2 holds seq 3");
  MemoryStore::Shared none;
  // A store that does not implement steps is refused at open as well.
  none.implements = false;
  EXPECT_EQ(refusal([&] { open(none); }),
            "config error: job j uses durable steps, which this storage backend does not implement");
}

// The run key comes from __origin_job_id in the metadata; an empty value or unparsable metadata
// falls back to the job's own id.
TEST(StepSession, RunKeyFollowsTheOriginJob) {
  MemoryStore::Shared shared;
  Job retried = job_j();
  retried.metadata = R"({"__origin_job_id":"first"})";
  EXPECT_EQ(step_session_open(std::make_unique<MemoryStore>(shared), retried, kDefaultStepLimits).run_key,
            "first");
  retried.metadata = R"({"__origin_job_id":""})";
  EXPECT_EQ(step_session_open(std::make_unique<MemoryStore>(shared), retried, kDefaultStepLimits).run_key,
            "j");
  retried.metadata = "not json";
  EXPECT_EQ(step_session_open(std::make_unique<MemoryStore>(shared), retried, kDefaultStepLimits).run_key,
            "j");
}

// A new sleep proposing a wake at 700 at instant 100 is asleep until 700 and counts one step.
TEST(StepSession, SleepsNewResumedAndElapsed) {
  MemoryStore::Shared shared;
  StepSessionCore fresh = open(shared);
  const SessionSleep first = session_commit_sleep(fresh, std::nullopt, std::nullopt, 700, 100);
  EXPECT_TRUE(first.asleep);
  EXPECT_EQ(first.wake_at, 700);
  EXPECT_EQ(first.step_key, "sleep#0");
  EXPECT_EQ(fresh.sequence.step_count, 1u);

  shared.loaded = {StepRecord{"j", 0, "sleep#0", StepKind::Sleep, std::nullopt, 700, 0}};
  shared.recorded_wake = 700;
  StepSessionCore early = open(shared);
  // On a replay before the deadline (600 < 700), the store is handed the new proposal of 9999 but
  // answers the recorded 700, and that is what the session reports.
  const SessionSleep resumed = session_commit_sleep(early, std::nullopt, std::nullopt, 9999, 600);
  EXPECT_TRUE(resumed.asleep);
  EXPECT_EQ(resumed.wake_at, 700);  // the first attempt's deadline, not the one proposed
  EXPECT_EQ(shared.sleep_wakes.back(), 9999);
  EXPECT_EQ(early.sequence.step_count, 1u);

  // At 700 the recorded deadline has passed: the sleep elapses without calling the store.
  const size_t calls = shared.commits.size();
  StepSessionCore late = open(shared);
  const SessionSleep elapsed = session_commit_sleep(late, std::nullopt, std::nullopt, 9999, 700);
  EXPECT_FALSE(elapsed.asleep);
  EXPECT_EQ(elapsed.wake_at, 700);
  EXPECT_EQ(shared.commits.size(), calls);
}

// Finishing logs recorded steps that this attempt did not reach; when every recorded step was
// replayed, nothing is logged.
TEST(StepSession, FinishWarnsAboutRecordedStepsNotRun) {
  auto log = std::make_shared<testing::CapturedLog>();
  set_log_sink(log);
  MemoryStore::Shared shared;
  for (int32_t i = 0; i < 3; ++i) {
    shared.loaded.push_back(
        StepRecord{"j", i, "a#" + std::to_string(i), StepKind::Run, Bytes{}, std::nullopt, 0});
  }
  StepSessionCore all = open(shared);
  for (int i = 0; i < 3; ++i) sequence_begin_run(all.sequence, "a", std::nullopt);
  step_session_finish(all);
  EXPECT_TRUE(log->lines().empty());

  StepSessionCore one = open(shared);
  sequence_begin_run(one.sequence, "a", std::nullopt);
  step_session_finish(one);
  // The sink is cleared before the comparison, so later tests do not write into this log.
  set_log_sink(nullptr);
  EXPECT_EQ(log->lines(),
            std::vector<std::string>{
                "tarvel_core::step::session job j has 2 recorded step(s) its code no longer runs: "
                "[a#1, a#2]. Recorded: [a#0, a#1, a#2]; this attempt ran: [a#0]."});
}

}  // namespace
}  // namespace tarvel
