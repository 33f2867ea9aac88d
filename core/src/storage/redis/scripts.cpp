/*
 * Holds the Lua texts that the Redis store runs as server-side scripts, each built once in a
 * function-local static and handed out by reference, plus the decoding of what a script answers.
 * Shared Lua fragments (claim parsing, the claim check, ordering helpers, step helpers) are joined
 * by compose_lua into one text. lua_claim_check and lua_claim_creation write the caller's epoch
 * slot number into their text. redis_store_scripts lists the store's script accessors, and
 * run_script sends one script on a connection and turns its reply into a ScriptReply through
 * decode_script_reply, which throws QueueError on an error reply or an unexpected shape.
 */
#include "storage/redis/scripts.h"

#include <fmt/format.h>

#include <string>

#include "common/error.h"

namespace tarvel {

// Joins the pieces in order with no separator, so each piece ends with its own newline to keep the
// joined statements apart, and a piece defining a local Lua function must come before any piece
// that calls it.
LuaScript compose_lua(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  return LuaScript(std::move(text));
}

namespace {

// The placeholder of the caller's epoch in the claim check's text.
constexpr std::string_view kEpochPlaceholder = "ARGV[EPOCH]";

// The claim's owner: everything before its last ':'. The claim's epoch: the
// digits after ":<claimed_at>." at the end of the value.
constexpr std::string_view kLuaClaimParts =
    "local function claim_owner(value)\n"
    "  return string.match(value, '^(.*):') or value\n"
    "end\n"
    "local function claim_epoch(value)\n"
    "  return string.match(value, ':%d+%.(%d+)$')\n"
    "end\n";

// Returns {'claim_lost'} early from the enclosing script when the job document is gone, its status
// is not ARGV[5], its retry_count differs numerically from ARGV[3], a non-empty ARGV[6] differs
// from the job's namespace (missing or JSON null reads as ''), or a claim at KEYS[2] has an owner
// other than ARGV[2] or an epoch other than a non-empty caller epoch. A missing claim passes, and
// a claim without an epoch suffix skips the epoch test. Falling through leaves job_doc, job,
// job_namespace and claim as locals for the text appended after it.
constexpr std::string_view kLuaClaimCheck =
    "local job_doc = redis.call('GET', KEYS[1])\n"
    "if not job_doc then return {'claim_lost'} end\n"
    "local job = cjson.decode(job_doc)\n"
    "if job.status ~= ARGV[5] then return {'claim_lost'} end\n"
    "if tonumber(job.retry_count) ~= tonumber(ARGV[3]) then return {'claim_lost'} end\n"
    "local job_namespace = job.namespace\n"
    "if job_namespace == nil or job_namespace == cjson.null then job_namespace = '' end\n"
    "if ARGV[6] ~= '' and ARGV[6] ~= job_namespace then return {'claim_lost'} end\n"
    "local claim = redis.call('GET', KEYS[2])\n"
    "if claim then\n"
    "  if claim_owner(claim) ~= ARGV[2] then return {'claim_lost'} end\n"
    "  local held_epoch = claim_epoch(claim)\n"
    "  if held_epoch and ARGV[EPOCH] ~= '' and held_epoch ~= ARGV[EPOCH] then return {'claim_lost'} end\n"
    "end\n";

// Every claim write: a fresh 24-hour expiry and the index entry at the claim
// time. KEYS[1] exec_claim:<id>, KEYS[2] exec_claims:by_time.
constexpr std::string_view kLuaWriteClaim =
    "local function write_claim(job_id, owner, at, epoch)\n"
    "  redis.call('SET', KEYS[1], owner .. ':' .. at .. '.' .. epoch, 'PX', '86400000')\n"
    "  redis.call('ZADD', KEYS[2], at, job_id)\n"
    "end\n";

}  // namespace

// Prepends the claim helpers and replaces every ARGV[EPOCH] in the check with the slot the caller
// names: epoch_arg 15 turns each one into ARGV[15]. Each pass appends the text before the next
// placeholder plus the slot, then drops everything through the placeholder; the tail after the
// last one is appended at the end.
std::string lua_claim_check(int epoch_arg) {
  const std::string epoch = fmt::format("ARGV[{}]", epoch_arg);
  std::string text(kLuaClaimParts);
  std::string_view rest = kLuaClaimCheck;
  // find runs on the shortened view each time, so every offset is relative to the text still left.
  for (size_t at = rest.find(kEpochPlaceholder); at != std::string_view::npos;
       at = rest.find(kEpochPlaceholder)) {
    text.append(rest.substr(0, at)).append(epoch);
    rest.remove_prefix(at + kEpochPlaceholder.size());
  }
  text.append(rest);
  return text;
}

// The claim check alone, with the epoch in ARGV[7]: {'ok'} while the job and claim still belong to
// the caller, else {'claim_lost'}. As in every accessor here, the static is built on the first
// call, and C++ makes that first build thread-safe.
const LuaScript& redis_attempt_fence_script() {
  static const LuaScript script = compose_lua({lua_claim_check(7), "return {'ok'}\n"});
  return script;
}

// Rewrites the claim at KEYS[1] only while its owner is ARGV[2], as owner ARGV[3] at time ARGV[4]
// with epoch ARGV[5], re-indexing ARGV[1] in KEYS[2]. Answers 1 on the write and 0 when the claim
// is missing or has another owner; the held claim's epoch is not compared.
const LuaScript& redis_reclaim_claim_script() {
  static const LuaScript script =
      compose_lua({kLuaClaimParts, kLuaWriteClaim,
                   "local claim = redis.call('GET', KEYS[1])\n"
                   "if not claim or claim_owner(claim) ~= ARGV[2] then return 0 end\n"
                   "write_claim(ARGV[1], ARGV[3], ARGV[4], ARGV[5])\n"
                   "return 1\n"});
  return script;
}

// Writes the claim for ARGV[1] as owner ARGV[2] at ARGV[3] with epoch ARGV[4], unless a held claim
// refuses it. With a claim present, a negative ARGV[5] always answers 0. Otherwise the digits
// after the last ':' of the held value are read, before a '.epoch' suffix or as the whole tail
// without one, and stripped of leading zeros (':007.3' gives '7'). The script answers 0 when
// dec_gt(taken, ARGV[5]) holds. A held value with no such digits is overwritten.
const LuaScript& redis_take_over_claim_script() {
  static const LuaScript script =
      compose_lua({kLuaDecimalOrder, kLuaWriteClaim,
                   "local claim = redis.call('GET', KEYS[1])\n"
                   "if claim then\n"
                   "  if string.sub(ARGV[5], 1, 1) == '-' then return 0 end\n"
                   "  local taken = string.match(claim, ':(%d+)%.%d+$') or string.match(claim, ':(%d+)$')\n"
                   "  if taken then\n"
                   "    taken = string.gsub(taken, '^0+(%d)', '%1')\n"
                   "    if dec_gt(taken, ARGV[5]) then return 0 end\n"
                   "  end\n"
                   "end\n"
                   "write_claim(ARGV[1], ARGV[2], ARGV[3], ARGV[4])\n"
                   "return 1\n"});
  return script;
}

// Creates the claim only when KEYS[1] does not exist (SET NX), expiring after ARGV[3] ms, then
// indexes ARGV[1] in KEYS[2] at score ARGV[4]. A claim already there answers 0 without touching
// the index. ARGV[2] is stored as given, so its owner and epoch parts are the caller's to format.
const LuaScript& redis_claim_script() {
  static const LuaScript script =
      compose_lua({"if not redis.call('SET', KEYS[1], ARGV[2], 'NX', 'PX', ARGV[3]) then return 0 end\n"
                   "redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])\n"
                   "return 1\n"});
  return script;
}

// Deletes the claim and its index entry only when both the owner and the epoch parsed from the
// value match ARGV[2] and ARGV[3]. A value without an epoch suffix gives nil from claim_epoch,
// which never equals a string argument, so it answers 0.
const LuaScript& redis_release_claim_script() {
  static const LuaScript script =
      compose_lua({kLuaClaimParts,
                   "local claim = redis.call('GET', KEYS[1])\n"
                   "if not claim or claim_owner(claim) ~= ARGV[2] or claim_epoch(claim) ~= ARGV[3] then\n"
                   "  return 0\n"
                   "end\n"
                   "redis.call('DEL', KEYS[1])\n"
                   "redis.call('ZREM', KEYS[2], ARGV[1])\n"
                   "return 1\n"});
  return script;
}

// Scans the by-time index KEYS[1] for ids scored at or below ARGV[1], starting at offset ARGV[4]
// and taking at most ARGV[3]. Each id not in the set KEYS[2] loses its claim key ARGV[2]..id and
// its index entry. Answers {purged, scanned}. Ids found in KEYS[2] stay in the index, so a later
// call with the same offset meets them again.
const LuaScript& redis_purge_claims_script() {
  static const LuaScript script =
      compose_lua({"local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1],\n"
                   "                        'LIMIT', ARGV[4], ARGV[3])\n"
                   "local purged = 0\n"
                   "for _, id in ipairs(ids) do\n"
                   "  if redis.call('SISMEMBER', KEYS[2], id) == 0 then\n"
                   "    redis.call('DEL', ARGV[2] .. id)\n"
                   "    redis.call('ZREM', KEYS[1], id)\n"
                   "    purged = purged + 1\n"
                   "  end\n"
                   "end\n"
                   "return {purged, #ids}\n"});
  return script;
}

namespace {

// int_text(v): the canonical decimal text of v (no '+', no leading zeros,
// "0" never signed) when v is a decimal integer text, else nil (false, a
// missing field, included). int_lt(a, b): whether the canonical text a
// names a smaller integer than the canonical text b.
constexpr std::string_view kLuaIntegerOrder =
    "local function int_text(v)\n"
    "  if not v then return nil end\n"
    "  local sign, digits = string.match(v, '^([+-]?)(%d+)$')\n"
    "  if not digits then return nil end\n"
    "  digits = string.match(digits, '^0*(%d.*)$')\n"
    "  if sign == '-' and digits ~= '0' then return '-' .. digits end\n"
    "  return digits\n"
    "end\n"
    "local function int_lt(a, b)\n"
    "  local a_neg, b_neg = string.sub(a, 1, 1) == '-', string.sub(b, 1, 1) == '-'\n"
    "  if a_neg ~= b_neg then return a_neg end\n"
    "  if a_neg then return dec_gt(string.sub(a, 2), string.sub(b, 2)) end\n"
    "  return dec_gt(b, a)\n"
    "end\n";

}  // namespace

// Refuses (0) only when a parsable expires_at exists and ARGV[4] comes before it by int_lt; a
// missing or non-integer expires_at lets any caller take the lock. ARGV[4] goes to int_lt as is,
// so it must already be canonical decimal text. On success the hash gets owner ARGV[1], acquired
// ARGV[2] and expires ARGV[3], the key expires at ARGV[3] as an absolute millisecond time, and the
// lock name KEYS[2] joins the set KEYS[3].
const LuaScript& redis_lock_acquire_script() {
  static const LuaScript script = compose_lua(
      {kLuaDecimalOrder, kLuaIntegerOrder,
       "local held = int_text(redis.call('HGET', KEYS[1], 'expires_at'))\n"
       "if held and int_lt(ARGV[4], held) then return 0 end\n"
       "redis.call('HSET', KEYS[1], 'lock_name', KEYS[2], 'owner_id', ARGV[1],\n"
       "           'acquired_at', ARGV[2], 'expires_at', ARGV[3])\n"
       "redis.call('PEXPIREAT', KEYS[1], ARGV[3])\n"
       "redis.call('SADD', KEYS[3], KEYS[2])\n"
       "return 1\n"});
  return script;
}

// Moves expires_at and the key's absolute expiry to ARGV[2] only while owner_id is ARGV[1]. A
// missing hash reads the owner as false, which never equals a string argument, so it answers 0.
const LuaScript& redis_lock_extend_script() {
  static const LuaScript script(
      "if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end\n"
      "redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])\n"
      "redis.call('PEXPIREAT', KEYS[1], ARGV[2])\n"
      "return 1\n");
  return script;
}

// Deletes the lock hash only for its owner. The name stays in the lock set, where the reap script
// drops names whose hash is gone.
const LuaScript& redis_lock_release_script() {
  static const LuaScript script(
      "if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then return 0 end\n"
      "redis.call('DEL', KEYS[1])\n"
      "return 1\n");
  return script;
}

// For lock hash KEYS[1] and name ARGV[2] in set KEYS[2]: a vanished hash just drops the name (0).
// A hash whose expires_at is missing, non-integer or after ARGV[1] is kept and its name re-added
// (0). Otherwise the hash is deleted and the name dropped (1). int_lt(ARGV[1], expires) means now
// is before expiry, so a lock expiring exactly at ARGV[1] is reaped; ARGV[1] must be canonical
// text.
const LuaScript& redis_lock_reap_script() {
  static const LuaScript script = compose_lua(
      {kLuaDecimalOrder, kLuaIntegerOrder,
       "if redis.call('EXISTS', KEYS[1]) == 0 then\n"
       "  redis.call('SREM', KEYS[2], ARGV[2])\n"
       "  return 0\n"
       "end\n"
       "local expires = int_text(redis.call('HGET', KEYS[1], 'expires_at'))\n"
       "if not expires or int_lt(ARGV[1], expires) then\n"
       "  redis.call('SADD', KEYS[2], ARGV[2])\n"
       "  return 0\n"
       "end\n"
       "redis.call('DEL', KEYS[1])\n"
       "redis.call('SREM', KEYS[2], ARGV[2])\n"
       "return 1\n"});
  return script;
}

// Applies field/value pairs from ARGV[2] on only while ARGV[1] is in the set KEYS[2] and the hash
// KEYS[1] exists, so a reaped worker is not written back into being. The loop ends at #ARGV - 1,
// so with four ARGV only ARGV[2] and ARGV[3] are set and the odd ARGV[4] is ignored.
const LuaScript& redis_worker_update_script() {
  static const LuaScript script(
      "if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 or redis.call('EXISTS', KEYS[1]) == 0 then\n"
      "  return 0\n"
      "end\n"
      "for i = 2, #ARGV - 1, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end\n"
      "return 1\n");
  return script;
}

// Deletes the worker hash and its set entry when last_heartbeat is missing, not an integer, or
// before ARGV[2]. A beat equal to ARGV[2] or later keeps the worker and answers 0.
const LuaScript& redis_worker_reap_script() {
  static const LuaScript script = compose_lua(
      {kLuaDecimalOrder, kLuaIntegerOrder,
       "local beat = int_text(redis.call('HGET', KEYS[1], 'last_heartbeat'))\n"
       "if beat and not int_lt(beat, ARGV[2]) then return 0 end\n"
       "redis.call('DEL', KEYS[1])\n"
       "redis.call('SREM', KEYS[2], ARGV[1])\n"
       "return 1\n"});
  return script;
}

// WORKFLOWS

namespace {

// Sets each pair from ARGV[1] on, only when the hash exists. The text opens with an empty line,
// and that byte counts toward the asserted size.
constexpr std::string_view kWorkflowUpdateIfExists =
    "\n"
    "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
    "for i = 1, #ARGV, 2 do\n"
    "    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])\n"
    "end\n"
    "return 1\n";
// Fixed to the byte, so that every process of the store sends one text.
static_assert(kWorkflowUpdateIfExists.size() == 147);

}  // namespace

// Answers 0 for a missing hash, else 1 after the writes; ARGV must hold whole name/value pairs.
const LuaScript& redis_workflow_update_if_exists_script() {
  static const LuaScript script{std::string(kWorkflowUpdateIfExists)};
  return script;
}

// Like the exists variant, but answers 2 without writing when the status is anything other than
// pending or running, a missing status field included.
const LuaScript& redis_workflow_update_if_open_script() {
  static const LuaScript script(
      "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
      "local status = redis.call('HGET', KEYS[1], 'status')\n"
      "if status ~= 'pending' and status ~= 'running' then return 2 end\n"
      "for i = 1, #ARGV, 2 do\n"
      "    redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])\n"
      "end\n"
      "return 1\n");
  return script;
}

// Returns pointers to function-local statics, so a call also builds every listed script once, and
// the pointers stay valid until the program ends.
std::vector<const LuaScript*> redis_store_scripts() {
  // Each family that runs a script adds its accessor here.
  return {&redis_attempt_fence_script(), &redis_reclaim_claim_script(), &redis_take_over_claim_script(),
          &redis_claim_script(), &redis_release_claim_script(), &redis_purge_claims_script(), &unique_release_script(),
          &unique_lookup_script(), &unique_insert_script(), &redis_take_pending_script(), &redis_take_and_claim_script(),
          &redis_pending_window_script(), &redis_requeue_script(),
          &redis_request_cancel_script(), &redis_progress_script(), &redis_take_token_script(),
          &redis_setting_compare_and_set_script(), &redis_lock_acquire_script(), &redis_lock_extend_script(),
          &redis_lock_release_script(), &redis_lock_reap_script(), &redis_worker_update_script(),
          &redis_worker_reap_script(), &redis_debounce_lookup_script(), &redis_debounce_insert_script(),
          &redis_debounce_slide_script(), &redis_periodic_write_script(), &redis_commit_run_step_script(),
          &redis_commit_sleep_step_script(), &redis_lease_messages_script(),
          &redis_ack_nack_message_script(),
          // Workflows.
          &redis_workflow_update_if_exists_script(), &redis_workflow_update_if_open_script(),
          &redis_fan_out_finalize_script(), &redis_workflow_run_state_script(),
          &redis_workflow_definition_insert_script()};
}

// Refills by elapsed milliseconds times refill_rate per second, caps at max_tokens, and takes one
// token when at least one is there. For example, 0.5 stored tokens, 1500 ms elapsed and rate 1
// refill to 2.0; one is taken and 1.0 is stored with last_refill set to now. A clock going
// backwards or a NaN elapsed counts as none, and a missing key starts full. A stored value that is
// not a bucket answers an error reply. A NaN level resets to max_tokens, a NaN max skips the cap,
// and infinities are stored as the largest finite double.
const LuaScript& redis_take_token_script() {
  static const LuaScript script(
      "local now = tonumber(ARGV[1])\n"
      "local max_tokens = tonumber(ARGV[2])\n"
      "local refill_rate = tonumber(ARGV[3])\n"
      "local tokens, last_refill = max_tokens, now\n"
      "local stored = redis.call('GET', KEYS[1])\n"
      "if stored then\n"
      "  local bucket = cjson.decode(stored)\n"
      "  if type(bucket) ~= 'table' or type(bucket.tokens) ~= 'number' or type(bucket.last_refill) ~= 'number' then\n"
      "    return redis.error_reply('malformed token bucket at ' .. KEYS[1])\n"
      "  end\n"
      "  tokens, last_refill = bucket.tokens, bucket.last_refill\n"
      "end\n"
      "local elapsed = now - last_refill\n"
      "if not (elapsed > 0) then elapsed = 0 end\n"
      "local refilled = tokens + (elapsed / 1000.0) * refill_rate\n"
      "local level\n"
      "if refilled ~= refilled then level = max_tokens\n"
      "elseif max_tokens ~= max_tokens then level = refilled\n"
      "else level = math.min(max_tokens, refilled) end\n"
      "local acquired = 0\n"
      "if level >= 1.0 then\n"
      "  level = level - 1.0\n"
      "  acquired = 1\n"
      "end\n"
      "local function finite(x)\n"
      "  if x == math.huge then return 1.7976931348623157e308 end\n"
      "  if x == -math.huge then return -1.7976931348623157e308 end\n"
      "  return x\n"
      "end\n"
      "redis.call('SET', KEYS[1], cjson.encode({key = ARGV[4], tokens = finite(level),\n"
      "  max_tokens = finite(max_tokens), refill_rate = finite(refill_rate), last_refill = now}))\n"
      "return acquired\n");
  return script;
}

// With ARGV[2] '1', writes ARGV[4] to field ARGV[1] only when its current value equals ARGV[3];
// with any other ARGV[2], only when the field is absent. Answers 1 on the write, else 0.
const LuaScript& redis_setting_compare_and_set_script() {
  static const LuaScript script(
      "local current = redis.call('HGET', KEYS[1], ARGV[1])\n"
      "if ARGV[2] == '1' then\n"
      "  if not current or current ~= ARGV[3] then return 0 end\n"
      "elseif current then\n"
      "  return 0\n"
      "end\n"
      "redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])\n"
      "return 1\n");
  return script;
}

namespace {

// Answers the live holder's document when KEYS[1] names one; otherwise
// deletes a stale pointer. `prefix`, `pending` and `running` are the ARGV
// slots of the job key prefix and the two live status names.
std::string unique_holder_test(std::string_view prefix, std::string_view pending, std::string_view running) {
  // The three arguments are Lua expressions, not values: passing "ARGV[6]" makes the code read GET
  // ARGV[6] .. holder. Any literal brace added to this text must be doubled for fmt. A holder
  // whose job document is gone or not live loses its pointer, and control falls through to the
  // text appended after this.
  return fmt::format(
      "local holder = redis.call('GET', KEYS[1])\n"
      "if holder then\n"
      "  local doc = redis.call('GET', {0} .. holder)\n"
      "  if doc then\n"
      "    local status = cjson.decode(doc)['status']\n"
      "    if status == {1} or status == {2} then return doc end\n"
      "  end\n"
      "  redis.call('DEL', KEYS[1])\n"
      "end\n",
      prefix, pending, running);
}

}  // namespace

// Deletes the uniqueness pointer KEYS[1] only when it still names job ARGV[1], so a pointer taken
// over by a newer job survives.
const LuaScript& unique_release_script() {
  static const LuaScript script(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
      "  redis.call('DEL', KEYS[1])\n"
      "  return 1\n"
      "end\n"
      "return 0\n");
  return script;
}

// Answers the live holder's job document, or nil after clearing a stale pointer or finding none.
const LuaScript& unique_lookup_script() {
  static const LuaScript script =
      compose_lua({unique_holder_test("ARGV[1]", "ARGV[2]", "ARGV[3]"), "return nil\n"});
  return script;
}

// Answers the live holder's document when there is one; otherwise inserts job ARGV[1] with
// document ARGV[2] at KEYS[2], entries across KEYS[3] to KEYS[7], and the pointer KEYS[1],
// answering nil. ARGV[9] must be numeric text: a KEYS slot for the debounce index, or 0. KEYS[8],
// when passed and not that slot, is scored at created_at, so it is never scored twice. ARGV[5]
// counts triples from ARGV[10]: the second triple is ARGV[13] to ARGV[15], adding ARGV[14] to set
// ARGV[13] and the id to set ARGV[15].
const LuaScript& unique_insert_script() {
  // jobs:all is scored by minus created_at: the caller's decimal text with
  // its sign flipped, never a Lua number (rule 3).
  static const LuaScript script = compose_lua({
      unique_holder_test("ARGV[6]", "ARGV[7]", "ARGV[8]"),
      "local id = ARGV[1]\n"
      "local created = ARGV[4]\n"
      "local minus_created\n"
      "if string.sub(created, 1, 1) == '-' then minus_created = string.sub(created, 2)\n"
      "else minus_created = '-' .. created end\n"
      "redis.call('SET', KEYS[2], ARGV[2])\n"
      "redis.call('SADD', KEYS[3], id)\n"
      "redis.call('ZADD', KEYS[4], ARGV[3], id)\n"
      "redis.call('SADD', KEYS[5], id)\n"
      "redis.call('SADD', KEYS[6], id)\n"
      "redis.call('ZADD', KEYS[7], minus_created, id)\n"
      "redis.call('SET', KEYS[1], id)\n"
      "local debounce_slot = tonumber(ARGV[9])\n"
      "if #KEYS >= 8 and debounce_slot ~= 8 then redis.call('ZADD', KEYS[8], created, id) end\n"
      "if debounce_slot > 0 then redis.call('ZADD', KEYS[debounce_slot], created, id) end\n"
      "for i = 1, tonumber(ARGV[5]) do\n"
      "  local o = 10 + 3 * (i - 1)\n"
      "  redis.call('SADD', ARGV[o], ARGV[o + 1])\n"
      "  redis.call('SADD', ARGV[o + 2], id)\n"
      "end\n"
      "return nil\n",
  });
  return script;
}

namespace {

// The take of both take scripts, up to the debounce index.
constexpr std::string_view kLuaTakePending =
    "if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end\n"
    "if redis.call('GET', KEYS[1]) ~= ARGV[3] then return 0 end\n"
    "redis.call('SET', KEYS[1], ARGV[2])\n"
    "redis.call('SREM', KEYS[2], ARGV[1])\n"
    "redis.call('SADD', KEYS[3], ARGV[1])\n"
    "redis.call('ZREM', KEYS[4], ARGV[1])\n";

}  // namespace

// Moves job ARGV[1] from the pending set KEYS[2] into KEYS[3] and out of KEYS[4] and, when passed,
// KEYS[5], only while its document KEYS[1] still equals ARGV[3], replacing it with ARGV[2].
// Answers 0 when the job was not pending or its document changed in between, else 1.
const LuaScript& redis_take_pending_script() {
  static const LuaScript script = compose_lua({kLuaTakePending,
                                               "if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end\n"
                                               "return 1\n"});
  return script;
}

// After the same take, drops the id from KEYS[7] when passed, then tries to create the claim
// KEYS[5] with value ARGV[4], expiring after ARGV[5] ms. Answers 0 when nothing was taken; 1 when
// the take stands but a claim already existed and no index write happens; 2 when both succeeded
// and the id is indexed in KEYS[6] at ARGV[6].
const LuaScript& redis_take_and_claim_script() {
  static const LuaScript script =
      compose_lua({kLuaTakePending,
                   "if KEYS[7] then redis.call('ZREM', KEYS[7], ARGV[1]) end\n"
                   "if not redis.call('SET', KEYS[5], ARGV[4], 'NX', 'PX', ARGV[5]) then return 1 end\n"
                   "redis.call('ZADD', KEYS[6], ARGV[6], ARGV[1])\n"
                   "return 2\n"});
  return script;
}

// Reads ids scored from ARGV[1] up, at offset ARGV[2] and count ARGV[3], and emits four entries
// per id: id, score, its document at ARGV[4]..id (false when gone) and a blocker. The blocker is
// the document of the first dependency in set ARGV[4]..id..ARGV[5] that still has one, or, for a
// dependency with no document and not in set ARGV[7], its value at ARGV[6]..dep. It is false when
// nothing blocks or the job has no document; Redis sends a Lua false as nil.
const LuaScript& redis_pending_window_script() {
  static const LuaScript script(
      "local read = redis.call('ZRANGEBYSCORE', KEYS[1], ARGV[1], '+inf', 'WITHSCORES', 'LIMIT', ARGV[2], "
      "ARGV[3])\n"
      "local out = {}\n"
      "for i = 1, #read, 2 do\n"
      "  local id = read[i]\n"
      "  local document = redis.call('GET', ARGV[4] .. id)\n"
      "  local blocking = false\n"
      "  if document then\n"
      "    for _, dep in ipairs(redis.call('SMEMBERS', ARGV[4] .. id .. ARGV[5])) do\n"
      "      blocking = redis.call('GET', ARGV[4] .. dep)\n"
      "      if not blocking and redis.call('SISMEMBER', ARGV[7], dep) == 0 then\n"
      "        blocking = redis.call('GET', ARGV[6] .. dep)\n"
      "      end\n"
      "      if blocking then break end\n"
      "    end\n"
      "  end\n"
      "  out[#out + 1] = id\n"
      "  out[#out + 1] = read[i + 1]\n"
      "  out[#out + 1] = document\n"
      "  out[#out + 1] = blocking\n"
      "end\n"
      "return out\n");
  return script;
}

namespace {

// The opening of both debounce scripts (scripts.h).
constexpr std::string_view kLuaDebounceLookup =
    "local debounce_index = KEYS[1]\n"
    "local candidates = redis.call('ZRANGE', debounce_index, 0, tonumber(ARGV[4]) - 1)\n"
    "for _, candidate in ipairs(candidates) do\n"
    "  local doc = redis.call('GET', ARGV[1] .. candidate)\n"
    "  if not doc or cjson.decode(doc)['status'] ~= ARGV[3] then\n"
    "    redis.call('ZREM', debounce_index, candidate)\n"
    "  elseif redis.call('EXISTS', ARGV[2] .. candidate) == 0 then\n"
    "    return doc\n"
    "  end\n"
    "end\n";

}  // namespace

// Walks the first ARGV[4] entries of the debounce index KEYS[1] in score order, pruning ids whose
// document at ARGV[1]..id is gone or whose status is not ARGV[3]. It answers the first remaining
// document with no ARGV[2]..id key, or nil when none qualifies. An ARGV[4] of 0 reads range 0 to
// -1, which is the whole index.
const LuaScript& redis_debounce_lookup_script() {
  static const LuaScript script = compose_lua({kLuaDebounceLookup, "return nil\n"});
  return script;
}

// When the lookup finds a usable job it answers that document and inserts nothing. Otherwise a
// non-negative cap ARGV[10] bounds the ids found in both KEYS[5] and KEYS[3]: with cap 3 and 3
// there, 3 + 1 > 3 answers {3}; a negative cap means none. The insert then follows the unique
// insert with moved slots: id ARGV[5], document ARGV[6], score ARGV[7], created ARGV[8], a triple
// count ARGV[9] read from ARGV[11], and the debounce index itself scored at created.
const LuaScript& redis_debounce_insert_script() {
  // created_at and the cap stay the caller's texts where they reach a
  // command; minus created_at flips the text's sign (rule 3).
  static const LuaScript script = compose_lua({
      kLuaDebounceLookup,
      "local id = ARGV[5]\n"
      "local created = ARGV[8]\n"
      "local cap = tonumber(ARGV[10])\n"
      "if cap >= 0 then\n"
      "  local pending = redis.call('SINTERCARD', 2, KEYS[5], KEYS[3])\n"
      "  if pending + 1 > cap then return {pending} end\n"
      "end\n"
      "local minus_created\n"
      "if string.sub(created, 1, 1) == '-' then minus_created = string.sub(created, 2)\n"
      "else minus_created = '-' .. created end\n"
      "redis.call('SET', KEYS[2], ARGV[6])\n"
      "redis.call('SADD', KEYS[3], id)\n"
      "redis.call('ZADD', KEYS[4], ARGV[7], id)\n"
      "redis.call('SADD', KEYS[5], id)\n"
      "redis.call('SADD', KEYS[6], id)\n"
      "redis.call('ZADD', KEYS[7], minus_created, id)\n"
      "redis.call('ZADD', debounce_index, created, id)\n"
      "if KEYS[8] then redis.call('ZADD', KEYS[8], created, id) end\n"
      "for i = 1, tonumber(ARGV[9]) do\n"
      "  local o = 11 + 3 * (i - 1)\n"
      "  redis.call('SADD', ARGV[o], ARGV[o + 1])\n"
      "  redis.call('SADD', ARGV[o + 2], id)\n"
      "end\n"
      "return nil\n",
  });
  return script;
}

// Replaces document KEYS[1] with ARGV[3] and re-scores ARGV[1] in KEYS[2] at ARGV[4], only while
// the document is still ARGV[2] and KEYS[3] does not exist; else 0.
const LuaScript& redis_debounce_slide_script() {
  static const LuaScript script(
      "if redis.call('GET', KEYS[1]) ~= ARGV[2] then return 0 end\n"
      "if redis.call('EXISTS', KEYS[3]) == 1 then return 0 end\n"
      "redis.call('SET', KEYS[1], ARGV[3])\n"
      "redis.call('ZADD', KEYS[2], ARGV[4], ARGV[1])\n"
      "return 1\n");
  return script;
}

namespace {

// Thrown for any list element that is neither an integer nor a text, nil and nested arrays
// included, naming its kind in the message.
[[noreturn]] void unexpected_item(const RedisReply& item) {
  throw QueueError::redis(
      fmt::format("unexpected script reply: a list element is {}", RedisReply::kind_name(item.kind())));
}

}  // namespace

// Answers 0 when ARGV[1] is not in KEYS[2] and 2 when its document is no longer ARGV[3]. Otherwise
// it swaps in ARGV[2], moves the id from KEYS[2] to KEYS[3], scores it in KEYS[4] at ARGV[4],
// drops it from KEYS[5] and KEYS[7], deletes KEYS[6], and, when passed, scores it in KEYS[8] at
// ARGV[5]. The set check runs first, so 2 always means the job was in KEYS[2].
const LuaScript& redis_requeue_script() {
  static const LuaScript script(
      "if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end\n"
      "if redis.call('GET', KEYS[1]) ~= ARGV[3] then return 2 end\n"
      "redis.call('SET', KEYS[1], ARGV[2])\n"
      "redis.call('SREM', KEYS[2], ARGV[1])\n"
      "redis.call('SADD', KEYS[3], ARGV[1])\n"
      "redis.call('ZADD', KEYS[4], ARGV[4], ARGV[1])\n"
      "redis.call('SREM', KEYS[5], ARGV[1])\n"
      "redis.call('DEL', KEYS[6])\n"
      "redis.call('ZREM', KEYS[7], ARGV[1])\n"
      "if KEYS[8] then redis.call('ZADD', KEYS[8], ARGV[5], ARGV[1]) end\n"
      "return 1\n");
  return script;
}

// Same 0, 2 and 1 answers as requeue; it replaces the document and adds the id to KEYS[3] but
// leaves it in KEYS[2].
const LuaScript& redis_request_cancel_script() {
  static const LuaScript script(
      "if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end\n"
      "if redis.call('GET', KEYS[1]) ~= ARGV[3] then return 2 end\n"
      "redis.call('SET', KEYS[1], ARGV[2])\n"
      "redis.call('SADD', KEYS[3], ARGV[1])\n"
      "return 1\n");
  return script;
}

// A compare-and-swap of the whole document: 0 when it is gone, 2 when it is not ARGV[2], else
// ARGV[1] is stored and 1 answered.
const LuaScript& redis_progress_script() {
  static const LuaScript script(
      "local doc = redis.call('GET', KEYS[1])\n"
      "if not doc then return 0 end\n"
      "if doc ~= ARGV[2] then return 2 end\n"
      "redis.call('SET', KEYS[1], ARGV[1])\n"
      "return 1\n");
  return script;
}

// Maps a nil reply to an empty ScriptReply, integers and texts as they are, and an array to a list
// whose elements must each be an integer or a text; status and string replies are treated alike. A
// Lua table the script returns arrives as an array, so {'ok'} decodes to a one-text list. Maps are
// refused, and an error reply is thrown as QueueError carrying the server's message.
ScriptReply decode_script_reply(const RedisReply& reply) {
  switch (reply.kind()) {
    case RedisReply::Kind::Nil:
      return ScriptReply();
    case RedisReply::Kind::Integer:
      return ScriptReply::integer_reply(reply.integer());
    case RedisReply::Kind::String:
    case RedisReply::Kind::Status:
      return ScriptReply::text_reply(reply.text());
    case RedisReply::Kind::Array: {
      std::vector<ScriptItem> items;
      items.reserve(reply.array().size());
      for (const RedisReply& item : reply.array()) {
        switch (item.kind()) {
          case RedisReply::Kind::Integer:
            items.emplace_back(item.integer());
            break;
          case RedisReply::Kind::String:
          case RedisReply::Kind::Status:
            items.emplace_back(item.text());
            break;
          default:
            unexpected_item(item);
        }
      }
      return ScriptReply::list_reply(std::move(items));
    }
    case RedisReply::Kind::Map:
      throw QueueError::redis("unexpected script reply: a map");
    case RedisReply::Kind::Error:
      // Leaves the switch to reach the throw below with the reply's error text.
      break;
  }
  throw QueueError::redis(reply.error());
}

// With ARGV[3] '1', writes only when the stored document equals ARGV[4]; with any other value,
// only when none is stored; 2 on refusal. After writing ARGV[2], ARGV[5] 'add' scores ARGV[1] in
// KEYS[2] at ARGV[6], 'rem' removes it, and any other value leaves the index alone.
const LuaScript& redis_periodic_write_script() {
  static const LuaScript script(
      "local doc = redis.call('GET', KEYS[1])\n"
      "if ARGV[3] == '1' then\n"
      "  if doc ~= ARGV[4] then return 2 end\n"
      "elseif doc then\n"
      "  return 2\n"
      "end\n"
      "redis.call('SET', KEYS[1], ARGV[2])\n"
      "if ARGV[5] == 'add' then\n"
      "  redis.call('ZADD', KEYS[2], ARGV[6], ARGV[1])\n"
      "elseif ARGV[5] == 'rem' then\n"
      "  redis.call('ZREM', KEYS[2], ARGV[1])\n"
      "end\n"
      "return 1\n");
  return script;
}

// Evaluates the script on this connection with its keys and arguments, then decodes the reply, so
// an error reply comes back as a thrown QueueError.
ScriptReply run_script(RedisConnection& conn, const LuaScript& script, RedisArgs keys, RedisArgs args) {
  return decode_script_reply(conn.eval(script, keys, args));
}

namespace {

// Writes the caller's claim when the claim check found none, so a commit
// re-creates a claim that expired or was purged.
std::string lua_claim_creation(int epoch_arg) {
  // Builds owner ARGV[2], ':', claim time ARGV[4] and, with a non-empty epoch, '.' and the epoch,
  // e.g. 'w1:1700.3', which claim_owner and claim_epoch read back; an empty epoch leaves no
  // suffix. It relies on the local claim set by the claim check placed before it.
  return fmt::format(
      "if not claim then\n"
      "  local value = ARGV[2] .. ':' .. ARGV[4]\n"
      "  if ARGV[{0}] ~= '' then value = value .. '.' .. ARGV[{0}] end\n"
      "  redis.call('SET', KEYS[2], value, 'PX', '86400000')\n"
      "  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])\n"
      "end\n",
      epoch_arg);
}

// The helpers of both step bodies: the StepDoc of a stored row (the text
// after its "<digits>\n"), a member as a reply text ("" for anything but a
// text), and the hash's expiry at 7 days past the later of now and
// "__wake", capped where a Lua number still goes out as plain digits.
constexpr std::string_view kLuaStepParts =
    "local steps, seq = KEYS[4], ARGV[7]\n"
    "local function row_doc(stored)\n"
    "  return string.match(stored, '^%d+\\n(.*)$') or stored\n"
    "end\n"
    "local function reply_text(v)\n"
    "  if type(v) == 'string' then return v end\n"
    "  return ''\n"
    "end\n"
    "local function push_expiry()\n"
    "  local deadline = tonumber(ARGV[4])\n"
    "  local wake = tonumber(redis.call('HGET', steps, '__wake') or '0') or 0\n"
    "  if wake > deadline then deadline = wake end\n"
    "  local expire_at = deadline + 604800000\n"
    "  if expire_at > 9007199254740991 then expire_at = 9007199254740991 end\n"
    "  redis.call('PEXPIREAT', steps, expire_at)\n"
    "end\n"
    "local function new_step_refusal(limit_arg)\n"
    "  local taken = redis.call('HGET', steps, 'k:' .. ARGV[8])\n"
    "  if taken then return {'key_taken', taken} end\n"
    "  local n = tonumber(seq)\n"
    "  if n > 0 and redis.call('HEXISTS', steps, n - 1) == 0 then return {'gap', seq} end\n"
    "  if n + 1 > tonumber(ARGV[limit_arg]) then return {'too_many', n + 1} end\n"
    "  return nil\n"
    "end\n";

}  // namespace

// Claim check and claim creation with epoch ARGV[15], then step hash KEYS[4] at sequence ARGV[7].
// A stored row answers 'already' when its document equals ARGV[9], 'diverged' when its kind or
// step key differs from ARGV[13] or ARGV[8], else 'diverged_result'. A new row must pass
// new_step_refusal (key taken, a gap below, over limit ARGV[11]) and the size bound: __total 900
// plus ARGV[10] 200 against ARGV[12] 1000 answers {'too_big', 1100}. The row stored is ARGV[14], a
// newline and the document, with its key entry, the total and the namespace set once.
const LuaScript& redis_commit_run_step_script() {
  static const LuaScript script = compose_lua({
      lua_claim_check(15),
      lua_claim_creation(15),
      kLuaStepParts,
      "local stored = redis.call('HGET', steps, seq)\n"
      "if stored then\n"
      "  local doc = row_doc(stored)\n"
      "  if doc == ARGV[9] then return {'already'} end\n"
      "  local recorded = cjson.decode(doc)\n"
      "  local kind, key = reply_text(recorded.kind), reply_text(recorded.step_key)\n"
      "  if key ~= ARGV[8] or kind ~= ARGV[13] then return {'diverged', kind, key} end\n"
      "  return {'diverged_result', kind, key}\n"
      "end\n"
      "local refused = new_step_refusal(11)\n"
      "if refused then return refused end\n"
      "local total = tonumber(redis.call('HGET', steps, '__total') or '0') or 0\n"
      "local grown = total + tonumber(ARGV[10])\n"
      "if grown > tonumber(ARGV[12]) then return {'too_big', grown} end\n"
      "redis.call('HSET', steps, seq, ARGV[14] .. '\\n' .. ARGV[9])\n"
      "redis.call('HSET', steps, 'k:' .. ARGV[8], seq)\n"
      "redis.call('HSET', steps, '__total', grown)\n"
      "redis.call('HSETNX', steps, '__ns', job_namespace)\n"
      "push_expiry()\n"
      "return {'ok'}\n",
  });
  return script;
}

// Under the claim check with epoch ARGV[20], the job document must still be ARGV[21], else
// 'retry'. With ARGV[12] '1' the row must already be a sleep with key ARGV[8] and a wake time
// numerically equal to ARGV[15]. Otherwise there must be no row, new_step_refusal runs with limit
// ARGV[10], and __wake only moves forward. Then the document becomes ARGV[13], the id moves from
// KEYS[5] to KEYS[6] and is scored in KEYS[7], the claim and its index entry go, and ARGV[17] to
// ARGV[19] name optional KEYS slots, 0 for none.
const LuaScript& redis_commit_sleep_step_script() {
  static const LuaScript script = compose_lua({
      lua_claim_check(20),
      lua_claim_creation(20),
      kLuaStepParts,
      "if job_doc ~= ARGV[21] then return {'retry'} end\n"
      "local stored = redis.call('HGET', steps, seq)\n"
      "if ARGV[12] == '1' then\n"
      "  if not stored then return {'retry'} end\n"
      "  local recorded = cjson.decode(row_doc(stored))\n"
      "  local kind, key = reply_text(recorded.kind), reply_text(recorded.step_key)\n"
      "  if key ~= ARGV[8] or kind ~= 'sleep' then return {'diverged', kind, key} end\n"
      "  if tonumber(recorded.wake_at) ~= tonumber(ARGV[15]) then return {'retry'} end\n"
      "else\n"
      "  if stored then return {'retry'} end\n"
      "  local refused = new_step_refusal(10)\n"
      "  if refused then return refused end\n"
      "  redis.call('HSET', steps, seq, ARGV[11] .. '\\n' .. ARGV[9])\n"
      "  redis.call('HSET', steps, 'k:' .. ARGV[8], seq)\n"
      "  redis.call('HSETNX', steps, '__ns', job_namespace)\n"
      "  local wake = tonumber(redis.call('HGET', steps, '__wake') or '0') or 0\n"
      "  if tonumber(ARGV[15]) > wake then redis.call('HSET', steps, '__wake', ARGV[15]) end\n"
      "end\n"
      "push_expiry()\n"
      "redis.call('SET', KEYS[1], ARGV[13])\n"
      "redis.call('SREM', KEYS[5], ARGV[1])\n"
      "redis.call('SADD', KEYS[6], ARGV[1])\n"
      "redis.call('ZADD', KEYS[7], ARGV[14], ARGV[1])\n"
      "redis.call('DEL', KEYS[2])\n"
      "redis.call('ZREM', KEYS[3], ARGV[1])\n"
      "local debounce, sub_pending, sub_running = tonumber(ARGV[17]), tonumber(ARGV[18]), tonumber(ARGV[19])\n"
      "if debounce > 0 then redis.call('ZADD', KEYS[debounce], ARGV[16], ARGV[1]) end\n"
      "if sub_pending > 0 then redis.call('ZADD', KEYS[sub_pending], ARGV[16], ARGV[1]) end\n"
      "if sub_running > 0 then redis.call('SREM', KEYS[sub_running], ARGV[1]) end\n"
      "return {'ok'}\n",
  });
  return script;
}

namespace {

// `dec_le(a, b)`: whether the decimal text a (canonical, as i64_to_string
// writes it) is at or before b, both signed.
// `as_i64(v)`: a stored text read as a signed 64-bit decimal, as the pair
// (negative, digits without leading zeros), or nil when it is not one.
constexpr std::string_view kLuaSignedDecimal =
    "local function as_i64(v)\n"
    "  local sign, digits = string.match(v, '^([+-]?)(%d+)$')\n"
    "  if not digits then return nil end\n"
    "  digits = string.match(digits, '^0*(%d-)$')\n"
    "  if digits == '' then digits = '0' end\n"
    "  local negative = sign == '-' and digits ~= '0'\n"
    "  local bound = negative and '9223372036854775808' or '9223372036854775807'\n"
    "  if #digits > #bound or (#digits == #bound and digits > bound) then return nil end\n"
    "  return negative, digits\n"
    "end\n"
    "local function mag_lt(a, b)\n"
    "  if #a ~= #b then return #a < #b end\n"
    "  return a < b\n"
    "end\n"
    "local function dec_le(a_neg, a, b_neg, b)\n"
    "  if a_neg ~= b_neg then return a_neg end\n"
    "  if a == b then return true end\n"
    "  if a_neg then return mag_lt(b, a) end\n"
    "  return mag_lt(a, b)\n"
    "end\n";

}  // namespace

// Walks candidate ids from ARGV[4] on until ARGV[3] are leased, marking each leased id with
// ARGV[2] in hash KEYS[1]. An id is skipped when it is 'acked' or holds a readable signed 64-bit
// time after ARGV[1]; a missing field or a value as_i64 cannot read counts as free. Answers leased
// ids in ARGV order: with ARGV[3] 2 and candidates a (acked), b (absent), c (an older time), it
// leases b and c.
const LuaScript& redis_lease_messages_script() {
  static const LuaScript script = compose_lua(
      {kLuaSignedDecimal,
       "local now_neg, now = as_i64(ARGV[1])\n"
       "local wanted = tonumber(ARGV[3])\n"
       "local leased = {}\n"
       "for i = 4, #ARGV do\n"
       "  if #leased >= wanted then break end\n"
       "  local id = ARGV[i]\n"
       "  local v = redis.call('HGET', KEYS[1], id)\n"
       "  local eligible = true\n"
       "  if v then\n"
       "    if v == 'acked' then\n"
       "      eligible = false\n"
       "    else\n"
       "      local neg, digits = as_i64(v)\n"
       "      if digits and not dec_le(neg, digits, now_neg, now) then eligible = false end\n"
       "    end\n"
       "  end\n"
       "  if eligible then\n"
       "    redis.call('HSET', KEYS[1], id, ARGV[2])\n"
       "    leased[#leased + 1] = id\n"
       "  end\n"
       "end\n"
       "return leased\n"});
  return script;
}

// Sets message ARGV[1] to ARGV[2] only when it has a state other than 'acked'; an unknown or acked
// id answers 0, so an ack is final.
const LuaScript& redis_ack_nack_message_script() {
  static const LuaScript script(
      "local v = redis.call('HGET', KEYS[1], ARGV[1])\n"
      "if not v or v == 'acked' then return 0 end\n"
      "redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])\n"
      "return 1\n");
  return script;
}

// Copies the FAN_OUT_FINALIZE_SCRIPT text into the static once, on the first call.
const LuaScript& redis_fan_out_finalize_script() {
  static const LuaScript script{std::string(FAN_OUT_FINALIZE_SCRIPT)};
  return script;
}

// Answers 0 when the run hash KEYS[1] is missing or, with expected states listed from ARGV[7] on,
// when its state is none of them. A created_at that as_i64 rejects answers {'invalid_created_at',
// value} before any write. Otherwise it sets state ARGV[1], sets error to ARGV[3] when ARGV[2] is
// '1' or clears it, stamps a non-empty ARGV[6] as completed_at, and on a real state change moves
// id ARGV[5] from index ARGV[4]..old to KEYS[2], scored at created_at.
const LuaScript& redis_workflow_run_state_script() {
  static const LuaScript script = compose_lua(
      {kLuaSignedDecimal,
       "if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end\n"
       "local old = redis.call('HGET', KEYS[1], 'state')\n"
       "if #ARGV > 6 then\n"
       "  local expected = false\n"
       "  for i = 7, #ARGV do\n"
       "    if old == ARGV[i] then expected = true end\n"
       "  end\n"
       "  if not expected then return 0 end\n"
       "end\n"
       "local created_at = redis.call('HGET', KEYS[1], 'created_at')\n"
       "if created_at and not select(2, as_i64(created_at)) then return {'invalid_created_at', created_at} end\n"
       "redis.call('HSET', KEYS[1], 'state', ARGV[1])\n"
       "if ARGV[2] == '1' then\n"
       "  redis.call('HSET', KEYS[1], 'error', ARGV[3])\n"
       "else\n"
       "  redis.call('HDEL', KEYS[1], 'error')\n"
       "end\n"
       "if ARGV[6] and ARGV[6] ~= '' then redis.call('HSET', KEYS[1], 'completed_at', ARGV[6]) end\n"
       "if old and created_at and old ~= ARGV[1] then\n"
       "  redis.call('ZREM', ARGV[4] .. old, ARGV[5])\n"
       "  redis.call('ZADD', KEYS[2], created_at, ARGV[5])\n"
       "end\n"
       "return 1\n"});
  return script;
}

// The version ARGV[3] is the score in KEYS[2], so a definition already indexed at that version is
// answered by its id and nothing is written. Otherwise the hash KEYS[1] gets its fields, ARGV[1]
// is indexed at the version, and the answer is nil.
const LuaScript& redis_workflow_definition_insert_script() {
  static const LuaScript script(
      "local taken = redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[3], ARGV[3], 'LIMIT', '0', '1')\n"
      "if taken[1] then return taken[1] end\n"
      "redis.call('HSET', KEYS[1], 'id', ARGV[1], 'name', ARGV[2], 'version', ARGV[3], 'dag_data', ARGV[4],\n"
      "           'step_metadata', ARGV[5], 'created_at', ARGV[6])\n"
      "redis.call('ZADD', KEYS[2], ARGV[3], ARGV[1])\n"
      "return nil\n");
  return script;
}

}  // namespace tarvel
