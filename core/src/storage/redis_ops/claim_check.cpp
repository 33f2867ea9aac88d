/*
 * Assembles the keys, arguments and script text of the claim check, and runs the check alone as
 * the fence query.
 */
#include "storage/redis_ops/claim_check.h"

#include "common/number_text.h"
#include "common/time.h"
#include "model/redis_replies.h"
#include "storage/redis/scripts.h"

namespace tarvel {

std::string build_claim_check_script(std::string_view body, int epoch_arg) {
  // The body is appended after the check's text, so it can use the check's locals.
  std::string text = lua_claim_check(epoch_arg);
  text.append(body);
  return text;
}

std::vector<std::string> redis_claim_check_keys(const RedisStore& store, std::string_view job_id) {
  const RedisKeys keys = store.keys();
  // Order matters: these are KEYS[1], KEYS[2] and KEYS[3] of the check.
  return {keys.job(job_id), keys.exec_claim(job_id), keys.exec_claims_by_time()};
}

std::vector<std::string> redis_claim_check_args(std::string_view job_id, const AttemptClaim& claim,
                                                const NamespaceScope& scope, int64_t now) {
  return {std::string(job_id),
          claim.owner,
          std::to_string(claim.attempt),
          i64_to_string(now),
          "Running",
          scope.script_text(),
          claim.epoch ? i64_to_string(*claim.epoch) : std::string()};
}

bool redis_check_attempt_fence(const RedisStore& store, RedisConnection& conn, std::string_view job_id,
                               const AttemptClaim& claim, const NamespaceScope& scope) {
  const std::vector<std::string> keys = redis_claim_check_keys(store, job_id);
  const std::vector<std::string> args = redis_claim_check_args(job_id, claim, scope, now_millis());
  const std::vector<std::string_view> key_views(keys.begin(), keys.end());
  const std::vector<std::string_view> arg_views(args.begin(), args.end());
  const ScriptReply reply = run_script(conn, redis_attempt_fence_script(), key_views, arg_views);
  // Anything but a first item of "ok", an empty reply included, reads as superseded.
  return reply.list().empty() || reply.item_text(0) != "ok";
}

}  // namespace tarvel
