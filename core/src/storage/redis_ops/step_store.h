// The steps family on Redis (storage/ops/steps.h): a job's durable steps in
// the hash job_steps:<id>, committed by the two step scripts of
// storage/redis/scripts.h, each opening with the claim check (claim_check.h).
//
// Loading is one HGETALL. With a namespace, a hash whose "__ns" is missing or
// another namespace gives nothing. Every field named by a 32-bit decimal
// integer is a row "<created_at>\n<StepDoc>" (model/step_doc_json.h); one row
// that does not read fails the load (Serialization: "malformed step row for
// job {} at {}" without the line feed, "malformed step timestamp for job {}
// at {}" when the time does not read; Json for the document).
//
// A run commit is one script run. A result longer than the per-step limit
// (after clamp_step_limits) is refused before any server contact. A stored
// row equal to this very step, byte for byte, answers already.
//
// A sleep commit reads the row at its position and the job document first,
// settles the deadline (the recorded one on a replay), then runs its script,
// which records the step and parks the job: Pending at the deadline, in its
// queue's pending set, its claim gone, back in its debounce index and, for a
// delivery job, moved from the subscription's running set to its pending
// set. The script answers "retry" when the row or the job document changed
// since the reads; after three such answers the commit fails with
// StepUnavailable "sleep for job {} could not settle on a deadline".
//
// Unlike the SQL stores, a refused commit keeps a claim its claim check
// wrote for a job that had none (a script does not roll back); it is the
// caller's own claim.
//
// Errors: the script's refusals through redis_step_reply_error; a connection
// that cannot be opened, failed commands, JobNotFound for a sleep whose job
// is gone or in another namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/attempt_outcome.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "model/redis_replies.h"
#include "model/step_commit.h"
#include "storage/ops/steps.h"
#include "storage/redis/store.h"

namespace tarvel {

std::vector<StepRecord> redis_load_job_steps(const RedisStore& store, std::string_view job_id,
                                             const NamespaceScope& scope);

// `now` stamps the row's created_at; the claim a commit writes and the
// hash's expiry take the wall clock.
bool redis_commit_run_step(const RedisStore& store, const StepCommit& step, const AttemptClaim& claim,
                           const StepLimits& limits, const NamespaceScope& scope, int64_t now);
SleepCommit redis_commit_sleep_step(const RedisStore& store, const StepCommit& step, const AttemptClaim& claim,
                                    const StepLimits& limits, int64_t wake_at, const NamespaceScope& scope,
                                    int64_t now);

// The error of a script's refusal (any reply but "ok", "already" and
// "retry"), for the step at `step`'s position under the clamped `limits`.
QueueError redis_step_reply_error(const ScriptReply& reply, const StepCommit& step, const StepLimits& limits);

// Reads one stored row at `position` of the job.
StepRecord redis_read_step_row(std::string_view job_id, int32_t position, std::string_view value);

// Test knob: called, when set, before each run of the sleep script, after
// the reads it rests on, with the job id. A test acts there as another
// writer would.
void set_redis_sleep_commit_knob(std::function<void(std::string_view job_id)> knob);

class RedisStepOps final : public StepOps {
 public:
  explicit RedisStepOps(RedisStore store) : store_(std::move(store)) {}

  std::vector<StepRecord> load_job_steps(std::string_view job_id, const NamespaceScope& scope) const override {
    return redis_load_job_steps(store_, job_id, scope);
  }
  bool begin_job_step(const StepCommit& step, const AttemptClaim& claim, const StepLimits& limits,
                      const NamespaceScope& scope, int64_t now) const override {
    return redis_commit_run_step(store_, step, claim, limits, scope, now);
  }
  SleepCommit commit_job_step(const StepCommit& step, const AttemptClaim& claim, const StepLimits& limits,
                              int64_t wake_at, const NamespaceScope& scope, int64_t now) const override {
    return redis_commit_sleep_step(store_, step, claim, limits, wake_at, scope, now);
  }

 private:
  RedisStore store_;
};

}  // namespace tarvel
