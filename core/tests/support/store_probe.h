// What a test arranges or reads in a store directly, beside the storage_*
// operations: a job's fields written in place, records written as an older
// build or another process would have left them, and counts and reads of
// what the operations stored. Every method means the same on every store
// and is said in the store's own terms (jobs live or archived, claims,
// steps, dead letters, deliveries), never in a backend's layout: each
// backend has a form of its own (the SQL form serves SQLite and PostgreSQL).
//
// A probe writes what it is told without the rules the operations keep
// (a claim for a job that does not exist, a cycle of dependencies); that is
// what it is for. It never takes part in what a test proves: a test calls
// the operation under test through storage_*.
//
// The Redis form keeps the key layout of storage/redis/key_space.h; the
// records whose Redis form comes with a later family fail there with a
// logic_error naming it (see redis_store_probe.cpp).
//
// Thread safety: a probe may be used from any thread; each call takes its
// own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/records.h"
#include "storage/statements/rate_limit_statements.h"
#include "storage/statements/topic_messages_statements.h"
#include "storage/storage.h"

namespace tarvel::testing {

// Where a job is kept: among the live jobs (pending, running, or finished
// and not yet archived) or in the archive of finished ones.
enum class JobPlace { Live, Archived };

// The records beside the jobs that a probe counts.
enum class Record {
  Claim,           // execution claims
  Step,            // durable steps
  DependencyEdge,  // a job waiting on another
  JobError,        // a failed attempt's error
  TaskLog,         // a task's log line
  TaskMetric,      // an attempt's run time and memory
  Replay,          // a replay history entry
  DeadLetter,      // a dead-letter entry
  Delivery,        // a log message's delivery to a subscription
};

// An execution claim: the attempt of `job_id` that `owner` runs, under
// `epoch` (absent for a claim written without one), since `claimed_at`.
struct ClaimRecord {
  std::string job_id;
  std::string owner;
  std::optional<int64_t> epoch;
  int64_t claimed_at = 0;

  bool operator==(const ClaimRecord&) const = default;
};

// `job_id` waits on `depends_on`.
struct DependencyEdge {
  std::string job_id;
  std::string depends_on;

  bool operator==(const DependencyEdge&) const = default;
};

// One log message as delivered to one subscription.
struct DeliveryRecord {
  std::string topic;
  std::string subscription_name;
  std::string message_id;
  bool acked = false;
  int32_t attempts = 0;
  int64_t lease_expires_at = 0;
  int64_t delivered_at = 0;

  bool operator==(const DeliveryRecord&) const = default;
};

// A dead-letter entry, every field of it (shed included), and the
// publication pair it is counted under, if any.
struct StoredDeadLetter {
  DeadJobEntry entry;
  std::optional<TopicSubscription> publication;
};

class StoreProbe {
 public:
  virtual ~StoreProbe() = default;

  // ---- jobs -----------------------------------------------------------------------------

  virtual int64_t count_jobs(JobPlace place, std::optional<JobStatus> status = std::nullopt) const = 0;
  virtual bool has_job(JobPlace place, std::string_view id) const = 0;

  // Writes every field of `job` over the live job of its id (its
  // publication pair taken from its notes, as an enqueue takes it).
  virtual void rewrite_job(const Job& job) const = 0;

  // Moves the live job to the archive as an outcome finishes it: `status`,
  // `completed_at`, the rest as stored; its claim and steps go with it, its
  // edges and errors stay. Returns the job as archived.
  virtual Job finish_job(std::string_view id, JobStatus status, int64_t completed_at) const = 0;

  // Writes `job` straight into the archive, as it would stand there.
  virtual void put_archived_job(const Job& job) const = 0;

  // Removes a live job and nothing else (its claim, steps and edges stay),
  // as a store that lost the job would leave them.
  virtual void remove_live_job(std::string_view id) const = 0;

  // Removes every live job with every claim and step: a suite that runs
  // several rounds on one store starts each round from no live jobs.
  virtual void clear_live_jobs() const = 0;

  // The publication pair (topic, subscription) a live job is counted
  // under, if any. A job holding half a pair is reported as a failure.
  virtual std::optional<TopicSubscription> job_publication(std::string_view id) const = 0;

  // ---- claims, steps, edges, errors -----------------------------------------------------

  virtual void put_claim(const ClaimRecord& claim) const = 0;
  // Writes every field of `claim` over the claim of its job.
  virtual void rewrite_claim(const ClaimRecord& claim) const = 0;
  virtual std::optional<ClaimRecord> claim_of(std::string_view job_id) const = 0;
  virtual std::vector<ClaimRecord> claims() const = 0;

  // A durable step of the job, recorded under `namespace_`.
  virtual void put_step(const StepRecord& step, const std::optional<std::string>& namespace_) const = 0;

  virtual void put_dependency(std::string_view job_id, std::string_view depends_on) const = 0;
  virtual std::vector<DependencyEdge> dependency_edges() const = 0;

  virtual void put_job_error(const JobError& error) const = 0;

  // Removes every archived job, dead letter, error row, task log, metric,
  // dependency edge and replay: the history the purges work on.
  virtual void clear_history() const = 0;

  // Every record of `kind`, and those of one job (Claim, Step,
  // DependencyEdge (the job's own waits), JobError, TaskLog, TaskMetric,
  // DeadLetter (the entries its dead-lettering wrote); any other kind
  // fails).
  virtual int64_t count(Record kind) const = 0;
  virtual int64_t count_of_job(Record kind, std::string_view job_id) const = 0;

  // ---- dead letters ---------------------------------------------------------------------

  virtual void put_dead_letter(const DeadJobEntry& entry,
                               const std::optional<TopicSubscription>& publication = std::nullopt) const = 0;
  // The entry the dead-lettering of a job wrote (the first, should there be
  // several), whole.
  virtual std::optional<StoredDeadLetter> dead_letter_of_job(std::string_view original_job_id) const = 0;

  // ---- token buckets and topics ---------------------------------------------------------

  virtual std::optional<RateLimitRow> rate_limit_bucket(std::string_view key) const = 0;

  // The topic's log, oldest first, and every delivery of its messages.
  virtual std::vector<TopicMessageRow> topic_messages(std::string_view topic) const = 0;
  virtual std::vector<DeliveryRecord> deliveries(std::string_view topic) const = 0;

  // ---- faults ---------------------------------------------------------------------------

  // From now on every change to a live job of `queue` (taking it, putting it
  // back, moving it) fails, until clear_write_faults: on a SQL store with a
  // storage error whose text holds `message`; on Redis, which has no
  // triggers, with a Redis error holding write_fault_text(message) (the
  // server's refusal of a key of the wrong type).
  virtual void fail_job_writes(std::string_view queue, std::string_view message) const = 0;
  virtual void clear_write_faults() const = 0;
  virtual std::string write_fault_text(std::string_view message) const { return std::string(message); }
};

// The probe of the store's backend; fails for a backend it has no form for.
std::unique_ptr<StoreProbe> make_store_probe(const Storage& storage);

}  // namespace tarvel::testing
