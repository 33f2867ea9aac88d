// Job lookup and the enqueue operations, on every store: one suite,
// parameterised by store.
#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::Record;

// The exact text that every dependency refusal carries, whether from plain, unique, debounced or
// batch enqueue. Tests compare e.what() against it in full, not just the error kind.
const std::string kRefusal = "dependency not found: dependency not found or already dead/cancelled";

// Adds nothing to OpsTest. Each TEST_P below runs once per store kind, through the
// INSTANTIATE_TEST_SUITE_P calls at the end.
class Enqueue : public OpsTest {};

// request() supplies the payload {1,2,3}, task "task" and queue "q". A job made from it with only
// scheduled_at set must come back with max_retries 3, a 300000 ms timeout, the given time, and
// every optional field absent. The 36 characters are the length of a hyphenated UUID string.
TEST_P(Enqueue, MinimalJobTakesItsDefaultsAndReadsBackAsBuilt) {
  EnqueueOptions o = request();
  o.scheduled_at = 42;
  const Job made = storage_enqueue(storage(), o, now_millis());
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(made.status, JobStatus::Pending);
  EXPECT_EQ(made.retry_count, 0);
  EXPECT_FALSE(made.has_deps);

  const std::optional<Job> back = storage_get_job(storage(), made.id, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, made);  // every field, nulls included
  EXPECT_EQ(back->max_retries, 3);
  EXPECT_EQ(back->timeout_ms, 300000);
  EXPECT_EQ(back->scheduled_at, 42);
  EXPECT_EQ(back->payload, (Bytes{1, 2, 3}));
  EXPECT_FALSE(back->cancel_requested);
  EXPECT_FALSE(back->started_at || back->completed_at || back->result || back->error || back->progress);
  EXPECT_FALSE(back->unique_key || back->metadata || back->notes || back->expires_at || back->result_ttl_ms ||
               back->namespace_ || back->debounce_key);
  // Neither is it counted under a publication.
  EXPECT_EQ(probe().job_publication(made.id), std::nullopt);
}

// Each optional column must survive the round trip, including a negative priority.
TEST_P(Enqueue, EveryOptionalFieldIsStored) {
  EnqueueOptions o = request();
  o.priority = -4;
  o.unique_key = "u";
  o.metadata = R"({"m":1})";
  o.notes = "plain notes";
  o.expires_at = 99;
  o.result_ttl_ms = 1000;
  // An empty namespace is a value, not an absent one, so the lookup below must pass scope "" to
  // find the job.
  o.namespace_ = "";
  const Job made = storage_enqueue(storage(), o, now_millis());
  EXPECT_EQ(storage_get_job(storage(), made.id, std::string("")), made);
}

// A publication pair is recorded only when notes is JSON with both topic and subscription as
// strings; empty strings still count. A missing or non-string subscription, notes that are not
// JSON, or a pair placed in metadata all give no pair.
TEST_P(Enqueue, TopicAndSubscriptionColumnsComeFromTheNotesOnly) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<std::string> metadata;
    std::optional<TopicSubscription> pair;
  };
  const Case cases[] = {
      {R"({"topic":"t","subscription":"s","x":1})", std::nullopt, TopicSubscription{"t", "s"}},
      {R"({"topic":"","subscription":""})", std::nullopt, TopicSubscription{"", ""}},
      {R"({"topic":"t"})", std::nullopt, std::nullopt},
      {R"({"topic":"t","subscription":5})", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {std::nullopt, R"({"topic":"t","subscription":"s"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EnqueueOptions o = request();
    o.notes = c.notes;
    o.metadata = c.metadata;
    const Job job = storage_enqueue(storage(), o, now_millis());
    // The notes text is streamed on failure so the failing row of the table can be identified.
    EXPECT_EQ(probe().job_publication(job.id), c.pair) << c.notes.value_or("(none)");
  }
}

// A nullopt scope matches any namespace, and a named scope matches only that name. A job with no
// namespace is invisible under a named scope. Archived rows are found by the same rule.
TEST_P(Enqueue, GetJobReadsLiveThenArchivedRowsUnderTheNamespaceRule) {
  // A well-formed id that was never issued yields nullopt rather than an error.
  EXPECT_FALSE(storage_get_job(storage(), "00000000-0000-7000-8000-000000000000", std::nullopt));

  EnqueueOptions o = request();
  o.namespace_ = "a";
  const Job in_a = storage_enqueue(storage(), o, now_millis());
  const Job plain = storage_enqueue(storage(), request(), now_millis());
  EXPECT_TRUE(storage_get_job(storage(), in_a.id, std::nullopt));
  EXPECT_TRUE(storage_get_job(storage(), in_a.id, std::string("a")));
  EXPECT_FALSE(storage_get_job(storage(), in_a.id, std::string("b")));
  EXPECT_FALSE(storage_get_job(storage(), plain.id, std::string("a")));  // no namespace never matches one

  EnqueueOptions d = request();
  d.debounce_key = "k";
  d.namespace_ = "a";
  const Job debounced = storage_enqueue(storage(), d, now_millis());
  // Ending the debounced job archives it with completed_at 77, and the lookup below must still
  // find it in the archive.
  const Job finished = finish(debounced.id, JobStatus::Complete, 77);
  const std::optional<Job> archived = storage_get_job(storage(), debounced.id, std::string("a"));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, JobStatus::Complete);
  EXPECT_EQ(archived->completed_at, 77);
  EXPECT_EQ(archived->payload, finished.payload);
  EXPECT_FALSE(archived->debounce_key);  // the archive keeps neither
  EXPECT_FALSE(archived->has_deps);
  EXPECT_FALSE(storage_get_job(storage(), debounced.id, std::string("b")));
}

// The lookup of many jobs at once answers each id as the lookup of one
// does, in the caller's order: live and archived jobs, ids missing or
// impossible, an id twice, the namespace rule; past one SQLite list chunk
// (and one Redis batch). The lookup of their statuses answers the status
// of each job found.
TEST_P(Enqueue, GetJobsAnswersEachIdAsGetJobDoesInTheGivenOrder) {
  // An empty id list gives an empty answer from both lookups, without touching the store.
  EXPECT_TRUE(storage_get_jobs(storage(), {}, std::nullopt).empty());
  EXPECT_TRUE(storage_get_job_statuses(storage(), {}, std::nullopt).empty());
  std::vector<EnqueueOptions> many;
  // 2100 jobs push the list past one SQLite chunk and one Redis batch. Every index divisible by 3
  // lands in namespace "a", so jobs[0] and jobs[3] are in "a" while jobs[1] and jobs[4] have none.
  for (int i = 0; i < 2100; ++i) {
    EnqueueOptions o = request("t" + std::to_string(i));
    if (i % 3 == 0) o.namespace_ = "a";
    many.push_back(o);
  }
  const std::vector<Job> jobs = storage_enqueue_batch(storage(), many, now_millis());
  finish(jobs[3].id, JobStatus::Complete, 77);  // in "a"
  finish(jobs[4].id, JobStatus::Dead, 78);       // in none
  set_running(jobs[5].id);
  set_status(jobs[7].id, JobStatus::Complete, 5);  // ended, not archived
  finish(jobs[8].id, JobStatus::Cancelled, 79);
  set_status(jobs[2099].id, JobStatus::Failed);

  std::vector<std::string> ids;
  // The ids are reversed, so job k sits at index 2099 - k. For example, jobs[3] is at 2096.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) ids.push_back(it->id);
  ids.push_back("00000000-0000-7000-8000-000000000000");  // no such job
  ids.push_back(std::string(1000, 'x'));                   // no job can have it
  ids.push_back("all");                                    // a store's own key name on Redis
  ids.push_back(jobs[0].id);                               // twice
  // Runs the whole check once with an any-namespace scope and once scoped to "a".
  for (const NamespaceScope& scope : {NamespaceScope(std::nullopt), NamespaceScope(std::string("a"))}) {
    const std::vector<std::optional<Job>> got = storage_get_jobs(storage(), ids, scope);
    ASSERT_EQ(got.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // Each answer must equal the single-id lookup for the same id and scope, which covers
      // missing, archived and foreign-namespace ids at once.
      EXPECT_EQ(got[i], storage_get_job(storage(), ids[i], scope)) << i;
    }
    // jobs[3] was finished into the archive and is in "a", so it is found under both scopes with
    // completed_at 77.
    const size_t at3 = jobs.size() - 1 - 3;
    ASSERT_TRUE(got[at3]);
    EXPECT_EQ(got[at3]->status, JobStatus::Complete);
    EXPECT_EQ(got[at3]->completed_at, 77);
    // jobs[4] (index 2095) has no namespace and is archived, so it appears only under the
    // any-namespace scope.
    EXPECT_EQ(got[jobs.size() - 1 - 4].has_value(), scope.is_any());
    EXPECT_EQ(got[jobs.size() - 1 - 1].has_value(), scope.is_any());  // no namespace: seen only without one
    // Indexes 2100 to 2102 hold the never-issued UUID, the 1000-character id and "all". None of
    // them may match a job.
    EXPECT_FALSE(got[jobs.size()] || got[jobs.size() + 1] || got[jobs.size() + 2]);
    // jobs[0] asked twice is in "a", so its second copy is found under both scopes.
    ASSERT_TRUE(got.back());
    EXPECT_EQ(got.back()->id, jobs[0].id);

    const std::vector<std::optional<JobStatus>> statuses = storage_get_job_statuses(storage(), ids, scope);
    ASSERT_EQ(statuses.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // Each status is the status of the job the full lookup found, or nullopt where it found
      // none.
      EXPECT_EQ(statuses[i], got[i] ? std::optional(got[i]->status) : std::nullopt) << i;
    }
  }
  // The statuses follow each job's state: live running, live complete, archived cancelled, live
  // failed, and untouched pending.
  const std::vector<std::string> some_ids = {jobs[5].id, jobs[7].id, jobs[8].id, jobs[2099].id, jobs[1].id};
  const std::vector<std::optional<JobStatus>> some = storage_get_job_statuses(storage(), some_ids, std::nullopt);
  EXPECT_EQ(some, (std::vector<std::optional<JobStatus>>{JobStatus::Running, JobStatus::Complete,
                                                           JobStatus::Cancelled, JobStatus::Failed, JobStatus::Pending}));
}

// A parent is accepted while pending, running, failed or complete, whether live or archived. A
// parent that is dead or cancelled (live or archived), in another namespace, or missing is
// refused.
TEST_P(Enqueue, DependenciesAreCheckedAndRecorded) {
  const Job pending = storage_enqueue(storage(), request(), now_millis());
  const Job running = storage_enqueue(storage(), request(), now_millis());
  set_status(running.id, JobStatus::Running);
  const Job failed = storage_enqueue(storage(), request(), now_millis());
  set_status(failed.id, JobStatus::Failed);
  const Job complete_live = storage_enqueue(storage(), request(), now_millis());
  set_status(complete_live.id, JobStatus::Complete, 5);
  const Job dead = storage_enqueue(storage(), request(), now_millis());
  set_status(dead.id, JobStatus::Dead, 5);
  const Job cancelled = storage_enqueue(storage(), request(), now_millis());
  set_status(cancelled.id, JobStatus::Cancelled, 5);
  const Job archived_complete =
      finish(storage_enqueue(storage(), request(), now_millis()).id, JobStatus::Complete);
  const Job archived_dead = finish(storage_enqueue(storage(), request(), now_millis()).id, JobStatus::Dead);
  const Job archived_cancelled =
      finish(storage_enqueue(storage(), request(), now_millis()).id, JobStatus::Cancelled);
  EnqueueOptions other_ns = request();
  other_ns.namespace_ = "other";
  const Job elsewhere = storage_enqueue(storage(), other_ns, now_millis());

  struct Case {
    std::string id;
    bool accepted;
    const char* what;
  };
  const Case cases[] = {
      {pending.id, true, "pending"},
      {running.id, true, "running"},
      {failed.id, true, "failed"},
      {complete_live.id, true, "complete, not yet archived"},
      {archived_complete.id, true, "archived complete"},
      {dead.id, false, "dead"},
      {cancelled.id, false, "cancelled"},
      {archived_dead.id, false, "archived dead"},
      {archived_cancelled.id, false, "archived cancelled"},
      {elsewhere.id, false, "another namespace"},
      {"00000000-0000-7000-8000-000000000000", false, "missing"},
  };
  for (const Case& c : cases) {
    // Counts are taken before each case so a refusal can be shown to have written no job and no
    // edge.
    const int64_t jobs_before = count_jobs();
    const int64_t edges_before = probe().count(Record::DependencyEdge);
    EnqueueOptions o = request();
    // A good dependency first: a refusal must take the whole call back.
    o.depends_on = {pending.id, c.id};
    try {
      const Job j = storage_enqueue(storage(), o, now_millis());
      EXPECT_TRUE(c.accepted) << c.what;
      EXPECT_TRUE(j.has_deps);
      // One edge per distinct parent.
      EXPECT_EQ(probe().count_of_job(Record::DependencyEdge, j.id), c.id == pending.id ? 1 : 2) << c.what;
    } catch (const QueueError& e) {
      EXPECT_FALSE(c.accepted) << c.what;
      EXPECT_EQ(e.kind(), QueueErrorKind::DependencyNotFound);
      // The message must match kRefusal exactly, and the counts below prove the whole call was
      // rolled back.
      EXPECT_EQ(std::string(e.what()), kRefusal);
      EXPECT_EQ(count_jobs(), jobs_before) << c.what;
      EXPECT_EQ(probe().count(Record::DependencyEdge), edges_before) << c.what;
    }
  }

  // A job without a namespace cannot depend on a namespaced one, nor the reverse.
  EnqueueOptions from_ns = request();
  from_ns.namespace_ = "other";
  from_ns.depends_on = {pending.id};
  // A job in "other" that names the namespace-less pending job as parent is refused. Only the
  // exception type is checked here.
  EXPECT_THROW(storage_enqueue(storage(), from_ns, now_millis()), QueueError);

  // A repeated parent is one edge, on every route that writes edges.
  const Job other = storage_enqueue(storage(), request(), now_millis());
  // Five entries over two distinct ids must give exactly 2 edges, on plain, unique, batch,
  // idempotent batch and debounced enqueue alike.
  const std::vector<std::string> repeated = {pending.id, other.id, pending.id, other.id, pending.id};
  const auto edges_of = [&](const Job& job) { return probe().count_of_job(Record::DependencyEdge, job.id); };
  EnqueueOptions twice = request();
  twice.depends_on = repeated;
  EXPECT_EQ(edges_of(storage_enqueue(storage(), twice, now_millis())), 2);
  twice.unique_key = "repeated parents";
  EXPECT_EQ(edges_of(storage_enqueue_unique(storage(), twice, now_millis()).first), 2);
  // The key is cleared so the batch routes insert new jobs instead of returning an earlier holder.
  twice.unique_key.reset();
  for (const Job& job : storage_enqueue_batch(storage(), {twice, twice}, now_millis()))
    EXPECT_EQ(edges_of(job), 2);
  for (const auto& [job, existed] : storage_enqueue_batch_idempotent(storage(), {twice}, now_millis())) {
    EXPECT_EQ(edges_of(job), 2);
  }
  // A key not used before, so this debounced call creates a job and writes its edges rather than
  // sliding one.
  twice.debounce_key = "repeated parents";
  const DebounceOptions window{1000, 1000, false, std::nullopt};
  EXPECT_EQ(edges_of(storage_enqueue_debounced(storage(), twice, window, now_millis())), 2);
  twice.debounce_key.reset();
  const Job child = storage_enqueue(storage(), twice, now_millis());
  // The stored parents are the two distinct ids. They are sorted because the lookup's order is not
  // part of what is checked.
  std::vector<std::string> parents = storage_get_dependencies(storage(), child.id, std::nullopt);
  std::sort(parents.begin(), parents.end());
  std::vector<std::string> expected = {pending.id, other.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(parents, expected);
}

// The second unique call returns the existing job with the existed flag true and writes nothing,
// leaving one job.
TEST_P(Enqueue, UniqueKeysPerNamespaceUntilTheHolderFinishes) {
  EnqueueOptions o = request();
  o.unique_key = "nightly";
  const auto [first, first_existed] = storage_enqueue_unique(storage(), o, now_millis());
  EXPECT_FALSE(first_existed);
  const auto [again, again_existed] = storage_enqueue_unique(storage(), o, now_millis());
  EXPECT_TRUE(again_existed);
  EXPECT_EQ(again, first);
  EXPECT_EQ(count_jobs(), 1);

  // Absent, empty and named namespaces are three different owners of a key.
  EnqueueOptions empty_ns = o;
  empty_ns.namespace_ = "";
  EnqueueOptions named = o;
  named.namespace_ = "a";
  // The first call in "" and in "a" each create a job; repeating them finds those jobs. That makes
  // three jobs, one per owner of the key.
  EXPECT_FALSE(storage_enqueue_unique(storage(), empty_ns, now_millis()).second);
  EXPECT_FALSE(storage_enqueue_unique(storage(), named, now_millis()).second);
  EXPECT_TRUE(storage_enqueue_unique(storage(), empty_ns, now_millis()).second);
  EXPECT_TRUE(storage_enqueue_unique(storage(), named, now_millis()).second);
  EXPECT_EQ(count_jobs(), 3);

  // Running still holds the key; a finished job frees it.
  set_status(first.id, JobStatus::Running);
  EXPECT_TRUE(storage_enqueue_unique(storage(), o, now_millis()).second);
  finish(first.id, JobStatus::Complete);
  const auto [next, next_existed] = storage_enqueue_unique(storage(), o, now_millis());
  EXPECT_FALSE(next_existed);
  EXPECT_NE(next.id, first.id);

  // A plain enqueue does not look. Redis keeps the key in the document only
  // and leaves the pointer to the holder; the SQL unique index refuses it.
  if (kind() == ::tarvel::testing::StoreKind::Redis) {
    const Job plain = storage_enqueue(storage(), o, now_millis());
    EXPECT_EQ(plain.unique_key, o.unique_key);
    EXPECT_EQ(storage_enqueue_unique(storage(), o, now_millis()).first, next);
  } else {
    try {
      storage_enqueue(storage(), o, now_millis());
      FAIL() << "a second live holder was written";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Storage);
      const auto* fault = std::get_if<StorageFault>(&e.payload());
      EXPECT_TRUE(fault && is_integrity_violation(*fault)) << e.what();
    }
  }

  // No unique key: always a new job.
  EXPECT_FALSE(storage_enqueue_unique(storage(), request(), now_millis()).second);
  EXPECT_FALSE(storage_enqueue_unique(storage(), request(), now_millis()).second);
}

// With no holder, a unique request naming a missing parent is refused. Once a holder exists, the
// same request returns that holder with true, and its parents are never checked.
TEST_P(Enqueue, UniqueEnqueueChecksDependenciesOnlyWhenItInserts) {
  EnqueueOptions o = request();
  o.unique_key = "u";
  o.depends_on = {"00000000-0000-7000-8000-000000000000"};
  try {
    storage_enqueue_unique(storage(), o, now_millis());
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(std::string(e.what()), kRefusal);
  }
  EnqueueOptions holder = request();
  holder.unique_key = "u";
  const Job held = storage_enqueue_unique(storage(), holder, now_millis()).first;
  EXPECT_EQ(storage_enqueue_unique(storage(), o, now_millis()), std::make_pair(held, true));
}

class Debounce : public OpsTest {
 protected:
  // Builds the minimal request with a debounce key, defaulting to "k".
  static EnqueueOptions debounced(std::string key = "k") {
    EnqueueOptions o = request();
    o.debounce_key = std::move(key);
    return o;
  }
  // Window length and the cap on how far past creation a job may slide; the default cap is 60000
  // ms.
  static DebounceOptions window(int64_t window_ms = 1000, int64_t max_wait_ms = 60000) {
    DebounceOptions d;
    d.window_ms = window_ms;
    d.max_wait_ms = max_wait_ms;
    return d;
  }
};

// With the clock pinned at 1,000,000, the first job is scheduled at now + window = 1,001,000.
// Calls at 1,000,100 and 1,000,200 slide that same job, ending at 1,000,200 + 1000 = 1,001,200,
// while created_at stays 1,000,000.
TEST_P(Debounce, BurstCollapsesIntoOneJobThatSlides) {
  ScopedClockPin clock(1'000'000);
  const Job first = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  EXPECT_EQ(first.created_at, 1'000'000);
  EXPECT_EQ(first.scheduled_at, 1'001'000);
  EXPECT_EQ(first.debounce_key, "k");
  clock.set(1'000'100);
  storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  clock.set(1'000'200);
  const Job last = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  EXPECT_EQ(count_jobs(), 1);
  EXPECT_EQ(last.id, first.id);
  EXPECT_EQ(last.created_at, 1'000'000);
  EXPECT_EQ(last.scheduled_at, 1'001'200);
  EXPECT_EQ(storage_get_job(storage(), first.id, std::nullopt), last);
}

// Created at 5,000 with max_wait 2,500, the job can slide no further than 7,500. At 6,000 it
// slides to 7,000. At 7,200, now + window is 8,200, which is clamped to 7,500.
TEST_P(Debounce, SlidesStopAtCreationPlusMaxWait) {
  ScopedClockPin clock(5'000);
  const Job first = storage_enqueue_debounced(storage(), debounced(), window(1000, 2500), now_millis());
  clock.set(6'000);
  EXPECT_EQ(storage_enqueue_debounced(storage(), debounced(), window(1000, 2500), now_millis()).scheduled_at,
            7'000);
  clock.set(7'200);
  EXPECT_EQ(storage_enqueue_debounced(storage(), debounced(), window(1000, 2500), now_millis()).scheduled_at,
            7'500);
  // Near INT64_MAX the sum saturates instead of wrapping. The existing job still clamps to 7,500,
  // while a new key's job is scheduled at INT64_MAX.
  clock.set(INT64_MAX - 10);  // now + window saturates
  const Job late = storage_enqueue_debounced(storage(), debounced(), window(1000, 2500), now_millis());
  EXPECT_EQ(late.id, first.id);
  EXPECT_EQ(late.scheduled_at, 7'500);
  EXPECT_EQ(
      storage_enqueue_debounced(storage(), debounced("fresh"), window(1000, 2500), now_millis()).scheduled_at,
      INT64_MAX);
}

// A slide moves only scheduled_at, to 1,000,500 + 1,000 = 1,001,500. The target keeps its task,
// queue and priority, and the request's own scheduled_at is ignored.
TEST_P(Debounce, AnotherTaskOrQueueWithTheKeySlidesTheFirstJobAsItIs) {
  ScopedClockPin clock(1'000'000);
  const Job first = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  clock.set(1'000'500);
  EnqueueOptions other = debounced();
  other.task_name = "other-task";
  other.queue = "other-queue";
  other.priority = 9;
  other.scheduled_at = 5'000'000;
  const Job slid = storage_enqueue_debounced(storage(), other, window(), now_millis());
  EXPECT_EQ(slid.id, first.id);
  EXPECT_EQ(slid.task_name, "task");
  EXPECT_EQ(slid.queue, "q");
  EXPECT_EQ(slid.priority, first.priority);
  EXPECT_EQ(slid.scheduled_at, 1'001'500);
  EXPECT_EQ(count_jobs(), 1);
  // A new job's delay is the window, whatever the request asked.
  EnqueueOptions delayed = debounced("fresh");
  delayed.scheduled_at = 5'000'000;
  EXPECT_EQ(storage_enqueue_debounced(storage(), delayed, window(), now_millis()).scheduled_at, 1'001'500);
}

// Without replace_payload the target keeps its first payload {1}; with it, the slide writes {2}.
TEST_P(Debounce, PayloadIsReplacedOnlyWhenAsked) {
  EnqueueOptions a = debounced();
  a.payload = {1};
  EnqueueOptions b = debounced();
  b.payload = {2};
  storage_enqueue_debounced(storage(), a, window(), now_millis());
  EXPECT_EQ(storage_enqueue_debounced(storage(), b, window(), now_millis()).payload, Bytes{1});
  DebounceOptions replace = window();
  replace.replace_payload = true;
  EXPECT_EQ(storage_enqueue_debounced(storage(), b, replace, now_millis()).payload, Bytes{2});
}

// A claimed job is no longer a slide target, so the next call creates a second job. The same key
// in namespace "n" is a separate target, giving three jobs in all.
TEST_P(Debounce, ClaimedTargetsAreNotSlidAndNamespacesAreApart) {
  const Job first = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  claim(first.id);
  const Job second = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  EXPECT_NE(second.id, first.id);
  // The unclaimed one is the target from now on.
  EXPECT_EQ(storage_enqueue_debounced(storage(), debounced(), window(), now_millis()).id, second.id);

  EnqueueOptions in_ns = debounced();
  in_ns.namespace_ = "n";
  const Job third = storage_enqueue_debounced(storage(), in_ns, window(), now_millis());
  EXPECT_NE(third.id, second.id);
  EXPECT_EQ(storage_enqueue_debounced(storage(), in_ns, window(), now_millis()).id, third.id);
  EXPECT_EQ(count_jobs(), 3);
}

// The clock is pinned per iteration, so creation times rise from 100 to 108 and the first eight
// jobs are claimed as they are made.
TEST_P(Debounce, OnlyTheEightOldestCandidatesAreLookedAt) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    ScopedClockPin clock(100 + i);
    const Job j = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
    if (i < 8) claim(j.id);
    ids.push_back(j.id);
  }
  // Nine jobs: each call found every earlier job claimed. The ninth is
  // unclaimed but younger than eight claimed ones, so it is not found.
  EXPECT_EQ(count_jobs(), 9);
  // The eight oldest candidates are all claimed and the ninth lies past that limit, so this call
  // creates a tenth job.
  const Job next = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  EXPECT_NE(next.id, ids[8]);
  EXPECT_EQ(count_jobs(), 10);
}

// max_pending only guards creating a job. With a cap of 0, creation is refused since 0 >= 0, yet
// an existing job is still slid under the same cap.
TEST_P(Debounce, MaxPendingRefusesCreatesButNeverSlides) {
  DebounceOptions capped = window();
  capped.max_pending = 0;
  try {
    storage_enqueue_debounced(storage(), debounced(), capped, now_millis());
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::QueueFull);
    EXPECT_EQ(std::string(e.what()), "queue 'q' is full: 0 pending >= max_pending 0");
  }
  EXPECT_EQ(count_jobs(), 0);
  const Job open = storage_enqueue_debounced(storage(), debounced(), window(), now_millis());
  EXPECT_EQ(storage_enqueue_debounced(storage(), debounced(), capped, now_millis()).id, open.id);

  // The count covers the whole queue across namespaces, pending only.
  EnqueueOptions other = request();
  other.namespace_ = "x";
  storage_enqueue(storage(), other, now_millis());
  const Job running = storage_enqueue(storage(), request(), now_millis());
  set_status(running.id, JobStatus::Running);
  capped.max_pending = 2;
  try {
    storage_enqueue_debounced(storage(), debounced("k2"), capped, now_millis());
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(std::string(e.what()), "queue 'q' is full: 2 pending >= max_pending 2");
  }
  capped.max_pending = 3;
  EXPECT_NO_THROW(storage_enqueue_debounced(storage(), debounced("k2"), capped, now_millis()));
}

// Creating a debounced job checks its parents like a plain enqueue. On SQL stores a unique key
// already held by a live job returns that holder and writes nothing.
TEST_P(Debounce, CreateChecksDependenciesAndReturnsALiveUniqueHolder) {
  EnqueueOptions bad = debounced();
  bad.depends_on = {"00000000-0000-7000-8000-000000000000"};
  try {
    storage_enqueue_debounced(storage(), bad, window(), now_millis());
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(std::string(e.what()), kRefusal);
  }

  EnqueueOptions holder = request();
  holder.unique_key = "only-one";
  const Job held = storage_enqueue(storage(), holder, now_millis());
  EnqueueOptions keyed = debounced();
  keyed.unique_key = "only-one";
  const Job answer = storage_enqueue_debounced(storage(), keyed, window(), now_millis());
  if (kind() == ::tarvel::testing::StoreKind::Redis) {
    // Redis keeps a debounced job's unique key in its document only: the
    // holder is not looked for, and the new job is written beside it.
    EXPECT_NE(answer.id, held.id);
    EXPECT_EQ(answer.unique_key, "only-one");
    EXPECT_EQ(count_jobs(), 2);
    return;
  }
  EXPECT_EQ(answer, held);
  EXPECT_EQ(count_jobs(), 1);
}

// Each refusal here happens before any write, as the final zero count shows.
TEST_P(Debounce, InvalidSettingsAreRefusedBeforeStorage) {
  EnqueueOptions no_key = request();
  try {
    storage_enqueue_debounced(storage(), no_key, window(), now_millis());
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Config);
    EXPECT_EQ(std::string(e.what()), "config error: enqueue_debounced requires a non-empty debounce_key");
  }
  // A zero-length window is refused.
  EXPECT_THROW(storage_enqueue_debounced(storage(), debounced(), window(0, 10), now_millis()), QueueError);
  // A max_wait of 5 shorter than a window of 10 is refused.
  EXPECT_THROW(storage_enqueue_debounced(storage(), debounced(), window(10, 5), now_millis()), QueueError);
  EXPECT_EQ(count_jobs(), 0);
}

// Adds nothing to OpsTest and is run per store kind like the others.
class Batch : public OpsTest {};

// An empty batch yields an empty result. The 120 jobs alternate metadata so rows differ in their
// columns, and jobs come back in input order. Indexes 0, 37, 74 and 111 are read back in full.
TEST_P(Batch, WritesEveryJobInInputOrder) {
  EXPECT_TRUE(storage_enqueue_batch(storage(), {}, now_millis()).empty());
  std::vector<EnqueueOptions> many;
  for (int i = 0; i < 120; ++i) {
    EnqueueOptions o = request("t" + std::to_string(i));
    if (i % 2 == 0) o.metadata = "{}";  // rows of one group differ in their columns
    if (i == 7) o.notes = R"({"topic":"t","subscription":"s"})";
    many.push_back(o);
  }
  const std::vector<Job> jobs = storage_enqueue_batch(storage(), many, now_millis());
  ASSERT_EQ(jobs.size(), 120u);
  EXPECT_EQ(count_jobs(), 120);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].task_name, "t" + std::to_string(i));
    if (i % 37 == 0) {
      EXPECT_EQ(storage_get_job(storage(), jobs[i].id, std::nullopt), jobs[i]);
    }
    // Only the job with a publication pair in its notes is counted under one.
    EXPECT_EQ(probe().job_publication(jobs[i].id),
              i == 7 ? std::optional(TopicSubscription{"t", "s"}) : std::nullopt)
        << i;
  }
}

// A parent outside the batch is recorded as one edge. A refused parent in the middle entry rolls
// back the whole batch, including the valid entries before and after it.
TEST_P(Batch, DependenciesInsideAndOutsideTheBatch) {
  const Job outside = storage_enqueue(storage(), request(), now_millis());
  EnqueueOptions a = request("a");
  EnqueueOptions b = request("b");
  b.depends_on = {outside.id};
  const std::vector<Job> ok = storage_enqueue_batch(storage(), {a, b}, now_millis());
  EXPECT_EQ(probe().count_of_job(Record::DependencyEdge, ok[1].id), 1);
  EXPECT_TRUE(ok[1].has_deps);

  const Job dead = storage_enqueue(storage(), request(), now_millis());
  set_status(dead.id, JobStatus::Dead, 1);
  const int64_t before = count_jobs();
  EnqueueOptions bad = request("bad");
  bad.depends_on = {dead.id};
  try {
    storage_enqueue_batch(storage(), {request("x"), bad, request("y")}, now_millis());
    FAIL();
  } catch (const QueueError& e) {
    EXPECT_EQ(std::string(e.what()), kRefusal);
  }
  EXPECT_EQ(count_jobs(), before);
}

// On SQL stores the key repeated at 55 and 58 refuses the batch with nothing written. With only
// entry 55 keyed but the key already held live, the batch is refused again, leaving only the
// holder. Redis writes all 60, and a later unique call still creates a new job because no holder
// pointer exists.
TEST_P(Batch, AUniqueConflictTakesTheWholeBatchBack) {
  EnqueueOptions keyed = request();
  keyed.unique_key = "dup";
  std::vector<EnqueueOptions> many(60, request());
  many[55] = keyed;
  many[58] = keyed;  // same key twice in the batch, in the second group
  if (kind() == ::tarvel::testing::StoreKind::Redis) {
    // The Redis batch holds no unique key: the key stays in the documents
    // and no pointer is written.
    EXPECT_EQ(storage_enqueue_batch(storage(), many, now_millis()).size(), 60u);
    EXPECT_FALSE(storage_enqueue_unique(storage(), keyed, now_millis()).second);
    return;
  }
  EXPECT_THROW(storage_enqueue_batch(storage(), many, now_millis()), QueueError);
  EXPECT_EQ(count_jobs(), 0);
  many[58] = request();
  storage_enqueue(storage(), keyed, now_millis());  // now the key is held by a live job
  EXPECT_THROW(storage_enqueue_batch(storage(), many, now_millis()), QueueError);
  EXPECT_EQ(count_jobs(), 1);
}

// Entry 2 repeats key "ka" from entry 0 and is answered with that job and true. The keyless entry
// always creates, so three jobs are written; a second call finds both holders.
TEST_P(Batch, IdempotentBatchReturnsLiveHolders) {
  EnqueueOptions a = request();
  a.unique_key = "ka";
  EnqueueOptions b = request();
  b.unique_key = "kb";
  const auto first = storage_enqueue_batch_idempotent(storage(), {a, b, a, request()}, now_millis());
  ASSERT_EQ(first.size(), 4u);
  EXPECT_FALSE(first[0].second);
  EXPECT_FALSE(first[1].second);
  EXPECT_TRUE(first[2].second);  // the same key earlier in this batch
  EXPECT_EQ(first[2].first, first[0].first);
  EXPECT_FALSE(first[3].second);
  EXPECT_EQ(count_jobs(), 3);

  const auto again = storage_enqueue_batch_idempotent(storage(), {a, b}, now_millis());
  EXPECT_TRUE(again[0].second && again[1].second);
  EXPECT_EQ(again[1].first, first[1].first);
  EXPECT_EQ(count_jobs(), 3);
  EXPECT_TRUE(storage_enqueue_batch_idempotent(storage(), {}, now_millis()).empty());
}

// A plain enqueue reads back and a two-job batch returns two jobs on each store kind.
TEST_P(Enqueue, RoutingReachesTheStoreOperations) {
  const Job j = storage_enqueue(storage(), request(), now_millis());
  EXPECT_EQ(storage_get_job(storage(), j.id, std::nullopt), j);
  EXPECT_EQ(storage_enqueue_batch(storage(), {request(), request()}, now_millis()).size(), 2u);
}

// Each suite runs once per entry of kStoreKinds, with test names taken from store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, Enqueue, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, Debounce, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, Batch, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
