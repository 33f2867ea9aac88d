// Execution claims and the attempt fence on the Redis test server: the keys
// a claim leaves, who wins, and every way the fence tells a held attempt from
// a superseded one. Job documents are placed directly (serialize_job + SET).
#include "storage/redis_ops/claims.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/number_text.h"
#include "model/job_json.h"
#include "redis_fixture.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/claim_check.h"
#include "storage/redis_ops/dispatch.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using testing::RedisStoreTest;

// The fixed "now" in milliseconds that every call here is given, so claim times, index scores and
// values built from them can be written out exactly.
constexpr int64_t kNow = 1'700'000'000'000;

// Places job documents, claim values and index scores straight into Redis, so each claim operation
// is checked against raw keys rather than against other operations.
class RedisClaimsTest : public RedisStoreTest {
 protected:
  // Each call opens a new connection, so a helper never runs on a connection that holds a WATCH,
  // as the watch test needs when it changes the claim from outside.
  RedisConnection conn() const { return open_redis_connection(store_); }

  // A live job document with its status set entry.
  Job put_job(std::string id, JobStatus status = JobStatus::Running, int32_t retry_count = 0,
              std::optional<std::string> ns = std::nullopt) const {
    Job job;
    job.id = std::move(id);
    job.queue = "q";
    job.task_name = "t";
    job.status = status;
    job.created_at = kNow - 10;
    job.scheduled_at = kNow - 10;
    job.retry_count = retry_count;
    job.namespace_ = std::move(ns);
    std::string doc;
    serialize_job(job, doc);
    RedisConnection c = conn();
    // The document and its status set entry are written separately; the fence reads the document,
    // and the purge reads the Running set, which the purge test empties by hand with SREM on
    // jobs_status(1).
    c.command({"SET", store_.keys().job(job.id), doc});
    c.command({"SADD", store_.keys().jobs_status(static_cast<int32_t>(status)), job.id});
    return job;
  }

  // The value and the index score are written independently, so a test can give them different
  // times, e.g. "held" below with value "other:1.1" but score kNow - 100. Values follow the
  // owner:claimtime.epoch form the first test builds.
  void set_claim(std::string_view job_id, std::string_view value, int64_t score) const {
    RedisConnection c = conn();
    c.command({"SET", store_.keys().exec_claim(job_id), value});
    c.command({"ZADD", store_.keys().exec_claims_by_time(), i64_to_string(score), job_id});
  }

  // nullopt when the claim key does not exist, which the release, reclaim and purge tests use to
  // show a key was removed.
  std::optional<std::string> claim_value(std::string_view job_id) const {
    return conn().command({"GET", store_.keys().exec_claim(job_id)}).string_or_nil();
  }

  // nullopt when the id has no member in the time index.
  std::optional<std::string> claim_score(std::string_view job_id) const {
    return conn().command({"ZSCORE", store_.keys().exec_claims_by_time(), job_id}).string_or_nil();
  }
};

TEST_F(RedisClaimsTest, AClaimWritesItsValueExpiryAndIndexAndASecondClaimChangesNothing) {
  RedisConnection c = conn();
  // A won claim returns its epoch; a job that already has a claim returns nullopt.
  const std::optional<int64_t> epoch = redis_claim_execution(store_, c, "j1", "host:42", kNow);
  ASSERT_TRUE(epoch);
  EXPECT_GE(*epoch, 0);

  // e.g. owner "host:42", claim time kNow and epoch E give "host:42:" + kNow + "." + E.
  const std::string value = "host:42:" + i64_to_string(kNow) + "." + i64_to_string(*epoch);
  EXPECT_EQ(claim_value("j1"), value);
  // A positive PTTL shows the claim key was given an expiry, and it is no longer than the claim
  // TTL constant.
  const int64_t pttl = c.command({"PTTL", store_.keys().exec_claim("j1")}).integer();
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, kRedisClaimTtlMs);
  EXPECT_EQ(claim_score("j1"), i64_to_string(kNow));
  // Those two keys and nothing else.
  const std::vector<testing::RedisKeyEntry> keys = testing::redis_snapshot(store_);
  // The snapshot must hold just the claim key and its index entry; a third key would mean the
  // claim wrote something more.
  ASSERT_EQ(keys.size(), 2u) << testing::redis_snapshot_text(store_);
  EXPECT_EQ(keys[0].key, "exec_claim:j1");
  EXPECT_EQ(keys[1].key, "exec_claims:by_time");

  // The same owner again, then another one, later: not claimed, and the
  // first claim, its epoch and its score stand.
  for (const char* owner : {"host:42", "other"}) {
    // The later time kNow + 5000 makes any refresh visible: neither the same owner nor another one
    // replaces the value or moves the score off kNow.
    EXPECT_FALSE(redis_claim_execution(store_, c, "j1", owner, kNow + 5000)) << owner;
    EXPECT_EQ(claim_value("j1"), value) << owner;
    EXPECT_EQ(claim_score("j1"), i64_to_string(kNow)) << owner;
  }
  // Reading the claim back splits the stored value into the owner and the epoch that the claim
  // returned.
  EXPECT_EQ(redis_get_execution_claim(store_, c, "j1"), (ClaimOwnerRow{"host:42", epoch}));
}

TEST_F(RedisClaimsTest, ABatchClaimWinsOnlyFreeJobsEachOnceWithItsOwnEpoch) {
  // Already claimed by another owner before the batch runs; its value and score must survive the
  // batch.
  set_claim("held", "other:1.1", kNow - 100);
  RedisConnection c = conn();
  const std::vector<std::optional<int64_t>> got =
      redis_claim_executions(store_, c, {"a", "held", "b", "a"}, "w", kNow);
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0] && got[2]);
  EXPECT_FALSE(got[1]);
  EXPECT_FALSE(got[3]);  // listed twice: its first position won
  // Each job won in one batch gets an epoch of its own.
  EXPECT_NE(*got[0], *got[2]);
  EXPECT_EQ(claim_value("a"), "w:" + i64_to_string(kNow) + "." + i64_to_string(*got[0]));
  EXPECT_EQ(claim_value("b"), "w:" + i64_to_string(kNow) + "." + i64_to_string(*got[2]));
  EXPECT_EQ(claim_value("held"), "other:1.1");
  EXPECT_EQ(claim_score("held"), i64_to_string(kNow - 100));
  EXPECT_EQ(claim_score("a"), i64_to_string(kNow));

  // An empty batch returns an empty vector.
  EXPECT_TRUE(redis_claim_executions(store_, c, {}, "w", kNow).empty());
  // Nothing won: no index write either.
  EXPECT_EQ(redis_claim_executions(store_, c, {"a", "b"}, "w", kNow + 1),
            (std::vector<std::optional<int64_t>>{std::nullopt, std::nullopt}));
  // The score stays kNow rather than kNow + 1: a batch that wins nothing writes nothing to the
  // index.
  EXPECT_EQ(claim_score("a"), i64_to_string(kNow));
}

TEST(RedisClaimValue, ReadsOwnerUpToTheLastColonAndTheEpochAfterTheClaimTime) {
  struct Case {
    const char* value;
    const char* owner;
    std::optional<int64_t> epoch;
  };
  const Case cases[] = {
      {"host:pid:1700000000000.42", "host:pid", 42},
      {"w:1700000000000.9223372036854775807", "w", INT64_MAX},
      {"w:1700000000000", "w", std::nullopt},         // written without an epoch
      {"w:1700000000000.", "w", std::nullopt},        // no digits
      {"w:x.5", "w", std::nullopt},                   // no claim time
      {"w:1.99999999999999999999", "w", std::nullopt},  // past int64
      {"no-colon", "no-colon", std::nullopt},
  };
  // The owner is everything before the last colon and the epoch is the digits after the "." that
  // follows the claim time. Any failure there (missing, empty, non-numeric time, past INT64_MAX)
  // leaves the epoch empty but keeps the owner.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_redis_claim(c.value), (ClaimOwnerRow{c.owner, c.epoch})) << c.value;
  }
}

TEST_F(RedisClaimsTest, TheFenceTellsAHeldAttemptFromASupersededOne) {
  // Each case places its job (none without a status) and claim; the caller
  // speaks for attempt 2.
  struct Case {
    const char* name;
    std::optional<JobStatus> status;  // none: no job document
    int32_t retry_count;
    std::optional<std::string> job_ns;
    std::optional<std::string> claim;  // none: no claim
    AttemptClaim caller;
    NamespaceScope scope;
    bool superseded;
  };
  // The held value "host:7:1.55" reads as owner "host:7", claim time 1, epoch 55, matching this
  // caller for attempt 2.
  const AttemptClaim holder{"host:7", 2, 55};
  const AttemptClaim no_epoch{"host:7", 2, std::nullopt};
  const std::string held = "host:7:1.55";
  // From these cases: a missing document, a non-Running status or another retry_count is
  // superseded, and no claim at all is not. The owner must match whole. A named caller scope must
  // equal the job's namespace, and an empty name matches a null namespace. Epochs are compared
  // only when both sides have one.
  const Case cases[] = {
      {"held", JobStatus::Running, 2, std::nullopt, held, holder, {}, false},
      {"no document", std::nullopt, 2, std::nullopt, held, holder, {}, true},
      {"pending", JobStatus::Pending, 2, std::nullopt, held, holder, {}, true},
      {"other attempt", JobStatus::Running, 3, std::nullopt, held, holder, {}, true},
      {"no claim (expired or purged)", JobStatus::Running, 2, std::nullopt, std::nullopt, holder, {}, false},
      {"other namespace", JobStatus::Running, 2, "a", held, holder, "b", true},
      {"same namespace", JobStatus::Running, 2, "a", held, holder, "a", false},
      {"null namespace, named caller", JobStatus::Running, 2, std::nullopt, held, holder, "a", true},
      {"caller without namespace", JobStatus::Running, 2, "a", held, holder, {}, false},
      {"caller named empty, null namespace", JobStatus::Running, 2, std::nullopt, held, holder, "", false},
      {"other owner", JobStatus::Running, 2, std::nullopt, "host:8:1.55", holder, {}, true},
      {"owner's last part only", JobStatus::Running, 2, std::nullopt, "7:1.55", holder, {}, true},
      {"owner's first part only", JobStatus::Running, 2, std::nullopt, "host:1.55", holder, {}, true},
      {"other epoch", JobStatus::Running, 2, std::nullopt, "host:7:1.56", holder, {}, true},
      {"claim without epoch", JobStatus::Running, 2, std::nullopt, "host:7:1", holder, {}, false},
      {"caller without epoch", JobStatus::Running, 2, std::nullopt, held, no_epoch, {}, false},
      {"neither has an epoch", JobStatus::Running, 2, std::nullopt, "host:7:1", no_epoch, {}, false},
  };
  // Each case gets its own job id so one case's document or claim cannot affect another.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "job" + std::to_string(n++);
    if (c.status) put_job(id, *c.status, c.retry_count, c.job_ns);
    if (c.claim) set_claim(id, *c.claim, kNow);
    RedisConnection cn = conn();
    EXPECT_EQ(redis_check_attempt_fence(store_, cn, id, c.caller, c.scope), c.superseded) << c.name;
  }
}

TEST_F(RedisClaimsTest, TheFenceOnlyReadsSoACallersWatchStands) {
  put_job("j", JobStatus::Running, 0);
  set_claim("j", "w:1.9", kNow);
  const std::string job_key = store_.keys().job("j");
  const AttemptClaim claim{"w", 0, 9};

  // Nothing changed between the WATCH and the EXEC: it commits.
  RedisConnection c = conn();
  // Watches the job document and the claim key, as a caller that checks the fence and then writes
  // in a transaction would.
  c.command({"WATCH", job_key, store_.keys().exec_claim("j")});
  ASSERT_FALSE(redis_check_attempt_fence(store_, c, "j", claim, {}));
  RedisCommands write;
  write.add({"SET", store_.keys().key({"marker"}), "1"});
  // The EXEC commits, so the fence issued no write to either watched key; one would have made the
  // transaction fail.
  EXPECT_TRUE(c.transaction(write));

  // The claim changed under the watch: the EXEC is refused.
  c.command({"WATCH", job_key, store_.keys().exec_claim("j")});
  ASSERT_FALSE(redis_check_attempt_fence(store_, c, "j", claim, {}));
  // A change to the watched claim from another connection makes the EXEC on the watched connection
  // return false.
  conn().command({"SET", store_.keys().exec_claim("j"), "w:2.10"});
  EXPECT_FALSE(c.transaction(write));
}

TEST_F(RedisClaimsTest, AComposedScriptRunsItsBodyOnlyAfterTheCheckAndReadsTheEpochWhereItIsTold) {
  // The epoch at ARGV[8]; ARGV[7] holds something else. The body sees the
  // check's locals.
  static const LuaScript script(build_claim_check_script("return {'ok', job.task_name, claim}\n", 8));
  put_job("j", JobStatus::Running, 1);
  set_claim("j", "w:1.9", kNow);
  const auto run = [&](const std::string& epoch) {
    std::vector<std::string> keys = redis_claim_check_keys(store_, "j");
    // Built without an epoch; the last of these arguments is then overwritten and the epoch
    // appended after it.
    std::vector<std::string> args = redis_claim_check_args("j", {"w", 1, std::nullopt}, {}, kNow);
    // If the check read ARGV[7], "10" against the claim's epoch 9 would fail the first run, so a
    // pass shows it reads ARGV[8].
    args.back() = "10";  // ARGV[7] is not the epoch here
    args.push_back(epoch);
    const std::vector<std::string_view> k(keys.begin(), keys.end());
    const std::vector<std::string_view> a(args.begin(), args.end());
    RedisConnection c = conn();
    return run_script(c, script, k, a);
  };
  // Epoch 9 matches "w:1.9", so the body runs and returns the task name and the raw claim value.
  const ScriptReply held = run("9");
  EXPECT_EQ(held.item_text(0), "ok");
  EXPECT_EQ(held.item_text(1), "t");
  EXPECT_EQ(held.item_text(2), "w:1.9");
  // A wrong epoch stops the script at the check, before the body.
  EXPECT_EQ(run("8").item_text(0), "claim_lost");
  // An empty epoch argument skips the epoch comparison, so the claim still holds.
  EXPECT_EQ(run("").item_text(0), "ok");
}

TEST_F(RedisClaimsTest, ReleaseTakesOnlyTheAttemptsOwnClaim) {
  RedisConnection c = conn();
  const int64_t epoch = *redis_claim_execution(store_, c, "j", "host:1", kNow);
  // Release needs the exact epoch and the whole owner: a wrong epoch, or "host" or "1" alone, each
  // leave the claim.
  EXPECT_FALSE(redis_release_attempt_claim(store_, c, "j", "host:1", epoch + 1));
  EXPECT_FALSE(redis_release_attempt_claim(store_, c, "j", "host", epoch));
  EXPECT_FALSE(redis_release_attempt_claim(store_, c, "j", "1", epoch));
  EXPECT_TRUE(claim_value("j") && claim_score("j"));

  // The matching release removes both the value and the index entry.
  EXPECT_TRUE(redis_release_attempt_claim(store_, c, "j", "host:1", epoch));
  EXPECT_FALSE(claim_value("j"));
  EXPECT_FALSE(claim_score("j"));
  EXPECT_FALSE(redis_release_attempt_claim(store_, c, "j", "host:1", epoch));  // gone already

  // A claim without an epoch belongs to no attempt's epoch.
  set_claim("old", "host:1:5", kNow);
  EXPECT_FALSE(redis_release_attempt_claim(store_, c, "old", "host:1", 5));
  EXPECT_TRUE(claim_value("old"));
}

TEST_F(RedisClaimsTest, ReclaimMovesAClaimOnlyFromItsWholeHolder) {
  RedisConnection c = conn();
  set_claim("j", "host:pid:5.1", kNow - 100);
  // The holder is "host:pid" from "host:pid:5.1"; either part alone does not own it.
  EXPECT_FALSE(redis_reclaim_execution(store_, c, "j", "pid", "me", kNow).first);
  EXPECT_FALSE(redis_reclaim_execution(store_, c, "j", "host", "me", kNow).first);
  EXPECT_EQ(claim_value("j"), "host:pid:5.1");

  // A move rewrites the value under the new owner with time kNow and a new epoch, rescores it and
  // gives the key an expiry again.
  const auto [moved, epoch] = redis_reclaim_execution(store_, c, "j", "host:pid", "me", kNow);
  EXPECT_TRUE(moved);
  EXPECT_EQ(claim_value("j"), "me:" + i64_to_string(kNow) + "." + i64_to_string(epoch));
  EXPECT_EQ(claim_score("j"), i64_to_string(kNow));
  EXPECT_GT(c.command({"PTTL", store_.keys().exec_claim("j")}).integer(), 0);

  // A claim written without an epoch is its owner's too; no claim, no move.
  set_claim("old", "host:pid:5", kNow - 100);
  // The move is allowed without a stored epoch because the owner alone matches.
  EXPECT_TRUE(redis_reclaim_execution(store_, c, "old", "host:pid", "me", kNow).first);
  // No claim means no move, and no claim is created for "none".
  EXPECT_FALSE(redis_reclaim_execution(store_, c, "none", "host:pid", "me", kNow).first);
  EXPECT_FALSE(claim_value("none"));
}

TEST_F(RedisClaimsTest, TakeOverMovesAClaimTakenByTheDeadlineAndLeavesALaterOne) {
  // Every claim below is indexed at the deadline, so the outcome comes from the claim time inside
  // the value: "taken after it" has score kDeadline but time kDeadline + 1 and stays.
  constexpr int64_t kDeadline = kNow - 1000;
  struct Case {
    const char* name;
    std::optional<std::string> claim;
    bool taken;
  };
  const Case cases[] = {
      {"no claim", std::nullopt, true},
      {"taken at the deadline", "w:" + i64_to_string(kDeadline) + ".3", true},
      {"taken before it, without epoch", "host:w:" + i64_to_string(kDeadline - 1), true},
      {"taken after it", "w:" + i64_to_string(kDeadline + 1) + ".3", false},
      {"taken much later", "w:" + i64_to_string(kNow * 10) + ".3", false},
  };
  RedisConnection c = conn();
  int n = 0;
  for (const Case& k : cases) {
    const std::string id = "job" + std::to_string(n++);
    if (k.claim) set_claim(id, *k.claim, kDeadline);
    // A take-over returns the new epoch when it writes, and nullopt when the standing claim is
    // later than the deadline.
    const std::optional<int64_t> epoch = redis_take_over_execution(store_, c, id, "taker", kDeadline, kNow);
    EXPECT_EQ(epoch.has_value(), k.taken) << k.name;
    if (epoch) {
      EXPECT_EQ(claim_value(id), "taker:" + i64_to_string(kNow) + "." + i64_to_string(*epoch)) << k.name;
      EXPECT_EQ(claim_score(id), i64_to_string(kNow)) << k.name;
    } else {
      EXPECT_EQ(claim_value(id), k.claim) << k.name;
    }
  }

  // Two takers of one timed-out job: the first one's claim is later than
  // the deadline, so the second finds it standing.
  set_claim("both", "dead:" + i64_to_string(kDeadline - 5) + ".1", kDeadline - 5);
  const std::optional<int64_t> first = redis_take_over_execution(store_, c, "both", "a", kDeadline, kNow);
  const std::optional<int64_t> second =
      redis_take_over_execution(store_, c, "both", "b", kDeadline, kNow + 1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(redis_get_execution_claim(store_, c, "both"), (ClaimOwnerRow{"a", first}));
}

TEST_F(RedisClaimsTest, PurgeRemovesOldClaimsUpToTheCutoffButNeverARunningJobs) {
  RedisConnection c = conn();
  // A two-hour job, claimed when it started, through a purge every hour.
  put_job("long", JobStatus::Running);
  // The claim is scored kNow, the same as "stale", so only its job being in the Running set keeps
  // it through a purge.
  ASSERT_TRUE(redis_claim_execution(store_, c, "long", "w", kNow));
  set_claim("stale", "w:1.1", kNow);  // its job is gone
  set_claim("fresh", "w:1.1", kNow + 1);
  constexpr int64_t kHour = 3'600'000;
  for (int64_t hour = 1; hour <= 2; ++hour) {
    // Cutoff kNow + (hour - 1) * kHour: kNow in hour 1, removing "stale" at kNow, so a score equal
    // to the cutoff goes; kNow + 3,600,000 in hour 2, removing "fresh" at kNow + 1.
    const uint64_t purged = redis_purge_execution_claims(store_, c, kNow + hour * kHour - kHour);
    // The first purge's cutoff is stale's score, the second is past fresh's.
    EXPECT_EQ(purged, 1u) << hour;
    EXPECT_TRUE(claim_value("long")) << hour;
    EXPECT_TRUE(claim_score("long")) << hour;
  }
  EXPECT_FALSE(claim_value("stale"));
  EXPECT_FALSE(claim_score("fresh"));

  // Once it has finished (out of the Running set), its claim goes too.
  c.command({"SREM", store_.keys().jobs_status(1), "long"});
  EXPECT_EQ(redis_purge_execution_claims(store_, c, kNow), 1u);
  EXPECT_FALSE(claim_value("long"));
  // A second purge at the same cutoff finds nothing left.
  EXPECT_EQ(redis_purge_execution_claims(store_, c, kNow), 0u);
}

TEST_F(RedisClaimsTest, PurgeWalksPastManyRunningJobsClaims) {
  // More claims than one batch looks at, every third of a Running job, the
  // Running ones first in the index.
  constexpr int kClaims = 1300;
  RedisConnection c = conn();
  RedisCommands writes;
  int running = 0;
  for (int i = 0; i < kClaims; ++i) {
    const std::string id = "j" + std::to_string(i);
    // Running: all 600 ids below 600, plus the 234 multiples of three from 600 to 1299, so 834
    // running and 466 not.
    const bool is_running = i % 3 == 0 || i < 600;
    if (is_running) {
      writes.add({"SADD", store_.keys().jobs_status(1), id});
      ++running;
    }
    // Running claims score kNow - 2600 + i (at most kNow - 1301) and the others kNow - 1300 + i
    // (at least kNow - 699). The purge has to pass all 834 running claims, which sort first,
    // before it meets one it may remove.
    const int64_t at = is_running ? kNow - 2 * kClaims + i : kNow - kClaims + i;
    writes.add({"SET", store_.keys().exec_claim(id), "w:" + i64_to_string(at) + ".1"});
    writes.add({"ZADD", store_.keys().exec_claims_by_time(), i64_to_string(at), id});
  }
  // All writes go in one pipeline to keep setup of 1300 claims fast.
  c.pipeline(writes);
  EXPECT_EQ(redis_purge_execution_claims(store_, c, kNow), static_cast<uint64_t>(kClaims - running));
  // After the purge, only the running jobs' claims remain, both in the index and as claim keys.
  EXPECT_EQ(c.command({"ZCARD", store_.keys().exec_claims_by_time()}).integer(), running);
  EXPECT_EQ(static_cast<int>(testing::redis_keys_under_prefix(store_, "exec_claim:*").size()), running);
}

TEST_F(RedisClaimsTest, GetReadsTheHolderAndEpochOfAClaim) {
  RedisConnection c = conn();
  // No claim reads as nullopt.
  EXPECT_FALSE(redis_get_execution_claim(store_, c, "none"));
  set_claim("old", "host:pid:5", kNow);
  // A value without an epoch reads as its owner with no epoch.
  EXPECT_EQ(redis_get_execution_claim(store_, c, "old"), (ClaimOwnerRow{"host:pid", std::nullopt}));
  // Clearing removes both the claim key and its index entry.
  redis_clear_execution_claim(store_, c, "old");
  EXPECT_FALSE(claim_value("old"));
  EXPECT_FALSE(claim_score("old"));
  redis_clear_execution_claim(store_, c, "old");  // no claim: no error
}

TEST(RedisClaimFamily, AnEmptyBatchClaimOpensNoConnection) {
  // A store whose server is not there: only a call that connects fails.
  const RedisStore nowhere{"tarvel:", parse_redis_url("redis://127.0.0.1:1/"), {}};
  const RedisDispatchOps dispatch(nowhere);
  // An empty batch returns empty without connecting.
  EXPECT_TRUE(dispatch.claim_executions({}, "w", kNow).empty());
  // One id forces a connection, which fails as StepUnavailable.
  EXPECT_EQ(testing::error_of([&] { dispatch.claim_executions({"j"}, "w", kNow); }).kind(),
            QueueErrorKind::StepUnavailable);
}

// Owners racing for one job: exactly one wins each round, as threads with
// connections of their own and as processes.
TEST_F(RedisClaimsTest, ManyOwnersClaimingOneJobOneWins) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "t" + std::to_string(round);
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The connection opens before the thread waits on go, so only the claims themselves race.
        RedisConnection c = open_redis_connection(store_);
        while (!go.load()) std::this_thread::yield();
        // Even threads use the single claim and odd ones the batch, so the two paths race against
        // each other.
        if (t % 2 == 0) {
          if (redis_claim_execution(store_, c, id, "owner:" + std::to_string(t), kNow)) ++wins;
        } else if (redis_claim_executions(store_, c, {id}, "owner:" + std::to_string(t), kNow)[0]) {
          ++wins;
        }
      });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    // Exactly one owner wins each job, whichever path it used.
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }

  constexpr int kProcessRounds = 10;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kProcessRounds; ++round) {
    const std::string id = "p" + std::to_string(round);
    // Winning processes INCR this counter, which the parent reads once all have exited.
    const std::string won = store_.keys().key({"won", id});
    const int failed = testing::failed_processes_run_at_once(kProcesses, [&](int i) {
      RedisConnection c = open_redis_connection(store_);
      if (redis_claim_execution(store_, c, id, "proc:" + std::to_string(i), kNow)) {
        c.command({"INCR", won});
      }
    });
    // A non-zero count means a child process failed, and the counter could not be trusted.
    ASSERT_EQ(failed, 0);
    RedisConnection c = conn();
    ASSERT_EQ(c.command({"GET", won}).string(), "1") << "round " << round;
  }
}

}  // namespace
}  // namespace tarvel
