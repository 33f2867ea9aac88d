// Job control on both SQL stores: cancelling with the dependency cascade,
// revoke and purge in batches, requeue, the cancellation request, progress,
// the dependency and error reads, and the replay history.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "sql_common/ops_fixture.h"
#include "storage/sql_common/dependency_cascade.h"
#include "storage/sql_common/job_control.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kNow = 1'700'000'000'000;

class JobControl : public OpsTest {
 protected:
  std::string enqueue(std::vector<std::string> depends_on = {}, std::string task = "task",
                      std::string queue = "q", std::optional<std::string> ns = std::nullopt) {
    EnqueueOptions o = request(std::move(task), std::move(queue));
    o.depends_on = std::move(depends_on);
    o.namespace_ = std::move(ns);
    return sql_enqueue(store(), std::move(o), now_millis()).id;
  }

  void set_running(const std::string& id) const {
    exec("UPDATE jobs SET status = 1, started_at = 10 WHERE id = " + quoted(id));
  }

  bool live(const std::string& id) const {
    return count("SELECT COUNT(*) FROM jobs WHERE id = " + quoted(id)) == 1;
  }

  // The job as stored (live or archived).
  Job job(const std::string& id) const {
    std::optional<Job> j = sql_get_job(store(), id, std::nullopt);
    EXPECT_TRUE(j) << id;
    return j ? *j : Job{};
  }

  // The job must have left `jobs` as Cancelled at kNow with this error.
  void expect_cancelled(const std::string& id, const std::optional<std::string>& error) const {
    SCOPED_TRACE(id);
    EXPECT_FALSE(live(id));
    const Job j = job(id);
    EXPECT_EQ(j.status, JobStatus::Cancelled);
    EXPECT_EQ(j.completed_at, kNow);
    EXPECT_EQ(j.error, error);
  }

  void expect_pending(const std::string& id) const {
    EXPECT_TRUE(live(id)) << id;
    EXPECT_EQ(job(id).status, JobStatus::Pending) << id;
  }

  static std::string because(const std::string& root) { return "dependency cancelled: " + root; }

  ScopedClockPin clock_{kNow};
};

// ---- cancel ---------------------------------------------------------------------------

TEST_P(JobControl, CancelArchivesAPendingJobKeepingItsErrorAndDroppingStepsAndClaim) {
  const std::string id = enqueue();
  exec("UPDATE jobs SET error = 'earlier failure' WHERE id = " + quoted(id));
  exec("INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES ('s', " + quoted(id) +
       ", 'k', 0, 1)");
  claim(id);

  EXPECT_TRUE(sql_cancel_job(store(), id, std::nullopt, now_millis()));
  expect_cancelled(id, "earlier failure");
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE id = " + quoted(id)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_steps WHERE job_id = " + quoted(id)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims WHERE job_id = " + quoted(id)), 0);

  // Gone from `jobs`: a second cancel finds nothing.
  EXPECT_FALSE(sql_cancel_job(store(), id, std::nullopt, now_millis()));
  EXPECT_FALSE(sql_cancel_job(store(), "no-such-job", std::nullopt, now_millis()));
}

TEST_P(JobControl, CancelLeavesARunningJobAlone) {
  const std::string id = enqueue();
  set_running(id);
  EXPECT_FALSE(sql_cancel_job(store(), id, std::nullopt, now_millis()));
  EXPECT_TRUE(live(id));
  EXPECT_EQ(job(id).status, JobStatus::Running);
}

TEST_P(JobControl, CancelMatchesTheNamespaceExactlyWhenOneIsGiven) {
  struct Case {
    std::optional<std::string> job_ns;
    std::optional<std::string> asked;
    bool cancelled;
  };
  const Case cases[] = {
      {std::nullopt, "a", false},
      {"a", "b", false},
      {"a", "a", true},
      {"a", std::nullopt, true},
      {std::nullopt, std::nullopt, true},
      {"", std::nullopt, true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    const std::string id = enqueue({}, "task", "q", c.job_ns);
    EXPECT_EQ(sql_cancel_job(store(), id, c.asked, now_millis()), c.cancelled)
        << c.job_ns.value_or("<none>") << " asked " << c.asked.value_or("<none>");
    EXPECT_EQ(live(id), !c.cancelled);
  }
}

TEST_P(JobControl, CancelCascadesThroughAChainPastARunningDependent) {
  // b waits on a, c on b, d on c; c is running.
  const std::string a = enqueue();
  const std::string b = enqueue({a});
  const std::string c = enqueue({b});
  const std::string d = enqueue({c});
  const std::string unrelated = enqueue();
  set_running(c);

  EXPECT_TRUE(storage_cancel_job(storage(), a, std::nullopt, now_millis()));
  expect_cancelled(a, std::nullopt);
  expect_cancelled(b, because(a));
  EXPECT_EQ(job(c).status, JobStatus::Running);
  expect_cancelled(d, because(a));
  expect_pending(unrelated);
}

TEST_P(JobControl, CascadeEndsOnACycleAndSparesFinishedDependents) {
  const std::string a = enqueue();
  const std::string b = enqueue({a});
  const std::string done = enqueue({a});
  const std::string after_done = enqueue({done});
  finish(done, JobStatus::Complete, 7);
  // An edge back to the root closes a cycle a <- b <- a.
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('cyc', " + quoted(a) + ", " +
       quoted(b) + ")");

  EXPECT_TRUE(sql_cancel_job(store(), a, std::nullopt, now_millis()));
  expect_cancelled(b, because(a));
  EXPECT_EQ(job(done).status, JobStatus::Complete);
  EXPECT_EQ(job(done).completed_at, 7);
  expect_cancelled(after_done, because(a));
}

TEST_P(JobControl, CascadeFromSeveralRootsNamesTheNearestRoot) {
  // z waits on r2 directly and on r1 through m; y waits on r1 and r2.
  const std::string r1 = enqueue();
  const std::string r2 = enqueue();
  const std::string m = enqueue({r1});
  const std::string z = enqueue({m, r2});
  const std::string y = enqueue({r2, r1});
  EXPECT_EQ(sql_cascade_dependents_of(store(), {r1, r2}, kDependencyCancelled, std::nullopt, now_millis()),
            3u);
  expect_cancelled(m, because(r1));
  expect_cancelled(z, because(r2));
  expect_cancelled(y, because(r1));  // a tie goes to the root listed first
  expect_pending(r1);
  expect_pending(r2);
}

TEST_P(JobControl, CascadeWithANamespaceCancelsOnlyJobsOfThatNamespace) {
  const std::string a = enqueue({}, "task", "q", "ns");
  const std::string b = enqueue({a}, "task", "q", "ns");
  // Edges written by hand through another namespace (b <- other <- beyond)
  // are followed, but only jobs of the namespace are cancelled.
  const std::string other = enqueue({}, "task", "q", "other");
  const std::string beyond = enqueue({}, "task", "q", "ns");
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('x', " + quoted(other) + ", " +
       quoted(b) + "), ('y', " + quoted(beyond) + ", " + quoted(other) + ")");
  EXPECT_TRUE(sql_cancel_job(store(), a, "ns", now_millis()));
  expect_cancelled(b, because(a));
  expect_pending(other);
  expect_cancelled(beyond, because(a));
}

// ---- revoke and purge -----------------------------------------------------------------

TEST_P(JobControl, RevokeCancelsEveryPendingJobOfTheTaskInBatches) {
  for (const size_t n : {size_t{1200}, size_t{500}, size_t{0}}) {
    SCOPED_TRACE(n);
    const std::string task = "t" + std::to_string(n);
    std::vector<EnqueueOptions> batch(n, request(task));
    for (size_t i = 0; i < n; i += 3) batch[i].namespace_ = "ns";  // revoke ignores namespaces
    sql_enqueue_batch(store(), std::move(batch), now_millis());
    EXPECT_EQ(storage_revoke_task(storage(), task, now_millis()), n);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE task_name = " + quoted(task)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE status = 5 AND error = 'revoked' AND "
                    "completed_at = " +
                    std::to_string(kNow) + " AND task_name = " + quoted(task)),
              static_cast<int64_t>(n));
  }
}

TEST_P(JobControl, RevokeLeavesRunningJobsAndOtherTasksAndCascadesToDependents) {
  const std::string a = enqueue({}, "doomed");
  const std::string b = enqueue({a}, "doomed");  // same task: revoked, not cascaded
  const std::string c = enqueue({b}, "other");
  const std::string running = enqueue({}, "doomed");
  const std::string unrelated = enqueue({}, "other");
  set_running(running);

  EXPECT_EQ(sql_revoke_task(store(), "doomed", now_millis()), 2u);
  expect_cancelled(a, "revoked");
  expect_cancelled(b, "revoked");
  expect_cancelled(c, because(b));
  EXPECT_EQ(job(running).status, JobStatus::Running);
  expect_pending(unrelated);
}

TEST_P(JobControl, PurgeCancelsThePendingJobsOfOneQueueAndCascades) {
  const std::string p1 = enqueue({}, "task", "q");
  const std::string p2 = enqueue({}, "other-task", "q", "ns");
  const std::string running = enqueue({}, "task", "q");
  const std::string elsewhere = enqueue({}, "task", "other-q");
  const std::string waiting = enqueue({p1}, "task", "other-q");
  const std::string done = enqueue({}, "task", "q");
  set_running(running);
  finish(done, JobStatus::Complete, 3);

  EXPECT_EQ(storage_purge_queue(storage(), "q", now_millis()), 2u);
  expect_cancelled(p1, "purged");
  expect_cancelled(p2, "purged");
  EXPECT_EQ(job(running).status, JobStatus::Running);
  EXPECT_EQ(job(done).status, JobStatus::Complete);
  expect_pending(elsewhere);
  expect_cancelled(waiting, because(p1));
  EXPECT_EQ(sql_purge_queue(store(), "q", now_millis()), 0u);
}

// ---- requeue --------------------------------------------------------------------------

TEST_P(JobControl, RequeuePutsOnlyARunningJobBack) {
  const std::string pending = enqueue();
  const std::string finished = enqueue();
  set_running(finished);
  finish(finished, JobStatus::Complete);
  EXPECT_FALSE(sql_requeue_job(store(), pending, kNow));
  EXPECT_FALSE(sql_requeue_job(store(), finished, kNow));
  EXPECT_FALSE(sql_requeue_job(store(), "no-such-job", kNow));
  EXPECT_EQ(job(pending).scheduled_at, request().scheduled_at);

  const std::string id = enqueue();
  set_running(id);
  exec("UPDATE jobs SET retry_count = 2, cancel_requested = 1, error = 'x' WHERE id = " + quoted(id));
  claim(id);
  EXPECT_TRUE(storage_requeue_job(storage(), id, kNow + 5));
  const Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.scheduled_at, kNow + 5);
  EXPECT_EQ(j.retry_count, 2);
  EXPECT_EQ(j.started_at, std::nullopt);
  EXPECT_EQ(j.error, std::nullopt);
  EXPECT_FALSE(j.cancel_requested);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims WHERE job_id = " + quoted(id)), 0);
  EXPECT_FALSE(sql_requeue_job(store(), id, kNow));
}

// ---- cancellation request -------------------------------------------------------------

TEST_P(JobControl, CancelRequestReachesOnlyARunningJobOfTheNamespace) {
  const std::string pending = enqueue({}, "task", "q", "ns");
  EXPECT_FALSE(sql_request_cancel(store(), pending, std::nullopt));
  EXPECT_FALSE(job(pending).cancel_requested);
  EXPECT_FALSE(sql_is_cancel_requested(store(), pending, std::nullopt));

  const std::string id = enqueue({}, "task", "q", "ns");
  set_running(id);
  EXPECT_FALSE(sql_is_cancel_requested(store(), id, std::nullopt));
  EXPECT_FALSE(sql_request_cancel(store(), id, "other"));
  EXPECT_FALSE(job(id).cancel_requested);
  EXPECT_TRUE(storage_request_cancel(storage(), id, "ns"));
  EXPECT_TRUE(storage_is_cancel_requested(storage(), id, std::nullopt));
  EXPECT_TRUE(sql_is_cancel_requested(store(), id, "ns"));
  EXPECT_FALSE(sql_is_cancel_requested(store(), id, "other"));
  EXPECT_EQ(job(id).status, JobStatus::Running);

  // Without a namespace any running job is reached; a job without one never
  // matches a given namespace.
  const std::string plain = enqueue();
  set_running(plain);
  EXPECT_FALSE(sql_request_cancel(store(), plain, "ns"));
  EXPECT_TRUE(sql_request_cancel(store(), plain, std::nullopt));
  EXPECT_FALSE(sql_is_cancel_requested(store(), plain, "ns"));

  finish(id, JobStatus::Cancelled);
  EXPECT_FALSE(sql_is_cancel_requested(store(), id, std::nullopt));
  EXPECT_FALSE(sql_request_cancel(store(), "no-such-job", std::nullopt));
  EXPECT_FALSE(sql_is_cancel_requested(store(), "no-such-job", std::nullopt));
}

// ---- progress -------------------------------------------------------------------------

TEST_P(JobControl, ProgressBoundsAndMissingJobs) {
  const std::string id = enqueue({}, "task", "q", "ns");
  sql_update_progress(store(), id, 0, std::nullopt);
  EXPECT_EQ(job(id).progress, 0);
  set_running(id);
  storage_update_progress(storage(), id, 100, "ns");
  EXPECT_EQ(job(id).progress, 100);

  for (const int64_t bad : {int64_t{101}, int64_t{-1}, int64_t{4294967296}, INT64_MIN}) {
    try {
      sql_update_progress(store(), id, bad, std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const QueueError& e) {
      EXPECT_EQ(std::string(e.what()), "progress must be between 0 and 100") << bad;
    }
  }
  EXPECT_EQ(job(id).progress, 100);

  const std::string done = enqueue();
  finish(done, JobStatus::Complete);
  const std::pair<std::string, std::optional<std::string>> missing[] = {
      {"no-such-job", std::nullopt}, {done, std::nullopt}, {id, "other"}};
  for (const auto& [target, ns] : missing) {
    try {
      sql_update_progress(store(), target, 50, ns);
      ADD_FAILURE() << target;
    } catch (const QueueError& e) {
      EXPECT_EQ(std::string(e.what()), "job not found: " + target);
    }
  }
  EXPECT_EQ(job(id).progress, 100);
}

// ---- dependency and error reads -------------------------------------------------------

TEST_P(JobControl, DependencyReadsAreOneLevelAndNamespaceScoped) {
  const std::string a = enqueue({}, "task", "q", "ns");
  const std::string b = enqueue({}, "task", "q", "ns");
  const std::string c = enqueue({a, b}, "task", "q", "ns");
  const std::string d = enqueue({c}, "task", "q", "ns");
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(storage_get_dependencies(storage(), c, std::nullopt)), sorted({a, b}));
  EXPECT_EQ(sql_get_dependencies(store(), c, "ns").size(), 2u);
  EXPECT_EQ(storage_get_dependents(storage(), a, "ns"), std::vector<std::string>{c});
  EXPECT_EQ(sql_get_dependents(store(), c, std::nullopt), std::vector<std::string>{d});

  EXPECT_TRUE(sql_get_dependencies(store(), c, "other").empty());
  EXPECT_TRUE(sql_get_dependents(store(), a, "other").empty());
  EXPECT_TRUE(sql_get_dependencies(store(), "no-such-job", std::nullopt).empty());
  EXPECT_TRUE(sql_get_dependents(store(), "no-such-job", "ns").empty());

  // Edges outlive the archive move and are still read for a finished job.
  set_running(c);
  finish(c, JobStatus::Complete);
  EXPECT_EQ(sql_get_dependencies(store(), c, "ns").size(), 2u);
}

TEST_P(JobControl, ErrorHistoryComesOldestAttemptFirst) {
  const std::string id = enqueue({}, "task", "q", "ns");
  for (int attempt : {2, 0, 1}) {
    exec("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e" +
         std::to_string(attempt) + "', " + quoted(id) + ", " + std::to_string(attempt) + ", 'boom', " +
         std::to_string(100 + attempt) + ")");
  }
  const std::vector<JobError> errors = storage_get_job_errors(storage(), id, "ns");
  ASSERT_EQ(errors.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errors[i], (JobError{"e" + std::to_string(i), id, i, "boom", 100 + i}));
  }
  EXPECT_TRUE(sql_get_job_errors(store(), id, "other").empty());
  EXPECT_TRUE(sql_get_job_errors(store(), "no-such-job", std::nullopt).empty());
  EXPECT_EQ(sql_get_job_errors(store(), id, std::nullopt).size(), 3u);
}

// ---- replay history -------------------------------------------------------------------

TEST_P(JobControl, ReplayHistoryListsNewestFirst) {
  const std::string original = enqueue();
  clock_.set(kNow + 1);
  storage_record_replay_history(storage(), original, "copy-1", Bytes{9}, std::nullopt,
                                std::string("old error"), std::nullopt, now_millis());
  clock_.set(kNow + 2);
  sql_record_replay_history(store(), original, "copy-2", std::nullopt, Bytes{1, 2}, std::nullopt,
                            std::string("new error"), now_millis());
  // Two replays within one millisecond keep their order too.
  sql_record_replay_history(store(), original, "copy-3", std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, now_millis());

  const std::vector<ReplayHistoryEntry> history = storage_get_replay_history(storage(), original);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].replay_job_id, "copy-3");
  EXPECT_EQ(history[1].replay_job_id, "copy-2");
  EXPECT_EQ(history[2].replay_job_id, "copy-1");
  EXPECT_EQ(history[0].replayed_at, kNow + 2);
  EXPECT_EQ(history[1].replay_result, (Bytes{1, 2}));
  EXPECT_EQ(history[1].replay_error, "new error");
  EXPECT_EQ(history[1].original_result, std::nullopt);
  const ReplayHistoryEntry& first = history[2];
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.original_job_id, original);
  EXPECT_EQ(first.replayed_at, kNow + 1);
  EXPECT_EQ(first.original_result, (Bytes{9}));
  EXPECT_EQ(first.original_error, "old error");
  EXPECT_EQ(first.replay_result, std::nullopt);
  EXPECT_EQ(first.replay_error, std::nullopt);
  EXPECT_TRUE(sql_get_replay_history(store(), "never-replayed").empty());
}

// ---- a dispatch claiming a job while it is being cancelled (PostgreSQL) ---------------
//
// SQLite serialises the two through the write lock taken at BEGIN; on
// PostgreSQL the cancellation's read locks the row. A claim held open on a
// second connection stands for a dispatch caught between its claim and its
// commit.

class JobControlPgLocks : public JobControl {
 protected:
  // Runs `call` on a thread while `holder` holds an uncommitted claim of
  // `id`; commits the claim once `call` waits on it (or has returned), and
  // returns what `call` returned.
  template <class Call>
  auto with_claim_held(const std::string& id, Call call) {
    const Storage other = open_again();
    PooledConnection holder = other.sql().checkout();
    sql::Transaction tx(*holder);
    holder->execute(
        sql::raw("UPDATE jobs SET status = 1, started_at = 10 WHERE id = " + quoted(id), {}, false));
    const int64_t holder_pid = holder->one<int64_t>(sql::raw("SELECT pg_backend_pid()::int8", {}, false));

    std::atomic<bool> done{false};
    decltype(call()) result{};
    std::string error;
    std::thread t([&] {
      try {
        result = call();
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    PooledConnection watcher = store().checkout();
    const std::string blocked = "SELECT COUNT(*) FROM pg_stat_activity WHERE " + std::to_string(holder_pid) +
                                " = ANY(pg_blocking_pids(pid))";
    while (!done && watcher->one<int64_t>(sql::raw(blocked, {}, false)) == 0) {
      std::this_thread::yield();
    }
    tx.commit();
    t.join();
    EXPECT_EQ(error, "");
    return result;
  }
};

TEST_P(JobControlPgLocks, CancelDoesNotArchiveAJobClaimedUnderIt) {
  const std::string id = enqueue();
  EXPECT_FALSE(with_claim_held(id, [&] { return sql_cancel_job(store(), id, std::nullopt, now_millis()); }));
  EXPECT_TRUE(live(id));
  EXPECT_EQ(job(id).status, JobStatus::Running);
}

TEST_P(JobControlPgLocks, CascadeDoesNotArchiveADependentClaimedUnderIt) {
  const std::string a = enqueue();
  const std::string b = enqueue({a});
  const std::string c = enqueue({a});
  EXPECT_EQ(with_claim_held(b,
                            [&] {
                              return sql_cascade_dependents(store(), a, kDependencyCancelled, std::nullopt,
                                                            now_millis());
                            }),
            1u);
  EXPECT_EQ(job(b).status, JobStatus::Running);
  expect_cancelled(c, because(a));
}

TEST_P(JobControlPgLocks, RevokePassesOverAJobBeingClaimed) {
  const std::string claimed = enqueue({}, "doomed");
  const std::string other = enqueue({}, "doomed");
  EXPECT_EQ(with_claim_held(claimed, [&] { return sql_revoke_task(store(), "doomed", now_millis()); }), 1u);
  EXPECT_EQ(job(claimed).status, JobStatus::Running);
  expect_cancelled(other, "revoked");
}

INSTANTIATE_TEST_SUITE_P(Stores, JobControl, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, JobControlPgLocks, ::testing::Values(StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
