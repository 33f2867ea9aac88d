// Durable steps on Redis beyond what StepStoreSuite holds every store to:
// the step hash as stored (rows, "k:" fields, "__ns", "__wake", its expiry),
// what loading makes of rows other writers left, the keys a sleep commit
// leaves, the sleep's re-reads, and two processes committing one step.
#include "storage/redis_ops/step_store.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/time.h"
#include "ops/outcome_fixture.h"
#include "storage/redis/key_space.h"
#include "storage/redis/url.h"
#include "support/processes.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OutcomeTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kDay = 86400000;
constexpr int64_t kWeek = 7 * kDay;
constexpr int64_t kExpiryCap = (int64_t{1} << 53) - 1;

class RedisSteps : public OutcomeTest {
 protected:
  const RedisStore& store() const { return storage().redis(); }
  RedisConnection connect() const { return open_redis_connection(store()); }
  std::string steps_key(const std::string& id) const { return store().keys().job_steps(id); }

  static StepCommit run_step(const std::string& id, std::string key, int32_t seq, Bytes result = Bytes{'x'}) {
    return StepCommit{id, std::move(key), seq, StepKind::Run, std::move(result)};
  }
  static StepCommit sleep_step(const std::string& id, std::string key, int32_t seq) {
    return StepCommit{id, std::move(key), seq, StepKind::Sleep, std::nullopt};
  }
  bool commit(const StepCommit& step, const AttemptClaim& claim, StepLimits limits = kDefaultStepLimits) const {
    return storage_begin_job_step(storage(), step, claim, limits, std::nullopt, kNow);
  }
  SleepCommit sleep(const StepCommit& step, const AttemptClaim& claim, int64_t wake_at) const {
    return storage_commit_job_step(storage(), step, claim, kDefaultStepLimits, wake_at, std::nullopt, kNow);
  }

  // The step hash, field by field, sorted by field.
  std::vector<std::string> hash_fields(const std::string& id) const {
    std::vector<std::string> out;
    const RedisReply fields = connect().command({"HKEYS", steps_key(id)});
    for (const RedisReply& f : fields.array()) out.push_back(f.string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t expire_time(const std::string& key) const { return connect().command({"PEXPIRETIME", key}).integer(); }
  std::optional<double> score(const std::string& key, const std::string& member) const {
    const std::optional<std::string> s = connect().command({"ZSCORE", key, member}).string_or_nil();
    if (!s) return std::nullopt;
    return std::stod(*s);
  }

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

// A sleep parks the job in one script: exactly these keys remain, with the
// step hash holding the row, its key, "__ns" and "__wake", and expiring a
// week after the deadline. The claim the commit found missing and wrote goes
// with the park.
TEST_P(RedisSteps, ASleepLeavesTheParkedJobsKeys) {
  const std::string id = enqueue();
  edit_job(id, [](Job& j) {
    j.debounce_key = "dk";
    j.notes = R"({"topic":"t","subscription":"s"})";
    j.priority = 5;
  });
  const AttemptClaim claim = run(id, std::nullopt);
  const int64_t deadline = now_millis() + 30 * kDay;
  EXPECT_EQ(sleep(sleep_step(id, "nap#0", 0), claim, deadline), (SleepCommit{false, deadline}));

  std::vector<std::string> keys;
  for (const auto& e : testing::redis_snapshot(store())) keys.push_back(e.key + " " + e.type);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "job:" + id + " string",
                      "job_steps:" + id + " hash",
                      "jobs:all zset",
                      "jobs:by_queue:q set",
                      "jobs:by_task:task set",
                      "jobs:debounce:-:dk zset",
                      "jobs:status:0 set",
                      "queue:q:pending zset",
                      "sub:pending:t:s zset",
                  }))
      << redis_keys();
  const Job parked = job(id);
  EXPECT_EQ(parked.status, JobStatus::Pending);
  EXPECT_EQ(parked.scheduled_at, deadline);
  EXPECT_EQ(parked.started_at, std::nullopt);
  EXPECT_EQ(score(store().keys().queue_pending("q"), id),
            static_cast<double>(pending_order_score(5, deadline)));
  EXPECT_EQ(score(store().keys().jobs_debounce(std::nullopt, "dk"), id), static_cast<double>(parked.created_at));
  EXPECT_EQ(score(store().keys().sub_pending("t", "s"), id), static_cast<double>(parked.created_at));

  EXPECT_EQ(hash_fields(id), (std::vector<std::string>{"0", "__ns", "__wake", "k:nap#0"}));
  EXPECT_EQ(expire_time(steps_key(id)), deadline + kWeek);
  const std::vector<StepRecord> loaded = storage_load_job_steps(storage(), id, std::nullopt);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], (StepRecord{id, 0, "nap#0", StepKind::Sleep, std::nullopt, deadline, kNow}));
}

// The farthest deadline parks the job there as on every store; the hash's
// expiry stops at 2^53 - 1 ms, and later commits of the job still write.
TEST_P(RedisSteps, TheFarthestSleepParksTheJobAndLaterCommitsStillWrite) {
  constexpr int64_t kFar = std::numeric_limits<int64_t>::max();
  const std::string id = enqueue();
  AttemptClaim claim = run(id);
  EXPECT_EQ(sleep(sleep_step(id, "nap#0", 0), claim, kFar), (SleepCommit{false, kFar}));
  EXPECT_EQ(job(id).scheduled_at, kFar);
  EXPECT_EQ(connect().command({"HGET", steps_key(id), "__wake"}).string(), "9223372036854775807");
  EXPECT_EQ(expire_time(steps_key(id)), kExpiryCap);

  claim = run(id);
  EXPECT_EQ(sleep(sleep_step(id, "nap#0", 0), claim, 5), (SleepCommit{true, kFar}));
  claim = run(id);
  EXPECT_FALSE(commit(run_step(id, "a#0", 1), claim));
  EXPECT_EQ(expire_time(steps_key(id)), kExpiryCap);
}

// Run commits: the expiry follows the commit time while no sleep is later;
// "__total" counts raw result bytes, the limits at their ceilings.
TEST_P(RedisSteps, RunCommitsKeepTheTotalAndTheExpiry) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  const int64_t before = now_millis();
  const uint64_t huge = ~uint64_t{0};
  const StepLimits unlimited{huge, huge, huge};
  EXPECT_FALSE(commit(run_step(id, "a#0", 0, Bytes(1048576, 'z')), claim, unlimited));
  EXPECT_EQ(connect().command({"HGET", steps_key(id), "__total"}).string(), "1048576");
  const int64_t expiry = expire_time(steps_key(id));
  EXPECT_GE(expiry, before + kWeek);
  EXPECT_LE(expiry, now_millis() + kWeek);

  // The total's ceiling, exactly, then one byte over it.
  connect().command({"HSET", steps_key(id), "__total", std::to_string(67108864 - 1)});
  EXPECT_FALSE(commit(run_step(id, "b#0", 1), claim, unlimited));
  EXPECT_EQ(refusal([&] { commit(run_step(id, "c#0", 2), claim, unlimited); }),
            "step 'c#0' exceeds the total bytes limit: 67108865 > 67108864");

  const std::string counted = enqueue();
  const AttemptClaim counted_claim = run(counted);
  for (int32_t seq = 0; seq < 3; ++seq) {
    EXPECT_FALSE(commit(run_step(counted, "s#" + std::to_string(seq), seq), counted_claim, {10, 10, 3}));
  }
  EXPECT_EQ(refusal([&] { commit(run_step(counted, "s#3", 3), counted_claim, {10, 10, 3}); }),
            "step 's#3' exceeds the step count limit: 4 > 3");
}

// A result above the per-step ceiling is refused before any server contact:
// a store on a port nobody listens on shows it.
TEST_P(RedisSteps, AnOversizedResultIsRefusedWithoutTheServer) {
  const RedisStore nowhere{"tarvel:", parse_redis_url("redis://127.0.0.1:1"), {}};
  const uint64_t huge = ~uint64_t{0};
  const StepCommit step = run_step("j", "big#0", 0, Bytes(1048577, 'z'));
  EXPECT_EQ(refusal([&] {
              redis_commit_run_step(nowhere, step, AttemptClaim{"w1", 0, 7}, {huge, huge, huge}, std::nullopt, kNow);
            }),
            "step 'big#0' exceeds the step bytes limit: 1048577 > 1048576");
  EXPECT_NE(refusal([&] {
              redis_commit_run_step(nowhere, run_step("j", "a#0", 0), AttemptClaim{"w1", 0, 7}, kDefaultStepLimits,
                                    std::nullopt, kNow);
            }).find("Redis connection error"),
            std::string::npos);
}

// Loading reads what any writer left: rows whatever their field order,
// position fields only, "__ns" deciding for a caller with a namespace.
TEST_P(RedisSteps, LoadingReadsRowsAsStored) {
  const std::string id = "job-1";
  const std::string key = steps_key(id);
  connect().command({"HSET", key, "1", "12\n{\"step_key\":\"b\",\"kind\":\"other\",\"result\":null,\"more\":{}}",
                     "0", "5\n[\"a\",\"run\",\"aGk=\",null]", "__ns", "tenant", "__wake", "9", "__total", "2",
                     "k:a", "0", "k:b", "1", "x1", "junk", "99999999999", "junk", "-", "junk"});
  std::vector<StepRecord> all = storage_load_job_steps(storage(), id, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (StepRecord{id, 0, "a", StepKind::Run, Bytes{'h', 'i'}, std::nullopt, 5}));
  EXPECT_EQ(all[1], (StepRecord{id, 1, "b", StepKind::Run, std::nullopt, std::nullopt, 12}));
  EXPECT_EQ(storage_load_job_steps(storage(), id, NamespaceScope("tenant")).size(), 2u);
  EXPECT_TRUE(storage_load_job_steps(storage(), id, NamespaceScope("other")).empty());
  connect().command({"HDEL", key, "__ns"});
  EXPECT_TRUE(storage_load_job_steps(storage(), id, NamespaceScope("tenant")).empty());

  struct Bad {
    const char* row;
    std::string text;
  };
  for (const Bad& bad : {
           Bad{"{\"step_key\":\"a\"}", "serialization error: malformed step row for job job-1 at 2"},
           Bad{"x\n{}", "serialization error: malformed step timestamp for job job-1 at 2"},
           Bad{"\n{}", "serialization error: malformed step timestamp for job job-1 at 2"},
           Bad{"7\n{\"step_key\":\"a\",\"kind\":\"run\"}",
               "json error: missing field `result` at line 1 column 29"},
       }) {
    SCOPED_TRACE(bad.row);
    connect().command({"HSET", key, "2", bad.row});
    EXPECT_EQ(refusal([&] { storage_load_job_steps(storage(), id, std::nullopt); }), bad.text);
  }
}

// The sleep commit builds the parked job from the document it read; a write
// to the job or the row between its reads and its script makes it read
// again, so nothing landing there is undone, and a job that never holds
// still gives up after three tries.
TEST_P(RedisSteps, ASleepReadsAgainWhatChangedUnderIt) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  int calls = 0;
  set_redis_sleep_commit_knob([&](std::string_view) {
    if (++calls == 1) storage_update_progress(storage(), id, 40, std::nullopt);
  });
  EXPECT_EQ(sleep(sleep_step(id, "nap#0", 0), claim, 5000), (SleepCommit{false, 5000}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(job(id).progress, 40);
  EXPECT_EQ(job(id).status, JobStatus::Pending);

  // The row appears between the read and the script: the second try finds
  // it and keeps its deadline.
  const std::string other = enqueue();
  const AttemptClaim other_claim = run(other);
  calls = 0;
  set_redis_sleep_commit_knob([&](std::string_view) {
    if (++calls == 1) {
      probe().put_step(StepRecord{other, 0, "nap#0", StepKind::Sleep, std::nullopt, 7000, 1}, std::nullopt);
    }
  });
  EXPECT_EQ(sleep(sleep_step(other, "nap#0", 0), other_claim, 5000), (SleepCommit{true, 7000}));
  EXPECT_EQ(job(other).scheduled_at, 7000);

  const std::string restless = enqueue();
  const AttemptClaim restless_claim = run(restless);
  int64_t progress = 0;
  set_redis_sleep_commit_knob(
      [&](std::string_view) { storage_update_progress(storage(), restless, ++progress, std::nullopt); });
  EXPECT_EQ(refusal([&] { sleep(sleep_step(restless, "nap#0", 0), restless_claim, 5000); }),
            "sleep for job " + restless + " could not settle on a deadline");
  set_redis_sleep_commit_knob({});
  EXPECT_EQ(progress, 3);
  EXPECT_EQ(job(restless).status, JobStatus::Running);
  EXPECT_EQ(probe().count_of_job(testing::Record::Step, restless), 0);
}

TEST_P(RedisSteps, RepliesOutsideTheTableAreUnavailable) {
  const StepCommit step = run_step("j", "a#0", 0);
  EXPECT_EQ(redis_step_reply_error(ScriptReply::list_reply({}), step, kDefaultStepLimits).what(),
            std::string("unexpected step reply for job j: <empty>"));
  EXPECT_EQ(redis_step_reply_error(ScriptReply::list_reply({std::string("odd")}), step, kDefaultStepLimits).what(),
            std::string("unexpected step reply for job j: odd"));
  EXPECT_EQ(redis_step_reply_error(ScriptReply::list_reply({std::string("odd")}), step, kDefaultStepLimits).kind(),
            QueueErrorKind::StepUnavailable);
}

// Two processes commit the same step of one job at once, many rounds: one
// row each time; the other process answers already (same result) or a
// divergence (another result), never a second write.
TEST_P(RedisSteps, TwoProcessesCommittingOneStepLeaveOneRow) {
  // Per round: rows written, answers of already or a divergence, and the
  // next process's index (each commits a result of its own when they differ).
  constexpr size_t kCounters = 3;
  auto* shared = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>) * kCounters,
                                                     PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string id = enqueue();
    const AttemptClaim claim = run(id);
    const bool same_result = round % 2 == 0;
    for (size_t i = 0; i < kCounters; ++i) new (&shared[i]) std::atomic<int>(0);
    close_store();
    const int failed = testing::failed_processes_run_when_ready(2, [&]() -> std::function<void()> {
      const Storage own = open_again();
      const int me = shared[2]++;
      return [&, own, me] {
        const Bytes result{static_cast<uint8_t>(same_result ? 'r' : 'a' + me)};
        try {
          const bool already = storage_begin_job_step(own, run_step(id, "a#0", 0, result), claim,
                                                      kDefaultStepLimits, std::nullopt, kNow);
          ++shared[already ? 1 : 0];
        } catch (const QueueError& e) {
          if (e.kind() != QueueErrorKind::StepDivergence) throw;
          ++shared[1];
        }
      };
    });
    reopen_store();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(shared[0].load(), 1);
    EXPECT_EQ(shared[1].load(), 1);
    EXPECT_EQ(probe().count_of_job(testing::Record::Step, id), 1);
  }
  munmap(shared, sizeof(std::atomic<int>) * kCounters);
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisSteps, ::testing::Values(StoreKind::Redis), ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
