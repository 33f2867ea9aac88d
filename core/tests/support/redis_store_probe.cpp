// The Redis form of the store probe, over the key layout of key_space.h:
// each method reads or writes the documents and index keys a job or record
// has there, keeping the index membership that layout states (a rewrite
// moves the job between the status, pending and subscription indexes; a
// finish writes the archive as the outcomes do, in one MULTI/EXEC).
//
// Deliveries of log messages are the fields of pmdeliv:<topic>:<sub>: a
// lease end, "acked" or "0". The hash holds no attempt counter nor delivery
// time, so those read as 0.
//
// Write faults: Redis has no triggers, so fail_job_writes puts a key of the
// wrong type in place of the queue's pending and membership sets (their
// contents set aside under the probe's own keys, put back by
// clear_write_faults). Every command on them then fails as a Redis error
// with the server's WRONGTYPE text, which write_fault_text gives.
#include "support/redis_store_probe.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/number_text.h"
#include "common/time.h"
#include "model/dead_job_json.h"
#include "model/job_json.h"
#include "model/job_metadata.h"
#include "model/step_doc_json.h"
#include "model/redis_replies.h"
#include "storage/redis/store.h"
#include "storage/redis_ops/topic_messages.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel::testing {
namespace {

// Sent as the PX argument of the claim SET, so it is kept as text. 86400000 ms is one day.
constexpr const char* kClaimTtlMs = "86400000";  // as every claim writer sets it

// The status index keys are built from the enum's integer value.
int32_t code(JobStatus status) { return static_cast<int32_t>(status); }

std::string decimal(int64_t n) { return std::to_string(n); }

// "<owner>:<claimed_at>.<epoch>", or without ".<epoch>" for a claim written
// without one; the owner may hold ':', the rest never does.
std::string claim_value(const ClaimRecord& claim) {
  // For example, owner w:1, claimed_at 500 and epoch 3 give w:1:500.3.
  std::string out = claim.owner + ":" + decimal(claim.claimed_at);
  if (claim.epoch) out += "." + decimal(*claim.epoch);
  return out;
}

int64_t parse_i64(std::string_view text, const std::string& what) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Rejects empty text and trailing characters, so "12x" or an empty epoch throws instead of
  // reading as 12.
  if (ec != std::errc() || end != text.data() + text.size()) throw std::runtime_error("bad " + what);
  return n;
}

ClaimRecord parse_claim(std::string job_id, std::string_view value) {
  // The claim is split at the last ':' because the owner may hold colons. w:1:500.3 gives owner
  // w:1 and the rest 500.3, which the '.' then splits into epoch 3 and claimed_at 500.
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) throw std::runtime_error("bad claim of job " + job_id);
  ClaimRecord claim;
  claim.owner = std::string(value.substr(0, colon));
  std::string_view rest = value.substr(colon + 1);
  const size_t dot = rest.find('.');
  if (dot != std::string_view::npos) {
    claim.epoch = parse_i64(rest.substr(dot + 1), "claim epoch of job " + job_id);
    rest = rest.substr(0, dot);
  }
  claim.claimed_at = parse_i64(rest, "claim time of job " + job_id);
  claim.job_id = std::move(job_id);
  return claim;
}

// The text member `name` of a stored JSON document, if it has one.
std::optional<std::string> text_member(const std::string& document, std::string_view name) {
  const JsonObject object = parse_json_object(document);
  const JsonValue* v = object.find(name);
  // A missing member and a non-text member both give nullopt, so documents_naming counts neither.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return *v->if_string();
}

// The store probe over a Redis-backed Storage. Each method opens its own connection. Writes that
// touch several keys go out as one MULTI/EXEC, so a document and its index entries change
// together.
class RedisStoreProbe final : public StoreProbe {
 public:
  explicit RedisStoreProbe(const Storage& storage) : storage_(storage), store_(storage.redis()) {}

  // ---- jobs -----------------------------------------------------------------------------

  int64_t count_jobs(JobPlace place, std::optional<JobStatus> status) const override {
    const bool live = place == JobPlace::Live;
    RedisConnection conn = connect();
    if (status) {
      // With a status, counts the members of that status's set. Without one, counts the sorted set
      // that holds every job of that place.
      const std::string key = live ? keys().jobs_status(code(*status)) : keys().archived_status(code(*status));
      return conn.command({"SCARD", key}).integer();
    }
    return conn.command({"ZCARD", live ? keys().jobs_all() : keys().archived_all()}).integer();
  }

  bool has_job(JobPlace place, std::string_view id) const override {
    const std::string key = place == JobPlace::Live ? keys().job(id) : keys().archived(id);
    return connect().command({"EXISTS", key}).integer() == 1;
  }

  void rewrite_job(const Job& job) const override {
    RedisConnection conn = connect();
    // The stored job is read first because its old status, queue, task, debounce key and topic
    // pair decide which index entries to remove. An id with no live job throws here.
    const Job old = live_job(conn, job.id);
    RedisCommands c;
    // Removals are queued before additions, so an index the old and new job share ends up holding
    // the id. An SREM followed by an SADD of the same member leaves it in.
    remove_live_indexes(c, old);
    c.add({"SET", keys().job(job.id), json(job)});
    add_live_indexes(c, job);
    conn.transaction(c);
  }

  Job finish_job(std::string_view id, JobStatus status, int64_t completed_at) const override {
    RedisConnection conn = connect();
    Job job = live_job(conn, id);
    // The copy is taken before the status change, so the removals use the entries the job actually
    // has.
    const Job old = job;
    job.status = status;
    job.completed_at = completed_at;
    RedisCommands c;
    remove_live_indexes(c, old);
    // The live document, its steps hash and its claim are deleted, and the claim also leaves the
    // by-time index. Dependency sets are left in place.
    c.add({"DEL", keys().job(id)});
    c.add({"DEL", keys().job_steps(id)});
    c.add({"DEL", keys().exec_claim(id)});
    c.add({"ZREM", keys().exec_claims_by_time(), id});
    add_archive(c, job);
    conn.transaction(c);
    // Returns the job as archived, carrying the new status and completed_at.
    return job;
  }

  void put_archived_job(const Job& job) const override {
    RedisCommands c;
    // Writes only the archive side, and no live key is touched. This lets a test place a finished
    // job that never ran.
    add_archive(c, job);
    connect().transaction(c);
  }

  void remove_live_job(std::string_view id) const override {
    RedisConnection conn = connect();
    const Job job = live_job(conn, id);
    RedisCommands c;
    // Removes only the document and its index entries. Steps, claim and dependency sets stay.
    remove_live_indexes(c, job);
    c.add({"DEL", keys().job(id)});
    conn.transaction(c);
  }

  void clear_live_jobs() const override {
    std::vector<std::string> doomed;
    // Deletes by key pattern without reading any documents, so orphaned index entries of jobs
    // whose document is already gone go too.
    for (const char* pattern : {"job:*", "jobs:*", "queue:*", "exec_claim:*", "exec_claims:*", "job_steps:*",
                                "sub:pending:*", "sub:running:*"}) {
      for (std::string& key : redis_keys_under_prefix(store_, pattern)) {
        // The dependency sets are history: they outlive the job.
        if (key.ends_with(":depends_on") || key.ends_with(":dependents")) continue;
        doomed.push_back(std::move(key));
      }
    }
    // Keys are gathered across all patterns first and then deleted in one batch.
    del(doomed);
  }

  std::optional<TopicSubscription> job_publication(std::string_view id) const override {
    RedisConnection conn = connect();
    // The topic and subscription come from the job's notes, and a job with none gives nullopt.
    return topic_subscription_from_metadata(live_job(conn, id).notes);
  }

  // ---- claims, steps, edges, errors -----------------------------------------------------

  void put_claim(const ClaimRecord& claim) const override {
    RedisCommands c;
    // The claim key expires after kClaimTtlMs. The by-time sorted set scores the job id by
    // claimed_at and has no expiry.
    c.add({"SET", keys().exec_claim(claim.job_id), claim_value(claim), "PX", kClaimTtlMs});
    c.add({"ZADD", keys().exec_claims_by_time(), f64_to_string(static_cast<double>(claim.claimed_at)), claim.job_id});
    connect().transaction(c);
  }

  void rewrite_claim(const ClaimRecord& claim) const override {
    // Only an existing claim may be rewritten. The rewrite is a full put, so it resets the value,
    // the TTL and the by-time score.
    if (!claim_of(claim.job_id)) throw std::runtime_error("no claim of job " + claim.job_id + " to rewrite");
    put_claim(claim);
  }

  std::optional<ClaimRecord> claim_of(std::string_view job_id) const override {
    const std::optional<std::string> value = connect().command({"GET", keys().exec_claim(job_id)}).string_or_nil();
    if (!value) return std::nullopt;
    return parse_claim(std::string(job_id), *value);
  }

  std::vector<ClaimRecord> claims() const override {
    std::vector<ClaimRecord> out;
    // The length of the key text before the job id, found by building the claim key of an empty
    // id.
    const size_t skip = keys().exec_claim("").size();
    for (const std::string& key : redis_keys_under_prefix(store_, "exec_claim:*")) {
      // A claim that expired between the SCAN and the GET is skipped.
      if (std::optional<ClaimRecord> claim = claim_of(std::string_view(key).substr(skip))) out.push_back(*claim);
    }
    return out;  // sorted by job id, as the keys are
  }

  // The row, its "k:" field and, when the hash has none yet, "__ns" (the
  // namespace belongs to the whole hash there, not to a row).
  void put_step(const StepRecord& step, const std::optional<std::string>& namespace_) const override {
    // The row is created_at, a newline, then the step document. For seq 2 with step key fetch,
    // field "2" holds the row and field "k:fetch" holds "2".
    std::string row = decimal(step.created_at) + "\n";
    serialize_step_doc(StepDoc{step.step_key, std::string(step_kind_variant_name(step.kind)), step.result,
                               step.wake_at},
                       row);
    const std::string key = keys().job_steps(step.job_id);
    RedisCommands c;
    c.add({"HSET", key, decimal(step.seq), row});
    c.add({"HSET", key, "k:" + step.step_key, decimal(step.seq)});
    // HSETNX keeps the first namespace written, so a later put with another namespace leaves the
    // first one in place.
    c.add({"HSETNX", key, "__ns", namespace_.value_or("")});
    connect().transaction(c);
  }

  void put_dependency(std::string_view job_id, std::string_view depends_on) const override {
    RedisCommands c;
    // Stores both directions of the edge: the job's depends_on set and the dependency's dependents
    // set.
    c.add({"SADD", keys().job_depends_on(job_id), depends_on});
    c.add({"SADD", keys().job_dependents(depends_on), job_id});
    connect().transaction(c);
  }

  std::vector<DependencyEdge> dependency_edges() const override {
    std::vector<DependencyEdge> out;
    RedisConnection conn = connect();
    const size_t skip = keys().job("").size();
    constexpr std::string_view kSuffix = ":depends_on";
    for (const std::string& key : redis_keys_under_prefix(store_, "job:*:depends_on")) {
      // Drops the leading text up to the id and the ":depends_on" suffix, leaving the job id even
      // when it holds colons.
      const std::string job_id = key.substr(skip, key.size() - skip - kSuffix.size());
      const RedisReply members = conn.command({"SMEMBERS", key});
      for (const RedisReply& m : members.array()) out.push_back({job_id, m.string()});
    }
    // Sorted by job, then by dependency, since neither SCAN nor SMEMBERS gives an order.
    std::sort(out.begin(), out.end(), [](const DependencyEdge& a, const DependencyEdge& b) {
      return std::tie(a.job_id, a.depends_on) < std::tie(b.job_id, b.depends_on);
    });
    return out;
  }

  void put_job_error(const JobError& error) const override {
    std::string doc;
    serialize_job_error(error, doc);
    // RPUSH appends, so the errors read back in the order they were put.
    connect().command({"RPUSH", keys().job_errors(error.job_id), doc});
  }

  void clear_history() const override {
    std::vector<std::string> doomed;
    // Covers the dependency sets as well, which clear_live_jobs deliberately keeps.
    for (const char* pattern : {"archived:*", "dlq:*", "job_errors:*", "log:*", "logs:*", "metric:*",
                                "metrics:*", "replay:*", "job:*:depends_on", "job:*:dependents"}) {
      for (std::string& key : redis_keys_under_prefix(store_, pattern)) doomed.push_back(std::move(key));
    }
    del(doomed);
  }

  int64_t count(Record kind) const override {
    RedisConnection conn = connect();
    switch (kind) {
      case Record::Claim:
        // Counts the claim keys themselves, not the by-time index, so an expired claim whose index
        // entry remains is not counted.
        return static_cast<int64_t>(redis_keys_under_prefix(store_, "exec_claim:*").size());
      case Record::Step: {
        int64_t n = 0;
        // Only the numeric position fields count as steps; the k: and __ns fields do not.
        for (const std::string& key : redis_keys_under_prefix(store_, "job_steps:*")) n += positions(conn, key);
        return n;
      }
      case Record::DependencyEdge:
        return static_cast<int64_t>(dependency_edges().size());
      case Record::JobError:
        return sum(conn, "LLEN", "job_errors:*");
      case Record::TaskLog:
        return conn.command({"ZCARD", keys().logs_all()}).integer();
      case Record::TaskMetric:
        return conn.command({"ZCARD", keys().metrics_all()}).integer();
      case Record::Replay:
        return sum(conn, "LLEN", "replay:by_original:*");
      case Record::DeadLetter:
        return conn.command({"ZCARD", keys().dlq_all()}).integer();
      case Record::Delivery:
        // Each field of a pmdeliv hash is one delivery.
        return sum(conn, "HLEN", "pmdeliv:*");
    }
    // Reached only for a value outside the enum's listed cases.
    throw std::logic_error("unknown record kind");
  }

  int64_t count_of_job(Record kind, std::string_view job_id) const override {
    RedisConnection conn = connect();
    switch (kind) {
      case Record::Claim:
        // EXISTS answers 0 or 1, which is the job's claim count.
        return conn.command({"EXISTS", keys().exec_claim(job_id)}).integer();
      case Record::Step:
        return positions(conn, keys().job_steps(job_id));
      case Record::DependencyEdge:
        return conn.command({"SCARD", keys().job_depends_on(job_id)}).integer();
      case Record::JobError:
        return conn.command({"LLEN", keys().job_errors(job_id)}).integer();
      case Record::TaskLog:
        return conn.command({"ZCARD", keys().logs_by_job(job_id)}).integer();
      case Record::TaskMetric:
        // Metrics and dead letters have no per-job index here, so every document under the pattern
        // is read and compared, which is a full scan.
        return documents_naming(conn, "metric:*", "job_id", job_id);
      case Record::DeadLetter:
        return documents_naming(conn, "dlq:*", "original_job_id", job_id);
      // Replays and deliveries are not kept per job here, so asking for them throws below.
      case Record::Replay:
      case Record::Delivery:
        break;
    }
    throw std::logic_error("this kind of record belongs to no job");
  }

  // ---- dead letters, token buckets, topics ----------------------------------------------

  // The entry's document and its dlq:all member; a publication pair puts
  // the original job into that pair's dead set, as the move leaves it.
  void put_dead_letter(const DeadJobEntry& entry, const std::optional<TopicSubscription>& publication) const override {
    std::string doc;
    serialize_dead_job_entry(entry, doc);
    RedisCommands c;
    c.add({"SET", keys().dlq(entry.id), doc});
    // dlq:all is scored by failed_at, the same score that dead_letter_of_job checks.
    c.add({"ZADD", keys().dlq_all(), f64_to_string(static_cast<double>(entry.failed_at)), entry.id});
    if (publication) {
      // The dead set holds the original job id, not the entry id.
      c.add({"SADD", keys().sub_dead(publication->topic, publication->subscription), entry.original_job_id});
    }
    connect().transaction(c);
  }
  std::optional<StoredDeadLetter> dead_letter_of_job(std::string_view job_id) const override {
    RedisConnection conn = connect();
    std::optional<StoredDeadLetter> found;
    const size_t skip = keys().dlq("").size();
    for (const std::string& key : redis_keys_under_prefix(store_, "dlq:*")) {
      // The index key shares the dlq: prefix, so it is skipped before any document is read.
      if (key == keys().dlq_all()) continue;
      const std::optional<std::string> text = conn.command({"GET", key}).string_or_nil();
      if (!text) continue;
      DeadJobEntry entry = dead_job_entry_from_json(*text);
      if (entry.original_job_id != job_id) continue;
      // A second entry for one job counts as a broken layout and throws, as do the two checks
      // below.
      if (found) throw std::logic_error("two dead-letter entries of job " + std::string(job_id));
      if (key.substr(skip) != entry.id) throw std::logic_error("an entry stored under another id: " + key);
      const std::optional<std::string> score =
          conn.command({"ZSCORE", keys().dlq_all(), entry.id}).string_or_nil();
      // The comparison is on text: the server's score reply must equal the decimal of failed_at,
      // for example 1000.
      if (!score || *score != std::to_string(entry.failed_at)) {
        throw std::logic_error("entry " + entry.id + " is not in dlq:all under its failed_at");
      }
      const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(entry.notes);
      found = StoredDeadLetter{std::move(entry), pair};
    }
    return found;
  }
  // The bucket document the take script writes: {key, tokens, max_tokens,
  // refill_rate, last_refill}, numbers as the server's encoder wrote them.
  std::optional<RateLimitRow> rate_limit_bucket(std::string_view key) const override {
    const std::optional<std::string> text = connect().command({"GET", keys().rate_limit(key)}).string_or_nil();
    if (!text) return std::nullopt;
    const JsonObject bucket = parse_json_object(*text);
    // Reads a number member of the bucket document, and a missing or non-numeric member throws.
    auto number = [&](std::string_view name) {
      const JsonValue* v = bucket.find(name);
      const std::optional<double> n = v ? v->as_f64() : std::nullopt;
      if (!n) throw std::runtime_error("bucket " + std::string(key) + " has no number " + std::string(name));
      return *n;
    };
    const JsonValue* stored_key = bucket.find("key");
    if (stored_key == nullptr || !stored_key->is_string()) throw std::runtime_error("bucket without its key");
    return RateLimitRow{*stored_key->if_string(), number("tokens"), number("max_tokens"), number("refill_rate"),
                        static_cast<int64_t>(number("last_refill"))};
  }
  std::vector<TopicMessageRow> topic_messages(std::string_view topic) const override {
    std::vector<TopicMessageRow> out;
    const RedisReply range = connect().command({"XRANGE", keys().topic(topic), "-", "+"});
    for (const RedisReply& entry : range.array()) {
      out.push_back(topic_message_from_stream_entry(topic, entry));
    }
    return out;
  }
  std::vector<DeliveryRecord> deliveries(std::string_view topic) const override {
    RedisConnection conn = connect();
    std::vector<DeliveryRecord> out;
    const std::string hash_prefix = keys().pmdeliv(topic, "");
    // The topic is glob-escaped so that '*', '?' or brackets in its name match literally.
    // redis_keys_under_prefix adds the store prefix in front.
    const std::string pattern = "pmdeliv:" + redis_glob_literal(topic) + ":*";
    for (const std::string& key : redis_keys_under_prefix(store_, pattern)) {
      // The subscription is everything after pmdeliv:<topic>: in the key.
      const std::string subscription = key.substr(hash_prefix.size());
      const RedisReply fields = conn.command({"HGETALL", key});
      const std::vector<RedisReply>& flat = fields.array();
      for (size_t i = 0; i + 1 < flat.size(); i += 2) {
        DeliveryRecord d{std::string(topic), subscription, flat[i].string()};
        d.acked = flat[i + 1].string() == "acked";
        // A lease value that is not a decimal reads as 0, like the "0" value itself.
        if (!d.acked) d.lease_expires_at = parse_decimal_i64(flat[i + 1].string()).value_or(0);
        out.push_back(std::move(d));
      }
    }
    // Sorted by subscription, then by message id, since neither SCAN nor HGETALL gives an order.
    std::sort(out.begin(), out.end(), [](const DeliveryRecord& a, const DeliveryRecord& b) {
      return std::tie(a.subscription_name, a.message_id) < std::tie(b.subscription_name, b.message_id);
    });
    return out;
  }

  // ---- faults ---------------------------------------------------------------------------

  void fail_job_writes(std::string_view queue, std::string_view message) const override {
    RedisConnection conn = connect();
    // Faults both the queue's pending sorted set and its by-queue membership set.
    for (const std::string& key : {keys().queue_pending(queue), keys().jobs_by_queue(queue)}) {
      const std::string aside = keys().key({"probe", "aside", key});
      RedisCommands c;
      // In one transaction: clear an old aside copy, move the real set aside if there is one, then
      // put a string in its place. A set that did not exist leaves no aside copy.
      c.add({"DEL", aside});
      if (conn.command({"EXISTS", key}).integer() == 1) c.add({"RENAME", key, aside});
      c.add({"SET", key, message});
      conn.transaction(c);
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded under the lock so that clear_write_faults knows which keys to restore.
      faulted_.push_back(key);
    }
  }

  void clear_write_faults() const override {
    std::vector<std::string> faulted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Swapped out under the lock, so the list is emptied and the Redis commands run without
      // holding the mutex.
      faulted.swap(faulted_);
    }
    RedisConnection conn = connect();
    for (const std::string& key : faulted) {
      const std::string aside = keys().key({"probe", "aside", key});
      RedisCommands c;
      // Deletes the fault string and renames the set back when one was set aside. A set that was
      // absent before the fault stays absent.
      c.add({"DEL", key});
      if (conn.command({"EXISTS", aside}).integer() == 1) c.add({"RENAME", aside, key});
      conn.transaction(c);
    }
  }

  std::string write_fault_text(std::string_view) const override {
    // The same text for any queue: the server's fixed error for a command on a key of the wrong
    // type.
    return "WRONGTYPE Operation against a key holding the wrong kind of value";
  }

 private:
  RedisKeys keys() const { return store_.keys(); }
  RedisConnection connect() const { return open_redis_connection(store_); }

  static std::string json(const Job& job) {
    std::string out;
    serialize_job(job, out);
    return out;
  }

  Job live_job(RedisConnection& conn, std::string_view id) const {
    const std::optional<std::string> doc = conn.command({"GET", keys().job(id)}).string_or_nil();
    // A missing live job throws, so rewrite_job, finish_job, remove_live_job and job_publication
    // all fail on an unknown id.
    if (!doc) throw std::runtime_error("no live job " + std::string(id));
    return job_from_json(*doc);
  }

  // The live index entries of `job` (key_space.h, INDEX MEMBERSHIP), apart
  // from its claim and cancel request.
  void add_live_indexes(RedisCommands& c, const Job& job) const {
    c.add({"SADD", keys().jobs_status(code(job.status)), job.id});
    c.add({"SADD", keys().jobs_by_queue(job.queue), job.id});
    c.add({"SADD", keys().jobs_by_task(job.task_name), job.id});
    // Scored by the negated created_at so that ascending order lists the newest first: a job
    // created at 200 scores -200 and precedes one at 100, which scores -100.
    c.add({"ZADD", keys().jobs_all(), f64_to_string(static_cast<double>(-job.created_at)), job.id});
    const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
    // The pending, debounce and subscription-pending entries exist only while the job is Pending.
    // A Running job with a topic pair goes into the running set instead.
    if (job.status == JobStatus::Pending) {
      c.add({"ZADD", keys().queue_pending(job.queue),
             f64_to_string(static_cast<double>(pending_order_score(job.priority, job.scheduled_at))), job.id});
      if (job.debounce_key) {
        c.add({"ZADD", keys().jobs_debounce(job.namespace_, *job.debounce_key), f64_to_string(static_cast<double>(job.created_at)),
               job.id});
      }
      if (pair) {
        c.add({"ZADD", keys().sub_pending(pair->topic, pair->subscription), f64_to_string(static_cast<double>(job.created_at)), job.id});
      }
    } else if (job.status == JobStatus::Running && pair) {
      c.add({"SADD", keys().sub_running(pair->topic, pair->subscription), job.id});
    }
  }

  void remove_live_indexes(RedisCommands& c, const Job& job) const {
    c.add({"SREM", keys().jobs_status(code(job.status)), job.id});
    c.add({"SREM", keys().jobs_by_queue(job.queue), job.id});
    c.add({"SREM", keys().jobs_by_task(job.task_name), job.id});
    c.add({"ZREM", keys().jobs_all(), job.id});
    // Removes the pending entry whatever the status, since ZREM and SREM of an absent member
    // change nothing.
    c.add({"ZREM", keys().queue_pending(job.queue), job.id});
    if (job.debounce_key) c.add({"ZREM", keys().jobs_debounce(job.namespace_, *job.debounce_key), job.id});
    if (const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes)) {
      c.add({"ZREM", keys().sub_pending(pair->topic, pair->subscription), job.id});
      c.add({"SREM", keys().sub_running(pair->topic, pair->subscription), job.id});
    }
  }

  // The archive's document and index entries of a job in its final state.
  void add_archive(RedisCommands& c, const Job& job) const {
    // A job without completed_at is archived at the current time.
    const int64_t at = job.completed_at.value_or(now_millis());
    c.add({"SET", keys().archived(job.id), json(job)});
    c.add({"SADD", keys().archived_status(code(job.status)), job.id});
    c.add({"SADD", keys().archived_by_queue(job.queue), job.id});
    c.add({"ZADD", keys().archived_all(), f64_to_string(static_cast<double>(at)), job.id});
    int64_t expiry = 0;
    // No expiry entry is written without a result TTL, or when adding the TTL to the archive time
    // would overflow int64.
    if (job.result_ttl_ms && !__builtin_add_overflow(at, *job.result_ttl_ms, &expiry)) {
      c.add({"ZADD", keys().archived_expiry(), f64_to_string(static_cast<double>(expiry)), job.id});
    }
    const std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes);
    // Only a Dead job enters its pair's dead set.
    if (pair && job.status == JobStatus::Dead) {
      c.add({"SADD", keys().sub_dead(pair->topic, pair->subscription), job.id});
    }
  }

  // Step rows of a job_steps hash: its fields that are positions.
  static int64_t positions(RedisConnection& conn, const std::string& key) {
    int64_t n = 0;
    const RedisReply fields = conn.command({"HKEYS", key});
    for (const RedisReply& field : fields.array()) {
      const std::string& f = field.string();
      // Positions are non-empty, all-digit fields: "3" counts, while "k:fetch", "__ns" and the
      // empty field do not.
      if (!f.empty() && std::all_of(f.begin(), f.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) ++n;
    }
    return n;
  }

  int64_t sum(RedisConnection& conn, const char* command, const char* pattern) const {
    int64_t n = 0;
    for (const std::string& key : redis_keys_under_prefix(store_, pattern)) {
      // Adds up the command's integer reply, such as LLEN or HLEN, over every key the pattern
      // finds.
      n += conn.command({command, key}).integer();
    }
    return n;
  }

  // Documents under `pattern` whose text member `member` is `value`.
  int64_t documents_naming(RedisConnection& conn, const char* pattern, std::string_view member,
                           std::string_view value) const {
    int64_t n = 0;
    for (const std::string& key : redis_keys_under_prefix(store_, pattern)) {
      if (conn.command({"TYPE", key}).text() != "string") continue;  // an index, not a document
      if (text_member(conn.command({"GET", key}).string(), member) == value) ++n;
    }
    return n;
  }

  void del(const std::vector<std::string>& doomed) const {
    if (doomed.empty()) return;
    RedisCommands c;
    for (const std::string& key : doomed) c.add({"DEL", key});
    // A pipeline, not a transaction, so each DEL stands on its own. An empty list returns early
    // and sends nothing.
    connect().pipeline(c);
  }

  Storage storage_;
  // The Redis view of storage_, used for the key names and for every connection.
  RedisStore store_;
  mutable std::mutex mutex_;
  // Mutable because fail_job_writes and clear_write_faults are const overrides. They fill and
  // drain this list.
  mutable std::vector<std::string> faulted_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<StoreProbe> make_redis_store_probe(const Storage& storage) {
  // Callers see only the StoreProbe interface, and the Redis class stays local to this file.
  return std::make_unique<RedisStoreProbe>(storage);
}

}  // namespace tarvel::testing
