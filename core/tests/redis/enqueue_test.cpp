// The Redis enqueue: the keys a new job leaves, the dependency and
// unique-key rules, and the dependency watch between check and write (on
// the plain, unique and debounced routes).
#include "storage/redis_ops/enqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/quote.h"
#include "model/job_json.h"
#include "redis_fixture.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/debounce.h"
#include "storage/redis_ops/job_records.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisKeyEntry;
using testing::RedisStoreTest;

// The full message of every dependency refusal, compared as a whole on the plain, unique, batch
// and debounced routes.
const std::string kRefusal = "dependency not found: dependency not found or already dead/cancelled";
constexpr int64_t kNow = 1'700'000'000'000;

// The payload bytes 104 and 105 appear in the stored document as "payload":[104,105].
EnqueueOptions request(std::string queue = "q") {
  EnqueueOptions o;
  o.task_name = "t";
  o.queue = std::move(queue);
  o.payload = {104, 105};
  o.scheduled_at = kNow;
  return o;
}

// The job serialized exactly as it is stored, used both to compare key contents and to write
// altered states directly.
std::string doc(const Job& j) {
  std::string out;
  serialize_job(j, out);
  return out;
}

class RedisEnqueue : public RedisStoreTest {
 protected:
  // Clears the check hook, which captures locals of the test body, even when a failed assertion
  // ended that test early.
  void TearDown() override {
    set_redis_enqueue_check_hook(nullptr);
    RedisStoreTest::TearDown();
  }
  std::vector<RedisKeyEntry> snapshot() const { return testing::redis_snapshot(store_); }
  // A stored job in `status`, live or (finished) archived.
  std::string seed(JobStatus status, bool archived, std::optional<std::string> ns = std::nullopt) {
    // The job always goes through the normal enqueue; an archived state is then written with
    // redis_store_job, and a live non-Pending state by overwriting only the document, so the
    // pending indexes stay as the enqueue left them.
    EnqueueOptions o = request();
    o.namespace_ = std::move(ns);
    Job j = redis_enqueue(store_, o, kNow);
    RedisConnection conn = open_redis_connection(store_);
    if (archived) {
      j.status = status;
      j.completed_at = kNow;
      redis_store_job(store_, conn, j, 0);
    } else if (status != JobStatus::Pending) {
      j.status = status;
      conn.command({"SET", store_.keys().job(j.id), doc(j)});
    }
    return j.id;
  }
};

TEST_F(RedisEnqueue, ANewJobIsItsDocumentAndItsLiveIndexes) {
  EnqueueOptions o = request("emails");
  o.priority = 5;
  const Job made = redis_enqueue(store_, o, kNow);
  // The expected pending score for priority 5 at kNow, as this test fixes it; jobs:all is scored
  // -kNow.
  const std::string score = std::to_string(9950000000000000 + kNow);
  // Exactly these six keys: a job with no dependency, unique key or debounce key leaves nothing
  // else.
  EXPECT_EQ(snapshot(), (std::vector<RedisKeyEntry>{
                            {"job:" + made.id, "string", debug_quote(doc(made))},
                            {"jobs:all", "zset", "[\"" + made.id + "\"=-" + std::to_string(kNow) + "]"},
                            {"jobs:by_queue:emails", "set", "{\"" + made.id + "\"}"},
                            {"jobs:by_task:t", "set", "{\"" + made.id + "\"}"},
                            {"jobs:status:0", "set", "{\"" + made.id + "\"}"},
                            {"queue:emails:pending", "zset", "[\"" + made.id + "\"=" + score + "]"},
                        }));
  const std::string n = std::to_string(kNow);
  // The full text pins the field order and every null default, so any change to serialize_job
  // shows up here as a change of the stored format.
  EXPECT_EQ(
      doc(made),
      "{\"id\":\"" + made.id +
          "\",\"queue\":\"emails\",\"task_name\":\"t\",\"payload\":[104,105],\"status\":\"Pending\","
          "\"priority\":5,\"created_at\":" +
          n + ",\"scheduled_at\":" + n +
          ",\"started_at\":null,\"completed_at\":null,\"retry_count\":0,\"max_retries\":0,\"result\":null,"
          "\"error\":null,\"timeout_ms\":0,\"unique_key\":null,\"progress\":null,\"metadata\":null,"
          "\"notes\":null,\"cancel_requested\":false,\"expires_at\":null,\"result_ttl_ms\":null,"
          "\"namespace\":null,\"has_deps\":false,\"debounce_key\":null}");

  // A delivery job is also in its subscription's pending backlog set, on
  // every path that writes one.
  testing::delete_redis_keys(store_);
  EnqueueOptions delivery = request();
  // Notes naming a topic and a subscription make this a delivery job. The backlog set is scored by
  // creation time: kNow for the plain job and kNow + 1 for the unique one.
  delivery.notes = R"({"topic":"orders","subscription":"billing"})";
  const Job plain = redis_enqueue(store_, delivery, kNow);
  delivery.unique_key = "u";
  const Job unique = redis_enqueue_unique(store_, delivery, kNow + 1).first;
  RedisConnection conn = open_redis_connection(store_);
  EXPECT_EQ(conn.command({"ZSCORE", store_.keys().sub_pending("orders", "billing"), plain.id}).string(),
            std::to_string(kNow));
  EXPECT_EQ(conn.command({"ZSCORE", store_.keys().sub_pending("orders", "billing"), unique.id}).string(),
            std::to_string(kNow + 1));
}

TEST_F(RedisEnqueue, DependencyRules) {
  struct Case {
    JobStatus status;
    bool archived;
    bool accepted;
  };
  // Live Pending, Running and Failed dependencies are accepted. Among archived ones, only Complete
  // is. Dead and Cancelled are refused whether live or archived.
  const Case cases[] = {
      {JobStatus::Pending, false, true},    {JobStatus::Running, false, true},
      {JobStatus::Failed, false, true},     {JobStatus::Dead, false, false},
      {JobStatus::Cancelled, false, false}, {JobStatus::Complete, true, true},
      {JobStatus::Dead, true, false},       {JobStatus::Cancelled, true, false},
      {JobStatus::Failed, true, false},
  };
  for (const Case& c : cases) {
    const std::string dep = seed(c.status, c.archived);
    const std::string what =
        std::string(job_status_host_text(c.status)) + (c.archived ? " archived" : " live");
    const std::vector<RedisKeyEntry> before = snapshot();
    EnqueueOptions o = request();
    // The dependency is named twice, yet an accepted job stores a single edge, so duplicates
    // collapse.
    o.depends_on = {dep, dep};
    if (c.accepted) {
      const Job j = redis_enqueue(store_, o, kNow);
      RedisConnection conn = open_redis_connection(store_);
      EXPECT_EQ(conn.command({"SMEMBERS", store_.keys().job_depends_on(j.id)}).array().size(), 1u) << what;
      EXPECT_EQ(conn.command({"SISMEMBER", store_.keys().job_dependents(dep), j.id}).integer(), 1) << what;
    } else {
      EXPECT_EQ(error_of([&] { redis_enqueue(store_, o, kNow); }).message(), kRefusal) << what;
      // A refused enqueue leaves the store byte for byte as it was: the check runs before anything
      // is written.
      EXPECT_EQ(snapshot(), before) << what;
    }
  }

  // Namespaces: equal or nothing; a missing id fails.
  const std::string in_a = seed(JobStatus::Pending, false, "a");
  const std::string plain = seed(JobStatus::Pending, false);
  struct NsCase {
    std::string dep;
    std::optional<std::string> ns;
    bool accepted;
  };
  // A dependency is accepted only when both namespaces are equal; a namespaced and an
  // un-namespaced job refuse each other both ways, and an id no seed produced is refused.
  const NsCase ns_cases[] = {
      {in_a, "a", true},
      {in_a, "b", false},
      {in_a, std::nullopt, false},
      {plain, "a", false},
      {"00000000-0000-7000-8000-000000000000", std::nullopt, false},
  };
  for (const NsCase& c : ns_cases) {
    EnqueueOptions o = request();
    o.namespace_ = c.ns;
    o.depends_on = {c.dep};
    if (c.accepted) {
      EXPECT_NO_THROW(redis_enqueue(store_, o, kNow));
    } else {
      EXPECT_EQ(error_of([&] { redis_enqueue(store_, o, kNow); }).message(), kRefusal) << c.ns.value_or("-");
    }
  }
}

TEST_F(RedisEnqueue, BatchIdsPassOnEqualNamespacesAndAFailureWritesNothing) {
  // Ids of the batch, earlier or later, pass on equal namespaces without a
  // lookup: none of them is stored, so a lookup would refuse them.
  std::vector<EnqueueOptions> batch = {request(), request(), request()};
  // The jobs are built from the options but not stored, so their ids are known only through the
  // batch index.
  const std::vector<Job> jobs = jobs_from_enqueue_options(batch, kNow);
  BatchNamespaceIndex index = index_batch_job_namespaces(jobs);
  // The third id's namespace is set to "other", so a check without a namespace must refuse it even
  // though it belongs to the batch.
  index[jobs[2].id] = std::string("other");
  RedisConnection conn = open_redis_connection(store_);
  EXPECT_NO_THROW(redis_check_dependencies(store_, conn, {jobs[1].id}, std::nullopt, &index));
  EXPECT_NO_THROW(redis_check_dependencies(store_, conn, {jobs[0].id}, std::nullopt, &index));
  EXPECT_EQ(
      error_of([&] { redis_check_dependencies(store_, conn, {jobs[2].id}, std::nullopt, &index); }).message(),
      kRefusal);

  // The third request names a missing job: none of the batch is written.
  const std::string good = seed(JobStatus::Pending, false);
  const std::vector<RedisKeyEntry> before = snapshot();
  batch[0].depends_on = {good};
  batch[2].depends_on = {"00000000-0000-7000-8000-000000000000"};
  // batch[0]'s dependency exists but batch[2]'s does not: the whole batch is refused and the
  // snapshot is unchanged.
  EXPECT_EQ(error_of([&] { redis_enqueue_batch(store_, batch, kNow); }).message(), kRefusal);
  EXPECT_EQ(snapshot(), before);
  // An empty batch is no error and returns no jobs.
  EXPECT_TRUE(redis_enqueue_batch(store_, {}, kNow).empty());
}

TEST_F(RedisEnqueue, ADependencyCancelledBetweenCheckAndWriteRefusesTheEnqueue) {
  enum class Route { Plain, Unique, Debounced };
  for (const Route route : {Route::Plain, Route::Unique, Route::Debounced}) {
    const std::string dep = seed(JobStatus::Pending, false);
    int calls = 0;
    // The hook runs between the dependency check and the write. On its first call another
    // connection archives the dependency as Cancelled, which makes the commit fail. The retry's
    // check then sees Cancelled and refuses before it reaches the hook, so calls ends at 1.
    set_redis_enqueue_check_hook([&] {
      if (calls++ > 0) return;
      // Another client cancels the dependency: it is archived Cancelled.
      RedisConnection other = open_redis_connection(store_);
      Job j = *redis_load_job(store_, other, dep);
      j.status = JobStatus::Cancelled;
      j.completed_at = kNow;
      redis_store_job(store_, other, j, 0);
    });
    EnqueueOptions o = request();
    o.depends_on = {dep};
    const QueueError e = error_of([&] {
      switch (route) {
        case Route::Plain:
          redis_enqueue(store_, o, kNow);
          break;
        case Route::Unique:
          o.unique_key = "u";
          redis_enqueue_unique(store_, o, kNow);
          break;
        case Route::Debounced:
          o.debounce_key = "d";
          redis_enqueue_debounced(store_, o, DebounceOptions{1000, 1000, false, std::nullopt}, kNow);
          break;
      }
    });
    EXPECT_EQ(e.message(), kRefusal);
    EXPECT_EQ(calls, 1) << "the second round refuses at the check";
    // Nothing but the cancellation: no job, no edge on the dependency.
    RedisConnection conn = open_redis_connection(store_);
    // After the refusal nothing of the new job exists: no dependents set on the dependency, no
    // Pending job (the dependency itself is now archived), and no unique or debounce pointer.
    EXPECT_EQ(conn.command({"EXISTS", store_.keys().job_dependents(dep)}).integer(), 0);
    EXPECT_EQ(conn.command({"SCARD", store_.keys().jobs_status(0)}).integer(), 0);
    EXPECT_EQ(conn.command({"EXISTS", store_.keys().jobs_unique(std::nullopt, "u")}).integer(), 0);
    EXPECT_EQ(conn.command({"EXISTS", store_.keys().jobs_debounce(std::nullopt, "d")}).integer(), 0);
    // Each route starts from an empty store, with a fresh dependency and no hook.
    set_redis_enqueue_check_hook(nullptr);
    testing::delete_redis_keys(store_);
  }
}

TEST_F(RedisEnqueue, UniqueKeyPointerLifecycle) {
  RedisConnection conn = open_redis_connection(store_);
  EnqueueOptions o = request();
  o.unique_key = "k";
  // The pair's second value is false for a job just made and true when the current holder is
  // returned, as the repeated calls below show.
  const auto [first, created] = redis_enqueue_unique(store_, o, kNow);
  EXPECT_FALSE(created);
  const std::string pointer = redis_unique_key(store_, std::nullopt, "k");
  EXPECT_EQ(conn.command({"GET", pointer}).string(), first.id);

  // The holder comes back, existing, without its dependencies being read.
  EnqueueOptions with_missing_dep = o;
  with_missing_dep.depends_on = {"00000000-0000-7000-8000-000000000000"};
  // The holder comes back unchanged even though this request names a missing dependency: no
  // DependencyNotFound is raised on this path.
  EXPECT_EQ(redis_enqueue_unique(store_, with_missing_dep, kNow), std::make_pair(first, true));

  // Running still holds; finished frees; a pointer to a deleted document is dropped.
  Job running = first;
  running.status = JobStatus::Running;
  // Only the document changes to Running; the pointer still names it, so the key is still held.
  conn.command({"SET", store_.keys().job(first.id), doc(running)});
  EXPECT_TRUE(redis_enqueue_unique(store_, o, kNow).second);
  Job failed = running;
  failed.status = JobStatus::Failed;
  failed.completed_at = kNow;
  // Archived as Failed, the holder no longer holds: the next call makes a new job and repoints the
  // key to it.
  redis_store_job(store_, conn, failed, 1);
  const auto [second, second_existed] = redis_enqueue_unique(store_, o, kNow);
  EXPECT_FALSE(second_existed);
  EXPECT_EQ(conn.command({"GET", pointer}).string(), second.id);
  // With the holder's document deleted, the pointer names nothing; the next call replaces it
  // rather than returning a missing job.
  conn.command({"DEL", store_.keys().job(second.id)});
  const auto [third, third_existed] = redis_enqueue_unique(store_, o, kNow);
  EXPECT_FALSE(third_existed);
  EXPECT_EQ(conn.command({"GET", pointer}).string(), third.id);

  // The lookup alone drops a stale pointer.
  conn.command({"SET", pointer, "gone"});
  // Run directly with the job prefix and the statuses Pending and Running as arguments: a pointer
  // to an id with no document yields nil and the pointer is deleted.
  EXPECT_TRUE(
      run_script(conn, unique_lookup_script(), {pointer}, {store_.key_prefix + "job:", "Pending", "Running"})
          .is_nil());
  EXPECT_EQ(conn.command({"EXISTS", pointer}).integer(), 0);
}

TEST_F(RedisEnqueue, UniqueInsertPlacesTheBacklogAndDebounceKeys) {
  struct Case {
    bool delivery;
    bool debounce;
  };
  // All four combinations of delivery and debounce on the unique route.
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    EnqueueOptions o = request();
    o.unique_key = "k";
    if (c.delivery) o.notes = R"({"topic":"orders","subscription":"billing"})";
    if (c.debounce) o.debounce_key = "d";
    const Job j = redis_enqueue_unique(store_, o, kNow).first;
    RedisConnection conn = open_redis_connection(store_);
    const auto score_in = [&](const std::string& key) {
      return conn.command({"ZSCORE", key, j.id}).string_or_nil();
    };
    // The backlog and debounce sets are scored by creation time; jobs:all always gets its
    // negative.
    const std::optional<std::string> created = std::to_string(kNow);
    EXPECT_EQ(score_in(store_.keys().sub_pending("orders", "billing")), c.delivery ? created : std::nullopt);
    EXPECT_EQ(score_in(store_.keys().jobs_debounce(std::nullopt, "d")), c.debounce ? created : std::nullopt);
    EXPECT_EQ(score_in(store_.keys().jobs_all()), "-" + *created);
    testing::delete_redis_keys(store_);
  }
}

TEST_F(RedisEnqueue, ProcessesRacingOnUniqueKeysEndWithOneJobPerKey) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 50;
  // Each process walks the same keys at once and notes the id it got back.
  const int failed = testing::failed_processes_run_at_once(kProcesses, [&](int) {
    RedisConnection notes = open_redis_connection(store_);
    for (int round = 0; round < kRounds; ++round) {
      EnqueueOptions o = request();
      o.unique_key = "k" + std::to_string(round);
      const auto [job, existed] = redis_enqueue_unique(store_, o, kNow);
      notes.command(
          {"RPUSH", store_.keys().key({"race", std::to_string(round)}), job.id + (existed ? "" : "+")});
    }
  });
  ASSERT_EQ(failed, 0);
  RedisConnection conn = open_redis_connection(store_);
  // Exactly one Pending job per key: 50 in all, from 4 × 50 calls.
  EXPECT_EQ(conn.command({"SCARD", store_.keys().jobs_status(0)}).integer(), kRounds);
  for (int round = 0; round < kRounds; ++round) {
    const std::string holder =
        conn.command({"GET", redis_unique_key(store_, std::nullopt, "k" + std::to_string(round))}).string();
    int created = 0;
    const RedisReply got_ids =
        conn.command({"LRANGE", store_.keys().key({"race", std::to_string(round)}), "0", "-1"});
    // Each of the 4 processes appended one entry per round.
    EXPECT_EQ(got_ids.array().size(), size_t{kProcesses});
    for (const RedisReply& got : got_ids.array()) {
      std::string id = got.string();
      if (id.back() == '+') {
        ++created;
        id.pop_back();
      }
      // Every process was handed the id the pointer names, and exactly one of them made it.
      EXPECT_EQ(id, holder) << "round " << round;
    }
    EXPECT_EQ(created, 1) << "round " << round;
  }
}

TEST_F(RedisEnqueue, ManyDependenciesFinishingMeanwhileStillCommit) {
  // The last step of a wide workflow: a thousand dependencies, one of them
  // finished (archived Complete) every 50 ms by another client. A finish
  // refuses the EXEC whose watch spans it, so the enqueue commits only if its
  // check reads the dependencies in a few exchanges: with one exchange per
  // dependency the watch stays open longer than that, every round is
  // refused and the enqueue gives up.
  constexpr size_t kDependencies = 1000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A round of the instrumented build on a busy machine takes a few hundred
  // milliseconds even with few exchanges: its finishes come further apart.
  constexpr auto kFinishEvery = std::chrono::milliseconds(1000);
#else
  // Each finish is a write to a dependency the enqueue watches.
  constexpr auto kFinishEvery = std::chrono::milliseconds(50);
#endif
  const std::vector<Job> deps =
      redis_enqueue_batch(store_, std::vector<EnqueueOptions>(kDependencies, request()), kNow);
  std::vector<std::string> ids;
  for (const Job& d : deps) ids.push_back(d.id);
  // Lets the finisher stop once both enqueues are done, so the join does not wait through all 1000
  // finishes.
  std::atomic<bool> stop = false;
  std::thread finisher([&] {
    RedisConnection conn = open_redis_connection(store_);
    for (size_t i = 0; i < deps.size() && !stop; ++i) {
      Job j = deps[i];
      j.status = JobStatus::Complete;
      j.completed_at = kNow;
      redis_store_job(store_, conn, j, 0);
      std::this_thread::sleep_for(kFinishEvery);
    }
  });
  // The single route, then a batch with the same dependent first and one more job after it.
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    EnqueueOptions last = request("final");
    last.depends_on = ids;
    try {
      const std::string id = batch ? redis_enqueue_batch(store_, {last, request("final")}, kNow).at(0).id
                                   : redis_enqueue(store_, last, kNow).id;
      RedisConnection conn = open_redis_connection(store_);
      // A committed enqueue stores all 1000 edges, even with finishes landing during its rounds.
      EXPECT_EQ(conn.command({"SCARD", store_.keys().job_depends_on(id)}).integer(),
                static_cast<int64_t>(kDependencies));
    } catch (const QueueError& e) {
      // The message is cut to 200 characters to keep the failure report short.
      ADD_FAILURE() << std::string(e.what()).substr(0, 200);
    }
  }
  stop = true;
  finisher.join();
}

TEST_F(RedisEnqueue, AnEnqueueRacingTheCancelOfItsDependencyIsSeenByTheCascadeOrRefused) {
  // The cancel is played as the store's cancel does it: archive the job,
  // then read its dependents to cascade to them. An enqueue that succeeds
  // must have its edge among what that read saw; otherwise its job would
  // wait for ever.
  constexpr int kRounds = 100;
  const RedisKeys k = store_.keys();
  for (int round = 0; round < kRounds; ++round) {
    const std::string dep = seed(JobStatus::Pending, false);
    // Keys per round, so each round's outcome and observed dependents are judged on their own.
    const std::string outcome = k.key({"outcome", std::to_string(round)});
    const std::string seen = k.key({"seen", std::to_string(round)});
    // Process 0 enqueues a job that depends on dep; process 1 cancels dep and records the
    // dependents it then reads. Both run at once.
    const int failed = testing::failed_processes_run_at_once(2, [&](int who) {
      RedisConnection conn = open_redis_connection(store_);
      if (who == 0) {
        EnqueueOptions o = request();
        o.depends_on = {dep};
        try {
          conn.command({"SET", outcome, redis_enqueue(store_, o, kNow).id});
        } catch (const QueueError& e) {
          // Only a dependency refusal is an expected outcome; any other error is rethrown and
          // fails the process.
          if (e.kind() != QueueErrorKind::DependencyNotFound) throw;
          conn.command({"SET", outcome, "refused"});
        }
        return;
      }
      Job j = *redis_load_job(store_, conn, dep);
      j.status = JobStatus::Cancelled;
      j.completed_at = kNow;
      redis_store_job(store_, conn, j, 0);
      const RedisReply dependents = conn.command({"SMEMBERS", k.job_dependents(dep)});
      RedisCommands record;
      // The "-" member writes the set in every round, even when the read found no dependents.
      record.add({"SADD", seen, "-"});
      for (const RedisReply& id : dependents.array()) record.add({"SADD", seen, id.string()});
      conn.pipeline(record);
    });
    ASSERT_EQ(failed, 0) << "round " << round;
    RedisConnection conn = open_redis_connection(store_);
    const std::string got = conn.command({"GET", outcome}).string();
    // If the enqueue succeeded, its edge must have been in place when the cancel read the
    // dependents, or the cascade would never reach the job.
    if (got != "refused") {
      EXPECT_EQ(conn.command({"SISMEMBER", seen, got}).integer(), 1) << "round " << round;
    }
  }
}

// Runs a command line and returns what it printed.
std::string output_of(const std::string& command) {
  // Collects everything the command writes to stdout until end of stream. If the pipe cannot be
  // opened the result is empty, and the exit status is not looked at.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(RedisEnqueueOnTheDefaultPrefix, PointersAsTheCommandLineClientSeesThem) {
  testing::ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  // The store uses the "tarvel:" prefix, so the key names below are exactly what a plain client
  // sees.
  const RedisStore store = redis_connect(server.url(), "tarvel:");
  EnqueueOptions o = request();
  o.unique_key = "k";
  const Job first = redis_enqueue_unique(store, o, kNow).first;
  // A repeat call returns the same job, marked as existing.
  EXPECT_EQ(redis_enqueue_unique(store, o, kNow), std::make_pair(first, true));

  const std::string cli = "redis-cli -p " + std::to_string(server.port()) + " ";
  // The check is skipped when redis-cli is not on the PATH. The store-level checks above have
  // already run by then.
  if (output_of("command -v redis-cli").empty()) GTEST_SKIP() << "no redis-cli";
  // With no namespace, the pointer's namespace part is "-".
  EXPECT_EQ(output_of(cli + "GET tarvel:jobs:unique:-:k"), first.id + "\n");
  EXPECT_EQ(output_of(cli + "SCARD tarvel:jobs:status:0"), "1\n");

  o.namespace_ = "tenantA";
  const Job named = redis_enqueue_unique(store, o, kNow).first;
  // A namespace is written with its length in front: "tenantA" has 7 characters, giving
  // "7:tenantA".
  EXPECT_EQ(output_of(cli + "GET tarvel:jobs:unique:7:tenantA:k"), named.id + "\n");
}

}  // namespace
}  // namespace tarvel
