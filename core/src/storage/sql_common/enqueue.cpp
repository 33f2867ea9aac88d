#include "storage/sql_common/enqueue.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <unordered_set>

#include "common/checked.h"
#include "common/error.h"
#include "common/time.h"
#include "common/uuid.h"
#include "model/batch.h"
#include "model/enqueue_options.h"
#include "model/job_metadata.h"
#include "model/row_conversions.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;
using sql::Dialect;
using sql::SqlConnection;

namespace {

// Attempts of the unique and idempotent forms before they give up on a key
// that other writers keep taking between the lookup and the insert.
constexpr int kUniqueAttempts = 3;

[[noreturn]] void refuse_dependency() {
  throw QueueError::dependency_not_found(std::string(kDependencyRefused));
}

void check_dependencies(SqlConnection& conn, const std::vector<std::string>& depends_on,
                        const NamespaceScope& scope) {
  for (const std::string& id : depends_on) {
    if (!dependency_accepted(conn, id, scope)) refuse_dependency();
  }
}

// One edge per distinct parent: a repeated id would otherwise be an edge
// the job waits on twice and get_dependencies lists twice.
void insert_dependency_edges(SqlConnection& conn, std::string_view job_id,
                             const std::vector<std::string>& depends_on) {
  for (const std::string& dependency : distinct_dependencies(depends_on)) {
    conn.execute_deferred(st::insert_job_dependencies(conn.dialect(), new_uuid_v7(), job_id, dependency));
  }
}

// The new jobs of a batch, in groups of at most kJobsInsertGroup: one
// multi-row statement per group on PostgreSQL; on SQLite one statement per
// job inside a savepoint per group, so a failing row takes its whole group
// back before the error ends the transaction. Each statement text is written
// once per row shape and the connection keeps it prepared: a row after the
// first of its shape only binds its values.
void insert_job_rows(SqlConnection& conn, std::span<const NewJobRow> rows) {
  const Dialect d = conn.dialect();
  st::JobsInsertBatch insert(d);
  for (size_t at = 0; at < rows.size(); at += st::kJobsInsertGroup) {
    const auto group = rows.subspan(at, std::min(st::kJobsInsertGroup, rows.size() - at));
    if (d == Dialect::Postgres) {
      conn.execute(insert.insert_jobs_batch(group));
    } else {
      sql::with_transaction(conn, sql::TxBegin::Deferred, [&] {
        for (const NewJobRow& row : group) conn.execute(insert.insert_jobs(row));
      });
    }
  }
}

}  // namespace

// ---- shared steps -----------------------------------------------------------------

bool dependency_accepted(SqlConnection& conn, std::string_view dependency_id, const NamespaceScope& scope) {
  const Dialect d = conn.dialect();
  // On PostgreSQL the live row is share-locked until the enqueue commits: a
  // cancel (or any archiving) of the dependency waits for the new edge to be
  // written, so the cascade that follows it finds the edge.
  if (auto live = conn.first(st::select_jobs_row_by_id_for_share(d, dependency_id), st::kJobRow)) {
    if (live->status == JobStatus::Dead || live->status == JobStatus::Cancelled) return false;
    return scope.owns(live->namespace_);
  }
  auto archived = conn.first(st::select_archived_jobs_by_id(d, dependency_id), st::kArchivedJobRow);
  return archived && archived->status == JobStatus::Complete && scope.owns(archived->namespace_);
}

void insert_new_job(SqlConnection& conn, const Job& job, const std::vector<std::string>& depends_on) {
  const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
  conn.execute_deferred(st::insert_jobs(conn.dialect(), new_job_row(job, pair)));
  insert_dependency_edges(conn, job.id, depends_on);
}

sql::WriteOutcome insert_new_unique_job(SqlConnection& conn, const Job& job,
                                        const std::vector<std::string>& depends_on) {
  const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
  const sql::WriteOutcome outcome =
      conn.execute_unless_key_taken(st::insert_jobs(conn.dialect(), new_job_row(job, pair)));
  if (outcome == sql::WriteOutcome::Done) insert_dependency_edges(conn, job.id, depends_on);
  return outcome;
}

std::optional<Job> find_live_job_by_unique_key(SqlConnection& conn, std::string_view unique_key,
                                               const NamespaceScope& scope) {
  return conn.first(st::select_jobs_live_by_unique_key(conn.dialect(), unique_key, scope), st::kJobRow);
}

std::optional<Job> find_debounce_target(SqlConnection& conn, const NamespaceScope& scope,
                                        std::string_view debounce_key) {
  const Dialect d = conn.dialect();
  if (d == Dialect::Postgres) {
    // Held to the end of the transaction: debounced enqueues of one key run
    // one after another across processes.
    conn.execute(st::select_jobs_debounce_lock(st::debounce_lock_id(scope, debounce_key)));
  }
  std::vector<Job> pending =
      conn.load(st::select_jobs_debounce_slot(d, debounce_key, scope), st::kJobListRow);
  if (pending.empty()) return std::nullopt;
  std::unordered_set<std::string> claimed;
  for (std::string& id :
       conn.load<std::string>(st::select_execution_claims_job_ids(d, collect_job_row_ids(pending)))) {
    claimed.insert(std::move(id));
  }
  const Job* pick = pick_debounce_reuse(pending, claimed);
  if (pick == nullptr) return std::nullopt;
  return *pick;
}

// ---- operations ---------------------------------------------------------------------

std::optional<Job> sql_get_job(const SqlStore& store, std::string_view id, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  const Dialect d = store.dialect;
  if (auto live = conn->first(st::select_jobs_row_by_id(d, id), st::kJobRow)) {
    if (!scope.admits(live->namespace_)) return std::nullopt;
    return live;
  }
  auto archived = conn->first(st::select_archived_jobs_by_id(d, id), st::kArchivedJobRow);
  if (!archived || !scope.admits(archived->namespace_)) return std::nullopt;
  return archived;
}

std::vector<std::optional<Job>> sql_get_jobs(const SqlStore& store, std::span<const std::string> ids,
                                             const NamespaceScope& scope) {
  if (ids.empty()) return {};
  PooledConnection conn = store.checkout();
  const Dialect d = store.dialect;
  auto append = [](std::vector<Job>& to, std::vector<Job> rows) {
    to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  };
  std::vector<Job> live;
  for (std::vector<std::string>& chunk : st::id_list_chunks(d, ids)) {
    append(live, conn->load(st::select_jobs_rows_by_ids(d, std::move(chunk)), st::kJobRow));
  }
  auto read_archived = [&](const std::vector<std::string>& not_live) {
    std::vector<Job> archived;
    for (std::vector<std::string>& chunk : st::id_list_chunks(d, not_live)) {
      append(archived, conn->load(st::select_archived_jobs_by_ids(d, std::move(chunk)), st::kArchivedJobRow));
    }
    return archived;
  };
  return jobs_in_id_order(ids, std::move(live), read_archived, scope);
}

// sql_get_jobs reading only each job's id, status and namespace: a caller
// watching many jobs for their ends reads no job's document here.
std::vector<std::optional<JobStatus>> sql_get_job_statuses(const SqlStore& store, std::span<const std::string> ids,
                                                           const NamespaceScope& scope) {
  if (ids.empty()) return {};
  PooledConnection conn = store.checkout();
  const Dialect d = store.dialect;
  auto load = [&](std::vector<st::JobStatusRow>& to, const sql::Statement& stmt) {
    std::vector<st::JobStatusRow> rows = conn->load<st::JobStatusRow>(stmt);
    to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  };
  std::vector<st::JobStatusRow> live;
  for (std::vector<std::string>& chunk : st::id_list_chunks(d, ids)) {
    load(live, st::select_jobs_statuses_by_ids(d, std::move(chunk)));
  }
  auto read_archived = [&](const std::vector<std::string>& not_live) {
    std::vector<st::JobStatusRow> archived;
    for (std::vector<std::string>& chunk : st::id_list_chunks(d, not_live)) {
      load(archived, st::select_archived_jobs_statuses_by_ids(d, std::move(chunk)));
    }
    return archived;
  };
  std::vector<std::optional<JobStatus>> statuses;
  statuses.reserve(ids.size());
  for (const std::optional<st::JobStatusRow>& row :
       records_in_id_order<st::JobStatusRow>(ids, std::move(live), read_archived, scope)) {
    statuses.push_back(row ? job_status_from_code(row->status) : std::nullopt);
  }
  return statuses;
}

Job sql_enqueue(const SqlStore& store, EnqueueOptions options, int64_t now) {
  const std::vector<std::string> depends_on = options.depends_on;
  Job job = new_job_from_options(std::move(options), now);
  in_write_tx(store, [&](SqlConnection& conn) {
    check_dependencies(conn, depends_on, job.namespace_);
    insert_new_job(conn, job, depends_on);
  });
  return job;
}

std::pair<Job, bool> sql_enqueue_unique(const SqlStore& store, EnqueueOptions options, int64_t now) {
  const std::vector<std::string> depends_on = options.depends_on;
  const Job job = new_job_from_options(std::move(options), now);
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto answer =
        in_write_tx_unless_empty(store, [&](SqlConnection& conn) -> std::optional<std::pair<Job, bool>> {
          if (job.unique_key) {
            if (auto live = find_live_job_by_unique_key(conn, *job.unique_key, job.namespace_)) {
              return std::pair{std::move(*live), true};
            }
          }
          check_dependencies(conn, depends_on, job.namespace_);
          if (insert_new_unique_job(conn, job, depends_on) == sql::WriteOutcome::KeyTaken) {
            return std::nullopt;
          }
          return std::pair{job, false};
        });
    if (answer) return std::move(*answer);
    // Another writer took the key between the lookup and the insert; its
    // job is the answer once it is visible.
    if (job.unique_key) {
      PooledConnection conn = store.checkout();
      if (auto live = find_live_job_by_unique_key(*conn, *job.unique_key, job.namespace_)) {
        return {std::move(*live), true};
      }
    }
  }
  throw QueueError::unavailable("enqueue_unique: unique key contended across retries");
}

Job sql_enqueue_debounced(const SqlStore& store, EnqueueOptions options, const DebounceOptions& debounce,
                          int64_t now) {
  const std::string key = validate_debounce_options(options, debounce);
  const std::vector<std::string> depends_on = options.depends_on;
  Job job = new_job_from_options(std::move(options), now);
  job.scheduled_at = saturating_add(now, debounce.window_ms);

  bool last_attempt = false;
  auto body = [&](SqlConnection& conn) -> std::optional<Job> {
    const Dialect d = conn.dialect();
    if (auto target = find_debounce_target(conn, job.namespace_, key)) {
      // Slide: never later than the target's own creation + max_wait_ms.
      const int64_t due =
          std::min(saturating_add(target->created_at, debounce.max_wait_ms), job.scheduled_at);
      conn.execute(debounce.replace_payload ? st::update_jobs_due_payload(d, target->id, due, job.payload)
                                            : st::update_jobs_due(d, target->id, due));
      return conn.one(st::select_jobs_row_by_id(d, target->id), st::kJobRow);
    }
    // A live job holding the unique key answers the call, as for a unique
    // enqueue, instead of the insert failing on the unique index.
    if (job.unique_key) {
      if (auto live = find_live_job_by_unique_key(conn, *job.unique_key, job.namespace_)) {
        return std::move(*live);
      }
    }
    check_dependencies(conn, depends_on, job.namespace_);
    if (debounce.max_pending) {
      const int64_t pending =
          conn.one<int64_t>(st::count_jobs_by_queue_status(d, job.queue, JobStatus::Pending));
      if (saturating_add(pending, int64_t{1}) > *debounce.max_pending) {
        throw QueueError::queue_full(job.queue, pending, *debounce.max_pending);
      }
    }
    // On the last attempt a taken key is the failure it is on a plain insert.
    if (!job.unique_key || last_attempt) {
      insert_new_job(conn, job, depends_on);
    } else if (insert_new_unique_job(conn, job, depends_on) == sql::WriteOutcome::KeyTaken) {
      return std::nullopt;
    }
    return job;
  };

  // The debounce lock does not cover writers of the same unique key that
  // are not debounced; losing that race is answered by the next attempt's
  // lookup, which sees the winner.
  for (int attempt = 1;; ++attempt) {
    last_attempt = attempt == kUniqueAttempts;
    if (std::optional<Job> answer = in_write_tx_unless_empty(store, body)) return std::move(*answer);
  }
}

std::vector<Job> sql_enqueue_batch(const SqlStore& store, std::vector<EnqueueOptions> options, int64_t now) {
  const std::vector<std::vector<std::string>> depends_on = collect_batch_dependencies(options);
  std::vector<Job> jobs = jobs_from_enqueue_options(std::move(options), now);
  const std::vector<std::optional<TopicSubscription>> pairs = collect_batch_topic_subscriptions(jobs);

  in_write_tx(store, [&](SqlConnection& conn) {
    // Every dependency is checked before any row is written; ids of this
    // batch are answered from memory, and so is a job outside it once read
    // for a namespace (the jobs of a batch that all follow one job read it
    // once). Within the transaction a dependency read stays the answer.
    const BatchNamespaceIndex index = index_batch_job_namespaces(jobs);
    std::set<std::pair<std::string_view, std::optional<std::string>>> accepted;
    for (size_t i = 0; i < jobs.size(); ++i) {
      for (const std::string& dependency : depends_on[i]) {
        switch (classify_batch_dependency(index, dependency, jobs[i].namespace_)) {
          case BatchDependency::SameNamespace:
            break;
          case BatchDependency::OtherNamespace:
            refuse_dependency();
          case BatchDependency::NotInBatch: {
            std::pair<std::string_view, std::optional<std::string>> key{dependency, jobs[i].namespace_};
            if (accepted.contains(key)) break;
            if (!dependency_accepted(conn, dependency, jobs[i].namespace_)) refuse_dependency();
            accepted.insert(std::move(key));
            break;
          }
        }
      }
    }
    insert_job_rows(conn, new_job_rows(jobs, pairs));
    for (size_t i = 0; i < jobs.size(); ++i) insert_dependency_edges(conn, jobs[i].id, depends_on[i]);
  });
  return jobs;
}

std::vector<std::pair<Job, bool>> sql_enqueue_batch_idempotent(const SqlStore& store,
                                                               std::vector<EnqueueOptions> options,
                                                               int64_t now) {
  const auto items = idempotent_delivery_jobs(std::move(options), now);
  for (int attempt = 0; attempt < kUniqueAttempts; ++attempt) {
    auto answer = in_write_tx_unless_empty(
        store, [&](SqlConnection& conn) -> std::optional<std::vector<std::pair<Job, bool>>> {
          std::vector<std::pair<Job, bool>> out;
          out.reserve(items.size());
          for (const auto& [job, depends_on] : items) {
            if (job.unique_key) {
              if (auto live = find_live_job_by_unique_key(conn, *job.unique_key, job.namespace_)) {
                out.emplace_back(std::move(*live), true);
                continue;
              }
              check_dependencies(conn, depends_on, job.namespace_);
              if (insert_new_unique_job(conn, job, depends_on) == sql::WriteOutcome::KeyTaken) {
                return std::nullopt;  // the next attempt's lookup finds the winner
              }
            } else {
              check_dependencies(conn, depends_on, job.namespace_);
              insert_new_job(conn, job, depends_on);
            }
            out.emplace_back(job, false);
          }
          return out;
        });
    if (answer) return std::move(*answer);
  }
  throw QueueError::unavailable("enqueue_unique_batch: unique key contended across retries");
}

}  // namespace tarvel
