/*
 * Writes new jobs to Redis: the single enqueue, the batch, and the unique enqueue, which instead
 * answers the job already holding the unique key. Each form serializes the job before opening a
 * connection, so a document over the store's limit is refused with nothing written. Each then
 * builds the job's index commands with redis_new_job_commands. When the job has dependencies it
 * does not write itself, the dependency check and the write run as one optimistic round that
 * WATCHes each such dependency's live and archived document, so a change to either between the
 * check and the EXEC refuses that round. A hook set through set_redis_enqueue_check_hook runs
 * after every check and before the write. The RedisEnqueueOps methods forward to these functions
 * with the handle's store.
 */
#include "storage/redis_ops/enqueue.h"

#include <unordered_set>

#include "common/error.h"
#include "common/number_text.h"
#include "common/test_knob.h"
#include "model/job_json.h"
#include "model/job_metadata.h"
#include "storage/ops/enqueue.h"
#include "storage/redis/documents.h"
#include "storage/redis/key_space.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/debounce.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {

namespace {

// The hook is set by set_redis_enqueue_check_hook and called through after_check once per check,
// so a repeated optimistic round calls it once per round.
TestKnob<std::function<void()>> g_check_hook;

void after_check() {
  if (auto hook = g_check_hook.get()) hook();
}

[[noreturn]] void refuse_dependency() {
  // Every dependency refusal throws this one error with the same message: an id naming a key, a
  // missing job, a Dead or Cancelled one, a wrong namespace, or an archived job that is not
  // Complete. A caller therefore cannot tell which rule refused.
  throw QueueError::dependency_not_found(std::string(kDependencyRefused));
}

// The document of a new job, refused when the server would not take it.
std::string serialized(const RedisStore& store, const Job& job) {
  std::string document;
  serialize_job(job, document);
  redis_check_document_size("job document", document, store.document_limit);
  return document;
}

}  // namespace

// Only adds commands; the caller decides whether they go as a plain pipeline or inside a watched
// transaction. The order is: the document, the status set, the pending set whose score orders the
// dequeue, the queue and task sets, the all-jobs set, the debounce index when there is one, both
// sides of each dependency edge, and the backlog index.
void redis_new_job_commands(const RedisStore& store, RedisCommands& commands, const Job& job,
                            const std::vector<std::string>& dependencies, std::string_view document) {
  const RedisKeys keys = store.keys();
  const std::string& id = job.id;
  commands.add({"SET", keys.job(id), document});
  commands.add({"SADD", keys.jobs_status(static_cast<int32_t>(job.status)), id});
  commands.add({"ZADD", keys.queue_pending(job.queue), redis_queue_score(job), id});
  commands.add({"SADD", keys.jobs_by_queue(job.queue), id});
  commands.add({"SADD", keys.jobs_by_task(job.task_name), id});
  // Scored by negative created_at, so ascending score lists newest first. For example, created_at
  // 200 scores -200 and ranks before created_at 100 at -100.
  commands.add({"ZADD", keys.jobs_all(), f64_to_string(-static_cast<double>(job.created_at)), id});
  if (std::optional<std::string> debounce = redis_job_debounce_key(store, job)) {
    commands.add({"ZADD", *debounce, f64_to_string(static_cast<double>(job.created_at)), id});
  }
  for (const std::string& dependency : dependencies) {
    // Both sides of each edge are written: job:<id>:depends_on is what the dequeue reads to find
    // blockers, and the dependents set lets a cancel reach this job from its dependency.
    commands.add({"SADD", keys.job_depends_on(id), dependency});
    commands.add({"SADD", keys.job_dependents(dependency), id});
  }
  // The backlog index is written with Pending named explicitly, matching the new job's pending-set
  // entry.
  redis_backlog_index_commands(store, commands, job, JobStatus::Pending);
}

namespace {

// The keys a dependency check rests on: each dependency's live and archived
// document.
std::vector<std::string> watched_documents(const RedisStore& store,
                                           const std::vector<std::string>& dependencies) {
  const RedisKeys keys = store.keys();
  std::vector<std::string> watched;
  // Two keys are watched per dependency, its live and its archived document.
  watched.reserve(2 * dependencies.size());
  for (const std::string& dependency : dependencies) {
    watched.push_back(keys.job(dependency));
    watched.push_back(keys.archived(dependency));
  }
  return watched;
}

// The longest wait between refused rounds of a dependency write. Workers
// finishing a wide step's dependencies refuse its EXEC for as long as they
// run; the waits spread the attempts over seconds rather than milliseconds.
constexpr std::chrono::milliseconds kDependencyWatchPause(50);

// Checks (through `check`) and writes `commands` as one optimistic round
// over the documents of `outside` (the dependencies not in the caller's
// batch). Answers the EXEC replies; without such dependencies the commands
// go as a plain pipeline.
std::vector<RedisReply> write_checked(const RedisStore& store, RedisConnection& conn,
                                      const std::vector<std::string>& outside,
                                      const std::function<void()>& check, const RedisCommands& commands) {
  // An id naming a store key is no job: refused before any key (the
  // watched ones included) is built from it.
  for (const std::string& dependency : outside) {
    if (redis_id_names_key(dependency)) refuse_dependency();
  }
  // With nothing outside to watch, the check still runs, because a batch's dependencies on its own
  // members are judged without reads. The commands then go as a plain pipeline, not guarded
  // against changes after the check.
  if (outside.empty()) {
    check();
    after_check();
    return conn.pipeline(commands);
  }
  const std::vector<std::string> watched = watched_documents(store, outside);
  std::vector<std::string_view> watched_views(watched.begin(), watched.end());
  // The check runs inside each round after the WATCH, so the dependency reads it makes are ones
  // the EXEC is guarded by.
  std::optional<std::vector<RedisReply>> replies = redis_optimistic_write(
      conn, RedisArgs(watched_views),
      [&](RedisConnection&) -> std::optional<RedisCommands> {
        check();
        after_check();
        return commands;
      },
      kRedisWatchAttempts, kDependencyWatchPause);
  return std::move(*replies);
}

bool same_namespace(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two jobs without a namespace match; a namespaced job never matches one without.
  return a == b;
}

std::string job_key_prefix(const RedisStore& store) {
  // The job key prefix is handed to the scripts so that they can build job:<id> keys themselves.
  return store.key_prefix + "job:";
}

constexpr std::string_view kPending = "Pending";
constexpr std::string_view kRunning = "Running";

}  // namespace

std::string redis_queue_score(const Job& job) {
  // The score is pending_order_score of priority and scheduled_at, as double text for ZADD. It is
  // the same order the dequeue reads in ascending score.
  return f64_to_string(static_cast<double>(pending_order_score(job.priority, job.scheduled_at)));
}

void set_redis_enqueue_check_hook(std::function<void()> hook) {
  g_check_hook.set(std::move(hook));
}

namespace {

// The stored documents of the dependencies a check judges, by id (nullopt:
// neither live nor archived).
using DependencyTexts = std::unordered_map<std::string, std::optional<RedisJobText>>;

DependencyTexts load_dependency_texts(const RedisStore& store, RedisConnection& conn,
                                      const std::vector<std::string>& ids) {
  std::vector<std::optional<RedisJobText>> texts = redis_load_job_texts(store, conn, ids);
  DependencyTexts found;
  found.reserve(ids.size());
  // A repeated id keeps its first entry, since emplace does not overwrite an existing key.
  for (size_t i = 0; i < ids.size(); ++i) found.emplace(ids[i], std::move(texts[i]));
  return found;
}

bool outside_batch(const std::string& dependency, const std::optional<std::string>& ns,
                   const BatchNamespaceIndex* batch) {
  // With no batch, or an empty one, every dependency is outside and must be read. In a batch, only
  // those classified NotInBatch are.
  return !batch || batch->empty() ||
         classify_batch_dependency(*batch, dependency, ns) == BatchDependency::NotInBatch;
}

// Judges the dependencies in the caller's order, so the first refused one
// decides; a document is decoded only when its turn comes.
void judge_dependencies(const DependencyTexts& found, const std::vector<std::string>& dependencies,
                        const std::optional<std::string>& ns, const BatchNamespaceIndex* batch) {
  for (const std::string& dependency : dependencies) {
    // A batch member is judged without a read: one in the same namespace passes whatever its
    // state, and one in another namespace is refused.
    if (batch && !batch->empty()) {
      const BatchDependency in_batch = classify_batch_dependency(*batch, dependency, ns);
      if (in_batch == BatchDependency::SameNamespace) continue;
      if (in_batch == BatchDependency::OtherNamespace) refuse_dependency();
    }
    const auto stored = found.find(dependency);
    // A dependency that was not loaded, or that is neither live nor archived, is refused.
    if (stored == found.end() || !stored->second) refuse_dependency();
    const Job job = redis_decode_job_text(*stored->second);
    // A live dependency passes in any status but Dead or Cancelled, leaving the dequeue to wait on
    // it. An archived one passes only when Complete. In both cases its namespace must equal the
    // new job's exactly.
    if (stored->second->live) {
      if (job.status == JobStatus::Dead || job.status == JobStatus::Cancelled ||
          !same_namespace(job.namespace_, ns)) {
        refuse_dependency();
      }
      continue;
    }
    if (job.status != JobStatus::Complete || !same_namespace(job.namespace_, ns)) refuse_dependency();
  }
}

}  // namespace

void redis_check_dependencies(const RedisStore& store, RedisConnection& conn,
                              const std::vector<std::string>& dependencies,
                              const std::optional<std::string>& ns, const BatchNamespaceIndex* batch) {
  // Only outside dependencies are read; with a null batch, that means all of them.
  std::vector<std::string> loaded;
  for (const std::string& dependency : dependencies) {
    if (outside_batch(dependency, ns, batch)) loaded.push_back(dependency);
  }
  judge_dependencies(load_dependency_texts(store, conn, loaded), dependencies, ns, batch);
}

ScriptReply redis_run_checked_insert(const RedisStore& store, RedisConnection& conn, const LuaScript& script,
                                     const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& dependencies,
                                     const std::optional<std::string>& ns) {
  // Without dependencies the script runs directly, with no WATCH and no transaction.
  if (dependencies.empty()) {
    std::vector<std::string_view> k(keys.begin(), keys.end());
    std::vector<std::string_view> a(args.begin(), args.end());
    return run_script(conn, script, RedisArgs(k), RedisArgs(a));
  }
  // The script runs inside the transaction, where a server that does not
  // know it could not load it: load it first.
  conn.command({"SCRIPT", "LOAD", script.source()});
  // The EVALSHA call is built by hand as sha1, key count, keys, then args, which gives the script
  // its KEYS and ARGV split. key_count is a named local because call holds a view into it while
  // the commands are sent.
  std::vector<std::string_view> call = {"EVALSHA", script.sha1()};
  const std::string key_count = std::to_string(keys.size());
  call.push_back(key_count);
  call.insert(call.end(), keys.begin(), keys.end());
  call.insert(call.end(), args.begin(), args.end());
  RedisCommands commands;
  commands.add(RedisArgs(call));
  // All dependencies are watched and judged, with no batch.
  std::vector<RedisReply> replies = write_checked(
      store, conn, dependencies, [&] { redis_check_dependencies(store, conn, dependencies, ns, nullptr); },
      commands);
  // The transaction holds only the EVALSHA, so its reply is the first and only one.
  return decode_script_reply(replies.at(0));
}

Job redis_enqueue(const RedisStore& store, EnqueueOptions options, int64_t now) {
  const std::vector<std::string> dependencies = distinct_dependencies(options.depends_on);
  Job job = new_job_from_options(std::move(options), now);
  const std::string document = serialized(store, job);
  RedisCommands commands;
  redis_new_job_commands(store, commands, job, dependencies, document);

  RedisConnection conn = open_redis_connection(store);
  // The EXEC replies are not needed; the job is returned as it was built, and a refused check
  // throws before anything is written.
  write_checked(
      store, conn, dependencies,
      [&] { redis_check_dependencies(store, conn, dependencies, job.namespace_, nullptr); }, commands);
  return job;
}

std::vector<Job> redis_enqueue_batch(const RedisStore& store, std::vector<EnqueueOptions> options,
                                     int64_t now) {
  // Empty options answer an empty vector without opening a connection.
  if (options.empty()) return {};
  std::vector<std::vector<std::string>> dependencies;
  dependencies.reserve(options.size());
  for (const EnqueueOptions& o : options) dependencies.push_back(distinct_dependencies(o.depends_on));
  std::vector<Job> jobs = jobs_from_enqueue_options(std::move(options), now);
  // The index of the batch's own jobs lets a job depend on another job of the same call, which has
  // no stored document yet.
  const BatchNamespaceIndex batch = index_batch_job_namespaces(jobs);

  RedisCommands commands;
  std::vector<std::string> outside;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < jobs.size(); ++i) {
    redis_new_job_commands(store, commands, jobs[i], dependencies[i], serialized(store, jobs[i]));
    for (const std::string& dependency : dependencies[i]) {
      // A dependency not written by this batch goes into outside once, however many jobs share it.
      // seen keeps the list free of repeats, in first-seen order.
      if (!batch.contains(dependency) && seen.insert(dependency).second) outside.push_back(dependency);
    }
  }

  RedisConnection conn = open_redis_connection(store);
  // All jobs' commands go in one pipeline or EXEC after one check, so a refused dependency of any
  // job writes none of the batch.
  write_checked(
      store, conn, outside,
      [&] {
        // Every dependency outside the batch in one read, then each job's
        // judged in batch order.
        const DependencyTexts found = load_dependency_texts(store, conn, outside);
        for (size_t i = 0; i < jobs.size(); ++i) {
          judge_dependencies(found, dependencies[i], jobs[i].namespace_, &batch);
        }
      },
      commands);
  return jobs;
}

RedisScriptCall redis_unique_insert_call(const RedisStore& store, const Job& job,
                                         const std::vector<std::string>& dependencies,
                                         std::string_view document) {
  const std::string pointer = redis_unique_key(store, job.namespace_, job.unique_key.value_or(""));
  const std::string prefix = job_key_prefix(store);
  const RedisKeys keys = store.keys();
  // The script reads KEYS by position, so this order is fixed. The subscription backlog key is
  // appended only for a topic subscription, and the debounce key comes last.
  std::vector<std::string> script_keys = {pointer,
                                          keys.job(job.id),
                                          keys.jobs_status(static_cast<int32_t>(JobStatus::Pending)),
                                          keys.queue_pending(job.queue),
                                          keys.jobs_by_queue(job.queue),
                                          keys.jobs_by_task(job.task_name),
                                          keys.jobs_all()};
  if (std::optional<TopicSubscription> pair = topic_subscription_from_metadata(job.notes)) {
    script_keys.push_back(keys.sub_pending(pair->topic, pair->subscription));
  }
  std::string debounce_slot = "0";
  if (std::optional<std::string> debounce = redis_job_debounce_key(store, job)) {
    script_keys.push_back(*debounce);
    // debounce_slot is the debounce key's 1-based position among the script's keys, or "0" when
    // there is none. With the 7 fixed keys and no subscription it is "8"; with a subscription it
    // is "9".
    debounce_slot = std::to_string(script_keys.size());
  }
  std::vector<std::string> args = {job.id,
                                   std::string(document),
                                   redis_queue_score(job),
                                   i64_to_string(job.created_at),
                                   std::to_string(dependencies.size()),
                                   prefix,
                                   std::string(kPending),
                                   std::string(kRunning),
                                   debounce_slot};
  // Each dependency goes as a triple: the job's depends_on key, the dependency id and the
  // dependency's dependents key. The fifth arg gives the number of triples.
  for (const std::string& dependency : dependencies) {
    args.push_back(keys.job_depends_on(job.id));
    args.push_back(dependency);
    args.push_back(keys.job_dependents(dependency));
  }

  return {std::move(script_keys), std::move(args)};
}

std::pair<Job, bool> redis_enqueue_unique(const RedisStore& store, EnqueueOptions options, int64_t now) {
  // Without a unique key this is the plain enqueue, reported as a new job (false).
  if (!options.unique_key) return {redis_enqueue(store, std::move(options), now), false};

  const std::string pointer = redis_unique_key(store, options.namespace_, *options.unique_key);
  const std::string prefix = job_key_prefix(store);
  RedisConnection conn = open_redis_connection(store);
  // The lookup is given the job key prefix and the Pending and Running names. A non-nil reply is
  // the holding job's document, answered with true and nothing written.
  const ScriptReply holder =
      run_script(conn, unique_lookup_script(), {pointer}, {prefix, kPending, kRunning});
  if (!holder.is_nil())
    return {decode_document(holder.text(), Unreadable::Fail, job_from_json).value(), true};

  // The job is built only after an empty lookup. The insert script can still find a holder written
  // in between, and that case is answered the same way below.
  const std::vector<std::string> dependencies = distinct_dependencies(options.depends_on);
  Job job = new_job_from_options(std::move(options), now);
  const std::string document = serialized(store, job);
  const RedisScriptCall call = redis_unique_insert_call(store, job, dependencies, document);
  const ScriptReply inserted = redis_run_checked_insert(store, conn, unique_insert_script(), call.keys,
                                                        call.args, dependencies, job.namespace_);
  // A nil reply means this call's job was written, so it is returned with false.
  if (inserted.is_nil()) return {std::move(job), false};
  return {decode_document(inserted.text(), Unreadable::Fail, job_from_json).value(), true};
}

std::optional<Job> RedisEnqueueOps::get_job(std::string_view id, const NamespaceScope& scope) const {
  return redis_get_job(store_, id, scope);
}

std::vector<std::optional<Job>> RedisEnqueueOps::get_jobs(std::span<const std::string> ids,
                                                          const NamespaceScope& scope) const {
  return redis_get_jobs(store_, ids, scope);
}

std::vector<std::optional<JobStatus>> RedisEnqueueOps::get_job_statuses(std::span<const std::string> ids,
                                                                        const NamespaceScope& scope) const {
  return redis_get_job_statuses(store_, ids, scope);
}

Job RedisEnqueueOps::enqueue(EnqueueOptions options, int64_t now) const {
  return redis_enqueue(store_, std::move(options), now);
}

std::pair<Job, bool> RedisEnqueueOps::enqueue_unique(EnqueueOptions options, int64_t now) const {
  return redis_enqueue_unique(store_, std::move(options), now);
}

Job RedisEnqueueOps::enqueue_debounced(EnqueueOptions options, const DebounceOptions& debounce,
                                       int64_t now) const {
  return redis_enqueue_debounced(store_, std::move(options), debounce, now);
}

std::vector<Job> RedisEnqueueOps::enqueue_batch(std::vector<EnqueueOptions> options, int64_t now) const {
  return redis_enqueue_batch(store_, std::move(options), now);
}

std::vector<std::pair<Job, bool>> RedisEnqueueOps::enqueue_batch_idempotent(
    std::vector<EnqueueOptions> options, int64_t now) const {
  std::vector<std::pair<Job, bool>> out;
  out.reserve(options.size());
  // Each option is its own unique enqueue with its own connection, in order. The batch is not
  // atomic: an error partway leaves the earlier jobs written and out discarded.
  for (EnqueueOptions& o : options) out.push_back(redis_enqueue_unique(store_, std::move(o), now));
  return out;
}

}  // namespace tarvel
