/*
 * Records a job's steps in `job_steps` for both SQL dialects. Begin and commit each run
 * in_write_tx with sql_verify_attempt_claim first, then either check a replayed step against the
 * row stored at its seq or run check_new_step before insert_step. Begin returns true when the run
 * step was already recorded and false when it inserted one. Commit records a sleep step, drops the
 * claim and moves the job to Pending at the settled deadline.
 */
#include "storage/sql_common/step_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/checked.h"
#include "common/error.h"
#include "common/uuid.h"
#include "storage/sql_common/claim_check.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_steps_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;

namespace {

std::string kind_text(StepKind kind) {
  return std::string(step_kind_variant_name(kind));
}

// Builds the divergence for a position held by another step: `expected` names the stored step and
// `found` the one offered.
QueueError other_step(const StepCommit& step, std::string_view stored_kind, std::string_view stored_key,
                      std::string found) {
  std::string expected = fmt::format("a {} step '{}'", stored_kind, stored_key);
  return QueueError::step_divergence(step.job_id, step.seq, std::move(expected), std::move(found));
}

// The checks of a step not yet recorded at its position: its key unused,
// its position the next free one, and the step count. Returns the bytes
// recorded so far when `with_bytes` asks for them (run steps).
int64_t check_new_step(sql::SqlConnection& c, const StepCommit& step, const StepLimits& limits,
                       bool with_bytes) {
  // The key check runs before the position check, so a reused key at the wrong seq reports the
  // key. For example, count 3 with step.seq 3 passes; next is then 4, which throws if max_steps is
  // 3.
  const sql::Dialect d = c.dialect();
  const int64_t count = c.one<int64_t>(st::count_job_steps_by_job(d, step.job_id));
  int64_t total = 0;
  if (with_bytes) {
    // A job with no recorded bytes yields NULL from the select, which value_or turns into 0.
    total = c.one<std::optional<int64_t>>(st::select_job_steps_result_bytes(d, step.job_id)).value_or(0);
  }
  if (const auto at = c.first<int32_t>(st::select_job_steps_seq_by_key(d, step.job_id, step.step_key))) {
    throw QueueError::step_divergence(
        step.job_id, step.seq, "an unused step key",
        fmt::format("'{}', already committed at position {}", step.step_key, *at));
  }
  if (count != static_cast<int64_t>(step.seq)) {
    throw QueueError::step_divergence(step.job_id, step.seq, fmt::format("position {}", count),
                                      fmt::format("position {}", step.seq));
  }
  // next is the step count once this row is in, so the limit counts the new step too.
  const uint64_t next = static_cast<uint64_t>(count) + 1;
  if (next > limits.max_steps) {
    throw QueueError::step_limit_exceeded(step.step_key, kStepCountLimit, next, limits.max_steps);
  }
  return total;
}

void insert_step(sql::SqlConnection& c, const StepCommit& step,
                 const std::optional<std::string>& job_namespace, std::optional<int64_t> wake_at,
                 int64_t now) {
  st::JobStepRow row;
  row.id = new_uuid_v7();
  row.job_id = step.job_id;
  row.namespace_ = job_namespace;
  row.step_key = step.step_key;
  row.seq = step.seq;
  row.kind = kind_text(step.kind);
  row.result = step.result;
  row.result_len = static_cast<int32_t>(step.result_len());  // at most the step-bytes ceiling
  row.wake_at = wake_at;
  row.created_at = now;
  c.execute(st::insert_job_steps(c.dialect(), row));
}

// An absent result and an empty one compare equal, so a stored NULL matches given empty bytes.
bool same_result(const std::optional<Bytes>& stored, const std::optional<Bytes>& given) {
  static const Bytes kEmpty;
  return (stored ? *stored : kEmpty) == (given ? *given : kEmpty);
}

}  // namespace

std::vector<StepRecord> sql_load_job_steps(const SqlStore& store, std::string_view job_id,
                                           const NamespaceScope& scope) {
  // A plain checkout, not checkout_for_write: reading the steps takes no write lock.
  PooledConnection conn = store.checkout();
  return conn->load(st::select_job_steps_by_job(store.dialect, job_id, scope), st::kStepRecordRow);
}

bool sql_begin_job_step(const SqlStore& store, const StepCommit& step, const AttemptClaim& claim,
                        const StepLimits& configured, const NamespaceScope& scope, int64_t now) {
  const StepLimits limits = clamp_step_limits(configured);
  const uint64_t len = step.result_len();
  if (len > limits.max_step_bytes) {
    throw QueueError::step_limit_exceeded(step.step_key, kStepBytesLimit, len, limits.max_step_bytes);
  }
  return in_write_tx(store, [&](sql::SqlConnection& c) {
    const std::optional<std::string> job_namespace =
        sql_verify_attempt_claim(c, step.job_id, claim, scope, now);
    const std::string kind = kind_text(step.kind);
    const auto row =
        c.first<st::RecordedRunStepRow>(st::select_job_steps_run_at(c.dialect(), step.job_id, step.seq));
    // Replay path: the same key, kind and result at this seq means the step is already recorded,
    // so nothing is written and true is returned.
    if (row) {
      if (row->step_key != step.step_key || row->kind != kind) {
        throw other_step(step, row->kind, row->step_key, fmt::format("a {} step '{}'", kind, step.step_key));
      }
      if (!same_result(row->result, step.result)) {
        throw QueueError::step_divergence(step.job_id, step.seq,
                                          fmt::format("the stored result of '{}'", row->step_key),
                                          "a different result for the same step");
      }
      return true;
    }
    // Run steps ask for the byte total, which only a new step reaches.
    const int64_t total = check_new_step(c, step, limits, true);
    // std::max keeps a negative read total from wrapping in the cast, and saturating_add keeps the
    // sum from overflowing. For example, total 10 plus len 5 gives 15, which is checked against
    // max_total_bytes.
    const uint64_t sum = saturating_add(static_cast<uint64_t>(std::max<int64_t>(total, 0)), len);
    if (sum > limits.max_total_bytes) {
      throw QueueError::step_limit_exceeded(step.step_key, kTotalBytesLimit, sum, limits.max_total_bytes);
    }
    insert_step(c, step, job_namespace, std::nullopt, now);
    // false tells the caller the step was newly inserted.
    return false;
  });
}

SleepCommit sql_commit_job_step(const SqlStore& store, const StepCommit& step, const AttemptClaim& claim,
                                const StepLimits& configured, int64_t wake_at, const NamespaceScope& scope,
                                int64_t now) {
  const StepLimits limits = clamp_step_limits(configured);
  return in_write_tx(store, [&](sql::SqlConnection& c) {
    const sql::Dialect d = c.dialect();
    const std::optional<std::string> job_namespace =
        sql_verify_attempt_claim(c, step.job_id, claim, scope, now);
    // settled starts at the caller's deadline; a replayed sleep replaces it with the stored one,
    // so a retry does not move the wake time.
    SleepCommit settled{false, wake_at};
    const auto row =
        c.first<st::RecordedSleepStepRow>(st::select_job_steps_sleep_at(d, step.job_id, step.seq));
    if (row) {
      if (row->step_key != step.step_key || row->kind != "sleep") {
        throw other_step(step, row->kind, row->step_key, fmt::format("a sleep step '{}'", step.step_key));
      }
      // A stored sleep row with no wake_at cannot settle a deadline and is reported as a sleep
      // divergence.
      if (!row->wake_at) throw QueueError::sleep_step_divergence(step.job_id, step.seq, row->step_key);
      settled = SleepCommit{true, *row->wake_at};
    } else {
      check_new_step(c, step, limits, false);
      // The copy leaves the caller's StepCommit untouched, and with no result result_len is zero
      // for the insert.
      StepCommit sleep = step;  // a sleep records no result, whatever it was handed
      sleep.kind = StepKind::Sleep;
      sleep.result.reset();
      insert_step(c, sleep, job_namespace, wake_at, now);
    }
    // The claim delete and the jobs update share the transaction, so a claim_lost throw below also
    // undoes the delete.
    c.execute(st::delete_execution_claims_by_job_id(d, step.job_id));
    // execute returns the number of changed rows; zero means no `jobs` row was updated for this
    // job.
    if (c.execute(st::update_jobs_sleep(d, step.job_id, settled.wake_at)) == 0) {
      throw QueueError::claim_lost(step.job_id);
    }
    return settled;
  });
}

}  // namespace tarvel
