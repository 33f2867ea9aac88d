/*
 * Keeps a job's durable steps on Redis: each step is one field of the job's steps hash, named by
 * its decimal position, whose value is a creation-time line followed by a JSON step document.
 * Loading reads the whole hash, checks its "__ns" field against the caller's named scope and
 * returns the rows ordered by position. Committing a run step or a sleep step runs a Lua script
 * whose keys and arguments open with the claim-check ones, so the write happens only under the
 * caller's attempt claim. The script's first reply word is mapped to a result or, through
 * redis_step_reply_error, to a QueueError; the sleep commit also parks the job as pending at its
 * deadline and repeats its reads when the script answers "retry".
 */
#include "storage/redis_ops/step_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "common/number_text.h"
#include "common/test_knob.h"
#include "common/time.h"
#include "model/job_json.h"
#include "model/job_metadata.h"
#include "model/step_doc_json.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/claim_check.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {

namespace {

// The sleep commit's reads and script, at most this many times.
constexpr int kSleepTries = 3;

// Set by set_redis_sleep_commit_knob and called with the job id after the sleep commit's reads and
// before its script; when unset, run_knob does nothing.
TestKnob<std::function<void(std::string_view)>> g_sleep_commit_knob;

void run_knob(std::string_view job_id) {
  if (auto knob = g_sleep_commit_knob.get()) knob(job_id);
}

// ---- documents ----------------------------------------------------------------------------

std::string kind_text(StepKind kind) { return std::string(step_kind_variant_name(kind)); }

std::string step_doc_text(const StepCommit& step, StepKind kind, std::optional<Bytes> result,
                          std::optional<int64_t> wake_at) {
  std::string out;
  // A JsonError from serialization is turned into a QueueError so callers handle one error type.
  try {
    serialize_step_doc(StepDoc{step.step_key, kind_text(kind), std::move(result), wake_at}, out);
  } catch (const JsonError& e) {
    throw e.to_queue_error();  // a step key that is not UTF-8
  }
  return out;
}

std::string job_document(const Job& job) {
  std::string out;
  serialize_job(job, out);
  return out;
}

// The keys and arguments both commits open with.
std::vector<std::string> commit_keys(const RedisStore& store, std::string_view job_id) {
  std::vector<std::string> keys = redis_claim_check_keys(store, job_id);
  keys.push_back(store.keys().job_steps(job_id));
  return keys;
}

std::vector<std::string> commit_args(const StepCommit& step, const AttemptClaim& claim, const NamespaceScope& scope,
                                     int64_t wall_now) {
  std::vector<std::string> args = redis_claim_check_args(step.job_id, claim, scope, wall_now);
  // The claim-check arguments end with the epoch; it is removed here so seq and step_key follow
  // the shared arguments, and each commit pushes epoch_arg_text later among its own.
  args.pop_back();  // the epoch: each commit places it after its own arguments
  args.push_back(std::to_string(step.seq));
  args.push_back(step.step_key);
  return args;
}

// An attempt without an epoch is sent as the empty string.
std::string epoch_arg_text(const AttemptClaim& claim) { return claim.epoch ? i64_to_string(*claim.epoch) : ""; }

ScriptReply run_commit(RedisConnection& conn, const LuaScript& script, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args) {
  // The views point into keys and args, which live until run_commit returns.
  const std::vector<std::string_view> key_views(keys.begin(), keys.end());
  const std::vector<std::string_view> arg_views(args.begin(), args.end());
  return run_script(conn, script, key_views, arg_views);
}

std::string first_text(const ScriptReply& reply) {
  // A reply that is not a non-empty list gives "", which matches no answer the commits accept and
  // so ends in redis_step_reply_error.
  if (reply.kind() != ScriptReply::Kind::List || reply.list().empty()) return "";
  return reply.item_text(0);
}

// A sleep's row as the caller found it: whether one was there, and the
// deadline the job sleeps until.
struct Settled {
  bool existing = false;
  int64_t deadline = 0;
};

// With no field at this position the requested wake_at stands and the row counts as new. With a
// sleep row of the same key, its stored wake_at wins, so a replayed sleep keeps its first
// deadline: asked 1000 first and 5000 on replay, the deadline stays 1000. Any other kind or key
// throws a divergence.
Settled settle_deadline(RedisConnection& conn, const RedisStore& store, const StepCommit& step, int64_t requested) {
  const std::optional<std::string> stored =
      conn.command({"HGET", store.keys().job_steps(step.job_id), std::to_string(step.seq)}).string_or_nil();
  if (!stored) return Settled{false, requested};
  const StepRecord row = redis_read_step_row(step.job_id, step.seq, *stored);
  if (row.kind == StepKind::Sleep && row.step_key == step.step_key) {
    if (!row.wake_at) throw QueueError::sleep_step_divergence(step.job_id, step.seq, row.step_key);
    return Settled{true, *row.wake_at};
  }
  throw QueueError::step_divergence(step.job_id, step.seq,
                                    fmt::format("a {} step '{}'", kind_text(row.kind), row.step_key),
                                    fmt::format("a sleep step '{}'", step.step_key));
}

// The live job document and the job it holds, in the caller's namespace;
// JobNotFound otherwise.
std::pair<std::string, Job> read_job(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope) {
  // Opens a connection of its own, separate from the one the sleep commit passes to
  // settle_deadline.
  RedisConnection conn = open_redis_connection(store);
  std::optional<std::string> text = conn.command({"GET", store.keys().job(job_id)}).string_or_nil();
  if (!text) throw QueueError::job_not_found(std::string(job_id));
  Job job = *decode_document(*text, Unreadable::Fail, job_from_json);
  // A job outside the scope throws the same JobNotFound as a missing job, so the caller cannot
  // tell the two apart.
  if (!scope.admits(job.namespace_)) throw QueueError::job_not_found(std::string(job_id));
  // The raw text is returned as well; the sleep commit sends it as its last script argument.
  return {std::move(*text), std::move(job)};
}

}  // namespace

void set_redis_sleep_commit_knob(std::function<void(std::string_view job_id)> knob) {
  g_sleep_commit_knob.set(std::move(knob));
}

StepRecord redis_read_step_row(std::string_view job_id, int32_t position, std::string_view value) {
  // A row is "<created_at>\n<json>": for "1700\n{...}" the text before the first line feed parses
  // to created_at 1700 and the rest decodes as the StepDoc. No line feed, or a non-decimal prefix,
  // is a serialization error.
  const size_t line_feed = value.find('\n');
  if (line_feed == std::string_view::npos) {
    throw QueueError::serialization(fmt::format("malformed step row for job {} at {}", job_id, position));
  }
  const std::optional<int64_t> created_at = parse_decimal_i64(value.substr(0, line_feed));
  if (!created_at) {
    throw QueueError::serialization(fmt::format("malformed step timestamp for job {} at {}", job_id, position));
  }
  StepDoc doc = *decode_document(value.substr(line_feed + 1), Unreadable::Fail, step_doc_from_json);
  return StepRecord{std::string(job_id), position,          std::move(doc.step_key), step_kind_from_text(doc.kind),
                    std::move(doc.result), doc.wake_at, *created_at};
}

std::vector<StepRecord> redis_load_job_steps(const RedisStore& store, std::string_view job_id,
                                             const NamespaceScope& scope) {
  RedisConnection conn = open_redis_connection(store);
  const std::vector<RedisReply> pairs = conn.command({"HGETALL", store.keys().job_steps(job_id)}).array();
  // An absent or empty hash returns no steps before any scope check.
  if (pairs.empty()) return {};
  // With a named scope, the "__ns" field must equal the scope name; a hash missing "__ns" or
  // holding another name returns no steps rather than an error.
  if (scope.name()) {
    bool same = false;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i].string() == "__ns") same = pairs[i + 1].string() == *scope.name();
    }
    if (!same) return {};
  }
  std::vector<StepRecord> out;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const std::optional<int32_t> position = parse_decimal_i32(pairs[i].string());
    // Fields that do not parse as a position, such as "__ns", are skipped.
    if (!position) continue;
    out.push_back(redis_read_step_row(job_id, *position, pairs[i + 1].string()));
  }
  // HGETALL gives fields in no set order, so rows are sorted by position.
  std::stable_sort(out.begin(), out.end(), [](const StepRecord& a, const StepRecord& b) { return a.seq < b.seq; });
  return out;
}

QueueError redis_step_reply_error(const ScriptReply& reply, const StepCommit& step, const StepLimits& limits) {
  const bool listed = reply.kind() == ScriptReply::Kind::List;
  if (!listed || reply.list().empty()) {
    return QueueError::unavailable(fmt::format("unexpected step reply for job {}: <empty>", step.job_id));
  }
  const std::string what = reply.item_text(0);
  const std::string second = reply.item_text(1);
  // The second item read as a count; a negative or non-integer value becomes 0. Only the limit
  // errors use it.
  const uint64_t n = [&] {
    const std::optional<int64_t> v = reply.item_integer(1);
    return v && *v >= 0 ? static_cast<uint64_t>(*v) : uint64_t{0};
  }();
  if (what == "claim_lost") return QueueError::claim_lost(step.job_id);
  if (what == "diverged") {
    return QueueError::step_divergence(step.job_id, step.seq, fmt::format("a {} step '{}'", second, reply.item_text(2)),
                                       fmt::format("a {} step '{}'", kind_text(step.kind), step.step_key));
  }
  if (what == "diverged_result") {
    return QueueError::step_divergence(step.job_id, step.seq, fmt::format("the stored result of '{}'", reply.item_text(2)),
                                       "a different result for the same step");
  }
  if (what == "key_taken") {
    // For key_taken the second item is the position where this step key was already committed.
    return QueueError::step_divergence(step.job_id, step.seq, "an unused step key",
                                       fmt::format("'{}', already committed at position {}", step.step_key, second));
  }
  if (what == "gap") {
    return QueueError::step_divergence(step.job_id, step.seq, "the next unused position",
                                       fmt::format("position {}", step.seq));
  }
  if (what == "too_many") return QueueError::step_limit_exceeded(step.step_key, kStepCountLimit, n, limits.max_steps);
  if (what == "too_big") {
    return QueueError::step_limit_exceeded(step.step_key, kTotalBytesLimit, n, limits.max_total_bytes);
  }
  // Any other first word becomes an unavailable error carrying that word.
  return QueueError::unavailable(fmt::format("unexpected step reply for job {}: {}", step.job_id, what));
}

bool redis_commit_run_step(const RedisStore& store, const StepCommit& step, const AttemptClaim& claim,
                           const StepLimits& configured, const NamespaceScope& scope, int64_t now) {
  // Limits are clamped once, so the client-side size check and the limits sent to the script
  // agree.
  const StepLimits limits = clamp_step_limits(configured);
  const uint64_t length = step.result_len();
  // The per-step size is checked before connecting; step count and total bytes go to the script as
  // arguments, and it answers too_many or too_big.
  if (length > limits.max_step_bytes) {
    throw QueueError::step_limit_exceeded(step.step_key, kStepBytesLimit, length, limits.max_step_bytes);
  }
  RedisConnection conn = open_redis_connection(store);
  // The claim check gets the wall clock from now_millis, while the caller's now is pushed
  // separately below.
  std::vector<std::string> args = commit_args(step, claim, scope, now_millis());
  args.push_back(step_doc_text(step, step.kind, step.result, std::nullopt));
  args.push_back(std::to_string(length));
  args.push_back(std::to_string(limits.max_steps));
  args.push_back(std::to_string(limits.max_total_bytes));
  args.push_back(kind_text(step.kind));
  args.push_back(i64_to_string(now));
  args.push_back(epoch_arg_text(claim));
  const ScriptReply reply = run_commit(conn, redis_commit_run_step_script(), commit_keys(store, step.job_id), args);
  const std::string answer = first_text(reply);
  // "ok" means this call wrote the row and returns false; "already" returns true. Every other
  // answer throws.
  if (answer == "ok") return false;
  if (answer == "already") return true;
  throw redis_step_reply_error(reply, step, limits);
}

SleepCommit redis_commit_sleep_step(const RedisStore& store, const StepCommit& step, const AttemptClaim& claim,
                                    const StepLimits& configured, int64_t wake_at, const NamespaceScope& scope,
                                    int64_t now) {
  const StepLimits limits = clamp_step_limits(configured);
  const RedisKeys keys = store.keys();
  // Each round reopens a connection and re-reads both the step row and the job before building the
  // script call.
  for (int attempt = 0; attempt < kSleepTries; ++attempt) {
    RedisConnection conn = open_redis_connection(store);
    const Settled settled = settle_deadline(conn, store, step, wake_at);
    const auto [read_text, job] = read_job(store, step.job_id, scope);

    // The job as it will be stored while asleep: pending, scheduled at the settled deadline, with
    // start, completion and error cleared.
    Job parked = job;
    parked.status = JobStatus::Pending;
    parked.scheduled_at = settled.deadline;
    parked.started_at.reset();
    parked.completed_at.reset();
    parked.error.reset();

    std::vector<std::string> script_keys = commit_keys(store, step.job_id);
    // Both status sets, the job's current one and pending, are passed so the script can move the
    // id between them.
    script_keys.push_back(keys.jobs_status(static_cast<int32_t>(job.status)));
    script_keys.push_back(keys.jobs_status(static_cast<int32_t>(JobStatus::Pending)));
    script_keys.push_back(keys.queue_pending(job.queue));
    // Optional keys are announced by their 1-based KEYS position, "0" meaning absent: after
    // push_back the size equals the new key's position, so with eight keys before it the debounce
    // key is sent as "9".
    std::string debounce_at = "0", sub_pending_at = "0", sub_running_at = "0";
    if (const std::optional<std::string> debounce = redis_job_debounce_key(store, job)) {
      script_keys.push_back(*debounce);
      debounce_at = std::to_string(script_keys.size());
    }
    if (const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes)) {
      script_keys.push_back(keys.sub_pending(pair->topic, pair->subscription));
      sub_pending_at = std::to_string(script_keys.size());
      script_keys.push_back(keys.sub_running(pair->topic, pair->subscription));
      sub_running_at = std::to_string(script_keys.size());
    }

    std::vector<std::string> args = commit_args(step, claim, scope, now_millis());
    args.push_back(step_doc_text(step, StepKind::Sleep, std::nullopt, settled.deadline));
    args.push_back(std::to_string(limits.max_steps));
    args.push_back(i64_to_string(now));
    args.push_back(settled.existing ? "1" : "0");
    args.push_back(job_document(parked));
    // The pending-order score is built from the job's priority and the deadline, then sent as
    // decimal text.
    args.push_back(f64_to_string(static_cast<double>(pending_order_score(parked.priority, settled.deadline))));
    args.push_back(i64_to_string(settled.deadline));
    args.push_back(i64_to_string(job.created_at));
    args.push_back(debounce_at);
    args.push_back(sub_pending_at);
    args.push_back(sub_running_at);
    args.push_back(epoch_arg_text(claim));
    args.push_back(read_text);

    run_knob(step.job_id);
    const ScriptReply reply = run_commit(conn, redis_commit_sleep_step_script(), script_keys, args);
    const std::string answer = first_text(reply);
    // Reports whether the sleep row already existed and the deadline the job now sleeps until.
    if (answer == "ok") return SleepCommit{settled.existing, settled.deadline};
    // "retry" starts another round of reads; any other answer is mapped with the kind forced to
    // Sleep, so a divergence message describes a sleep step.
    if (answer != "retry") {
      StepCommit sleep = step;
      sleep.kind = StepKind::Sleep;
      throw redis_step_reply_error(reply, sleep, limits);
    }
  }
  // Reached only when every one of the kSleepTries rounds ended in "retry".
  throw QueueError::unavailable(fmt::format("sleep for job {} could not settle on a deadline", step.job_id));
}

}  // namespace tarvel
