// The durable-step store on every store: the claim check a commit runs
// first, replays, the divergence and limit refusals, the sleep that hands
// the job back, loading by namespace, and concurrent commits for one job.
// Where Redis answers otherwise (its scripts do not roll back, a stored run
// step matches only the very same document, the namespace belongs to the
// whole step hash) the case says so.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/error.h"
#include "ops/outcome_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::ClaimRecord;
using ::tarvel::testing::OutcomeTest;
using ::tarvel::testing::Record;
using ::tarvel::testing::StoreKind;

class StepStoreSuite : public OutcomeTest {
 public:  // the refusal cases below reach these through the fixture
  using OutcomeTest::probe;

  static StepCommit run_step(const std::string& id, std::string key, int32_t seq,
                             std::optional<Bytes> result = Bytes{'x'}) {
    return StepCommit{id, std::move(key), seq, StepKind::Run, std::move(result)};
  }
  static StepCommit sleep_step(const std::string& id, std::string key, int32_t seq) {
    return StepCommit{id, std::move(key), seq, StepKind::Sleep, std::nullopt};
  }

  bool commit(const StepCommit& step, const AttemptClaim& claim, const NamespaceScope& scope = std::nullopt,
              StepLimits limits = kDefaultStepLimits) const {
    return storage_begin_job_step(storage(), step, claim, limits, scope, kNow);
  }
  SleepCommit sleep(const StepCommit& step, const AttemptClaim& claim, int64_t wake_at) const {
    return storage_commit_job_step(storage(), step, claim, kDefaultStepLimits, wake_at, std::nullopt, kNow);
  }

  int64_t steps(const std::string& id) const { return probe().count_of_job(Record::Step, id); }

  // The text of the QueueError `body` throws, "" when it throws none.
  static std::string refusal(const std::function<void()>& body) {
    try {
      body();
    } catch (const QueueError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_P(StepStoreSuite, ClaimCheck) {
  struct Case {
    const char* what;
    std::optional<std::string> job_namespace;
    std::optional<std::string> owner;  // the claim row's; none: no row
    std::optional<int64_t> row_epoch;
    std::function<void(AttemptClaim&, NamespaceScope&)> caller;
    bool held;
  };
  const auto same = [](AttemptClaim&, NamespaceScope&) {};
  const std::vector<Case> cases = {
      {"the claim's holder", std::nullopt, "w1", 7, same, true},
      {"another attempt", std::nullopt, "w1", 7, [](AttemptClaim& c, NamespaceScope&) { ++c.attempt; },
       false},
      {"another owner", std::nullopt, "w2", 7, same, false},
      {"another epoch", std::nullopt, "w1", 7, [](AttemptClaim& c, NamespaceScope&) { c.epoch = 8; }, false},
      {"no epoch with the caller", std::nullopt, "w1", 7,
       [](AttemptClaim& c, NamespaceScope&) { c.epoch.reset(); }, true},
      {"no epoch on the row", std::nullopt, "w1", std::nullopt, same, true},
      {"its namespace", "a", "w1", 7, [](AttemptClaim&, NamespaceScope& s) { s = NamespaceScope("a"); },
       true},
      {"another namespace", "a", "w1", 7, [](AttemptClaim&, NamespaceScope& s) { s = NamespaceScope("b"); },
       false},
      {"a named caller, a job without one", std::nullopt, "w1", 7,
       [](AttemptClaim&, NamespaceScope& s) { s = NamespaceScope("a"); }, false},
      {"no claim row", std::nullopt, std::nullopt, std::nullopt, same, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = enqueue({}, c.job_namespace);
    edit_job(id, [](Job& j) { j.status = JobStatus::Running; });
    if (c.owner) probe().put_claim(ClaimRecord{id, *c.owner, c.row_epoch, 5});
    AttemptClaim claim{"w1", 0, 7};
    NamespaceScope scope;
    c.caller(claim, scope);
    const std::string text = refusal([&] { commit(run_step(id, "a#0", 0), claim, scope); });
    EXPECT_EQ(text, c.held ? "" : "execution claim lost for job " + id);
    EXPECT_EQ(steps(id), c.held ? 1 : 0);
    EXPECT_EQ(claims(id), 1 - static_cast<int>(!c.owner && !c.held));
  }

  // A job that is not running, and one that is gone.
  const std::string pending = enqueue();
  EXPECT_EQ(refusal([&] {
              commit(run_step(pending, "a#0", 0), AttemptClaim{"w1", 0, 7});
            }),
            "execution claim lost for job " + pending);
  EXPECT_EQ(refusal([&] {
              commit(run_step("nope", "a#0", 0), AttemptClaim{"w1", 0, 7});
            }),
            "execution claim lost for job nope");
}

// The claim the check writes for a job without one goes with a refused
// commit on the SQL stores; a Redis script does not roll back, so there the
// caller keeps it.
TEST_P(StepStoreSuite, AClaimRecreatedByARefusedCommit) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id, std::nullopt);
  EXPECT_FALSE(refusal([&] { commit(run_step(id, "a#0", 3), claim); }).empty());
  EXPECT_EQ(claims(id), kind() == StoreKind::Redis ? 1 : 0);
  commit(run_step(id, "a#0", 0), claim);
  const std::optional<ClaimRecord> written = probe().claim_of(id);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->owner, "w1");
  EXPECT_EQ(written->epoch, 7);
}

TEST_P(StepStoreSuite, ReplayedRunStepsAnswerAlready) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  EXPECT_FALSE(commit(run_step(id, "a#0", 0, Bytes{'r'}), claim));
  EXPECT_TRUE(commit(run_step(id, "a#0", 0, Bytes{'r'}), claim));
  // A step that stored nothing is stored as nothing and, on the SQL stores,
  // equals an empty result; Redis compares the stored document as it is.
  EXPECT_FALSE(commit(run_step(id, "b#0", 1, std::nullopt), claim));
  EXPECT_EQ(storage_load_job_steps(storage(), id, std::nullopt).at(1).result, std::nullopt);
  EXPECT_TRUE(commit(run_step(id, "b#0", 1, std::nullopt), claim));
  if (kind() == StoreKind::Redis) {
    EXPECT_EQ(refusal([&] { commit(run_step(id, "b#0", 1, Bytes{}), claim); }),
              "step divergence on job " + id +
                  " at position 1: expected the stored result of 'b#0', found a different result for the same step");
  } else {
    EXPECT_TRUE(commit(run_step(id, "b#0", 1, Bytes{}), claim));
  }
  EXPECT_EQ(steps(id), 2);
  // Nor does it count a byte toward the total: 1 + 0 + 3 fills a total of 4.
  EXPECT_FALSE(commit(run_step(id, "c#0", 2, Bytes(3, 'z')), claim, std::nullopt, {10, 4, 10}));
}

TEST_P(StepStoreSuite, Refusals) {
  struct Case {
    const char* what;
    std::function<void(StepStoreSuite&, const std::string&, const AttemptClaim&)> attempt;
    std::string expected;  // "{}" stands for the job id
  };
  const std::vector<Case> cases = {
      {"same run step, another result",
       [](auto& t, auto& id, auto& c) { t.commit(run_step(id, "a#0", 0, Bytes{'y'}), c); },
       "step divergence on job {} at position 0: expected the stored result of 'a#0', found a different "
       "result "
       "for the same step"},
      {"another run step at the position",
       [](auto& t, auto& id, auto& c) { t.commit(run_step(id, "b#0", 0), c); },
       "step divergence on job {} at position 0: expected a run step 'a#0', found a run step 'b#0'"},
      {"a sleep where a run step is",
       [](auto& t, auto& id, auto& c) { t.sleep(sleep_step(id, "a#0", 0), c, 5); },
       "step divergence on job {} at position 0: expected a run step 'a#0', found a sleep step 'a#0'"},
      {"a key committed at another position",
       [](auto& t, auto& id, auto& c) { t.commit(run_step(id, "a#0", 1), c); },
       "step divergence on job {} at position 1: expected an unused step key, found 'a#0', already committed "
       "at "
       "position 0"},
      {"not the next position", [](auto& t, auto& id, auto& c) { t.commit(run_step(id, "b#0", 3), c); },
       kind() == StoreKind::Redis
           ? "step divergence on job {} at position 3: expected the next unused position, found position 3"
           : "step divergence on job {} at position 3: expected position 1, found position 3"},
      {"a sleep recorded without a deadline",
       [](auto& t, auto& id, auto& c) {
         t.probe().put_step(StepRecord{id, 1, "nap#0", StepKind::Sleep, std::nullopt, std::nullopt, 1},
                            std::nullopt);
         t.sleep(sleep_step(id, "nap#0", 1), c, 5);
       },
       "step divergence on job {} at position 1: expected a sleep step with a deadline, found 'nap#0' with "
       "none"},
      {"step count",
       [](auto& t, auto& id, auto& c) {
         t.commit(run_step(id, "b#0", 1), c, std::nullopt, {10, 10, 1});
       },
       "step 'b#0' exceeds the step count limit: 2 > 1"},
      {"total bytes",
       [](auto& t, auto& id, auto& c) {
         t.commit(run_step(id, "b#0", 1, Bytes(4, 'z')), c, std::nullopt, {10, 4, 10});
       },
       "step 'b#0' exceeds the total bytes limit: 5 > 4"},
      {"step bytes, clamped",
       [](auto& t, auto& id, auto& c) {
         const uint64_t huge = ~uint64_t{0};
         t.commit(run_step(id, "b#0", 1, Bytes(1048577, 'z')), c, std::nullopt, {huge, huge, huge});
       },
       "step 'b#0' exceeds the step bytes limit: 1048577 > 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = enqueue();
    const AttemptClaim claim = run(id);
    commit(run_step(id, "a#0", 0), claim);
    EXPECT_EQ(refusal([&] { c.attempt(*this, id, claim); }), fmt::format(fmt::runtime(c.expected), id));
    EXPECT_EQ(job(id).status, JobStatus::Running);
  }
  // Equal to the limits passes.
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  EXPECT_FALSE(commit(run_step(id, "a#0", 0, Bytes(3, 'z')), claim, std::nullopt, {3, 5, 2}));
  EXPECT_FALSE(commit(run_step(id, "b#0", 1, Bytes(2, 'z')), claim, std::nullopt, {3, 5, 2}));
}

TEST_P(StepStoreSuite, ASleepHandsTheJobBackUntilItsDeadline) {
  const std::string id = enqueue();
  AttemptClaim claim = run(id);
  commit(run_step(id, "a#0", 0), claim);
  EXPECT_EQ(sleep(sleep_step(id, "sleep#0", 1), claim, 5000), (SleepCommit{false, 5000}));
  Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.scheduled_at, 5000);
  EXPECT_EQ(j.retry_count, 0);
  EXPECT_EQ(claims(id), 0);
  EXPECT_EQ(refusal([&] { sleep(sleep_step(id, "sleep#0", 1), claim, 5000); }),
            "execution claim lost for job " + id);

  // Woken early and claimed again: the replayed sleep keeps its deadline and
  // still releases the job.
  claim = run(id, "w2", 9);
  EXPECT_EQ(sleep(sleep_step(id, "sleep#0", 1), claim, 9000), (SleepCommit{true, 5000}));
  j = job(id);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.scheduled_at, 5000);
  EXPECT_EQ(claims(id), 0);
  EXPECT_EQ(steps(id), 2);
}

TEST_P(StepStoreSuite, LoadingByNamespace) {
  const std::string id = enqueue({}, "a");
  const AttemptClaim claim = run(id);
  commit(run_step(id, "a#0", 0, Bytes{'1'}), claim, NamespaceScope("a"));
  commit(run_step(id, "b#0", 1, std::nullopt), claim, NamespaceScope("a"));
  // A step recorded without the job's namespace (on Redis the namespace is
  // the step hash's, so it loads with the rest there).
  probe().put_step(StepRecord{id, 2, "c#0", StepKind::Run, std::nullopt, std::nullopt, 1}, std::nullopt);

  const std::vector<StepRecord> named = storage_load_job_steps(storage(), id, NamespaceScope("a"));
  ASSERT_EQ(named.size(), kind() == StoreKind::Redis ? 3u : 2u);
  EXPECT_EQ(named[0], (StepRecord{id, 0, "a#0", StepKind::Run, Bytes{'1'}, std::nullopt, kNow}));
  EXPECT_EQ(named[1].result, std::nullopt);
  EXPECT_EQ(storage_load_job_steps(storage(), id, std::nullopt).size(), 3u);
  EXPECT_TRUE(storage_load_job_steps(storage(), id, NamespaceScope("b")).empty());
  EXPECT_TRUE(storage_load_job_steps(storage(), enqueue(), std::nullopt).empty());
}

// Two handles with pools of their own (as two processes) commit the same
// step of one job at once: the commits serialise on the job row, one writes
// the row and the other answers already, or refuses a different result.
TEST_P(StepStoreSuite, ConcurrentCommitsForOneJobLeaveOneRow) {
  const Storage other = open_again();
  for (int round = 0; round < 20; ++round) {
    const std::string id = enqueue();
    const AttemptClaim claim = run(id);
    const bool same_result = round % 2 == 0;
    std::atomic<int> written{0}, already{0}, refused{0};
    auto body = [&](const Storage& s, uint8_t byte) {
      try {
        const Bytes result{same_result ? uint8_t{'r'} : byte};
        if (storage_begin_job_step(s, run_step(id, "a#0", 0, result), claim, kDefaultStepLimits, std::nullopt,
                                   kNow)) {
          ++already;
        } else {
          ++written;
        }
      } catch (const QueueError& e) {
        EXPECT_EQ(e.kind(), QueueErrorKind::StepDivergence) << e.what();
        ++refused;
      }
    };
    std::thread a(body, std::cref(storage()), uint8_t{'a'});
    std::thread b(body, std::cref(other), uint8_t{'b'});
    a.join();
    b.join();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(same_result ? already.load() : refused.load(), 1);
    EXPECT_EQ(steps(id), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StepStoreSuite, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
