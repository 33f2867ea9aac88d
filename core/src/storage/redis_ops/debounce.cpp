/*
 * Runs one debounced enqueue against Redis. The free entry point validates the options, builds the
 * new job due one window from now, and then drives a DebouncedEnqueue through a bounded number of
 * attempts. Each attempt runs the lookup script over the debounce index. A found target is slid.
 * When none is found, the insert script runs, and its reply is either the written job, a target
 * that appeared meanwhile (which is then slid), or a cap refusal. The class holds one connection
 * and the scan arguments both scripts share, built once when it is constructed.
 */
#include "storage/redis_ops/debounce.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "common/checked.h"
#include "common/error.h"
#include "common/number_text.h"
#include "common/test_knob.h"
#include "model/job_json.h"
#include "model/job_metadata.h"
#include "model/redis_replies.h"
#include "storage/redis/documents.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/enqueue.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {
namespace {

constexpr std::string_view kPending = "Pending";

TestKnob<RedisDebounceKnobs> g_knobs;

// Returns a copy, so a call keeps the knobs it started with even if set_redis_debounce_knobs runs
// meanwhile.
RedisDebounceKnobs current_knobs() { return g_knobs.get(); }

// ---- replies ------------------------------------------------------------------------------

std::string describe(const ScriptReply& reply) {
  // Used only to build error texts; a text reply shows its byte count, never its content.
  switch (reply.kind()) {
    case ScriptReply::Kind::Nil:
      return "nil";
    case ScriptReply::Kind::Integer:
      return fmt::format("integer {}", reply.integer());
    case ScriptReply::Kind::Text:
      return fmt::format("text of {} bytes", reply.text().size());
    case ScriptReply::Kind::List:
      break;
  }
  std::string out = "[";
  for (const ScriptItem& item : reply.list()) {
    // The separator is added before every item except the first, because out stays "[" (size 1)
    // until an item is appended.
    if (out.size() > 1) out += ", ";
    if (const int64_t* n = std::get_if<int64_t>(&item)) {
      out += std::to_string(*n);
    } else {
      out += fmt::format("\"{}\"", std::get<std::string>(item));
    }
  }
  return out + "]";
}

// A job document, refused when the server would not take it.
std::string serialized(const RedisStore& store, const Job& job) {
  std::string document;
  serialize_job(job, document);
  redis_check_document_size("job document", document, store.document_limit);
  return document;
}

// The views point into texts, which must outlive the returned vector.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

// One call's state across its attempts.
class DebouncedEnqueue {
 public:
  // The options are held by reference, so they must outlive this object, as they do in
  // redis_enqueue_debounced. The index key is resolved once here.
  DebouncedEnqueue(const RedisStore& store, Job job, std::vector<std::string> dependencies,
                   const DebounceOptions& debounce, const std::string& debounce_key)
      : store_(store),
        keys_(store.keys()),
        job_(std::move(job)),
        dependencies_(std::move(dependencies)),
        debounce_(debounce),
        index_(redis_debounce_key(store, job_.namespace_, debounce_key)),
        knobs_(current_knobs()),
        conn_(open_redis_connection(store)) {
    // Filled once, since it is the common prefix of the lookup's arguments and the insert's.
    redis_debounce_scan_args(store, scan_args_);
  }

  // The answer of one attempt; none when its slide was lost.
  std::optional<Job> attempt() {
    const std::string_view index_key[] = {index_};
    const std::vector<std::string_view> scan = views(scan_args_);
    // A non-nil answer is the target's document text, which later serves as the slide's compare
    // value.
    const ScriptReply found = run_script(conn_, redis_debounce_lookup_script(), index_key, scan);
    if (!found.is_nil()) return slide(found.text());
    if (knobs_.before_insert) knobs_.before_insert();
    std::optional<std::string> appeared = insert();
    // A nil from insert means the new job was written, so the request's own job, with its window
    // due time, is the answer.
    if (!appeared) return job_;
    return slide(*appeared);
  }

 private:
  // Writes the new job; answers the document of a target that appeared
  // since the lookup instead, when the script found one.
  std::optional<std::string> insert() {
    std::vector<std::string> keys = {index_,
                                     keys_.job(job_.id),
                                     keys_.jobs_status(static_cast<int32_t>(JobStatus::Pending)),
                                     keys_.queue_pending(job_.queue),
                                     keys_.jobs_by_queue(job_.queue),
                                     keys_.jobs_by_task(job_.task_name)};
    // The insert script reads keys by position: the all-jobs key is seventh, and a subscription
    // key follows only for jobs whose notes carry a topic.
    keys.push_back(keys_.jobs_all());
    if (std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job_.notes)) {
      keys.push_back(keys_.sub_pending(pair->topic, pair->subscription));
    }
    std::vector<std::string> args = scan_args_;
    args.push_back(job_.id);
    args.push_back(serialized(store_, job_));
    args.push_back(redis_queue_score(job_));
    args.push_back(i64_to_string(job_.created_at));
    // This count tells the script how many triples follow; each triple is the new job's depends_on
    // key, one dependency id, and that dependency's dependents key.
    args.push_back(std::to_string(dependencies_.size()));
    // "-1" is sent when there is no cap; for example, max_pending 100 is sent as "100".
    args.push_back(debounce_.max_pending ? i64_to_string(*debounce_.max_pending) : "-1");
    for (const std::string& dependency : dependencies_) {
      args.push_back(keys_.job_depends_on(job_.id));
      args.push_back(dependency);
      args.push_back(keys_.job_dependents(dependency));
    }

    const ScriptReply reply = redis_run_checked_insert(store_, conn_, redis_debounce_insert_script(), keys,
                                                       args, dependencies_, job_.namespace_);
    switch (reply.kind()) {
      case ScriptReply::Kind::Nil:
        return std::nullopt;
      case ScriptReply::Kind::Text:
        return reply.text();
      case ScriptReply::Kind::List:
        // A list is read as a cap refusal only when a cap was asked for. For example, [100] with
        // max_pending 100 throws queue_full(queue, 100, 100).
        if (debounce_.max_pending) {
          const int64_t* pending =
              reply.list().empty() ? nullptr : std::get_if<int64_t>(&reply.list().front());
          if (pending) throw QueueError::queue_full(job_.queue, *pending, *debounce_.max_pending);
          throw QueueError::unavailable(fmt::format("unreadable debounced cap refusal: {}", describe(reply)));
        }
        break;
      case ScriptReply::Kind::Integer:
        break;
    }
    throw QueueError::unavailable(fmt::format("unreadable debounced insert reply: {}", describe(reply)));
  }

  // Slides the target read as `read`; the slid job, or none when the
  // target changed or was claimed since that read.
  std::optional<Job> slide(const std::string& read) {
    // A document that does not decode fails the whole call instead of costing one attempt.
    Job target = decode_document(read, Unreadable::Fail, job_from_json).value();
    // Example: created_at 1000 and max_wait_ms 5000 give a bound of 6000. A request at now 5500
    // with window_ms 2000 wants 7500, so the target is due at min(6000, 7500) = 6000.
    target.scheduled_at =
        std::min(saturating_add(target.created_at, debounce_.max_wait_ms), job_.scheduled_at);
    if (debounce_.replace_payload) target.payload = job_.payload;
    // Serialized before the knob and the script run, so an oversize document throws before any
    // slide is tried.
    const std::string written = serialized(store_, target);
    if (knobs_.before_slide) knobs_.before_slide(target.id);

    const std::string job_key = keys_.job(target.id);
    const std::string pending_key = keys_.queue_pending(target.queue);
    const std::string claim_key = keys_.exec_claim(target.id);
    const std::string score = redis_queue_score(target);
    const std::string_view keys[] = {job_key, pending_key, claim_key};
    const std::string_view args[] = {target.id, read, written, score};
    // Any reply other than 1 means the stored text no longer matches read or a claim exists;
    // returning none makes the loop try again from a fresh lookup.
    if (run_script(conn_, redis_debounce_slide_script(), keys, args).integer() != 1) return std::nullopt;
    return target;
  }

  const RedisStore& store_;
  const RedisKeys keys_;
  const Job job_;
  const std::vector<std::string> dependencies_;
  const DebounceOptions& debounce_;
  const std::string index_;
  const RedisDebounceKnobs knobs_;
  // Left non-const because the constructor body fills it after the initializer list has run.
  std::vector<std::string> scan_args_;
  // Declared last, so it is opened after the other members are built; this one connection serves
  // every attempt.
  RedisConnection conn_;
};

}  // namespace

void redis_debounce_scan_args(const RedisStore& store, std::vector<std::string>& args) {
  const RedisKeys keys = store.keys();
  // Prefixes are built with an empty id, so a script can append each indexed id to reach job:<id>
  // and exec_claim:<id>.
  args.push_back(keys.job(""));
  args.push_back(keys.exec_claim(""));
  args.emplace_back(kPending);
  args.push_back(std::to_string(kRedisDebounceScanLimit));
}

Job redis_enqueue_debounced(const RedisStore& store, EnqueueOptions options, const DebounceOptions& debounce,
                            int64_t now) {
  // Validation runs first, so bad options throw before any connection is opened.
  const std::string debounce_key = validate_debounce_options(options, debounce);
  std::vector<std::string> dependencies = distinct_dependencies(options.depends_on);
  Job job = new_job_from_options(std::move(options), now);
  // Replaces any delay the options carried. For example, now 1000 with window_ms 2000 gives 3000,
  // saturating at the int64 maximum.
  job.scheduled_at = saturating_add(now, debounce.window_ms);

  DebouncedEnqueue call(store, std::move(job), std::move(dependencies), debounce, debounce_key);
  for (int attempt = 0; attempt < kRedisDebounceSlideAttempts; ++attempt) {
    if (std::optional<Job> answer = call.attempt()) return std::move(*answer);
  }
  throw QueueError::unavailable(fmt::format("debounced enqueue for {} lost its slide target {} times",
                                            debounce_key, kRedisDebounceSlideAttempts));
}

void set_redis_debounce_knobs(RedisDebounceKnobs knobs) {
  // Affects only calls constructed afterwards, since each DebouncedEnqueue copies the knobs when
  // it is built.
  g_knobs.set(std::move(knobs));
}

}  // namespace tarvel
