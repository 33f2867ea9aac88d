#include "storage/sql_common/claim_check.h"

#include "common/error.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;

namespace {

constexpr int32_t kRunning = static_cast<int32_t>(JobStatus::Running);

bool runs_attempt(const st::AttemptFenceRow& job, const AttemptClaim& claim, const NamespaceScope& scope) {
  // retry_count is a signed column; compared in int64 so that a negative
  // stored count never equals an unsigned attempt.
  return job.status == kRunning &&
         static_cast<int64_t>(job.retry_count) == static_cast<int64_t>(claim.attempt) &&
         scope.admits(job.namespace_);
}

bool claim_matches(const st::ClaimOwnerRow& row, const AttemptClaim& claim) {
  if (row.worker_id != claim.owner) return false;
  return !row.epoch || !claim.epoch || *row.epoch == *claim.epoch;
}

}  // namespace

ClaimCheck sql_check_execution_claim(sql::SqlConnection& conn, std::string_view job_id,
                                     const AttemptClaim& claim, const NamespaceScope& scope,
                                     ClaimCheckMode mode, int64_t now) {
  const sql::Dialect d = conn.dialect();
  const bool lock = mode != ClaimCheckMode::Probe;
  const auto job = conn.first<st::AttemptFenceRow>(st::select_jobs_attempt(d, job_id, lock));
  if (!job || !runs_attempt(*job, claim, scope)) return ClaimCheck{};

  const auto owner = conn.first<st::ClaimOwnerRow>(st::select_execution_claims_owner(d, job_id));
  if (owner) {
    if (!claim_matches(*owner, claim)) return ClaimCheck{};
  } else if (mode == ClaimCheckMode::StepCommit) {
    conn.execute(st::insert_execution_claims(d, job_id, claim.owner, now, claim.epoch));
  }
  return ClaimCheck{true, job->namespace_};
}

std::optional<std::string> sql_verify_attempt_claim(sql::SqlConnection& conn, std::string_view job_id,
                                                    const AttemptClaim& claim, const NamespaceScope& scope,
                                                    int64_t now) {
  ClaimCheck check = sql_check_execution_claim(conn, job_id, claim, scope, ClaimCheckMode::StepCommit, now);
  if (!check.held) throw QueueError::claim_lost(std::string(job_id));
  return std::move(check.job_namespace);
}

}  // namespace tarvel
