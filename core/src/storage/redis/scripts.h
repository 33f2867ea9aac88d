// The Lua scripts of the Redis store. Every script text the store sends to
// the server lives in this file (scripts.cpp), and every one is written to
// the rules below.
//
// LUA RULES
//
// 1. A missing key reads as false. redis.call('GET', k) on an absent key (and
//    HGET of an absent field, LINDEX past the end, ZSCORE of a non-member)
//    gives false, never nil: test `if v then` or `v == false`, never
//    `v == nil`.
// 2. JSON null is cjson.null. A member that is null in a stored document
//    decodes as cjson.null, which is a true value in Lua; an absent member
//    decodes as nil. Test `v == cjson.null` (or `v == nil` for absence), and
//    write null back as cjson.null.
// 3. Numbers are never formatted with tostring or `..`. Lua writes numbers
//    of 10^14 and up in exponent form ("1e+14") and rounds to 14 digits; a
//    text built that way is wrong as a key part, a score or an argument. A
//    script hands a command the caller's text where it has one, else the
//    Lua number itself (the server writes it with 17 significant digits,
//    in exponent form from 10^17); a script that answers a number returns
//    the Lua number (it arrives as an integer reply, truncated toward
//    zero).
// 4. Instants and epochs travel as the caller's decimal text (i64_to_string)
//    and stay texts: stored, compared and returned as they came, never
//    turned into Lua numbers. A Lua number of 10^17 or more goes out in
//    exponent form, which PEXPIREAT refuses, and one above 2^53 loses its
//    last digits (an epoch is up to 2^63 - 1). Equal instants are equal
//    texts; for order, kLuaDecimalOrder gives dec_gt.
//
// SHAPES
//
// - A script is a LuaScript: sent by digest, loaded on NOSCRIPT (lua_script.h).
//   Each is a function-local static behind a function of this header, so
//   its digest is computed once per process, on first use.
// - A composed script (a shared opening such as a claim check, then a body)
//   is joined once, by compose_lua in the static's initialiser, never per
//   call.
// - A script answers nil, an integer, a text, or a flat list of integers
//   and texts; run_script decodes exactly these (ScriptReply,
//   model/redis_replies.h). A list whose elements may be numbers or texts is
//   read with item_text / item_integer, which accept both.
// - redis_store_scripts() lists every script, so a test can load each one on
//   a fresh server.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "model/redis_replies.h"
#include "storage/redis/connection.h"
#include "storage/redis/lua_script.h"

namespace tarvel {

// A piece for composed scripts: `dec_gt(a, b)`, whether the decimal text a
// names a larger number than the decimal text b. Both must be non-negative
// and canonical (digits only, no leading zero unless "0"), as i64_to_string
// writes instants and epochs: the longer text is the larger; texts of one
// length compare digit by digit.
inline constexpr std::string_view kLuaDecimalOrder =
    "local function dec_gt(a, b)\n"
    "  if #a ~= #b then return #a > #b end\n"
    "  return a > b\n"
    "end\n";

// The dequeue's take: KEYS[1] job:<id>, KEYS[2] jobs:status:0,
// KEYS[3] jobs:status:1, KEYS[4] the scanned queue:<q>:pending, KEYS[5]
// (only for a job with a debounce key) its debounce index; ARGV[1] the id,
// ARGV[2] the Running document, ARGV[3] the document as the dequeue read
// it. Writes ARGV[2] and moves the id from KEYS[2] to KEYS[3] and out of
// KEYS[4] and KEYS[5] only while the id is in KEYS[2] and KEYS[1] still
// holds ARGV[3]; answers 1 when it did, else 0.
const LuaScript& redis_take_pending_script();

// The take of a claiming dequeue, with the claim: KEYS[1..4] and ARGV[1..3]
// as redis_take_pending_script's, KEYS[5] exec_claim:<id>, KEYS[6]
// exec_claims:by_time, KEYS[7] (only for a job with a debounce key) its
// debounce index; ARGV[4] the claim value, ARGV[5] its life in
// milliseconds, ARGV[6] its score. Takes the job as the take does; a job
// taken is then claimed as redis_claim_script claims it. Answers 0 when it
// took nothing, 1 when it took the job but a claim already held it, 2 when
// it took and claimed it.
const LuaScript& redis_take_and_claim_script();

// The dequeue's read of a piece of a queue's window: KEYS[1] the scanned
// queue:<q>:pending; ARGV[1] the lowest score, ARGV[2] the offset, ARGV[3]
// the count (ZRANGEBYSCORE ARGV[1] +inf WITHSCORES LIMIT ARGV[2] ARGV[3]),
// ARGV[4] the prefix of a job's document key (job:), ARGV[5] what follows
// the id in its dependency set's key (:depends_on), ARGV[6] the prefix of
// an archived job's key (archived:), ARGV[7] archived:status:<Complete>.
// Answers each member read, in order, as four items: its id, its score as
// ZRANGEBYSCORE gives it, its document (nil when it has none), and, for a
// member with a document, the document of its first dependency that may
// block it: a live one, or an archived one outside archived:status:<Complete>
// (nil when there is none; a dependency the store no longer has blocks
// nothing). The read, the documents and the dependencies' in one round trip.
const LuaScript& redis_pending_window_script();

// EXECUTION CLAIMS
//
// A claim is the text "<owner>:<claimed_at>.<epoch>" under exec_claim:<job id>
// (or "<owner>:<claimed_at>" as older writers left it), with the job id in
// exec_claims:by_time at score claimed_at. Every script below reads the owner
// as everything before the value's last ':' (the whole value when it has
// none) and the epoch as the digits after the '.' that ends the value's
// ":<claimed_at>."; a claim without them has no epoch.

// The claim check: the opening of the attempt fence and of every fenced
// script (storage/redis_ops/claim_check.h builds those). Reads, writes
// nothing, and answers {"claim_lost"} unless the caller still holds the
// attempt; else falls through to the script's body with these locals set:
// `job_doc` (the stored text), `job` (it decoded) and `claim` (the claim
// value, or false when the job has none).
//   KEYS[1] job:<id>   KEYS[2] exec_claim:<id>
//   ARGV[2] owner      ARGV[3] attempt (decimal)   ARGV[5] "Running"
//   ARGV[6] the caller's namespace, "" without one
//   ARGV[epoch_arg] the caller's epoch in decimal, "" without one
std::string lua_claim_check(int epoch_arg);

// The attempt fence on its own: the claim check with the epoch at ARGV[7],
// then {"ok"}.
const LuaScript& redis_attempt_fence_script();

// Moves a claim held by ARGV[2] to ARGV[3] at ARGV[4] with epoch ARGV[5];
// 1 when moved, 0 when the job has no claim or another holder.
//   KEYS[1] exec_claim:<id>   KEYS[2] exec_claims:by_time   ARGV[1] job id
const LuaScript& redis_reclaim_claim_script();

// Takes a claim over for ARGV[2] at ARGV[3] with epoch ARGV[4]: writes it
// when the job has none, replaces one taken at or before the deadline
// ARGV[5]; 1 when written, 0 when a later claim stands. Keys as the reclaim.
const LuaScript& redis_take_over_claim_script();

// Writes the claim ARGV[2] with time to live ARGV[3] ms only when the job has
// none, and with it its index entry scored ARGV[4]; 1 when written, 0 when a
// claim stands. Keys as the reclaim.
const LuaScript& redis_claim_script();

// Deletes the claim and its index entry only while the claim's owner is
// ARGV[2] and its epoch ARGV[3]; 1 when deleted. Keys as the reclaim.
const LuaScript& redis_release_claim_script();

// One batch of the claim purge: the first ARGV[3] index entries at or before
// the cutoff ARGV[1] after skipping ARGV[4] of them; each whose job is not
// Running (not in KEYS[2], jobs:status:1) loses its claim, ARGV[2] followed
// by the id, and its entry. Answers {purged, looked at}.
//   KEYS[1] exec_claims:by_time
const LuaScript& redis_purge_claims_script();

// SCHEDULER STATE

// The refill and take of one token bucket: KEYS[1] rate_limit:<bucket key>;
// ARGV[1] now (decimal ms), ARGV[2] the capacity and ARGV[3] the refill rate
// per second (each f64_to_string), ARGV[4] the bucket key. A missing bucket
// starts full as of now. level = min(tokens + elapsed / 1000 x rate,
// capacity), elapsed = now - last_refill when positive, else 0; a NaN side
// of the min yields the other. A token is taken when level >= 1. The bucket
// is rewritten on every call as {key, tokens, max_tokens, refill_rate,
// last_refill = now} with the caller's capacity and rate (cjson; member
// order not fixed); an infinite number is written as the largest finite
// double of its sign, since JSON has no infinity. Answers 1 when a token
// was taken, else 0. A stored value that is not an object with numeric
// tokens and last_refill fails the script and stays as it was.
const LuaScript& redis_take_token_script();

// The settings compare-and-set: KEYS[1] dashboard:settings; ARGV[1] the
// setting's key, ARGV[2] "1" with an expected value and "0" without,
// ARGV[3] the expected value ("" without one), ARGV[4] the new value. With
// an expected value writes only while the field holds exactly it; without,
// only while the field is absent. Answers 1 when it wrote, else 0.
const LuaScript& redis_setting_compare_and_set_script();

// LOCKS
//
// A lock is the hash lock:<name> with the texts lock_name, owner_id,
// acquired_at and expires_at; the key also expires (PEXPIREAT) at
// expires_at. A lock is held while expires_at is later than now. Stored
// times are compared as decimal texts, never as Lua numbers; an expires_at
// that is not a decimal integer counts as missing (the lock is free, and
// the sweep leaves the hash to the server's expiry).

// Acquire: KEYS[1] lock:<name>, KEYS[2] the name (a plain text in the key
// list), KEYS[3] locks:all; ARGV[1] owner, ARGV[2] acquired_at, ARGV[3]
// expires_at, ARGV[4] now. While the stored expires_at is later than now
// answers 0 (whoever holds it, the caller included); else writes all four
// fields, sets the key's expiry to ARGV[3] (sent as the text), adds the name
// to the lock index and answers 1.
const LuaScript& redis_lock_acquire_script();

// Extend: KEYS[1] lock:<name>; ARGV[1] owner, ARGV[2] the new expires_at.
// When the stored owner_id is ARGV[1] (lapsed or not) moves expires_at and
// the key's expiry there and answers 1; else 0.
const LuaScript& redis_lock_extend_script();

// Release: KEYS[1] lock:<name>; ARGV[1] owner. Deletes the key when its
// owner_id is ARGV[1] and answers 1; else 0.
const LuaScript& redis_lock_release_script();

// The sweep's step for one lock: KEYS[1] lock:<name>, KEYS[2] locks:all;
// ARGV[1] now, ARGV[2] the name. Deletes the key when its expires_at is at
// or before now and answers 1; else 0. The name leaves the index when the
// key is deleted or already gone, and is added to it when the key stays.
const LuaScript& redis_lock_reap_script();

// WORKER REGISTRY
//
// A worker is registered while its id is in workers:all and its hash
// worker:<id> exists.

// Update: KEYS[1] worker:<id>, KEYS[2] workers:all; ARGV[1] the id, then
// field and value texts in pairs. Writes the fields only while the worker
// is registered, and answers 1 when it did, else 0 (no partial hash is left
// for an unknown id).
const LuaScript& redis_worker_update_script();

// Reap one worker: KEYS[1] worker:<id>, KEYS[2] workers:all; ARGV[1] the
// id, ARGV[2] the cut-off (decimal). Removes the hash and the set member
// unless the hash holds a last_heartbeat at or after the cut-off (one that
// landed since the caller read it) and answers 1 when it removed them, else
// 0.
const LuaScript& redis_worker_reap_script();

// DURABLE STEPS
//
// A job's steps live in the hash job_steps:<id>: a field per position ("0",
// "1", ...) holding "<created_at>\n<StepDoc JSON>" (model/step_doc_json.h),
// "k:<step key>" holding the key's position, "__total" (the result bytes of
// every run step), "__ns" (the job's namespace, "" for none) and "__wake"
// (the latest sleep deadline). Both commits open with the claim check (epoch
// at ARGV[15] for a run, ARGV[20] for a sleep), then write a missing claim
// for the caller ("<owner>:<now>" and ".<epoch>" with one, 24 hours), then
// check and write, and end by setting the hash's expiry to 7 days after the
// later of now and "__wake", capped at 2^53 - 1 ms (a Lua number beyond it
// would reach PEXPIREAT in a form the server refuses). Every refusal comes
// before the body's first write. Answers: {"ok"}, {"already"} (run),
// {"retry"} (sleep), or a refusal: {"claim_lost"}, {"diverged", kind, key},
// {"diverged_result", kind, key}, {"key_taken", position}, {"gap", position},
// {"too_many", count}, {"too_big", total}.
//   KEYS[1] job:<id>   KEYS[2] exec_claim:<id>   KEYS[3] exec_claims:by_time
//   KEYS[4] job_steps:<id>
//   ARGV[1..8] job id, owner, attempt, now, "Running", namespace or "",
//   position, step key.

// The run commit: ARGV[9] the StepDoc, ARGV[10] the result's length,
// ARGV[11] the step count limit, ARGV[12] the total bytes limit, ARGV[13]
// the kind text, ARGV[14] the row's created_at, ARGV[15] the epoch or "".
// A row at the position holding this very StepDoc answers already.
const LuaScript& redis_commit_run_step_script();

// The sleep commit, which also parks the job: KEYS[5] jobs:status:<old>,
// KEYS[6] jobs:status:0, KEYS[7] queue:<q>:pending, then the extra keys whose
// KEYS positions ARGV[17..19] give (0: absent): the job's debounce index,
// the subscription's pending set, its running set. ARGV[9] the StepDoc,
// ARGV[10] the step count limit, ARGV[11] the row's created_at, ARGV[12]
// "1" when the caller read a row at the position (its deadline is ARGV[15])
// and "0" when it read none, ARGV[13] the parked job's document, ARGV[14]
// its pending-order score, ARGV[15] the deadline, ARGV[16] the job's
// created_at, ARGV[20] the epoch or "", ARGV[21] the job document as the
// caller read it. Answers {"retry"} when the row or the job document is not
// what the caller read.
const LuaScript& redis_commit_sleep_step_script();

// The pieces joined in order, with nothing between them (each piece ends
// with its own line break), as one script.
LuaScript compose_lua(std::initializer_list<std::string_view> pieces);

// Every script of the store, each once.
std::vector<const LuaScript*> redis_store_scripts();

// Unique-key pointers (jobs:unique:<scope>:<key>, whose value is the id of
// the job holding the key). A holder is live while its document's "status"
// is "Pending" or "Running"; a pointer to a missing or finished job is stale.
//
// Release: KEYS[1] the pointer, ARGV[1] a job id. Deletes the pointer only
// while it names that job; answers 1 when it did, else 0.
const LuaScript& unique_release_script();
// Lookup: KEYS[1] the pointer; ARGV[1] the job key prefix (prefix + "job:"),
// ARGV[2] "Pending", ARGV[3] "Running". Answers the live holder's document,
// else deletes a stale pointer and answers nil.
const LuaScript& unique_lookup_script();
// Insert: the lookup on KEYS[1] (with ARGV[6..8]), answering a live holder's
// document; otherwise writes the new job and its live indexes, points
// KEYS[1] at it and answers nil.
//   KEYS: 1 pointer, 2 job:<id>, 3 jobs:status:0, 4 queue:<q>:pending,
//         5 jobs:by_queue:<q>, 6 jobs:by_task:<t>, 7 jobs:all, then
//         optionally sub:pending:<topic>:<sub> and the debounce index.
//   ARGV: 1 id, 2 document, 3 queue score, 4 created_at, 5 dependency count,
//         6 job key prefix, 7 "Pending", 8 "Running", 9 the debounce
//         index's slot in KEYS ("0" without one), then per dependency:
//         job:<id>:depends_on, the dependency id, job:<dep>:dependents.
const LuaScript& unique_insert_script();

// The reply of a script, decoded: Nil from nil; Integer from an integer;
// Text from a bulk string or a status ({ok = "..."}); List from an array
// whose elements are integers, bulk strings or statuses. An array holding
// nil (a false inside a Lua table) or another array throws QueueError Redis
// ("unexpected script reply: ..."): no store script answers that.
ScriptReply decode_script_reply(const RedisReply& reply);

// JOB CONTROL
//
// Each script writes the caller's document only while job:<id> still holds
// the text the caller read (ARGV[3] for requeue and request-cancel, ARGV[2]
// for progress), so no other writer's change is undone; it answers 0 when
// the job is no longer in the state the operation needs, 2 when the job
// changed since the read (the caller reads again), 1 when it wrote.
//
// Requeue: KEYS[1] job:<id>, KEYS[2] jobs:status:1, KEYS[3] jobs:status:0,
// KEYS[4] queue:<q>:pending, KEYS[5] jobs:cancel_requested, KEYS[6]
// exec_claim:<id>, KEYS[7] exec_claims:by_time, KEYS[8] (only for a job
// with a debounce key) its debounce index; ARGV[1] the id, ARGV[2] the
// Pending document, ARGV[3] the document read, ARGV[4] the pending-order
// score, ARGV[5] created_at. 0 when the id is not in KEYS[2].
const LuaScript& redis_requeue_script();
// Request-cancel: KEYS[1] job:<id>, KEYS[2] jobs:status:1, KEYS[3]
// jobs:cancel_requested; ARGV[1] the id, ARGV[2] the document with the
// request, ARGV[3] the document read. 0 when the id is not in KEYS[2].
const LuaScript& redis_request_cancel_script();
// Progress: KEYS[1] job:<id>; ARGV[1] the document with the progress,
// ARGV[2] the document read. 0 when KEYS[1] is gone.
const LuaScript& redis_progress_script();

// DEBOUNCED ENQUEUE
//
// jobs:debounce:<scope>:<key> holds the ids of jobs enqueued under one
// debounce key, scored by created_at. A slide target is an id of the index
// whose document exists, reads "status": "Pending", and has no claim
// (exec_claim:<id> absent).
//
// The lookup, which opens both scripts below: reads the first ARGV[4] ids
// of KEYS[1] (the scan limit, oldest first; 0 reads the whole index) and
// answers the first target's document; an id whose document is gone or not
// Pending is removed from the index on the way, a claimed Pending one stays.
// Ids after the answered target are not read, and ids removed on the way let
// no further ids into the scan.
//   KEYS[1] the debounce index
//   ARGV[1] the job key prefix (prefix + "job:"), ARGV[2] the claim key
//   prefix (prefix + "exec_claim:"), ARGV[3] "Pending", ARGV[4] the scan
//   limit (decimal)
// Lookup script: the lookup, then nil.
const LuaScript& redis_debounce_lookup_script();
// Insert script: the lookup (answering a target's document, nothing
// written); then, with a cap ARGV[10] >= 0, answers {pending} without
// writing when pending + 1 > cap, pending = SINTERCARD of KEYS[5] and KEYS[3]
// (the queue's Pending jobs, every namespace); else writes the new job and
// its indexes, its debounce entry and its edges, and answers nil.
//   KEYS: 2 job:<id>, 3 jobs:status:0, 4 queue:<q>:pending,
//         5 jobs:by_queue:<q>, 6 jobs:by_task:<t>, 7 jobs:all, 8 (only for a
//         delivery job) sub:pending:<topic>:<sub>
//   ARGV: 5 id, 6 document, 7 pending-order score, 8 created_at (decimal),
//         9 dependency count d, 10 the cap (-1 without one), then d triples
//         from ARGV[11]: job:<id>:depends_on, the dependency id,
//         job:<dep>:dependents.
// jobs:all takes minus created_at; the debounce index and the backlog set
// take created_at.
const LuaScript& redis_debounce_insert_script();
// Slide: KEYS[1] job:<id>, KEYS[2] queue:<q>:pending, KEYS[3]
// exec_claim:<id>; ARGV[1] the id, ARGV[2] the document the lookup answered,
// ARGV[3] the slid document, ARGV[4] its pending-order score. Writes ARGV[3]
// and the score only while KEYS[1] still holds ARGV[2] and KEYS[3] does not
// exist; answers 1 when it did, else 0.
const LuaScript& redis_debounce_slide_script();

// PERIODIC SCHEDULES
//
// Every write of a schedule document goes through this compare-and-write,
// so a writer never undoes a change it did not read (a firing's advance
// above all). KEYS[1] periodic:<name>, KEYS[2] periodic:due; ARGV[1] the
// name, ARGV[2] the new document, ARGV[3] "1" when the caller read a
// document, ARGV[4] that text ("0" and "" when it found none), ARGV[5] what
// becomes of the due member: "add" (ZADD with the score ARGV[6]), "rem"
// (ZREM) or "keep". Writes only while KEYS[1] still holds what the caller
// read (the same text, or still nothing) and answers 1; else 2 (the caller
// reads again).
const LuaScript& redis_periodic_write_script();

// LOG-TOPIC MESSAGES
//
// pmdeliv:<topic>:<sub> holds one field per message a lease consumer has
// taken: a lease end (decimal ms), "acked", or "0" (rejected). A message is
// leasable when it has no field, or a value other than "acked" that is not
// a signed 64-bit decimal (optional '+' or '-', digits, in range) or is one
// at or before now. Values are compared as decimal texts, never as Lua
// numbers.

// Lease one page: KEYS[1] pmdeliv:<topic>:<sub>; ARGV[1] now, ARGV[2] the
// lease end (both decimal, as i64_to_string writes them), ARGV[3] how many
// messages may still be leased, then the page's message ids in stream
// order. Writes ARGV[2] under each leasable id, in order, until ARGV[3] are
// leased, and answers the ids it leased.
const LuaScript& redis_lease_messages_script();

// Acknowledge or reject: KEYS[1] pmdeliv:<topic>:<sub>; ARGV[1] the message
// id, ARGV[2] the new state ("acked" or "0"). Writes it only over a field
// that exists and is not "acked"; answers 1 when it wrote, else 0.
const LuaScript& redis_ack_nack_message_script();

// WORKFLOWS (key_space.h WORKFLOWS)

// The guarded node-field update: KEYS[1] wf:node:<run id>:<node name>;
// ARGV field 1, value 1, field 2, value 2, ... Writes nothing and answers 0
// when the hash does not exist; else sets every pair, in order, and
// answers 1. Its text is fixed to the byte (147 bytes).
const LuaScript& redis_workflow_update_if_exists_script();

// The same update of a node still waiting on its job: KEYS and ARGV as
// above. Answers 0 without writing when the hash does not exist, 2 without
// writing when its status is neither pending nor running, else sets every
// pair, in order, and answers 1.
const LuaScript& redis_workflow_update_if_open_script();

// The workflow scripts take every key with the prefix in front of it.

// The completion of a fan-out parent, at most once: KEYS[1] the parent's
// wf:node:<run>:<node> hash; ARGV[1] "1" when every child succeeded, else
// "0"; ARGV[2] the completion instant (decimal ms); ARGV[3] the failure
// text. While the status is none of completed, failed, skipped and
// cache_hit, writes status completed with completed_at and removes "error"
// (ARGV[1] "1"), or status failed with ARGV[3] as "error" (completed_at
// left as it is), and answers 1; else writes nothing and answers 0. The
// script does not test that the hash exists: the caller does, before it
// runs it, so that no hash is ever made of these fields alone.
inline constexpr std::string_view FAN_OUT_FINALIZE_SCRIPT =
    "\n"
    "local status = redis.call('HGET', KEYS[1], 'status')\n"
    "if status == 'completed' or status == 'failed' or status == 'skipped' or status == 'cache_hit' then\n"
    "    return 0\n"
    "end\n"
    "if ARGV[1] == '1' then\n"
    "    redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[2])\n"
    "    redis.call('HDEL', KEYS[1], 'error')\n"
    "else\n"
    "    redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[3])\n"
    "end\n"
    "return 1\n";
// Stored digests and other processes' copies depend on these exact bytes.
static_assert(FAN_OUT_FINALIZE_SCRIPT.size() == 403);
const LuaScript& redis_fan_out_finalize_script();

// The state update of one run, in one step: KEYS[1] wf:run:<id>, KEYS[2]
// wf:runs:by_state:<new state>; ARGV[1] the new state's name, ARGV[2] "1"
// with an error text and "0" without, ARGV[3] the error text ("" without),
// ARGV[4] the by-state key stem (prefix + "wf:runs:by_state:"), ARGV[5] the
// run id; optionally ARGV[6] a completed_at to write (decimal ms; "" or
// absent writes none) and ARGV[7], ARGV[8], ... the states the run must be
// in (absent: any). Answers 0 without writing when the hash does not exist
// or its state is none of ARGV[7...] (the guarded transition); answers
// {"invalid_created_at", text} without writing when the stored created_at
// is not a signed 64-bit decimal (an optional sign, digits, in range).
// Otherwise writes "state", writes "error" (or removes it without a text),
// writes "completed_at" when given and, when the hash holds both a state
// and a created_at and the stored state differs from ARGV[1], moves the id
// from the old state's index to KEYS[2] at the score created_at (the
// stored text); answers 1. Two updates of one run can never leave it in
// two by-state indexes.
const LuaScript& redis_workflow_run_state_script();

// The insert of a definition, unless its name already has one at its
// version: KEYS[1] wf:def:<id>, KEYS[2] wf:def:by_name:<name>; ARGV[1] id,
// ARGV[2] name, ARGV[3] version (decimal), ARGV[4] the graph's bytes,
// ARGV[5] the step-metadata JSON, ARGV[6] created_at (decimal). When KEYS[2]
// has a member scored ARGV[3], writes nothing and answers that member (the
// lowest in byte order); else writes the six fields and the member ARGV[1]
// at the score ARGV[3], and answers nil.
const LuaScript& redis_workflow_definition_insert_script();

// Runs the script (EVALSHA, loading it on NOSCRIPT) and decodes its reply.
// Errors as RedisConnection::eval, plus those of decode_script_reply.
ScriptReply run_script(RedisConnection& conn, const LuaScript& script, RedisArgs keys, RedisArgs args);
inline ScriptReply run_script(RedisConnection& conn, const LuaScript& script,
                              std::initializer_list<std::string_view> keys,
                              std::initializer_list<std::string_view> args) {
  return run_script(conn, script, RedisArgs(keys.begin(), keys.size()), RedisArgs(args.begin(), args.size()));
}

}  // namespace tarvel
