// The Redis key space: every key the Redis backend reads or writes, and the
// one place that builds them.
//
// KEY RULE
//
//   key = prefix + part1 + (":" + partN)...
//
// The prefix is "tarvel:" and already ends with ':', so none is inserted
// after it. Parts are copied byte for byte: a ':' or '|' inside a queue name,
// bucket key, namespace or topic passes through unescaped. Keys of different
// families can therefore look alike (a queue named "a:b" gives
// "queue:a:b:pending"); keys are built, never parsed back. See ALIASING below
// for where that matters.
//
// KEY SCOPE
//
// The unique-key and debounce-key families carry a scope part that keeps
// namespaces apart without escaping: with a namespace it is the namespace's
// byte length in decimal, ':', and the namespace ("7:tenantA"); without one
// it is "-". The length makes the split unambiguous even when the namespace
// or the key holds ':'.
//
// SCORES
//
// Sorted-set scores are signed 64-bit integers (Unix milliseconds unless said
// otherwise) sent as f64_to_string of the double they convert to
// (common/number_text.h): plain digits, never exponent form.
// Pending order: with p = priority clamped to 0..999,
//
//   score = (1000 - p) * 10^13 + scheduled_at        (64-bit, saturating)
//
// so ascending order yields higher priorities first and, within a priority,
// earlier due times first. Priorities above 999 rank as 999 and below 0 as 0.
// Scores above 2^53 lose their last bits as doubles: two due times a
// millisecond apart may tie, and the server orders ties by member (job id,
// which is time-ordered). Every writer of queue:<q>:pending uses this formula.
//
// THE KEYS (without the prefix; <n> is a job status code: 0 Pending,
// 1 Running, 2 Complete, 3 Failed, 4 Dead, 5 Cancelled; <id> is the UUIDv7 of
// the entry the key holds)
//
// Live jobs (Pending or Running):
//   job:<job id>                      string  Job JSON document; no expiry
//   jobs:status:<n>                   set     ids of live jobs with status n
//   jobs:by_queue:<queue>             set     ids of live jobs of the queue
//   jobs:by_task:<task>               set     ids of live jobs of the task
//   jobs:all                          zset    ids of live jobs, score -created_at
//                                             (newest first ascending)
//   queue:<queue>:pending             zset    Pending ids, pending-order score
//   jobs:cancel_requested             set     ids of jobs with a cancel request
//   jobs:unique:<scope>:<key>         string  id of the job holding the unique key
//   jobs:debounce:<scope>:<key>       zset    Pending ids with the debounce key,
//                                             score created_at
//   job:<job id>:depends_on           set     ids this job waits for
//   job:<job id>:dependents           set     ids waiting for this job
//   job_errors:<job id>               list    JobError JSON per failed attempt,
//                                             oldest first
//   job_steps:<job id>                hash    durable steps: a field per position,
//                                             a field per step key, and "__ns",
//                                             "__wake", "__total"; expires 7 days
//                                             after the later of the last commit
//                                             and "__wake"
//   exec_claim:<job id>               string  "<owner>:<claimed_at>.<epoch>";
//                                             expires 86400000 ms after each write
//   exec_claims:by_time               zset    claimed ids, score claimed_at
//
// Archived jobs (a final status; no expiry of their own):
//   archived:<job id>                 string  Job JSON document
//   archived:status:<n>               set     ids by status
//   archived:by_queue:<queue>         set     ids by queue
//   archived:all                      zset    ids, score completed_at (or the
//                                             archive time when there is none)
//   archived:expiry                   zset    ids with a result TTL, score
//                                             completion + result_ttl_ms (not
//                                             written when the sum overflows)
//   archived:expiry:backfilled        string  "1" once the index backfill is done
//   archived:expiry:cursor            string  scan cursor of an unfinished backfill
//
// Dead letters:
//   dlq:<id>                          string  DeadJobEntry JSON document
//   dlq:all                           zset    entry ids, score failed_at
//
// Scheduler state:
//   queues:paused                     set     paused queue names (no namespace)
//   rate_limit:<bucket key>           string  token bucket JSON; no expiry
//   cb:<task>                         string  CircuitBreakerState JSON
//   cb:all                            set     tasks with a saved breaker
//   lock:<name>                       hash    lock_name, owner_id, acquired_at,
//                                             expires_at; key expires at expires_at
//   locks:all                         set     names of the locks taken (the
//                                             sweep's index; see LOCK INDEX)
//   locks:backfilled                  string  "1" once the sweep has walked the
//                                             key space for unindexed locks
//   worker:<worker id>                hash    the 14 worker record fields
//   workers:all                       set     worker ids
//   dashboard:settings                hash    setting key -> value
//
// Observability and history:
//   metric:<id>                       string  MetricEntry JSON
//   metrics:all                       zset    metric ids, score recorded time
//   metrics:by_task:<task>            zset    metric ids of the task, same score
//   replay:<id>                       string  ReplayHistoryEntry JSON
//   replay:by_original:<job id>       list    replay ids of the original job,
//                                             in write order
//   log:<id>                          string  LogEntry JSON
//   logs:all                          zset    log ids, score logged time
//   logs:by_job:<job id>              zset    log ids of the job, same score
//   periodic:<name>                   string  PeriodicEntry JSON
//   periodic:due                      zset    schedule names, score next run
//
// Topics and subscriptions:
//   topics                            hash    topic name -> TopicEntry JSON
//   topic:<topic>                     stream  log-topic messages: payload,
//                                             created_at, and metadata, notes,
//                                             expires_at when present
//   sub:<topic>:<sub>                 string  SubEntry JSON
//   subs:all                          set     "<topic>|<sub>" of every subscription
//   subs:by_topic:<topic>             set     subscription names of the topic
//   subs:by_owner:<worker id>         set     "<topic>|<sub>" owned by the worker
//   sub:pending:<topic>:<sub>         zset    Pending job ids of the
//                                             subscription, score created_at
//   sub:running:<topic>:<sub>         set     Running job ids of the subscription
//   sub:dead:<topic>:<sub>            set     Dead job ids of the subscription
//   pmdeliv:<topic>:<sub>             hash    message id -> delivery state
//                                             ("acked" once acknowledged)
//
// Scan patterns follow the same rule: lock:*, job_errors:*, periodic:*,
// jobs:by_queue:*, archived:by_queue:*.
//
// LOCK INDEX
//
// Every acquire adds the lock's name to locks:all in the script that writes
// the hash, so the sweep of lapsed locks visits the names there instead of
// walking the whole key space: its cost follows the number of locks, not of
// jobs. A name stays in the set until a sweep finds its hash gone (released,
// expired by the server) or deletes it. Locks written before the index
// existed are found by one walk of lock:* (SCAN), on the first sweep that
// finds no locks:backfilled; it indexes every lock hash it leaves in place
// and then sets the marker. A lock hash written afterwards by a process
// that does not keep the index still expires on the server at its
// expires_at; only the sweep's backstop (for a hash without a server expiry)
// misses it.
//
// WORKFLOWS
//
// The workflow store (storage/redis_ops/workflows.h) keeps every record as
// one hash whose fields are texts: integers in decimal (i64_to_string),
// states and statuses by their stored names, the DAG as its raw bytes; an
// absent optional value is a missing field, never an empty one. Scores are
// decimal integers.
//   wf:def:<definition id>            hash    id, name, version, dag_data,
//                                             step_metadata (JSON), created_at
//   wf:def:by_name:<name>             zset    definition ids, score version
//   wf:run:<run id>                   hash    id, definition_id, params, state,
//                                             started_at, completed_at, error,
//                                             parent_run_id, parent_node_name,
//                                             namespace, created_at
//   wf:runs:all                       zset    run ids, score created_at
//   wf:runs:by_def:<definition id>    zset    run ids of the definition, same score
//   wf:runs:by_state:<state name>     zset    run ids whose state is that one,
//                                             same score
//   wf:node:<run id>:<node name>      hash    the 14 node fields
//   wf:run_nodes:<run id>             set     node names of the run
//   wf:children:<parent run id>       set     ids of runs spawned by the run
//
// A node name holding ':' still makes one key (wf:node:r1:a:b is node "a:b"
// of run r1); keys are built, never split. Invariants after every write:
// a run id is in wf:runs:all, in wf:runs:by_def:<its definition> and in
// exactly one wf:runs:by_state:<state>, the one its hash names, each with
// its created_at as score (a run written twice under one id, which only an
// insert over an existing id does, keeps its first memberships too); a node
// name is in wf:run_nodes:<run id> while its hash exists; a definition id
// is in wf:def:by_name:<name> with its version as score, and at most one id
// per (name, version); the highest score is the latest version. A run's
// "namespace" field holds the namespace of the store that wrote it (none
// without one) and never changes. Nothing here expires and nothing is
// deleted.
//
// INDEX MEMBERSHIP (Invariant after every successful write)
//
//   Pending:  job:<id>, jobs:status:0, jobs:by_queue:<q>, jobs:by_task:<t>,
//             jobs:all, queue:<q>:pending; plus jobs:debounce:<scope>:<key>
//             with a debounce key, sub:pending:<topic>:<sub> for a
//             subscription's job.
//   Running:  job:<id>, jobs:status:1, jobs:by_queue:<q>, jobs:by_task:<t>,
//             jobs:all; plus exec_claim:<id> and exec_claims:by_time while
//             claimed, jobs:cancel_requested with a cancel request,
//             sub:running:<topic>:<sub> for a subscription's job.
//   Archived: archived:<id>, archived:status:<n>, archived:by_queue:<q>,
//             archived:all; plus archived:expiry with a result TTL,
//             sub:dead:<topic>:<sub> for a Dead subscription job.
//
// A job is never in both families: archiving deletes job:<id>,
// job_steps:<id> and exec_claim:<id> and leaves the live indexes in the same
// MULTI/EXEC that writes archived:<id>. The dependency sets and the error list
// outlive archiving and go with the archived copy. A job belongs to a
// subscription when its notes are a JSON object with the text members
// "topic" and "subscription".
//
// ALIASING
//
// Because parts are not escaped, a few names reach a fixed key of a
// neighbouring family: a task named "all" maps cb:<task> onto the cb:all set,
// a schedule named "due" maps periodic:<name> onto periodic:due, a topic
// named "pending", "running" or "dead", or beginning with one of them and
// ':', maps sub:<topic>:<sub> into the sub:pending/running/dead families
// ("pending:x" and "y" give sub:pending:x:y, the pending set of topic x's
// subscription y), and a '|' in a topic breaks the "<topic>|<sub>" members
// of subs:all and subs:by_owner (they split at the first '|').
//
// The layout is shared with every process using the store, so it is kept as
// is. Instead, on Redis the writers of those families refuse such names
// before any write, as a config error: the breaker writer a task "all", the
// schedule writer a schedule "due", the topic and subscription writers any
// of the topics above. redis_name_aliases() is the one test they call. The
// SQL stores key nothing by name and accept all of them.
//
// Ids given to a lookup alias the same way: job:<id>, archived:<id> and
// dlq:<id> land on a fixed key for the id "all" (archived:all, dlq:all),
// "expiry", "expiry:backfilled" and "expiry:cursor", an id beginning with
// "status:" or "by_queue:" (archived:status:2), and one ending with
// ":depends_on" or ":dependents" (job:<id>:depends_on of another job).
// Stored ids are UUIDs and never look like that, so no job, archived job or
// dead letter has such an id: the Redis operations that take an id from the
// caller (the job loaders, the dependency check, the job-control writes,
// the dead-letter retry and delete) answer it as not found before they build
// any key from it, as the SQL stores answer it. redis_id_names_key() is the one test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel {

// Builds the keys of one store. A small value (the prefix); cheap to copy.
class RedisKeys {
 public:
  explicit RedisKeys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const noexcept { return prefix_; }

  // The key rule over any parts. Never fails.
  std::string key(std::initializer_list<std::string_view> parts) const;

  // Live jobs.
  std::string job(std::string_view job_id) const;
  std::string jobs_status(int32_t status_code) const;
  std::string jobs_by_queue(std::string_view queue) const;
  std::string jobs_by_task(std::string_view task_name) const;
  std::string jobs_all() const;
  std::string queue_pending(std::string_view queue) const;
  std::string jobs_cancel_requested() const;
  std::string jobs_unique(std::optional<std::string_view> ns, std::string_view unique_key) const;
  std::string jobs_debounce(std::optional<std::string_view> ns, std::string_view debounce_key) const;
  std::string job_depends_on(std::string_view job_id) const;
  std::string job_dependents(std::string_view job_id) const;
  std::string job_errors(std::string_view job_id) const;
  std::string job_steps(std::string_view job_id) const;
  std::string exec_claim(std::string_view job_id) const;
  std::string exec_claims_by_time() const;

  // Archived jobs.
  std::string archived(std::string_view job_id) const;
  std::string archived_status(int32_t status_code) const;
  std::string archived_by_queue(std::string_view queue) const;
  std::string archived_all() const;
  std::string archived_expiry() const;
  std::string archived_expiry_backfilled() const;
  std::string archived_expiry_cursor() const;

  // Dead letters.
  std::string dlq(std::string_view entry_id) const;
  std::string dlq_all() const;

  // Scheduler state.
  std::string queues_paused() const;
  std::string rate_limit(std::string_view bucket_key) const;
  std::string circuit_breaker(std::string_view task_name) const;
  std::string circuit_breakers_all() const;
  std::string dashboard_settings() const;
  std::string lock(std::string_view lock_name) const;
  std::string locks_all() const;
  std::string locks_backfilled() const;
  std::string worker(std::string_view worker_id) const;
  std::string workers_all() const;

  // Observability and history.
  std::string metric(std::string_view metric_id) const;
  std::string metrics_all() const;
  std::string metrics_by_task(std::string_view task_name) const;
  std::string replay(std::string_view replay_id) const;
  std::string replay_by_original(std::string_view job_id) const;
  std::string log(std::string_view log_id) const;
  std::string logs_all() const;
  std::string logs_by_job(std::string_view job_id) const;
  std::string periodic(std::string_view name) const;
  std::string periodic_due() const;

  // Topics and subscriptions.
  std::string topics() const;
  std::string topic(std::string_view topic) const;
  std::string subscription(std::string_view topic, std::string_view subscription) const;
  std::string subs_all() const;
  std::string subs_by_topic(std::string_view topic) const;
  std::string subs_by_owner(std::string_view worker_id) const;
  std::string sub_pending(std::string_view topic, std::string_view subscription) const;
  std::string sub_running(std::string_view topic, std::string_view subscription) const;
  std::string sub_dead(std::string_view topic, std::string_view subscription) const;
  std::string pmdeliv(std::string_view topic, std::string_view subscription) const;

  // Workflows (see WORKFLOWS).
  std::string wf_definition(std::string_view definition_id) const;
  std::string wf_definitions_by_name(std::string_view name) const;
  std::string wf_run(std::string_view run_id) const;
  std::string wf_runs_all() const;
  std::string wf_runs_by_definition(std::string_view definition_id) const;
  std::string wf_runs_by_state(std::string_view state_name) const;
  std::string wf_node(std::string_view run_id, std::string_view node_name) const;
  std::string wf_run_nodes(std::string_view run_id) const;
  std::string wf_children(std::string_view parent_run_id) const;

  // SCAN patterns.
  std::string lock_pattern() const;
  std::string job_errors_pattern() const;
  std::string periodic_pattern() const;
  std::string jobs_by_queue_pattern() const;
  std::string archived_by_queue_pattern() const;

 private:
  std::string prefix_;
};

// The scope part of the unique-key and debounce-key families:
// "<byte length>:<namespace>", or "-" without a namespace.
std::string key_scope(std::optional<std::string_view> ns);

// The score of a Pending job in queue:<queue>:pending (see SCORES).
int64_t pending_order_score(int32_t priority, int64_t scheduled_at);

// The families whose names can alias a fixed key (see ALIASING).
enum class RedisNamedFamily : uint8_t {
  BreakerTask,  // cb:<task>
  Schedule,     // periodic:<name>
  Topic,        // sub:<topic>:<sub>, and the members of subs:all
};

// Whether a name of the family lands on a key of another family, so that
// its Redis writer must refuse it: a task "all"; a schedule "due"; a topic
// "pending", "running" or "dead", one of them followed by ':' and anything,
// or any topic holding '|'.
bool redis_name_aliases(RedisNamedFamily family, std::string_view name);

// Whether a job or dead-letter id given by a caller would name a fixed key
// (see ALIASING): no record has such an id.
bool redis_id_names_key(std::string_view id);

// A member of subs:all and subs:by_owner:<worker id>: "<topic>|<subscription>".
std::string subscription_member(std::string_view topic, std::string_view subscription);

// Decodes subscription members: each text splits at its first '|' into
// (topic, subscription), the rest taken whole; texts without '|' are skipped.
// Pairs come out in input order.
std::vector<std::pair<std::string, std::string>> collect_pipe_separated_pairs(
    const std::vector<std::string>& members);

}  // namespace tarvel
