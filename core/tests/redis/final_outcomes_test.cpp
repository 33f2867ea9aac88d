// The final outcomes on Redis beyond what the Outcomes and DeadLetters
// suites hold every store to: the exact keys a dead-letter move and a batch
// completion leave, the cancel flag leaving with the cancelled outcome, a
// move racing writers of the job, a put-back racing completions, and the
// job-error lists with their purge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/error.h"
#include "common/number_text.h"
#include "model/dead_job_json.h"
#include "model/job_json.h"
#include "ops/outcome_fixture.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis_ops/completion.h"
#include "storage/redis_ops/job_history.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OutcomeTest;
using ::tarvel::testing::StoreKind;

// Fixture for the Redis-only outcome tests; each helper below opens its own connection per call,
// so helpers can be used from any thread the test starts.
class RedisFinalOutcomes : public OutcomeTest {
 protected:
  const RedisStore& store() const { return storage().redis(); }
  RedisKeys keys() const { return store().keys(); }
  RedisConnection conn() const { return open_redis_connection(store()); }

  // The prefixes in skip leave matching keys out of the snapshot, so a test can compare only the
  // keys an operation leaves; entries read as "name type", as in the expected lists below.
  std::vector<std::string> key_list(std::initializer_list<const char*> skip = {}) const {
    return ::tarvel::testing::redis_key_list(store(), skip);
  }

  // Returns nullopt when the member is not in the sorted set, so a missing index entry compares
  // unequal to any score text.
  std::optional<std::string> score(const std::string& key, const std::string& member) const {
    return conn().command({"ZSCORE", key, member}).string_or_nil();
  }

  // Reads the whole list (0 to -1) as the raw stored strings, unparsed, so malformed elements come
  // back too and comparisons are byte for byte.
  std::vector<std::string> error_texts(const std::string& job_id) const {
    const RedisReply r = conn().command({"LRANGE", keys().job_errors(job_id), "0", "-1"});
    std::vector<std::string> out;
    for (const RedisReply& e : r.array()) out.push_back(e.string());
    return out;
  }

  // Writes straight to the list, skipping redis_record_job_error, so a test can pick failed_at
  // freely and plant errors for ids that have no job at all ("a", "b", "c"). The error id is built
  // from attempt and text, e.g. "id-0-e".
  void push_error(const std::string& job_id, int32_t attempt, int64_t failed_at, const std::string& error = "e") {
    std::string doc;
    serialize_job_error(JobError{"id-" + std::to_string(attempt) + "-" + error, job_id, attempt, error, failed_at},
                        doc);
    conn().command({"RPUSH", keys().job_errors(job_id), doc});
  }
};

// ---- dead-letter move and batch completion: the keys they leave -----------------------

TEST_P(RedisFinalOutcomes, ADeadLetterMoveOfADeliveryJobLeavesItsEntryAndTheArchiveOnly) {
  EnqueueOptions o = request();
  // The notes name a topic and subscription; they show up below as the "sub:dead:news:s" set.
  o.notes = R"({"topic":"news","subscription":"s"})";
  // Enqueued 1000 ms before kNow, so a score of kNow below shows the move time, not the enqueue
  // time.
  const std::string id = storage_enqueue(storage(), std::move(o), kNow - 1000).id;
  const AttemptClaim claim = run(id);
  ASSERT_EQ(redis_move_to_dead_letter(store(), job(id), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);

  // The dead-letter entry id is generated by the move, so it is read back from the dlq:all index.
  const RedisReply members = conn().command({"ZRANGE", keys().dlq_all(), "0", "-1"});
  ASSERT_EQ(members.array().size(), 1u) << redis_keys();
  const std::string entry_id = members.array()[0].string();
  // Sorted snapshot: no job key or pending entry remains, only the archive, the entry and its
  // indexes.
  const std::vector<std::string> expected = {
      "archived:" + id + " string",
      "archived:all zset",
      "archived:by_queue:q set",
      "archived:status:4 set",
      "dlq:" + entry_id + " string",
      "dlq:all zset",
      "sub:dead:news:s set",
  };
  EXPECT_EQ(key_list({"contract", "schema"}), expected) << redis_keys();
  EXPECT_EQ(score(keys().dlq_all(), entry_id), i64_to_string(kNow));
  // The entry document links back to the original job and carries the move time.
  const DeadJobEntry entry = dead_job_entry_from_json(*conn().command({"GET", keys().dlq(entry_id)}).string_or_nil());
  EXPECT_EQ(entry.original_job_id, id);
  EXPECT_EQ(entry.failed_at, kNow);
  // The job now reads from its archived copy.
  const Job dead = job(id);
  EXPECT_EQ(dead.status, JobStatus::Dead);
  EXPECT_EQ(dead.error, "boom");
  EXPECT_EQ(dead.completed_at, kNow);
}

TEST_P(RedisFinalOutcomes, ABatchCompletionLeavesTheMetricWithItsTwoIndexes) {
  const std::string id = enqueue();
  size_t finalised = 0;
  // finalised reports how many jobs the batch finalised.
  ASSERT_EQ(redis_complete_jobs_batch(store(), {JobSuccess{id, "send", Bytes{1}, 42, run(id)}}, std::nullopt, kNow,
                                      finalised),
            AttemptWrite::Applied);
  EXPECT_EQ(finalised, 1u);
  const RedisReply members = conn().command({"ZRANGE", keys().metrics_all(), "0", "-1"});
  ASSERT_EQ(members.array().size(), 1u) << redis_keys();
  const std::string metric_id = members.array()[0].string();
  const std::vector<std::string> expected = {
      "metric:" + metric_id + " string",
      "metrics:all zset",
      "metrics:by_task:send zset",
  };
  // Job and archive keys are skipped so the comparison covers only the metric and its two indexes.
  EXPECT_EQ(key_list({"contract", "schema", "archived", "job:"}), expected) << redis_keys();
  EXPECT_EQ(score(keys().metrics_all(), metric_id), i64_to_string(kNow));
  // Both indexes are scored with the completion time.
  EXPECT_EQ(score(keys().metrics_by_task("send"), metric_id), i64_to_string(kNow));
}

TEST_P(RedisFinalOutcomes, AnEmptyBatchOpensNoConnectionAndAVanishedJobGetsNoEntry) {
  const uint64_t before = redis_traffic().connections;
  // Starts at 7 so 0 afterwards shows the count is assigned even for an empty batch.
  size_t finalised = 7;
  EXPECT_EQ(redis_complete_jobs_batch(store(), {}, std::nullopt, kNow, finalised), AttemptWrite::Applied);
  EXPECT_EQ(finalised, 0u);
  // The connection counter is unchanged: the empty batch returned without contacting the server.
  EXPECT_EQ(redis_traffic().connections, before);

  // A job gone before the move: nothing written, no entry, no archive.
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  const Job held = job(id);
  // The live document is deleted after a copy is held, so the move sees a job that no longer
  // exists.
  conn().command({"DEL", keys().job(id)});
  EXPECT_EQ(redis_move_to_dead_letter(store(), held, "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::ClaimLost);
  // EXISTS with two keys counts how many exist; 0 means neither the entry index nor the archive
  // was written.
  EXPECT_EQ(conn().command({"EXISTS", keys().dlq_all(), keys().archived(id)}).integer(), 0) << redis_keys();
}

TEST_P(RedisFinalOutcomes, TheCancelledOutcomeTakesTheJobOutOfTheCancelRequests) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  conn().command({"SADD", keys().jobs_cancel_requested(), id});
  ASSERT_EQ(redis_mark_job_cancelled(store(), id, claim, std::nullopt, kNow), AttemptWrite::Applied);
  EXPECT_EQ(conn().command({"SISMEMBER", keys().jobs_cancel_requested(), id}).integer(), 0);
  EXPECT_EQ(job(id).status, JobStatus::Cancelled);

  // Another namespace's caller holds no attempt of the job: nothing changes.
  const std::string named = enqueue({}, "ns");
  const AttemptClaim named_claim = run(named);
  conn().command({"SADD", keys().jobs_cancel_requested(), named});
  EXPECT_EQ(redis_mark_job_cancelled(store(), named, named_claim, "other", kNow), AttemptWrite::ClaimLost);
  EXPECT_TRUE(live(named));
  // The refused call also leaves the cancel flag in place.
  EXPECT_EQ(conn().command({"SISMEMBER", keys().jobs_cancel_requested(), named}).integer(), 1);
}

// Writers of the job (progress updates, here as the same guarded rewrite of
// the document) racing a dead-letter move: the move commits once, with one
// entry and the caller's copy archived, and no writer brings the job back.
TEST_P(RedisFinalOutcomes, ADeadLetterMoveRacingProgressWritersLeavesOneEntry) {
  // Repeated so the move lands at different points of the writers' cycles.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string id = enqueue();
    const AttemptClaim claim = run(id);
    const Job held = job(id);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Two writers, one writing even and one odd progress values, each on its own connection.
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        RedisConnection c = open_redis_connection(store());
        const std::string key = keys().job(id);
        for (int32_t progress = w; !stop; progress += 2) {
          // The callback returns nullopt once the document is gone, so a writer that loses to the
          // move writes nothing rather than recreating the job.
          redis_optimistic_write(c, {key}, [&](RedisConnection& rc) -> std::optional<RedisCommands> {
            const std::optional<std::string> text = rc.command({"GET", key}).string_or_nil();
            if (!text) return std::nullopt;
            Job j = job_from_json(*text);
            j.progress = progress % 100;
            std::string doc;
            serialize_job(j, doc);
            RedisCommands set;
            set.add({"SET", key, doc});
            return set;
          });
          // The writer stops as soon as the job key has disappeared.
          if (!c.command({"EXISTS", key}).integer()) break;
          // A running task reports progress now and then, not in a tight loop.
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    // Gives the writers a moment to start before the move.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::optional<AttemptWrite> w;
    // Any exception is caught so stop and join below still run; an unjoined std::thread would
    // terminate the process when destroyed.
    try {
      w = redis_move_to_dead_letter(store(), held, "boom", std::nullopt, false, claim, kNow);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    stop = true;
    for (std::thread& t : writers) t.join();
    // w is unset if the move threw, and then this fails.
    ASSERT_EQ(w, AttemptWrite::Applied);
    EXPECT_FALSE(live(id));
    EXPECT_EQ(job(id).status, JobStatus::Dead);
    // Progress matches the held copy, so no writer's value reached the archive.
    EXPECT_EQ(job(id).progress, held.progress);  // the caller's copy
    EXPECT_EQ(probe().count_of_job(::tarvel::testing::Record::DeadLetter, id), 1);
  }
}

// A stopping worker handing its jobs back while their results are written:
// for each job exactly one of the two applies, and a job handed back is
// Pending without its claim, one completed archived Complete.
TEST_P(RedisFinalOutcomes, APutBackRacingCompletionsLetsOneWinPerJob) {
  // Four jobs per round, 50 rounds, to hit different interleavings of the two threads.
  constexpr int kJobs = 4;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ids;
    std::vector<AttemptPutBack> attempts;
    for (int i = 0; i < kJobs; ++i) {
      ids.push_back(enqueue());
      attempts.push_back(AttemptPutBack{ids.back(), run(ids.back()), "stopped"});
    }
    // Defaults to ClaimLost, so a completion that threw counts as not applied.
    std::vector<AttemptWrite> completed(kJobs, AttemptWrite::ClaimLost);
    std::thread completer([&] {
      for (int i = 0; i < kJobs; ++i) {
        try {
          completed[i] =
              redis_complete_job(store(), ids[i], std::nullopt, attempts[i].claim, std::nullopt, kNow);
        } catch (const QueueError& e) {
          // Handed back first: no longer Running.
          EXPECT_EQ(e.kind(), QueueErrorKind::JobNotFound) << e.what();
        }
      }
    });
    // Returns the ids actually handed back.
    const std::vector<std::string> back = redis_put_back_attempts(store(), attempts, std::nullopt, kNow);
    completer.join();
    for (int i = 0; i < kJobs; ++i) {
      const bool put_back = std::find(back.begin(), back.end(), ids[i]) != back.end();
      // Exactly one of put-back and completion applied for each job.
      EXPECT_NE(put_back, completed[i] == AttemptWrite::Applied) << ids[i];
      EXPECT_EQ(job(ids[i]).status, put_back ? JobStatus::Pending : JobStatus::Complete) << ids[i];
      // A put-back records one error for the job; a completion records none.
      EXPECT_EQ(error_texts(ids[i]).size(), put_back ? 1u : 0u) << ids[i];
      // Either way no claim record is left.
      EXPECT_EQ(probe().count_of_job(::tarvel::testing::Record::Claim, ids[i]), 0) << ids[i];
    }
  }
}

// ---- job errors -------------------------------------------------------------------------

TEST_P(RedisFinalOutcomes, ErrorsReadBackByAttemptInTheOrderRecorded) {
  const std::string id = enqueue();
  // Recorded out of attempt order, with two errors on attempt 1, each failing at kNow plus its
  // attempt.
  for (const auto& [attempt, text] : std::vector<std::pair<int32_t, std::string>>{
           {2, "c"}, {0, "a"}, {1, "b1"}, {1, "b2"}}) {
    redis_record_job_error(store(), id, attempt, text, std::nullopt, kNow + attempt);
  }
  std::vector<std::string> read;
  for (const JobError& e : redis_get_job_errors(store(), id, std::nullopt)) {
    read.push_back(std::to_string(e.attempt) + e.error);
    EXPECT_EQ(e.job_id, id);
    EXPECT_EQ(e.id.size(), 36u);
  }
  // Read back sorted by attempt; within attempt 1 the recording order (b1, b2) is kept.
  EXPECT_EQ(read, (std::vector<std::string>{"0a", "1b1", "1b2", "2c"}));

  // A namespace names the job's own, or reads nothing and records nothing.
  const std::string named = enqueue({}, "sales");
  // The namespace "billing" is not the job's "sales", so nothing is recorded and no list is
  // created.
  redis_record_job_error(store(), named, 0, "x", "billing", kNow);
  EXPECT_EQ(conn().command({"EXISTS", keys().job_errors(named)}).integer(), 0);
  // Planted directly so the read side's namespace check is tested on its own.
  push_error(named, 0, kNow);
  EXPECT_TRUE(redis_get_job_errors(store(), named, "billing").empty());
  EXPECT_EQ(redis_get_job_errors(store(), named, "sales").size(), 1u);

  // An element that does not read fails the read.
  conn().command({"RPUSH", keys().job_errors(id), "not json"});
  try {
    redis_get_job_errors(store(), id, std::nullopt);
    ADD_FAILURE() << "read a malformed error";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Json) << e.what();
  }
}

TEST_P(RedisFinalOutcomes, ThePurgeRemovesWhatIsOlderThanTheCutoffAndTheCountForeseesIt) {
  const int64_t cutoff = kNow;
  // a: one 1 ms too old, one at the cutoff, one malformed; b: all too old; c: nothing to remove.
  push_error("a", 0, cutoff - 1);
  push_error("a", 1, cutoff);
  conn().command({"RPUSH", keys().job_errors("a"), "{\"broken\""});
  push_error("a", 2, cutoff + 5);
  for (int32_t i = 0; i < 3; ++i) push_error("b", i, cutoff - 100 - i);
  push_error("c", 0, cutoff);
  const std::vector<std::string> a_before = error_texts("a");
  ASSERT_EQ(a_before.size(), 4u) << redis_keys();
  // Indexes 1 and 3 are the cutoff entry and the one after it; the too-old entry and the malformed
  // one go.
  const std::vector<std::string> a_staying = {a_before[1], a_before[3]};
  const std::vector<std::string> c_before = error_texts("c");

  // The count run before the purge reports the same number the purge then removes.
  EXPECT_EQ(redis_count_job_errors_before(store(), cutoff), 4u);
  EXPECT_EQ(redis_purge_job_errors(store(), cutoff), 4u);
  EXPECT_EQ(error_texts("a"), a_staying);  // stored texts, byte for byte, in order
  // A list emptied by the purge is gone as a key.
  EXPECT_EQ(conn().command({"EXISTS", keys().job_errors("b")}).integer(), 0);
  EXPECT_EQ(error_texts("c"), c_before);
  // A second pass finds nothing left.
  EXPECT_EQ(redis_count_job_errors_before(store(), cutoff), 0u);
  EXPECT_EQ(redis_purge_job_errors(store(), cutoff), 0u);
}

// Errors recorded while a purge rewrites their lists all survive it.
TEST_P(RedisFinalOutcomes, ErrorsRecordedDuringAPurgeAllSurvive) {
  // 40 lists of 30 old errors, 1200 in all; the 400 new ones spread n % 40, ten per list.
  constexpr int kLists = 40;
  constexpr int kOld = 30;
  constexpr int kNew = 400;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    RedisCommands seed;
    for (int l = 0; l < kLists; ++l) {
      const std::string job_id = "r" + std::to_string(round) + "-" + std::to_string(l);
      for (int i = 0; i < kOld; ++i) {
        std::string doc;
        // Old errors fail 10000 ms before kNow, well under the cutoff kNow - 1; new ones, at kNow,
        // are not older than it.
        serialize_job_error(JobError{"old", job_id, i, "old", kNow - 10'000}, doc);
        seed.add({"RPUSH", keys().job_errors(job_id), doc});
      }
    }
    // All old errors are seeded in one pipelined round trip.
    conn().pipeline(seed);
    std::atomic<bool> started{false};
    std::thread recorder([&] {
      started = true;
      for (int n = 0; n < kNew; ++n) {
        redis_record_job_error(store(), "r" + std::to_string(round) + "-" + std::to_string(n % kLists), n, "new",
                               std::nullopt, kNow);
      }
    });
    while (!started) std::this_thread::yield();
    uint64_t purged = redis_purge_job_errors(store(), kNow - 1);
    recorder.join();
    // A second purge after the join picks up any old entries the first left; the sum must still be
    // exactly 1200, so none is counted twice.
    purged += redis_purge_job_errors(store(), kNow - 1);
    EXPECT_EQ(purged, static_cast<uint64_t>(kLists * kOld));
    int64_t survivors = 0;
    for (int l = 0; l < kLists; ++l) {
      const std::string job_id = "r" + std::to_string(round) + "-" + std::to_string(l);
      for (const JobError& e : redis_get_job_errors(store(), job_id, std::nullopt)) {
        EXPECT_EQ(e.error, "new");
        ++survivors;
      }
    }
    // All 400 errors recorded during the purge survive.
    EXPECT_EQ(survivors, kNew);
  }
}

// Instantiated for the Redis store only.
INSTANTIATE_TEST_SUITE_P(Stores, RedisFinalOutcomes, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
