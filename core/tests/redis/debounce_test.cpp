// The Redis debounced enqueue: the lookup's walk of the debounce index, the
// keys a new debounced job leaves, the slide's compare-and-set against
// claims, changes and the dequeue's take, and bursts raced across
// processes.
#include "storage/redis_ops/debounce.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "model/job_json.h"
#include "redis_fixture.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/dequeue.h"
#include "storage/redis_ops/enqueue.h"
#include "storage/redis_ops/job_records.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisKeyEntry;
using testing::RedisStoreTest;

// A fixed clock handed to every call, so due times and scores come out exact: a 1000 ms window
// opened at kNow+8 gives scheduled_at kNow+1008.
constexpr int64_t kNow = 1'700'000'000'000;

// Builds a debounced request for task "t" on queue "q"; tests pass a different key to keep bursts
// apart and a different payload to tell which call's payload a job holds.
EnqueueOptions request(std::string key = "k", Bytes payload = {1}) {
  EnqueueOptions o;
  o.task_name = "t";
  o.queue = "q";
  o.payload = std::move(payload);
  o.debounce_key = std::move(key);
  return o;
}

// Defaults to a 1000 ms window, a 60000 ms cap on waiting and the first payload kept; with replace
// true a slide writes the new payload, as the slid jobs below show.
DebounceOptions window(int64_t window_ms = 1000, int64_t max_wait_ms = 60000, bool replace = false) {
  DebounceOptions d;
  d.window_ms = window_ms;
  d.max_wait_ms = max_wait_ms;
  d.replace_payload = replace;
  return d;
}

// Serializes a job the way the store does, so stored documents can be compared byte for byte.
std::string doc(const Job& j) {
  std::string out;
  serialize_job(j, out);
  return out;
}

// Encodes an integer as decimal text so the race test can read back which call's payload a job ran
// with; payload_number reverses it and throws on non-numeric bytes.
Bytes number_payload(int i) {
  const std::string text = std::to_string(i);
  return Bytes(text.begin(), text.end());
}

int payload_number(const Bytes& payload) { return std::stoi(std::string(payload.begin(), payload.end())); }

class RedisDebounce : public RedisStoreTest {
 protected:
  // The knobs are hooks shared by the process, so they are reset before the base teardown;
  // otherwise one test's hook would fire in the next.
  void TearDown() override {
    set_redis_debounce_knobs({});
    set_redis_dequeue_knobs({});
    RedisStoreTest::TearDown();
  }

  RedisConnection conn() const { return open_redis_connection(store_); }
  RedisKeys keys() const { return store_.keys(); }
  // The debounce index for a key with no namespace, a sorted set scored by creation time.
  std::string index(const std::string& key = "k") const {
    return redis_debounce_key(store_, std::nullopt, key);
  }

  Job debounced(EnqueueOptions o = request(), DebounceOptions d = window(), int64_t now = kNow) {
    return redis_enqueue_debounced(store_, std::move(o), d, now);
  }
  // Dereferences the load, so the job must still be live.
  Job stored(const std::string& id) { return *redis_load_job(store_, *conn_, id); }
  // Rewrites a live job's document in place, as another writer would.
  void rewrite(const std::string& id, const std::function<void(Job&)>& change) {
    Job j = stored(id);
    change(j);
    conn_->command({"SET", keys().job(id), doc(j)});
  }
  // Any value in the claim key marks the job as claimed; the lookup and the slide treat a claimed
  // job as no target.
  void claim(const std::string& id) { conn_->command({"SET", keys().exec_claim(id), "w:1.1"}); }
  std::vector<std::string> members(const std::string& zset) {
    std::vector<std::string> out;
    const RedisReply reply = conn_->command({"ZRANGE", zset, "0", "-1"});
    for (const RedisReply& r : reply.array()) out.push_back(r.string());
    return out;
  }
  std::optional<std::string> score(const std::string& zset, const std::string& id) {
    return conn_->command({"ZSCORE", zset, id}).string_or_nil();
  }
  // Counts the status-0 set, which holds the Pending jobs.
  int64_t pending_jobs() { return conn_->command({"SCARD", keys().jobs_status(0)}).integer(); }

  // The connection is opened only when the base fixture reports ready_, so conn_ stays empty
  // otherwise.
  void SetUp() override {
    RedisStoreTest::SetUp();
    if (ready_) conn_.emplace(open_redis_connection(store_));
  }

  std::optional<RedisConnection> conn_;
};

TEST_F(RedisDebounce, TheLookupDropsStaleEntriesSkipsClaimedOnesAndReadsNoFurther) {
  // Index order: gone, Running, claimed Pending, the target, gone again.
  const std::string gone = "00000000-0000-7000-8000-000000000001";
  const std::string later_gone = "00000000-0000-7000-8000-000000000002";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    EnqueueOptions o = request();
    ids.push_back(redis_enqueue(store_, o, kNow + 1 + i).id);  // scores kNow+1..kNow+3
  }
  const std::string& running = ids[0];
  const std::string& claimed = ids[1];
  const std::string& target = ids[2];
  rewrite(running, [](Job& j) { j.status = JobStatus::Running; });
  claim(claimed);
  // These ids have no job document; their scores kNow and kNow+9 put them first and last in the
  // index, around the three real jobs at kNow+1..kNow+3.
  conn_->command({"ZADD", index(), std::to_string(kNow), gone});
  conn_->command({"ZADD", index(), std::to_string(kNow + 9), later_gone});

  std::vector<std::string> scan;
  // The scan arguments: the prefixes of the job and claim keys, the status a target must have, and
  // a scan limit of 8.
  redis_debounce_scan_args(store_, scan);
  EXPECT_EQ(scan, (std::vector<std::string>{store_.key_prefix + "job:", store_.key_prefix + "exec_claim:",
                                            "Pending", "8"}));
  // The views point into scan, which must outlive every run below.
  const std::vector<std::string_view> args(scan.begin(), scan.end());
  const std::string index_key = index();
  const std::string_view index_keys[] = {index_key};
  const ScriptReply found = run_script(*conn_, redis_debounce_lookup_script(), index_keys, args);
  EXPECT_EQ(found.text(), doc(stored(target)));
  // The walk dropped the two entries it found stale (gone, and the Running job), kept the claimed
  // one, returned the target and never read later_gone.
  EXPECT_EQ(members(index()), (std::vector<std::string>{claimed, target, later_gone}));

  // The target claimed too: the scan reaches the entry after it and drops it.
  claim(target);
  EXPECT_TRUE(run_script(*conn_, redis_debounce_lookup_script(), index_keys, args).is_nil());
  EXPECT_EQ(members(index()), (std::vector<std::string>{claimed, target}));

  // Only the first scan-limit entries are read; a limit of 0 reads them all.
  for (int i = 0; i < 6; ++i) claim(redis_enqueue(store_, request(), kNow + 10 + i).id);
  const Job young = redis_enqueue(store_, request(), kNow + 20);
  EXPECT_TRUE(run_script(*conn_, redis_debounce_lookup_script(), index_keys, args).is_nil());
  std::vector<std::string_view> whole = args;
  whole[3] = "0";
  EXPECT_EQ(run_script(*conn_, redis_debounce_lookup_script(), index_keys, whole).text(), doc(young));
}

TEST_F(RedisDebounce, ANewJobIsWrittenWithItsIndexesEdgesAndNoUniquePointer) {
  const Job parent = redis_enqueue(store_, request("other"), kNow);
  EnqueueOptions o = request();
  o.notes = R"({"topic":"orders","subscription":"billing"})";
  // The same parent named twice leaves one dependency edge, as the single member checked below
  // shows.
  o.depends_on = {parent.id, parent.id};
  o.unique_key = "u";
  o.priority = 5;
  // An even due time: the queue score, past 2^53, keeps it exactly.
  const Job made = debounced(o, window(1000), kNow + 8);
  const std::string created = std::to_string(kNow + 8);
  EXPECT_EQ(made.created_at, kNow + 8);
  EXPECT_EQ(made.scheduled_at, kNow + 1008);
  EXPECT_EQ(conn_->command({"GET", keys().job(made.id)}).string(), doc(made));
  EXPECT_EQ(score(keys().jobs_all(), made.id), "-" + created);
  EXPECT_EQ(score(index(), made.id), created);
  EXPECT_EQ(score(keys().sub_pending("orders", "billing"), made.id), created);
  // The expected queue score is the constant plus the due time: 9950000000000000 + 1700000001008 =
  // 9951700000001008.
  EXPECT_EQ(score(keys().queue_pending("q"), made.id), std::to_string(9950000000000000 + kNow + 1008));
  for (const std::string& set :
       {keys().jobs_status(0), keys().jobs_by_queue("q"), keys().jobs_by_task("t")}) {
    EXPECT_EQ(conn_->command({"SISMEMBER", set, made.id}).integer(), 1) << set;
  }
  EXPECT_EQ(conn_->command({"SMEMBERS", keys().job_depends_on(made.id)}).array().size(), 1u);
  EXPECT_EQ(conn_->command({"SISMEMBER", keys().job_dependents(parent.id), made.id}).integer(), 1);

  // Neither the insert nor a slide reads or writes a unique pointer.
  const std::string pointer = redis_unique_key(store_, std::nullopt, "u");
  EXPECT_EQ(conn_->command({"EXISTS", pointer}).integer(), 0);
  // A second call with the same key finds the first job and slides it instead of inserting.
  EXPECT_EQ(debounced(o, window(1000), kNow + 8).id, made.id);
  EXPECT_EQ(conn_->command({"EXISTS", pointer}).integer(), 0);
}

TEST_F(RedisDebounce, ACapRefusalWritesNothing) {
  redis_enqueue(store_, request("a"), kNow);
  EnqueueOptions elsewhere = request("b");
  elsewhere.namespace_ = "x";
  redis_enqueue(store_, elsewhere, kNow);
  EnqueueOptions plain = request();
  plain.debounce_key.reset();
  redis_enqueue(store_, plain, kNow);
  const Job running = redis_enqueue(store_, plain, kNow);
  rewrite(running.id, [](Job& j) { j.status = JobStatus::Running; });
  conn_->command({"SMOVE", keys().jobs_status(0), keys().jobs_status(1), running.id});

  // Four jobs sit on queue "q", one of them moved to Running; the refusal reports 3 pending, and a
  // cap of 4 admits the call.
  const std::vector<RedisKeyEntry> before = testing::redis_snapshot(store_);
  DebounceOptions capped = window();
  capped.max_pending = 3;
  const QueueError e = error_of([&] { debounced(request(), capped); });
  EXPECT_EQ(e.kind(), QueueErrorKind::QueueFull);
  EXPECT_EQ(std::string(e.what()), "queue 'q' is full: 3 pending >= max_pending 3");
  // An unchanged snapshot shows that the refused call wrote no key at all.
  EXPECT_EQ(testing::redis_snapshot(store_), before);
  capped.max_pending = 4;
  EXPECT_NO_THROW(debounced(request(), capped));
}

TEST_F(RedisDebounce, TheSlideRefusesAChangedOrClaimedTarget) {
  const Job first = debounced(request("k", {1}));

  // Claimed after the lookup: the slide is lost, and the next lookup skips
  // the claimed job, so a new job opens the next burst.
  int slides = 0;
  // Designated initializers must name the knob fields in their declared order, so before_insert is
  // given even when it is empty.
  set_redis_debounce_knobs({.before_insert = {}, .before_slide = [&](std::string_view id) {
    if (slides++ == 0) claim(std::string(id));
  }});
  // Due kNow+100+1000: the new job opens its own window rather than inheriting the first one's.
  const Job second = debounced(request("k", {2}), window(), kNow + 100);
  EXPECT_EQ(slides, 1);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(stored(first.id), first);  // not slid
  EXPECT_EQ(second.scheduled_at, kNow + 1100);

  // Changed after the lookup (a progress write): the slide is lost, the
  // next attempt reads the change and slides on top of it.
  slides = 0;
  set_redis_debounce_knobs({.before_insert = {}, .before_slide = [&](std::string_view id) {
    if (slides++ == 0) rewrite(std::string(id), [](Job& j) { j.progress = 40; });
  }});
  const Job slid = debounced(request("k", {3}), window(1000, 60000, true), kNow + 200);
  // Two slide attempts: the first saw a document that no longer matched, and the second reread it,
  // progress 40 included.
  EXPECT_EQ(slides, 2);
  EXPECT_EQ(slid.id, second.id);
  EXPECT_EQ(slid.progress, 40);
  EXPECT_EQ(slid.payload, Bytes{3});
  EXPECT_EQ(slid.scheduled_at, kNow + 1200);
  EXPECT_EQ(stored(second.id), slid);

  // Changed before every slide: the call gives up and changes nothing.
  slides = 0;
  set_redis_debounce_knobs({.before_insert = {}, .before_slide = [&](std::string_view id) {
    ++slides;
    rewrite(std::string(id), [&](Job& j) { j.progress = slides; });
  }});
  // The hook changes the document before each attempt, so every compare fails; after 3 attempts
  // the call gives up with StepUnavailable and writes nothing.
  const QueueError e = error_of([&] { debounced(request("k", {4}), window(1000, 60000, true), kNow + 300); });
  EXPECT_EQ(e.kind(), QueueErrorKind::StepUnavailable);
  EXPECT_EQ(std::string(e.what()), "debounced enqueue for k lost its slide target 3 times");
  EXPECT_EQ(slides, 3);
  const Job after = stored(second.id);
  EXPECT_EQ(after.payload, Bytes{3});
  EXPECT_EQ(after.scheduled_at, kNow + 1200);
  // Only first and second exist; the failed call inserted no third job.
  EXPECT_EQ(pending_jobs(), 2);
}

TEST_F(RedisDebounce, ATargetAppearingBeforeTheInsertIsSlidInstead) {
  std::optional<Job> other;
  set_redis_debounce_knobs({.before_insert = [&] {
    if (other) return;
    // Set before the nested call so the nested call's own before_insert returns at once instead of
    // recursing.
    other = Job{};  // the nested call passes here too
    other = debounced(request("k", {7}), window(), kNow);
  }, .before_slide = {}});
  // The outer call's insert finds the job the nested call made, so it slides that job: the payload
  // becomes 8 and the due time kNow+50+1000.
  const Job answer = debounced(request("k", {8}), window(1000, 60000, true), kNow + 50);
  ASSERT_TRUE(other);
  EXPECT_EQ(answer.id, other->id);
  EXPECT_EQ(answer.payload, Bytes{8});
  EXPECT_EQ(answer.scheduled_at, kNow + 1050);
  EXPECT_EQ(pending_jobs(), 1);
  EXPECT_EQ(members(index()), std::vector<std::string>{answer.id});
}

TEST_F(RedisDebounce, ASlideBetweenAPollersReadAndItsTakeIsNeverOverwritten) {
  // Created at kNow-10000 with a 1000 ms window, so it is due at kNow-9000 and the poll at kNow
  // reaches it.
  const Job first = debounced(request("k", {1}), window(1000), kNow - 10'000);
  std::optional<Job> slid;
  set_redis_dequeue_knobs({.before_expiry_archive = {}, .before_take = [&](std::string_view id) {
    if (slid || id != first.id) return;
    // The slide lands after the poller read the job and before its take; the take then sees a
    // changed document and leaves the job Pending.
    slid = debounced(request("k", {2}), window(1000, 60000, true), kNow - 9'500);
  }});
  EXPECT_FALSE(redis_dequeue_next(store_, "q", kNow, std::nullopt));
  ASSERT_TRUE(slid);
  EXPECT_EQ(slid->id, first.id);
  EXPECT_EQ(stored(first.id), *slid);
  EXPECT_EQ(slid->status, JobStatus::Pending);

  // The next poll runs the slid job; the burst is closed, so the next call
  // opens another.
  const std::optional<Job> taken = redis_dequeue_next(store_, "q", kNow, std::nullopt);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, first.id);
  EXPECT_EQ(taken->payload, Bytes{2});
  // The slide at kNow-9500 moved the due time to kNow-8500, and the take ran the slid payload 2.
  EXPECT_EQ(taken->scheduled_at, kNow - 8'500);
  // The slid job is now Running and no longer a target, so a new call starts a new job.
  EXPECT_NE(debounced(request("k", {3})).id, first.id);
}

TEST_F(RedisDebounce, ValidationRefusesBeforeAnyServerContact) {
  RedisStore nowhere = store_;
  // Points at a free port where no server listens, so any call that connects fails.
  nowhere.settings = parse_redis_url("redis://127.0.0.1:" + std::to_string(testing::free_port()));
  EnqueueOptions keyless = request();
  keyless.debounce_key = "";
  DebounceOptions negative_cap = window();
  negative_cap.max_pending = -1;
  const std::pair<EnqueueOptions, DebounceOptions> cases[] = {
      {keyless, window(0, 0)},
      {request(), window(0, 10)},
      {request(), window(10, 5)},
      {request(), negative_cap},
  };
  const std::string texts[] = {
      "config error: enqueue_debounced requires a non-empty debounce_key",
      "config error: debounce window_ms must be positive, got 0",
      "config error: debounce max_wait_ms (5) must be at least window_ms (10)",
      "config error: debounce max_pending must be non-negative, got -1 — an uncapped queue is `None`, not a "
      "negative cap",
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const QueueError e =
        error_of([&] { redis_enqueue_debounced(nowhere, cases[i].first, cases[i].second, kNow); });
    EXPECT_EQ(std::string(e.what()), texts[i]);
  }
  // A request that passes validation does try to connect and fails there, showing the cases above
  // were refused before any connection.
  const QueueError unreachable =
      error_of([&] { redis_enqueue_debounced(nowhere, request(), window(), kNow); });
  EXPECT_TRUE(std::string(unreachable.what()).starts_with("Redis connection error: "));
}

TEST_F(RedisDebounce, ProcessesRacingOnOneKeyLeaveOnePendingJobPerBurst) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 40;
  // Four processes run the same 40 rounds; each round uses its own key and all four call it with
  // the same clock.
  const int failed = testing::failed_processes_run_at_once(kProcesses, [&](int) {
    RedisConnection notes = open_redis_connection(store_);
    for (int round = 0; round < kRounds; ++round) {
      const Job j = redis_enqueue_debounced(store_, request("k" + std::to_string(round)), window(), kNow);
      // Each process appends the id it got to the round's list, so the check can see that all four
      // got the same job.
      notes.command({"RPUSH", store_.keys().key({"race", std::to_string(round)}), j.id});
    }
  });
  ASSERT_EQ(failed, 0);
  EXPECT_EQ(pending_jobs(), kRounds);
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::string> indexed = members(index("k" + std::to_string(round)));
    ASSERT_EQ(indexed.size(), 1u) << "round " << round;
    const RedisReply got = conn_->command({"LRANGE", keys().key({"race", std::to_string(round)}), "0", "-1"});
    ASSERT_EQ(got.array().size(), size_t{kProcesses});
    for (const RedisReply& id : got.array()) EXPECT_EQ(id.string(), indexed[0]) << "round " << round;
  }
}

// One process slides a key's job with ever newer payloads while another
// polls the queue: a job a slide answered runs with that slide's payload or
// a newer one, never an older one, and runs once.
TEST_F(RedisDebounce, ASlideRacingADequeueNeverRunsTheEarlierPayload) {
  constexpr int kCalls = 300;
  // Every job is due for the poller, so its polls are never held back by the 1000 ms window.
  constexpr int64_t kPollerNow = kNow + 1'000'000'000;  // every job is due for the poller
  const std::string answered = keys().key({"answered"});
  const std::string ran = keys().key({"ran"});
  const std::string done = keys().key({"done"});
  const int failed = testing::failed_processes_run_at_once(2, [&](int who) {
    RedisConnection notes = open_redis_connection(store_);
    if (who == 0) {
      for (int i = 1; i <= kCalls; ++i) {
        const Job j =
            redis_enqueue_debounced(store_, request("k", number_payload(i)), window(1000, 5000, true), kNow);
        // Throwing marks this process as failed: a slide must answer with the caller's own
        // payload.
        if (payload_number(j.payload) != i) throw std::runtime_error("a slide answered another payload");
        // Calls run in increasing order, so each HSET overwrites a job's entry with a higher
        // number and the hash keeps the latest answer per job.
        notes.command({"HSET", answered, j.id, std::to_string(i)});  // the latest answer per job
      }
      notes.command({"SET", done, "1"});
      return;
    }
    for (;;) {
      // Read before the poll: if done was already set, an empty poll that follows came after the
      // last call, so nothing is left to run.
      const bool finished = notes.command({"EXISTS", done}).integer() == 1;
      const std::optional<Job> job = redis_dequeue_next(store_, "q", kPollerNow, std::nullopt);
      if (job) {
        notes.command({"RPUSH", ran, job->id + "=" + std::to_string(payload_number(job->payload))});
      } else if (finished) {
        return;
      }
    }
  });
  ASSERT_EQ(failed, 0);

  std::map<std::string, int> ran_with;
  const RedisReply ran_entries = conn_->command({"LRANGE", ran, "0", "-1"});
  for (const RedisReply& r : ran_entries.array()) {
    const std::string entry = r.string();
    const size_t eq = entry.find('=');
    // A second entry for the same id fails the emplace, which shows a job ran twice.
    EXPECT_TRUE(ran_with.emplace(entry.substr(0, eq), std::stoi(entry.substr(eq + 1))).second)
        << "ran twice: " << entry;
  }
  const RedisReply answers = conn_->command({"HGETALL", answered});
  ASSERT_FALSE(answers.array().empty());
  // HGETALL answers a flat array of field, value pairs, so the loop steps by two.
  for (size_t i = 0; i + 1 < answers.array().size(); i += 2) {
    const std::string id = answers.array()[i].string();
    const int latest = std::stoi(answers.array()[i + 1].string());
    ASSERT_TRUE(ran_with.contains(id)) << "never ran: " << id;
    // A job may run with a newer payload than its latest recorded answer, never an older one.
    EXPECT_GE(ran_with[id], latest) << id;
  }
  // The poller drained every job the slides left, so none stays Pending.
  EXPECT_EQ(pending_jobs(), 0);
}

}  // namespace
}  // namespace tarvel
