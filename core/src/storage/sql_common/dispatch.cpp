#include "storage/sql_common/dispatch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/checked.h"
#include "common/error.h"
#include "common/log.h"
#include "common/rng.h"
#include "common/uuid.h"
#include "model/batch.h"
#include "storage/ops/dequeue_resume.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/claim_check.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/sql_common/enqueue.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_errors_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/rate_limit_statements.h"

namespace tarvel {

namespace st = statements;
using sql::SqlConnection;

namespace {

constexpr std::string_view kLogTarget = "tarvel_core::storage";

// What one queue's transaction did: the jobs it took, in taking order, with
// the epochs of the claims it wrote for them (when it claims), and the jobs
// it archived as expired.
struct QueueTake {
  std::vector<Job> taken;
  std::vector<std::optional<int64_t>> epochs;
  std::vector<std::string> expired;
};

// The epochs of `ids` from the rows a claims insert returned (PostgreSQL's
// ON CONFLICT DO NOTHING ... RETURNING): none where no row was written. An
// id listed twice was written once: its first place gets the epoch, as on
// SQLite, where the second insert meets the first.
void epochs_from_claimed(std::vector<st::ClaimedEpochRow> claimed_rows, const std::vector<std::string>& ids,
                         std::vector<std::optional<int64_t>>& epochs) {
  std::unordered_map<std::string, int64_t> claimed;
  for (st::ClaimedEpochRow& row : claimed_rows) claimed.emplace(std::move(row.job_id), row.epoch);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = claimed.find(ids[i]);
    if (it == claimed.end()) continue;
    epochs[i] = it->second;
    claimed.erase(it);
  }
}

// Writes the claims of `ids` for `owner` at `now` in the caller's
// transaction: per id, its epoch, or none when another claim holds it (an
// id listed twice is claimed at its first place).
std::vector<std::optional<int64_t>> claim_in_tx(SqlConnection& conn, const std::vector<std::string>& ids,
                                                std::string_view owner, int64_t now) {
  std::vector<std::optional<int64_t>> epochs(ids.size());
  if (ids.empty()) return epochs;
  const std::vector<ExecutionClaimRow> rows = build_claim_rows(ids, owner, now);
  const sql::Dialect d = conn.dialect();
  if (d == sql::Dialect::Postgres) {
    std::vector<st::ClaimedEpochRow> claimed;
    const std::span<const ExecutionClaimRow> all(rows);
    for (size_t at = 0; at < all.size(); at += st::kClaimBatchChunk) {
      const auto chunk = all.subspan(at, std::min(st::kClaimBatchChunk, all.size() - at));
      for (st::ClaimedEpochRow& row : conn.load<st::ClaimedEpochRow>(st::insert_execution_claims_batch(d, chunk))) {
        claimed.push_back(std::move(row));
      }
    }
    epochs_from_claimed(std::move(claimed), ids, epochs);
    return epochs;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const ExecutionClaimRow& row = rows[i];
    const sql::Statement stmt =
        st::insert_execution_claims_if_absent(d, row.job_id, row.worker_id, row.claimed_at, row.epoch);
    if (conn.execute_unless_key_taken(stmt) == sql::WriteOutcome::Done) epochs[i] = row.epoch;
  }
  return epochs;
}

// The walk reads three columns of a candidate's listing row: its id, to
// know a candidate a later read meets again, and what decides whether it is
// sure (expires_at, has_deps). A job it takes, or archives as expired, is
// read whole by id afterwards.
constexpr int column_in_list_row(const sql::Column& column) {
  for (size_t k = 0; k < st::kJobsListRow.size(); ++k) {
    if (st::kJobsListRow[k] == column) return static_cast<int>(k);
  }
  return -1;
}
constexpr int kCandidateId = column_in_list_row(sql::JobsTable::id);
constexpr int kCandidateExpiresAt = column_in_list_row(sql::JobsTable::expires_at);
constexpr int kCandidateHasDeps = column_in_list_row(sql::JobsTable::has_deps);
static_assert(kCandidateId >= 0 && kCandidateExpiresAt >= 0 && kCandidateHasDeps >= 0);

constexpr int kCandidatePriority = column_in_list_row(sql::JobsTable::priority);
constexpr int kCandidateScheduledAt = column_in_list_row(sql::JobsTable::scheduled_at);
static_assert(kCandidatePriority >= 0 && kCandidateScheduledAt >= 0);

struct Candidate {
  st::DequeuePlace place;  // its id, and where the read past the window goes on from it
  std::optional<int64_t> expires_at;
  bool has_deps = false;

  bool expired(int64_t now) const { return expires_at && now > *expires_at; }
};

// Whether `a` comes after `b` in the dequeue's order.
bool comes_after(const st::DequeuePlace& a, const st::DequeuePlace& b, bool newest_first) {
  if (a.priority != b.priority) return a.priority < b.priority;
  if (a.scheduled_at != b.scheduled_at) {
    return newest_first ? a.scheduled_at < b.scheduled_at : a.scheduled_at > b.scheduled_at;
  }
  return newest_first ? a.id < b.id : a.id > b.id;
}

std::optional<int64_t> read_optional_instant(const sql::RowView& row, int k) {
  if (sql::column_is_null(row, k)) return std::nullopt;
  int64_t value = 0;
  sql::read_column(row, k, value);
  return value;
}

// One queue's step of a dequeue, in its own write transaction: walk up to
// `window` candidates and take at most `wanted` of them; with an `owner`,
// claim what was taken.
//
// The walk first decides what to take (archiving the expired candidates it
// meets and testing dependencies as it goes), then takes all of them at
// once: every take with the read of its row, which travel together (one
// round trip on PostgreSQL, where one read by the id list brings the rows
// of several back, and the claims go along). A row read Running since this
// now was taken. A `refit` sets `wanted` and `window` anew once the
// transaction is held; nothing is read when it wants none. With
// `refit_after_read` (PostgreSQL, whose BEGIN holds nothing) the refit comes
// once the first read has come back, and can only lower `wanted` (the
// walk's window stays): the read and the caller's count overlap.
// (No other dequeue can take a candidate while this transaction holds it,
// SQLite's write lock or PostgreSQL's row lock, so a take never misses; the
// update keeps its Pending condition all the same, and a miss would leave
// the walk short by that job rather than take one more.)
//
// The window is read in pieces, as far as the walk gets: a read of the
// first `limit` candidates walks those it has not met yet (known by id, so
// that on PostgreSQL rows another transaction committed meanwhile are met
// in their place, and the archived ones, gone from the later reads, shift
// nothing), and the next read, with a larger limit, runs only when the walk
// is still short and the last read filled its limit. At most `window`
// candidates are walked in all, in the order one read of the whole window
// gives; a queue whose candidates wait on dependencies then costs the
// reads of the ones walked, not of the whole window.
//
// A whole window walked with jobs still wanted, the walk reads on past it
// (dequeue_resume.h): up to `window` more rows, in the ranges of
// select_jobs_dequeue_after one after the other, from the later of the
// window's last candidate and the place `resume` kept for the queue; the
// place of its last candidate walked is kept for the next call, or none
// once the queue's last candidate was read.
QueueTake take_from_queue(const SqlStore& store, std::string_view queue, int64_t now,
                          const NamespaceScope& scope, bool newest_first, size_t wanted, int64_t window,
                          std::optional<std::string_view> owner,
                          const std::function<void(size_t&, int64_t&)>& refit, bool refit_after_read,
                          SqlDequeueResume* resume) {
  return in_write_tx(store, [&](SqlConnection& conn) {
    const sql::Dialect d = store.dialect;
    QueueTake out;
    bool refit_pending = refit && refit_after_read;
    if (refit && !refit_pending) refit(wanted, window);
    if (wanted == 0) return out;
    std::vector<std::string> chosen;
    std::unordered_set<std::string> walked;
    const size_t cap = static_cast<size_t>(std::max<int64_t>(window, 0));
    int64_t rows_read = 0;
    std::optional<st::DequeuePlace> last_walked;
    DependencyMemo dependencies;
    // Reads candidates until it has met enough neither expired nor waiting
    // on dependencies, which the walk always chooses, or `room` of them; the
    // rows after are not looked at. A candidate met already is skipped.
    // Answers the rows the read gave and whether it stopped early; keeps
    // the place of the last row read in `last_read` when given (the read
    // past the window goes on from there).
    const auto read = [&](const sql::Statement& stmt, size_t room, std::vector<Candidate>& candidates,
                          std::optional<st::DequeuePlace>* last_read) {
      size_t sure = 0;
      int64_t rows = 0;
      bool stopped = false;
      conn.query_while(stmt, [&](const sql::RowView& row) {
        ++rows;
        st::DequeuePlace place;
        sql::read_column(row, kCandidateId, place.id);
        sql::read_column(row, kCandidatePriority, place.priority);
        sql::read_column(row, kCandidateScheduledAt, place.scheduled_at);
        if (last_read) *last_read = place;
        if (walked.contains(place.id)) return true;
        Candidate& c = candidates.emplace_back();
        c.place = std::move(place);
        c.expires_at = read_optional_instant(row, kCandidateExpiresAt);
        sql::read_column(row, kCandidateHasDeps, c.has_deps);
        if (!c.expired(now) && !c.has_deps) ++sure;
        stopped = chosen.size() + sure >= wanted || candidates.size() >= room;
        return !stopped;
      });
      rows_read += rows;
      return std::pair{rows, stopped};
    };
    // Walks what a read gave, in order, while jobs are still wanted.
    const auto walk = [&](std::vector<Candidate>& candidates) {
      for (Candidate& candidate : candidates) {
        if (chosen.size() >= wanted) break;
        walked.insert(candidate.place.id);
        last_walked = candidate.place;
        if (candidate.expired(now)) {
          Job job = conn.one(st::select_jobs_row_by_id(d, candidate.place.id), st::kJobRow);
          job.status = JobStatus::Cancelled;
          job.completed_at = now;
          job.error = std::string(kExpiredBeforeExecution);
          sql_archive_job(conn, job);
          out.expired.push_back(std::move(job.id));
          continue;
        }
        if (candidate.has_deps && !sql_dependencies_satisfied(conn, candidate.place.id, &dependencies)) {
          continue;
        }
        chosen.push_back(std::move(candidate.place.id));
      }
    };
    bool queue_read_out = false;  // the window's reads met the queue's last candidate
    int64_t limit =
        std::min<int64_t>(window, saturating_add(static_cast<int64_t>(wanted), kDequeueFirstReadSpare));
    while (chosen.size() < wanted && walked.size() < cap) {
      std::vector<Candidate> candidates;
      const auto [rows, stopped] = read(st::select_jobs_dequeue(d, queue, now, scope, newest_first, limit),
                                        cap - walked.size(), candidates, nullptr);
      if (refit_pending) {
        refit_pending = false;
        size_t now_wanted = wanted;
        int64_t now_window = window;
        refit(now_wanted, now_window);
        wanted = std::min(wanted, now_wanted);
      }
      walk(candidates);
      // Fewer rows than the limit: the queue has no candidate left.
      if (!stopped && rows < limit) {
        queue_read_out = true;
        break;
      }
      if (limit >= window) break;
      limit = std::min<int64_t>(window, saturating_mul<int64_t>(limit, kDequeueReadGrowth));
    }
    // A whole window walked and jobs still wanted: read on past it, for at
    // most one more window, from where the last such read of this queue
    // stopped (dequeue_resume.h).
    if (chosen.size() < wanted && !queue_read_out && walked.size() >= cap && last_walked) {
      const std::string slot = resume ? dequeue_resume_slot(queue, scope, newest_first) : std::string();
      st::DequeuePlace from = *last_walked;
      if (resume) {
        std::optional<st::DequeuePlace> kept = resume->get(slot);
        if (kept && comes_after(*kept, from, newest_first)) from = std::move(*kept);
      }
      int64_t room = window;
      st::DequeueRange range = st::DequeueRange::SameDueTime;
      bool swept_out = false;
      while (chosen.size() < wanted && room > 0) {
        // The read of one due time leaves the due test out: a place due
        // after now (the clock stepped back since it was kept) goes on at
        // the next range.
        if (range == st::DequeueRange::SameDueTime && from.scheduled_at > now) {
          range = st::DequeueRange::LaterDueTime;
        }
        std::vector<Candidate> candidates;
        const int64_t asked = room;
        std::optional<st::DequeuePlace> last_read;
        const auto [rows, stopped] =
            read(st::select_jobs_dequeue_after(d, queue, now, scope, newest_first, from, range, asked),
                 static_cast<size_t>(asked), candidates, &last_read);
        room -= rows;
        if (last_read) from = *last_read;
        walk(candidates);
        if (stopped || rows == asked) {
          range = st::DequeueRange::SameDueTime;  // on from the last row read
          continue;
        }
        // This range is read out: on to the next, or the queue's end.
        if (range == st::DequeueRange::LowerPriority) {
          swept_out = true;
          break;
        }
        range = range == st::DequeueRange::SameDueTime ? st::DequeueRange::LaterDueTime
                                                       : st::DequeueRange::LowerPriority;
      }
      if (resume) {
        resume->set(slot, swept_out ? std::nullopt : std::optional<st::DequeuePlace>(*last_walked));
      }
    }
    if (auto trace = g_dequeue_read_trace.get()) trace(queue, rows_read);
    if (chosen.empty()) return out;
    std::vector<std::optional<Job>> rows(chosen.size());
    std::vector<std::optional<int64_t>> chosen_epochs(chosen.size());
    // PostgreSQL reads the taken rows back with one statement (its id list
    // is one array bind) where there are several; a single row, and every
    // row on SQLite, is read by its key.
    const bool by_list = d == sql::Dialect::Postgres && chosen.size() > 1;
    // On PostgreSQL the claims travel with the takes: each chosen row is
    // locked by the scan (FOR UPDATE), so its take cannot miss, and the
    // claims of every chosen job are the claims of every taken one. Should
    // a take miss all the same, its claim is taken back below, before the
    // COMMIT, so a claim is never left on a job this dequeue did not take.
    const bool claims_with_takes =
        owner && d == sql::Dialect::Postgres && chosen.size() <= st::kClaimBatchChunk;
    std::vector<sql::Statement> reads;
    reads.reserve(chosen.size() + 1);
    for (std::string_view id : chosen) {
      conn.execute_deferred(st::update_jobs_claim(d, id, now));
      if (!by_list) reads.push_back(st::select_jobs_row_by_id(d, id));
    }
    if (by_list) reads.push_back(st::select_jobs_rows_by_ids(d, chosen));
    const size_t row_reads = reads.size();
    std::vector<ExecutionClaimRow> claim_rows;
    if (claims_with_takes) {
      claim_rows = build_claim_rows(chosen, *owner, now);
      reads.push_back(st::insert_execution_claims_batch(d, claim_rows));
    }
    std::unordered_map<std::string_view, size_t> place;
    if (by_list) {
      for (size_t i = 0; i < chosen.size(); ++i) place.emplace(chosen[i], i);
    }
    std::vector<st::ClaimedEpochRow> claimed;
    conn.query_each(reads, [&](size_t i, const sql::RowView& row) {
      if (i >= row_reads) {
        claimed.push_back(sql::decode_row<st::ClaimedEpochRow>(row));
      } else if (!by_list) {
        if (!rows[i]) rows[i] = sql::decode_record(row, st::kJobRow);
      } else {
        Job job = sql::decode_record(row, st::kJobRow);
        const auto at = place.find(job.id);
        if (at != place.end() && !rows[at->second]) rows[at->second] = std::move(job);
      }
    });
    if (claims_with_takes) epochs_from_claimed(std::move(claimed), chosen, chosen_epochs);
    for (size_t i = 0; i < rows.size(); ++i) {
      std::optional<Job>& row = rows[i];
      if (!row || row->status != JobStatus::Running || row->started_at != now) {
        if (chosen_epochs[i]) {
          conn.execute_deferred(
              st::delete_execution_claims_by_job_owner_epoch(d, chosen[i], *owner, *chosen_epochs[i]));
        }
        continue;
      }
      out.taken.push_back(std::move(*row));
      if (claims_with_takes) out.epochs.push_back(chosen_epochs[i]);
    }
    if (owner && !claims_with_takes) {
      out.epochs = claim_in_tx(conn, collect_job_row_ids(out.taken), *owner, now);
    }
    return out;
  });
}

// Puts the jobs a failing dequeue had taken back to Pending, each only while
// it is still Running under that dequeue's started_at, and removes the
// claims it wrote for them, each only while it is still that claim. Never
// throws: the dequeue's own error is what the caller sees.
void release_taken(const SqlStore& store, const std::vector<ClaimedJob>& taken, int64_t started_at,
                   std::optional<std::string_view> owner) {
  if (taken.empty()) return;
  try {
    in_write_tx(store, [&](SqlConnection& conn) {
      for (const ClaimedJob& c : taken) {
        if (owner && c.epoch) {
          conn.execute(st::delete_execution_claims_by_job_owner_epoch(store.dialect, c.job.id, *owner, *c.epoch));
        }
        conn.execute(st::update_jobs_release_taken(store.dialect, c.job.id, started_at));
      }
    });
  } catch (const std::exception& e) {
    log_warn(kLogTarget, "could not put {} dequeued job(s) back to Pending: {}", taken.size(), e.what());
  }
}

// Visits the queues in order, one transaction each, while jobs are still
// wanted under `limit`; `window(remaining)` sizes each scan; with an `owner`
// each transaction claims what it took. A limit's `at_take` is asked inside
// each queue's transaction and stands from then on. On any failure the jobs
// taken so far go back to Pending (and their claims go) before the error is
// rethrown.
template <class Window>
std::vector<ClaimedJob> dequeue_queues(const SqlStore& store, const std::vector<std::string>& queues,
                                       int64_t now, const NamespaceScope& scope, const DequeueLimit& limit,
                                       const DispatchOrder& order, std::optional<std::string_view> owner,
                                       SqlDequeueResume* resume, Window window) {
  std::vector<ClaimedJob> taken;
  // PostgreSQL asks `at_take` after its first read, which reads for `most`.
  const bool refit_after_read = store.is_postgres() && limit.at_take && limit.most > 0;
  size_t total = refit_after_read ? std::max(limit.asked, limit.most) : limit.asked;
  std::function<void(size_t&, int64_t&)> refit;
  if (limit.at_take) {
    refit = [&](size_t& wanted, int64_t& scan) {
      total = limit.at_take();
      wanted = total > taken.size() ? total - taken.size() : 0;
      scan = window(wanted);
    };
  }
  try {
    for (const std::string& queue : queues) {
      if (taken.size() >= total) break;
      const size_t remaining = total - taken.size();
      QueueTake step = take_from_queue(store, queue, now, scope, order.is_newest_first(queue), remaining,
                                       window(remaining), owner, refit, refit_after_read, resume);
      for (size_t i = 0; i < step.taken.size(); ++i) {
        taken.push_back(ClaimedJob{std::move(step.taken[i]),
                                   i < step.epochs.size() ? step.epochs[i] : std::nullopt});
      }
      // The expiries are committed; their dependents can never run.
      sql_cascade_dependents_of(store, step.expired, kDependencyCancelled, NamespaceScope::any(), now);
    }
  } catch (...) {
    release_taken(store, taken, now, owner);
    throw;
  }
  return taken;
}

std::vector<Job> jobs_of(std::vector<ClaimedJob> taken) {
  std::vector<Job> jobs;
  jobs.reserve(taken.size());
  for (ClaimedJob& c : taken) jobs.push_back(std::move(c.job));
  return jobs;
}

int64_t batch_window(size_t remaining) {
  const uint64_t four = saturating_mul<uint64_t>(uint64_t{4}, remaining);
  return static_cast<int64_t>(std::min<uint64_t>(four, kBatchDequeueWindowCap));
}

// The refill and take of one bucket (DispatchOps::take_rate_limit_token,
// storage/ops/dispatch.h).
struct BucketTake {
  bool taken = false;
  double stored = 0.0;
};

BucketTake refill_and_take(double tokens, int64_t last_refill, double max_tokens, double refill_rate,
                           int64_t now) {
  const int64_t elapsed = std::max<int64_t>(saturating_sub(now, last_refill), 0);
  const double refilled = static_cast<double>(elapsed) / 1000.0 * refill_rate + tokens;
  const double level = std::fmin(refilled, max_tokens);  // a NaN side yields the other
  if (level >= 1.0) return {true, level - 1.0};
  return {false, level};
}

}  // namespace

// ---- dequeue ------------------------------------------------------------------------

std::optional<Job> sql_dequeue_next(const SqlStore& store, const std::vector<std::string>& queues,
                                    int64_t now, const NamespaceScope& scope, const DispatchOrder& order,
                                    SqlDequeueResume* resume) {
  std::vector<ClaimedJob> taken = dequeue_queues(store, queues, now, scope, 1, order, std::nullopt, resume,
                                                 [](size_t) { return kDequeueWindow; });
  if (taken.empty()) return std::nullopt;
  return std::move(taken.front().job);
}

std::optional<ClaimedJob> sql_dequeue_claim_next(const SqlStore& store, const std::vector<std::string>& queues,
                                                 int64_t now, const NamespaceScope& scope,
                                                 const DispatchOrder& order, std::string_view owner,
                                                 SqlDequeueResume* resume) {
  std::vector<ClaimedJob> taken = dequeue_queues(store, queues, now, scope, 1, order, owner, resume,
                                                 [](size_t) { return kDequeueWindow; });
  if (taken.empty()) return std::nullopt;
  return std::move(taken.front());
}

std::vector<Job> sql_dequeue_batch(const SqlStore& store, const std::vector<std::string>& queues, int64_t now,
                                   const NamespaceScope& scope, size_t limit, const DispatchOrder& order,
                                   SqlDequeueResume* resume) {
  if (limit == 0) return {};
  return jobs_of(dequeue_queues(store, queues, now, scope, limit, order, std::nullopt, resume, batch_window));
}

std::vector<ClaimedJob> sql_dequeue_claim_batch(const SqlStore& store, const std::vector<std::string>& queues,
                                                int64_t now, const NamespaceScope& scope,
                                                const DequeueLimit& limit,
                                                const DispatchOrder& order, std::string_view owner,
                                                SqlDequeueResume* resume) {
  if (limit.asked == 0) return {};
  return dequeue_queues(store, queues, now, scope, limit, order, owner, resume, batch_window);
}

bool sql_dependencies_satisfied(SqlConnection& conn, std::string_view job_id, DependencyMemo* memo) {
  const sql::Dialect d = conn.dialect();
  const std::vector<std::string> dependencies =
      conn.load<std::string>(st::select_job_dependencies_of_job(d, job_id));
  if (dependencies.empty()) return true;
  const bool one = memo && dependencies.size() == 1;
  if (one) {
    if (const auto known = memo->find(dependencies.front()); known != memo->end()) return known->second;
  }
  // Both counts are always taken, `jobs` first; they wait on nothing, so
  // they travel together.
  std::vector<sql::Statement> counts;
  for (std::vector<std::string>& chunk : st::id_list_chunks(d, dependencies)) {
    counts.push_back(st::count_jobs_unfinished_among(d, std::move(chunk)));
  }
  for (std::vector<std::string>& chunk : st::id_list_chunks(d, dependencies)) {
    counts.push_back(st::count_archived_jobs_among_not_complete(d, std::move(chunk)));
  }
  int64_t unfinished = 0;
  conn.query_each(counts, [&](size_t, const sql::RowView& row) {
    unfinished += sql::decode_row<int64_t>(row);
  });
  if (one) memo->emplace(dependencies.front(), unfinished == 0);
  return unfinished == 0;
}

// ---- execution claims ---------------------------------------------------------------

std::optional<int64_t> sql_claim_execution(const SqlStore& store, std::string_view job_id,
                                           std::string_view owner, int64_t now) {
  const int64_t epoch = random_epoch();
  const sql::Statement stmt = st::insert_execution_claims_if_absent(store.dialect, job_id, owner, now, epoch);
  PooledConnection conn = store.checkout();
  if (store.is_postgres()) {
    // ON CONFLICT DO NOTHING: no row written means another claim holds it.
    if (conn->execute(stmt) == 0) return std::nullopt;
  } else if (conn->execute_unless_key_taken(stmt) == sql::WriteOutcome::KeyTaken) {
    return std::nullopt;
  }
  return epoch;
}

std::vector<std::optional<int64_t>> sql_claim_executions(const SqlStore& store,
                                                         const std::vector<std::string>& job_ids,
                                                         std::string_view owner, int64_t now) {
  if (job_ids.empty()) return {};
  return in_write_tx(store, [&](SqlConnection& conn) { return claim_in_tx(conn, job_ids, owner, now); });
}

// ---- rate limits ------------------------------------------------------------------

bool sql_take_rate_limit_token(const SqlStore& store, std::string_view key, double max_tokens,
                               double refill_rate, int64_t now) {
  return in_write_tx(store, [&](SqlConnection& conn) {
    RateLimitRow row;
    if (store.is_postgres()) {
      // A new bucket starts full; the row lock then orders the takers.
      conn.execute(st::insert_rate_limits_if_absent(key, max_tokens, refill_rate, now));
      row = conn.one<RateLimitRow>(st::select_rate_limits_for_update(key));
    } else if (auto stored = conn.first<RateLimitRow>(st::select_rate_limits_by_key(store.dialect, key))) {
      row = std::move(*stored);
    } else {
      row = RateLimitRow{std::string(key), max_tokens, max_tokens, refill_rate, now};
    }
    const BucketTake take = refill_and_take(row.tokens, row.last_refill, max_tokens, refill_rate, now);
    row.tokens = take.stored;
    row.last_refill = now;
    conn.execute(st::upsert_rate_limits(store.dialect, row));
    return take.taken;
  });
}

// ---- running count, reschedule, claim release -----------------------------------------

int64_t sql_count_running_by_task(const SqlStore& store, std::string_view task_name,
                                  const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  return conn->one<int64_t>(st::count_jobs_running_by_task(store.dialect, task_name, scope));
}

void sql_reschedule_job(const SqlStore& store, std::string_view job_id, int64_t scheduled_at,
                        const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  if (conn->execute(st::update_jobs_reschedule(store.dialect, job_id, scheduled_at, scope)) == 0) {
    throw QueueError::job_not_found(std::string(job_id));
  }
}

void sql_clear_execution_claim(const SqlStore& store, std::string_view job_id, const NamespaceScope& scope) {
  if (!scope.is_any() && !sql_get_job(store, job_id, scope)) return;
  PooledConnection conn = store.checkout();
  conn->execute(st::delete_execution_claims_by_job_id(store.dialect, job_id));
}

bool sql_release_attempt_claim(const SqlStore& store, std::string_view job_id, std::string_view owner,
                               int64_t epoch) {
  PooledConnection conn = store.checkout();
  return conn->execute(st::delete_execution_claims_by_job_owner_epoch(store.dialect, job_id, owner, epoch)) > 0;
}

std::vector<std::string> sql_put_back_attempts(const SqlStore& store, const std::vector<AttemptPutBack>& attempts,
                                               const NamespaceScope& scope, int64_t now) {
  // Jobs whose fence reads travel in one round trip.
  constexpr size_t kPutBackReadChunk = 256;
  std::vector<std::string> put_back;
  if (attempts.empty()) return put_back;
  std::unordered_set<std::string_view> seen;
  in_write_tx_unless_empty(store, [&](SqlConnection& conn) {
    for (size_t at = 0; at < attempts.size(); at += kPutBackReadChunk) {
      const size_t n = std::min(kPutBackReadChunk, attempts.size() - at);
      std::vector<sql::Statement> reads;
      reads.reserve(2 * n);
      for (size_t k = 0; k < n; ++k) {
        for (sql::Statement& read : claim_check_reads(store.dialect, attempts[at + k].job_id, true)) {
          reads.push_back(std::move(read));
        }
      }
      std::vector<ClaimCheckRows> rows(n);
      conn.query_each(reads, [&](size_t i, const sql::RowView& row) { rows[i / 2].take(i % 2, row); });
      for (size_t k = 0; k < n; ++k) {
        const AttemptPutBack& a = attempts[at + k];
        // A job listed twice goes back once (whether its second check sees
        // the first one's writes depends on when the dialect sends them).
        if (!judge_claim_check(rows[k], a.claim, scope).held || !seen.insert(a.job_id).second) continue;
        conn.execute_deferred(st::update_jobs_reschedule(store.dialect, a.job_id, now, scope));
        conn.execute_deferred(st::delete_execution_claims_by_job_id(store.dialect, a.job_id));
        if (a.error) {
          conn.execute_deferred(st::insert_job_errors(
              store.dialect, JobError{new_uuid_v7(), a.job_id, clamp_to<int32_t>(a.claim.attempt), *a.error, now}));
        }
        put_back.push_back(a.job_id);
      }
    }
    return !put_back.empty();
  });
  return put_back;
}

}  // namespace tarvel
