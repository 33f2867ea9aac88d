/*
 * Writes, parses and removes execution claims exec_claim:<id>, each indexed in exec_claims:by_time
 * by its claim time. A new claim gets a random epoch and the value "<owner>:<claimed_at>.<epoch>";
 * taking, releasing, reclaiming, taking over and purging run server scripts that touch the claim
 * key and the index together. The epoch a caller gets back is what later fence checks compare.
 */
#include "storage/redis_ops/claims.h"

#include <charconv>

#include "common/error.h"
#include "common/number_text.h"
#include "common/rng.h"
#include "model/redis_replies.h"
#include "storage/redis/scripts.h"

namespace tarvel {

namespace {

// Claims in one batch of the purge; each batch is one script on the server.
constexpr int64_t kClaimPurgeBatch = 500;

// The claim life as text, built once for every script call.
const std::string kClaimTtlText = i64_to_string(kRedisClaimTtlMs);

// Index scores are sent as the decimal text of a double, as sorted set scores are.
std::string score_of(int64_t millis) { return f64_to_string(static_cast<double>(millis)); }

bool all_digits(std::string_view text) {
  // An empty field is not a number, so "w:.5" keeps the owner "w" but no epoch.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string redis_claim_value(std::string_view owner, int64_t claimed_at, int64_t epoch) {
  std::string value(owner);
  // Example: owner "w1", claimed at 1000, epoch 7 gives "w1:1000.7".
  value.append(":").append(i64_to_string(claimed_at)).append(".").append(i64_to_string(epoch));
  return value;
}

ClaimOwnerRow parse_redis_claim(std::string_view value) {
  // The last colon splits, so an owner may hold colons itself: "a:b:5.9" parses to owner "a:b" and
  // epoch 9.
  const size_t colon = value.rfind(':');
  // A value without a colon is taken whole as the owner.
  if (colon == std::string_view::npos) return ClaimOwnerRow{std::string(value), std::nullopt};
  ClaimOwnerRow row{std::string(value.substr(0, colon)), std::nullopt};
  const std::string_view rest = value.substr(colon + 1);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return row;
  const std::string_view claimed_at = rest.substr(0, dot);
  const std::string_view epoch = rest.substr(dot + 1);
  if (!all_digits(claimed_at) || !all_digits(epoch)) return row;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), n);
  // Digits too many for int64_t fail from_chars and leave the epoch unset.
  if (ec == std::errc() && end == epoch.data() + epoch.size()) row.epoch = n;
  return row;
}

RedisNewClaim redis_new_claim(std::string_view owner, int64_t now) {
  // A fresh random epoch per claim lets two claims by the same owner be told apart.
  const int64_t epoch = random_epoch();
  return RedisNewClaim{epoch, redis_claim_value(owner, now, epoch), kClaimTtlText, score_of(now)};
}

std::optional<int64_t> redis_claim_execution(const RedisStore& store, RedisConnection& conn,
                                             std::string_view job_id, std::string_view owner, int64_t now) {
  const RedisKeys keys = store.keys();
  const RedisNewClaim claim = redis_new_claim(owner, now);
  // The claim and its index entry in one script: one round trip, as each
  // claim of a batch takes.
  const ScriptReply reply =
      run_script(conn, redis_claim_script(), {keys.exec_claim(job_id), keys.exec_claims_by_time()},
                 {job_id, claim.value, claim.life_ms, claim.score});
  // Any answer but 1 leaves the caller without a claim and without an epoch.
  if (reply.integer() != 1) return std::nullopt;
  return claim.epoch;
}

std::vector<std::optional<int64_t>> redis_claim_executions(const RedisStore& store, RedisConnection& conn,
                                                           const std::vector<std::string>& job_ids,
                                                           std::string_view owner, int64_t now) {
  // Each slot starts as nullopt and gets an epoch only when its job's script answers 1, so out
  // matches job_ids position by position.
  std::vector<std::optional<int64_t>> out(job_ids.size());
  if (job_ids.empty()) return out;
  const RedisKeys keys = store.keys();
  const std::string index = keys.exec_claims_by_time();
  std::vector<RedisNewClaim> claims;
  std::vector<std::string> claim_keys;
  claims.reserve(job_ids.size());
  claim_keys.reserve(job_ids.size());
  for (const std::string& id : job_ids) {
    claims.push_back(redis_new_claim(owner, now));
    claim_keys.push_back(keys.exec_claim(id));
  }
  // One script per job writes the claim and its index entry together; all
  // of the batch's runs go out as one pipeline.
  std::vector<RedisConnection::ScriptCall> calls;
  calls.reserve(job_ids.size());
  for (size_t i = 0; i < job_ids.size(); ++i) {
    const RedisNewClaim& c = claims[i];
    calls.push_back({{claim_keys[i], index}, {job_ids[i], c.value, c.life_ms, c.score}});
  }
  const std::vector<RedisReply> replies = conn.eval_batch(redis_claim_script(), calls);
  for (const RedisReply& r : replies) {
    // An error reply in any slot fails the whole call before any epoch is handed out.
    if (r.is_error()) throw QueueError::redis(r.error());
  }
  for (size_t i = 0; i < job_ids.size(); ++i) {
    if (decode_script_reply(replies.at(i)).integer() == 1) out[i] = claims[i].epoch;
  }
  return out;
}

void redis_clear_claim_commands(const RedisStore& store, RedisCommands& commands, std::string_view job_id) {
  const RedisKeys keys = store.keys();
  // Both commands are only queued, so a caller can add them to its own pipeline or transaction.
  commands.add({"DEL", keys.exec_claim(job_id)});
  commands.add({"ZREM", keys.exec_claims_by_time(), job_id});
}

void redis_clear_execution_claim(const RedisStore& store, RedisConnection& conn, std::string_view job_id) {
  RedisCommands commands;
  redis_clear_claim_commands(store, commands, job_id);
  conn.pipeline(commands);
}

// Passes the owner and epoch to the release script; true only when it answers 1.
bool redis_release_attempt_claim(const RedisStore& store, RedisConnection& conn, std::string_view job_id,
                                 std::string_view owner, int64_t epoch) {
  const RedisKeys keys = store.keys();
  return run_script(conn, redis_release_claim_script(), {keys.exec_claim(job_id), keys.exec_claims_by_time()},
                    {job_id, owner, i64_to_string(epoch)})
             .integer() == 1;
}

std::pair<bool, int64_t> redis_reclaim_execution(const RedisStore& store, RedisConnection& conn,
                                                 std::string_view job_id, std::string_view holder,
                                                 std::string_view new_owner, int64_t now) {
  const RedisKeys keys = store.keys();
  // The new epoch is drawn before the script runs and returned whether or not the claim moved; the
  // bool says whether it did.
  const int64_t epoch = random_epoch();
  const ScriptReply moved =
      run_script(conn, redis_reclaim_claim_script(), {keys.exec_claim(job_id), keys.exec_claims_by_time()},
                 {job_id, holder, new_owner, i64_to_string(now), i64_to_string(epoch)});
  return {moved.integer() == 1, epoch};
}

std::optional<int64_t> redis_take_over_execution(const RedisStore& store, RedisConnection& conn,
                                                 std::string_view job_id, std::string_view new_owner,
                                                 int64_t deadline, int64_t now) {
  const RedisKeys keys = store.keys();
  // The deadline travels as the script's last argument; the epoch is kept only when the script
  // answers 1.
  const int64_t epoch = random_epoch();
  const ScriptReply taken =
      run_script(conn, redis_take_over_claim_script(), {keys.exec_claim(job_id), keys.exec_claims_by_time()},
                 {job_id, new_owner, i64_to_string(now), i64_to_string(epoch), i64_to_string(deadline)});
  if (taken.integer() != 1) return std::nullopt;
  return epoch;
}

uint64_t redis_purge_execution_claims(const RedisStore& store, RedisConnection& conn, int64_t cutoff) {
  const RedisKeys keys = store.keys();
  const std::string index = keys.exec_claims_by_time();
  const std::string running = keys.jobs_status(static_cast<int32_t>(JobStatus::Running));
  // exec_claim of an empty id is the claim key prefix, which the script can complete with each id
  // from the index.
  const std::string claim_prefix = keys.exec_claim("");
  const std::string cutoff_score = score_of(cutoff);
  const std::string batch = i64_to_string(kClaimPurgeBatch);
  uint64_t purged = 0;
  // The claims of Running jobs stay in the index, ahead of the rest: the
  // next batch starts past them.
  int64_t kept = 0;
  for (;;) {
    const ScriptReply reply = run_script(conn, redis_purge_claims_script(), {index, running},
                                         {cutoff_score, claim_prefix, batch, i64_to_string(kept)});
    const int64_t gone = reply.item_integer(0).value_or(0);
    const int64_t seen = reply.item_integer(1).value_or(0);
    purged += static_cast<uint64_t>(gone);
    // Example: a batch sees 500 claims and removes 480; the 20 of Running jobs add to kept, so the
    // next batch begins 20 entries further on.
    kept += seen - gone;
    // A batch that saw fewer than kClaimPurgeBatch claims ends the purge.
    if (seen < kClaimPurgeBatch) return purged;
  }
}

std::optional<ClaimOwnerRow> redis_get_execution_claim(const RedisStore& store, RedisConnection& conn,
                                                       std::string_view job_id) {
  const std::optional<std::string> value =
      conn.command({"GET", store.keys().exec_claim(job_id)}).string_or_nil();
  // No claim key answers nullopt; any value present is parsed, even one without an epoch.
  if (!value) return std::nullopt;
  return parse_redis_claim(*value);
}

}  // namespace tarvel
