// Job control on every store: cancelling with the dependency cascade,
// revoke and purge in batches, requeue, the cancellation request, progress,
// the dependency and error reads, and the replay history.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "ops/job_control_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::JobPlace;
using ::tarvel::testing::Record;

class JobControl : public ::tarvel::testing::JobControlTest {};

// ---- cancel ---------------------------------------------------------------------------

TEST_P(JobControl, CancelArchivesAPendingJobKeepingItsErrorAndDroppingStepsAndClaim) {
  const std::string id = enqueue();
  // The error is set before cancelling to show that cancel keeps an existing error as it is: the
  // check below expects "earlier failure", not a cleared or replaced error.
  edit_job(id, [](Job& j) { j.error = "earlier failure"; });
  // A step record and a claim are written first, so the counts after the cancel can show that
  // moving the job to the archive also deletes both of them.
  probe().put_step(StepRecord{id, 0, "k", StepKind::Run, std::nullopt, std::nullopt, 1}, std::nullopt);
  claim(id);

  // The fixture's pinned clock makes now_millis() return kNow, which is the completed_at that
  // expect_cancelled requires.
  EXPECT_TRUE(storage_cancel_job(storage(), id, std::nullopt, now_millis()));
  expect_cancelled(id, "earlier failure");
  EXPECT_TRUE(probe().has_job(JobPlace::Archived, id));
  EXPECT_EQ(probe().count_of_job(Record::Step, id), 0);
  EXPECT_EQ(probe().count_of_job(Record::Claim, id), 0);

  // Gone from `jobs`: a second cancel finds nothing.
  EXPECT_FALSE(storage_cancel_job(storage(), id, std::nullopt, now_millis()));
  // An unknown id gives false rather than an exception, just as a job that was already cancelled
  // does.
  EXPECT_FALSE(storage_cancel_job(storage(), "no-such-job", std::nullopt, now_millis()));
}

TEST_P(JobControl, CancelLeavesARunningJobAlone) {
  const std::string id = enqueue();
  set_running(id);
  // Cancel takes only pending jobs: a running job gives false and keeps its Running status and its
  // place among the live jobs.
  EXPECT_FALSE(storage_cancel_job(storage(), id, std::nullopt, now_millis()));
  EXPECT_TRUE(live(id));
  EXPECT_EQ(job(id).status, JobStatus::Running);
}

TEST_P(JobControl, CancelMatchesTheNamespaceExactlyWhenOneIsGiven) {
  struct Case {
    std::optional<std::string> job_ns;
    std::optional<std::string> asked;
    bool cancelled;
  };
  // Each row pairs the job's namespace with the namespace passed to cancel. A given namespace must
  // equal the job's exactly, so a job with no namespace, or with the empty one, is never "a". No
  // namespace at all reaches every job, the empty-namespace job included.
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
    // Each case enqueues a fresh job, so a row that cancels cannot change what a later row sees.
    const std::string id = enqueue({}, "task", "q", c.job_ns);
    EXPECT_EQ(storage_cancel_job(storage(), id, c.asked, now_millis()), c.cancelled)
        << c.job_ns.value_or("<none>") << " asked " << c.asked.value_or("<none>");
    // Liveness mirrors the return value: true means the job has left the live jobs, false means it
    // is still there.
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
  // Only c is running. The cascade still walks past it, so d, three edges from a, is cancelled
  // while c keeps its Running status.
  set_running(c);

  EXPECT_TRUE(storage_cancel_job(storage(), a, std::nullopt, now_millis()));
  expect_cancelled(a, std::nullopt);
  // Every job the cascade cancels records the root's id in its error, not its direct dependency: b
  // and d both get because(a).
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
  // done finishes as Complete at completed_at 7. The checks show that the cascade leaves both
  // values untouched, yet still passes through done to cancel after_done.
  finish(done, JobStatus::Complete, 7);
  // An edge back to the root closes a cycle a <- b <- a.
  probe().put_dependency(a, b);

  // A true result, with b cancelled once, shows that the walk ends even though an edge leads back
  // to the root.
  EXPECT_TRUE(storage_cancel_job(storage(), a, std::nullopt, now_millis()));
  expect_cancelled(b, because(a));
  EXPECT_EQ(job(done).status, JobStatus::Complete);
  EXPECT_EQ(job(done).completed_at, 7);
  expect_cancelled(after_done, because(a));
}

TEST_P(JobControl, CascadeWithANamespaceCancelsOnlyJobsOfThatNamespace) {
  const std::string a = enqueue({}, "task", "q", "ns");
  const std::string b = enqueue({a}, "task", "q", "ns");
  // Edges written by hand through another namespace (b <- other <- beyond)
  // are followed, but only jobs of the namespace are cancelled.
  const std::string other = enqueue({}, "task", "q", "other");
  const std::string beyond = enqueue({}, "task", "q", "ns");
  probe().put_dependency(other, b);
  probe().put_dependency(beyond, other);
  // The cascade runs in namespace "ns". It follows the hand-written edges through `other` but
  // cancels only jobs of "ns", so `beyond`, two edges away from b, is cancelled while `other`
  // stays pending.
  EXPECT_TRUE(storage_cancel_job(storage(), a, "ns", now_millis()));
  expect_cancelled(b, because(a));
  expect_pending(other);
  expect_cancelled(beyond, because(a));
}

// ---- revoke and purge -----------------------------------------------------------------

TEST_P(JobControl, RevokeCancelsEveryPendingJobOfTheTaskInBatches) {
  // Three sizes, zero among them, check that the count returned equals the number of pending jobs
  // of the task, whatever their number. For zero nothing is enqueued and 0 comes back.
  for (const size_t n : {size_t{1200}, size_t{500}, size_t{0}}) {
    SCOPED_TRACE(n);
    const std::string task = "t" + std::to_string(n);
    // Each size uses its own task name. Without that, a revoke in one round could reach the jobs
    // of another round, and the live count could not drop to zero every time.
    std::vector<EnqueueOptions> batch(n, request(task));
    for (size_t i = 0; i < n; i += 3) batch[i].namespace_ = "ns";  // revoke ignores namespaces
    const std::vector<Job> jobs = storage_enqueue_batch(storage(), std::move(batch), now_millis());
    // The return value counts the revoked jobs, and it must match n exactly, the jobs given a
    // namespace included.
    EXPECT_EQ(storage_revoke_task(storage(), task, now_millis()), n);
    // Every job of the task is in the archive, cancelled as revoked now, and
    // none is left live.
    for (const Job& enqueued : jobs) {
      const Job j = job(enqueued.id);
      ASSERT_FALSE(live(j.id));
      ASSERT_TRUE(probe().has_job(JobPlace::Archived, j.id));
      ASSERT_EQ(j.status, JobStatus::Cancelled);
      ASSERT_EQ(j.error, "revoked");
      ASSERT_EQ(j.completed_at, kNow);
    }
    // A live count of zero after each round also shows that earlier rounds left no job behind.
    EXPECT_EQ(probe().count_jobs(JobPlace::Live), 0);
  }
}

TEST_P(JobControl, RevokeLeavesRunningJobsAndOtherTasksAndCascadesToDependents) {
  const std::string a = enqueue({}, "doomed");
  const std::string b = enqueue({a}, "doomed");  // same task: revoked, not cascaded
  const std::string c = enqueue({b}, "other");
  const std::string running = enqueue({}, "doomed");
  const std::string unrelated = enqueue({}, "other");
  set_running(running);

  // The count is 2, for a and b. c is cancelled by the cascade without being counted, and the
  // running job of the task is not revoked.
  EXPECT_EQ(storage_revoke_task(storage(), "doomed", now_millis()), 2u);
  expect_cancelled(a, "revoked");
  expect_cancelled(b, "revoked");
  // c's error names b, its direct dependency, which was itself revoked. Each revoked job therefore
  // roots its own cascade.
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

  // Purge counts only the pending jobs of queue "q": p1 and p2, whatever their task or namespace.
  // The running and finished jobs are skipped, and `waiting` in another queue is cancelled by the
  // cascade without being counted.
  EXPECT_EQ(storage_purge_queue(storage(), "q", now_millis()), 2u);
  expect_cancelled(p1, "purged");
  expect_cancelled(p2, "purged");
  EXPECT_EQ(job(running).status, JobStatus::Running);
  EXPECT_EQ(job(done).status, JobStatus::Complete);
  expect_pending(elsewhere);
  expect_cancelled(waiting, because(p1));
  // A second purge finds nothing pending in "q" and returns 0.
  EXPECT_EQ(storage_purge_queue(storage(), "q", now_millis()), 0u);
}

// ---- requeue --------------------------------------------------------------------------

TEST_P(JobControl, RequeuePutsOnlyARunningJobBack) {
  const std::string pending = enqueue();
  const std::string finished = enqueue();
  set_running(finished);
  finish(finished, JobStatus::Complete);
  // Requeue takes only running jobs: a pending job, a finished job and an unknown id all give
  // false. The pending job keeps the scheduled_at its request gave it.
  EXPECT_FALSE(storage_requeue_job(storage(), pending, kNow));
  EXPECT_FALSE(storage_requeue_job(storage(), finished, kNow));
  EXPECT_FALSE(storage_requeue_job(storage(), "no-such-job", kNow));
  EXPECT_EQ(job(pending).scheduled_at, request().scheduled_at);

  const std::string id = enqueue();
  set_running(id);
  // These fields are set before the requeue to show what it resets: cancel_requested and error are
  // cleared, and retry_count stays at 2.
  edit_job(id, [](Job& j) {
    j.retry_count = 2;
    j.cancel_requested = true;
    j.error = "x";
  });
  claim(id);
  // The new scheduled_at is the time passed in, here kNow + 5, not the pinned clock.
  EXPECT_TRUE(storage_requeue_job(storage(), id, kNow + 5));
  const Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.scheduled_at, kNow + 5);
  EXPECT_EQ(j.retry_count, 2);
  EXPECT_EQ(j.started_at, std::nullopt);
  EXPECT_EQ(j.error, std::nullopt);
  EXPECT_FALSE(j.cancel_requested);
  EXPECT_EQ(probe().count_of_job(Record::Claim, id), 0);
  // Once the job is pending again, a second requeue is refused.
  EXPECT_FALSE(storage_requeue_job(storage(), id, kNow));
}

// ---- cancellation request -------------------------------------------------------------

TEST_P(JobControl, CancelRequestReachesOnlyARunningJobOfTheNamespace) {
  const std::string pending = enqueue({}, "task", "q", "ns");
  // A cancellation request on a pending job is refused and leaves the flag unset.
  EXPECT_FALSE(storage_request_cancel(storage(), pending, std::nullopt));
  EXPECT_FALSE(job(pending).cancel_requested);
  EXPECT_FALSE(storage_is_cancel_requested(storage(), pending, std::nullopt));

  const std::string id = enqueue({}, "task", "q", "ns");
  set_running(id);
  EXPECT_FALSE(storage_is_cancel_requested(storage(), id, std::nullopt));
  // A namespace other than the job's refuses the request and leaves the flag unset.
  EXPECT_FALSE(storage_request_cancel(storage(), id, "other"));
  EXPECT_FALSE(job(id).cancel_requested);
  EXPECT_TRUE(storage_request_cancel(storage(), id, "ns"));
  // Reading the flag with no namespace reaches any job. With a namespace, it must equal the job's.
  EXPECT_TRUE(storage_is_cancel_requested(storage(), id, std::nullopt));
  EXPECT_TRUE(storage_is_cancel_requested(storage(), id, "ns"));
  EXPECT_FALSE(storage_is_cancel_requested(storage(), id, "other"));
  // The request only sets the flag; the job stays Running.
  EXPECT_EQ(job(id).status, JobStatus::Running);

  // Without a namespace any running job is reached; a job without one never
  // matches a given namespace.
  const std::string plain = enqueue();
  set_running(plain);
  EXPECT_FALSE(storage_request_cancel(storage(), plain, "ns"));
  EXPECT_TRUE(storage_request_cancel(storage(), plain, std::nullopt));
  EXPECT_FALSE(storage_is_cancel_requested(storage(), plain, "ns"));

  finish(id, JobStatus::Cancelled);
  // Once the job has finished, the flag reads false even though it was set while the job was
  // running.
  EXPECT_FALSE(storage_is_cancel_requested(storage(), id, std::nullopt));
  EXPECT_FALSE(storage_request_cancel(storage(), "no-such-job", std::nullopt));
  EXPECT_FALSE(storage_is_cancel_requested(storage(), "no-such-job", std::nullopt));
}

// ---- progress -------------------------------------------------------------------------

TEST_P(JobControl, ProgressBoundsAndMissingJobs) {
  const std::string id = enqueue({}, "task", "q", "ns");
  // Progress can be set on a pending job too, and without a namespace.
  storage_update_progress(storage(), id, 0, std::nullopt);
  EXPECT_EQ(job(id).progress, 0);
  set_running(id);
  storage_update_progress(storage(), id, 100, "ns");
  EXPECT_EQ(job(id).progress, 100);

  // Each value lies outside 0..100. 4294967296 would read as 0 if cut to 32 bits, so its rejection
  // shows that the bound is checked on the full 64-bit value.
  for (const int64_t bad : {int64_t{101}, int64_t{-1}, int64_t{4294967296}, INT64_MIN}) {
    try {
      storage_update_progress(storage(), id, bad, std::nullopt);
      ADD_FAILURE() << bad;
    } catch (const QueueError& e) {
      EXPECT_EQ(std::string(e.what()), "progress must be between 0 and 100") << bad;
    }
  }
  // Rejected updates leave the stored progress at 100.
  EXPECT_EQ(job(id).progress, 100);

  const std::string done = enqueue();
  finish(done, JobStatus::Complete);
  // Three targets count as not found: an unknown id, a finished job and a live job asked for in
  // another namespace. Each gives the same message, naming the id.
  const std::pair<std::string, std::optional<std::string>> missing[] = {
      {"no-such-job", std::nullopt}, {done, std::nullopt}, {id, "other"}};
  for (const auto& [target, ns] : missing) {
    try {
      storage_update_progress(storage(), target, 50, ns);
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
  // The order of dependency ids is not part of the contract, so both sides are sorted before they
  // are compared.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(storage_get_dependencies(storage(), c, std::nullopt)), sorted({a, b}));
  EXPECT_EQ(storage_get_dependencies(storage(), c, "ns").size(), 2u);
  EXPECT_EQ(storage_get_dependents(storage(), a, "ns"), std::vector<std::string>{c});
  // Reads go one level only: a's dependents are just c, without d, and c's dependents are just d.
  EXPECT_EQ(storage_get_dependents(storage(), c, std::nullopt), std::vector<std::string>{d});

  // A namespace other than the job's gives an empty result rather than an error, and so does an
  // unknown id.
  EXPECT_TRUE(storage_get_dependencies(storage(), c, "other").empty());
  EXPECT_TRUE(storage_get_dependents(storage(), a, "other").empty());
  EXPECT_TRUE(storage_get_dependencies(storage(), "no-such-job", std::nullopt).empty());
  EXPECT_TRUE(storage_get_dependents(storage(), "no-such-job", "ns").empty());

  // Edges outlive the archive move and are still read for a finished job.
  set_running(c);
  // After finishing, c has left the live jobs, but its two dependency edges are still read.
  finish(c, JobStatus::Complete);
  EXPECT_EQ(storage_get_dependencies(storage(), c, "ns").size(), 2u);
}

TEST_P(JobControl, ErrorHistoryComesOldestAttemptFirst) {
  const std::string id = enqueue({}, "task", "q", "ns");
  // Errors are stored in the order 2, 0, 1, so the read has to order them by attempt rather than
  // by insertion.
  for (int attempt : {2, 0, 1}) {
    probe().put_job_error(JobError{"e" + std::to_string(attempt), id, attempt, "boom", 100 + attempt});
  }
  const std::vector<JobError> errors = storage_get_job_errors(storage(), id, "ns");
  ASSERT_EQ(errors.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Each entry comes back whole: id "e" plus the attempt, job id, attempt, message and time 100
    // + attempt.
    EXPECT_EQ(errors[i], (JobError{"e" + std::to_string(i), id, i, "boom", 100 + i}));
  }
  EXPECT_TRUE(storage_get_job_errors(storage(), id, "other").empty());
  EXPECT_TRUE(storage_get_job_errors(storage(), "no-such-job", std::nullopt).empty());
  // With no namespace, the errors of a namespaced job are still returned.
  EXPECT_EQ(storage_get_job_errors(storage(), id, std::nullopt).size(), 3u);
}

// ---- replay history -------------------------------------------------------------------

TEST_P(JobControl, ReplayHistoryListsNewestFirst) {
  const std::string original = enqueue();
  // Moving the clock gives the entries different replayed_at values: copy-1 at kNow + 1, and
  // copy-2 and copy-3 both at kNow + 2.
  clock_.set(kNow + 1);
  // The read-back fields give the argument order: original id, replay id, original result, replay
  // result, original error, replay error, time.
  storage_record_replay_history(storage(), original, "copy-1", Bytes{9}, std::nullopt,
                                std::string("old error"), std::nullopt, now_millis());
  clock_.set(kNow + 2);
  storage_record_replay_history(storage(), original, "copy-2", std::nullopt, Bytes{1, 2}, std::nullopt,
                                std::string("new error"), now_millis());
  // Two replays within one millisecond keep their order too.
  storage_record_replay_history(storage(), original, "copy-3", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, now_millis());

  // The newest comes first. copy-3 precedes copy-2 although both share one millisecond, so ties
  // follow the order of recording, latest first.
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
  // Each entry gets its own 36-character id.
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.original_job_id, original);
  EXPECT_EQ(first.replayed_at, kNow + 1);
  EXPECT_EQ(first.original_result, (Bytes{9}));
  EXPECT_EQ(first.original_error, "old error");
  EXPECT_EQ(first.replay_result, std::nullopt);
  EXPECT_EQ(first.replay_error, std::nullopt);
  // An id with no replays gives an empty list, not an error.
  EXPECT_TRUE(storage_get_replay_history(storage(), "never-replayed").empty());
}

// Every test runs once for each store in kStoreKinds, and store_kind_name names each instance.
INSTANTIATE_TEST_SUITE_P(Stores, JobControl, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
