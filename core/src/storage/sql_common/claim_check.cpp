/*
 * Implements the two-read claim check and a batched form used by outcome writes. claim_check_reads
 * builds the reads, ClaimCheckRows::take keeps the first row of each, and judge_claim_check gives
 * the verdict without writing. sql_check_execution_claim chains those three and, in StepCommit
 * mode, writes a missing claim row. read_checked_jobs packs the checks, the job rows and the
 * caller's extra reads into one query_each call, laid out per dialect so that a row's statement
 * index alone tells which job and which read it belongs to.
 */
#include "storage/sql_common/claim_check.h"

#include <unordered_map>

#include "common/error.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;

namespace {

// Running as the int32 held in the status column, for comparing with AttemptFenceRow::status.
constexpr int32_t kRunning = static_cast<int32_t>(JobStatus::Running);

// Verdict on read 1: all three must hold, so a job that is not Running, is on another attempt, or
// lies outside the scope fails.
bool runs_attempt(const st::AttemptFenceRow& job, const AttemptClaim& claim, const NamespaceScope& scope) {
  // retry_count is a signed column; compared in int64 so that a negative
  // stored count never equals an unsigned attempt.
  return job.status == kRunning &&
         static_cast<int64_t>(job.retry_count) == static_cast<int64_t>(claim.attempt) &&
         scope.admits(job.namespace_);
}

// Verdict on read 2: the owner must equal worker_id, and epochs are compared only when both sides
// have one. For example, a row with epoch 5 and a claim without an epoch passes on the owner
// alone.
bool claim_matches(const ClaimOwnerRow& row, const AttemptClaim& claim) {
  if (row.worker_id != claim.owner) return false;
  return !row.epoch || !claim.epoch || *row.epoch == *claim.epoch;
}

}  // namespace

std::array<sql::Statement, 2> claim_check_reads(sql::Dialect d, std::string_view job_id, bool lock) {
  return {st::select_jobs_attempt(d, job_id, lock), st::select_execution_claims_owner(d, job_id)};
}

// Any other read index is ignored, and a later row of the same read never replaces the first.
void ClaimCheckRows::take(size_t read, const sql::RowView& row) {
  if (read == 0 && !job) job = sql::decode_row<st::AttemptFenceRow>(row);
  if (read == 1 && !owner) owner = sql::decode_row<ClaimOwnerRow>(row);
}

ClaimCheck judge_claim_check(const ClaimCheckRows& rows, const AttemptClaim& claim,
                             const NamespaceScope& scope) {
  // No job row fails the check, so a job that has gone counts as not held.
  if (!rows.job || !runs_attempt(*rows.job, claim, scope)) return ClaimCheck{};
  if (rows.owner && !claim_matches(*rows.owner, claim)) return ClaimCheck{};
  // The namespace comes from read 1, so callers get it only on a held check.
  return ClaimCheck{true, rows.job->namespace_};
}

std::vector<CheckedJobRead> read_checked_jobs(
    sql::SqlConnection& conn, std::span<const std::string_view> ids,
    const std::function<sql::Statement(std::string_view)>& row_read, std::span<const sql::Statement> also,
    const sql::IndexedRowSink& also_rows,
    const std::function<sql::Statement(std::vector<std::string>)>& rows_read) {
  const sql::Dialect d = conn.dialect();
  std::vector<sql::Statement> stmts;
  std::vector<CheckedJobRead> out(ids.size());
  // SQLite layout is two statements per job: the claim read at 2k and row_read at 2k+1. For ids
  // {a,b}, index 0 is claim a, 1 is row a, 2 is claim b and 3 is row b, and the also reads start
  // at 4.
  if (d == sql::Dialect::Sqlite) {
    // The write lock is held from the first read, so the row the outcome
    // writes from is the row read 1 would see: it stands for read 1. Where
    // `row_read` narrows by status or namespace, a row it leaves out is one
    // the check would not hold (not Running, or of another namespace) and
    // one the outcome could not write from.
    stmts.reserve(ids.size() * 2 + also.size());
    for (std::string_view id : ids) {
      stmts.push_back(st::select_execution_claims_owner(d, id));
      stmts.push_back(row_read(id));
    }
    const size_t own = stmts.size();
    stmts.insert(stmts.end(), also.begin(), also.end());
    conn.query_each(stmts, [&](size_t i, const sql::RowView& row) {
      if (i >= own) {
        also_rows(i - own, row);
        return;
      }
      CheckedJobRead& r = out[i / 2];
      if (i % 2 == 0) {
        // Read index 1 routes this row into the owner slot, even though it came from an even
        // statement.
        r.check.take(1, row);
      } else if (!r.row) {
        r.row = sql::decode_record(row, st::kJobRow);
        // The fence is filled from the full row so judge_claim_check can run on it. A job that
        // row_read leaves out keeps check.job empty, and its check is not held.
        r.check.job = st::AttemptFenceRow{static_cast<int32_t>(r.row->status), r.row->retry_count,
                                          r.row->namespace_};
      }
    });
    return out;
  }
  // The list read is used only for two or more ids. A single id takes the per-job layout further
  // down.
  const bool by_list = rows_read && ids.size() > 1;
  if (by_list) {
    // Every check first (each locks its row), then the rows all at once.
    stmts.reserve(ids.size() * 2 + 1 + also.size());
    for (std::string_view id : ids) {
      for (sql::Statement& read : claim_check_reads(d, id, true)) stmts.push_back(std::move(read));
    }
    stmts.push_back(rows_read(std::vector<std::string>(ids.begin(), ids.end())));
    std::unordered_map<std::string_view, std::vector<size_t>> places;
    // A duplicated id maps to every place it holds, so each place gets a copy of the one row the
    // list read returns.
    for (size_t k = 0; k < ids.size(); ++k) places[ids[k]].push_back(k);
    // In this layout, 2k and 2k+1 are job k's check reads, then comes the single rows_read
    // statement, then the also reads. With 3 ids the list read is at 6 and also read j is at 7+j.
    const size_t list_read = stmts.size() - 1;
    stmts.insert(stmts.end(), also.begin(), also.end());
    conn.query_each(stmts, [&](size_t i, const sql::RowView& row) {
      if (i > list_read) {
        also_rows(i - list_read - 1, row);
      } else if (i < list_read) {
        out[i / 2].check.take(i % 2, row);
      } else {
        Job job = sql::decode_record(row, st::kJobRow);
        const auto at = places.find(job.id);
        // A row whose id was not asked for is dropped.
        if (at == places.end()) return;
        for (const size_t k : at->second) {
          if (!out[k].row) out[k].row = job;
        }
      }
    });
    return out;
  }
  // Per-job layout of three statements each. For ids {a,b}, 0–1 check a, 2 reads row a, 3–4 check
  // b, 5 reads row b, and the also reads start at 6.
  stmts.reserve(ids.size() * 3 + also.size());
  for (std::string_view id : ids) {
    for (sql::Statement& read : claim_check_reads(d, id, true)) stmts.push_back(std::move(read));
    stmts.push_back(row_read(id));
  }
  const size_t own = stmts.size();
  stmts.insert(stmts.end(), also.begin(), also.end());
  conn.query_each(stmts, [&](size_t i, const sql::RowView& row) {
    if (i >= own) {
      also_rows(i - own, row);
      return;
    }
    CheckedJobRead& r = out[i / 3];
    if (i % 3 < 2) {
      r.check.take(i % 3, row);
    } else if (!r.row) {
      r.row = sql::decode_record(row, st::kJobRow);
    }
  });
  return out;
}

ClaimCheck sql_check_execution_claim(sql::SqlConnection& conn, std::string_view job_id,
                                     const AttemptClaim& claim, const NamespaceScope& scope,
                                     ClaimCheckMode mode, int64_t now) {
  // Only Probe reads without the row lock.
  const std::array<sql::Statement, 2> reads =
      claim_check_reads(conn.dialect(), job_id, mode != ClaimCheckMode::Probe);
  ClaimCheckRows rows;
  conn.query_each(reads, [&](size_t read, const sql::RowView& row) { rows.take(read, row); });
  ClaimCheck check = judge_claim_check(rows, claim, scope);
  // The claim row is written only when the check held and found no row, and it is written inside
  // the caller's transaction.
  if (check.held && !rows.owner && mode == ClaimCheckMode::StepCommit) {
    conn.execute(st::insert_execution_claims(conn.dialect(), job_id, claim.owner, now, claim.epoch));
  }
  return check;
}

std::optional<std::string> sql_verify_attempt_claim(sql::SqlConnection& conn, std::string_view job_id,
                                                    const AttemptClaim& claim, const NamespaceScope& scope,
                                                    int64_t now) {
  ClaimCheck check = sql_check_execution_claim(conn, job_id, claim, scope, ClaimCheckMode::StepCommit, now);
  // Turns a failed check into the claim-lost error instead of returning it as a value.
  if (!check.held) throw QueueError::claim_lost(std::string(job_id));
  return std::move(check.job_namespace);
}

}  // namespace tarvel
