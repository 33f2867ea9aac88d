/*
 * Forwards each storage operation to the matching family of the handle's backend, after the checks
 * that hold on every backend. Many calls keyed by a job or dead-letter id first ask
 * job_id_can_exist and, for an id no row can have, answer at once (none, false, an empty list, a
 * thrown error or a shortened batch) without reaching the store. Id batches keep their input
 * length and order. Several batch calls return before the family when given nothing. Workflow
 * calls take a WorkflowStore and pass its scope to every run and node operation, while definition
 * lookups take no scope.
 */
#include "storage/storage_ops.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/checked.h"
#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "model/text_limits.h"

namespace tarvel {

// An impossible id answers none with no round trip; every other id goes to the enqueue family
// under the caller's scope.
std::optional<Job> storage_get_job(const Storage& storage, std::string_view id, const NamespaceScope& scope) {
  if (!job_id_can_exist(id)) return std::nullopt;
  return storage.families().enqueue->get_job(id, scope);
}

namespace {

// A read of many ids in which the ids no job can have are answered none
// without reaching the store: `read` answers the others, in their order.
template <typename Answer, typename Read>
std::vector<std::optional<Answer>> read_possible_ids(std::span<const std::string> ids, Read read) {
  // `possible` holds the ids worth asking and `positions` where each sat in `ids`, so answers can
  // be put back in place. Example: ids [a, x, c] with x impossible gives possible [a, c] and
  // positions [0, 2]; answers [A, none] fill found[0] = A and found[2] = none, and found[1] stays
  // none.
  std::vector<std::string> possible;
  std::vector<size_t> positions;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!job_id_can_exist(ids[i])) continue;
    possible.push_back(ids[i]);
    positions.push_back(i);
  }
  // Every slot starts as none, so skipped ids read as not found without further work.
  std::vector<std::optional<Answer>> found(ids.size());
  // An empty input, or one with only impossible ids, never calls `read`.
  if (possible.empty()) return found;
  std::vector<std::optional<Answer>> answers = read(std::span<const std::string>(possible));
  // Bounded by both sizes: a shorter answer list leaves the trailing positions none instead of
  // reading past its end, and extra answers are ignored.
  for (size_t i = 0; i < positions.size() && i < answers.size(); ++i) found[positions[i]] = std::move(answers[i]);
  return found;
}

}  // namespace

// The enqueue family sees only the possible ids; the result always has ids.size() entries in input
// order.
std::vector<std::optional<Job>> storage_get_jobs(const Storage& storage, std::span<const std::string> ids,
                                                 const NamespaceScope& scope) {
  return read_possible_ids<Job>(
      ids, [&](std::span<const std::string> possible) { return storage.families().enqueue->get_jobs(possible, scope); });
}

// The same split as storage_get_jobs, answering statuses instead of whole jobs.
std::vector<std::optional<JobStatus>> storage_get_job_statuses(const Storage& storage,
                                                               std::span<const std::string> ids,
                                                               const NamespaceScope& scope) {
  return read_possible_ids<JobStatus>(ids, [&](std::span<const std::string> possible) {
    return storage.families().enqueue->get_job_statuses(possible, scope);
  });
}

// Chooses the family call from the normalised route. The Debounced route dereferences
// `ready.debounce`, so that route expects it set; Unique keeps only the job from enqueue_unique's
// pair.
Job storage_enqueue(const Storage& storage, NormalisedEnqueue ready, int64_t now) {
  const EnqueueOps& enqueue = *storage.families().enqueue;
  switch (ready.route) {
    case EnqueueRoute::Debounced:
      return enqueue.enqueue_debounced(std::move(ready.options), *ready.debounce, now);
    case EnqueueRoute::Unique:
      // The pair's second member is dropped here; callers needing it use storage_enqueue_unique.
      return enqueue.enqueue_unique(std::move(ready.options), now).first;
    case EnqueueRoute::Plain:
      break;
  }
  // Plain, and any route value outside the three named, reaches the plain enqueue.
  return enqueue.enqueue(std::move(ready.options), now);
}

// Raw options always take the plain enqueue; no route is consulted.
Job storage_enqueue(const Storage& storage, EnqueueOptions options, int64_t now) {
  return storage.families().enqueue->enqueue(std::move(options), now);
}

// The family's pair is returned unchanged, its flag included.
std::pair<Job, bool> storage_enqueue_unique(const Storage& storage, EnqueueOptions options, int64_t now) {
  return storage.families().enqueue->enqueue_unique(std::move(options), now);
}

Job storage_enqueue_debounced(const Storage& storage, EnqueueOptions options, const DebounceOptions& debounce,
                              int64_t now) {
  return storage.families().enqueue->enqueue_debounced(std::move(options), debounce, now);
}

// No id or emptiness check: the whole vector is moved to the family, which builds the jobs.
std::vector<Job> storage_enqueue_batch(const Storage& storage, std::vector<EnqueueOptions> options,
                                       int64_t now) {
  return storage.families().enqueue->enqueue_batch(std::move(options), now);
}

// One pair per option, as the family reports it.
std::vector<std::pair<Job, bool>> storage_enqueue_batch_idempotent(const Storage& storage,
                                                                   std::vector<EnqueueOptions> options,
                                                                   int64_t now) {
  return storage.families().enqueue->enqueue_batch_idempotent(std::move(options), now);
}

// The count is whatever the job-control family reports archiving for `cutoff`.
uint64_t storage_archive_old_jobs(const Storage& storage, int64_t cutoff) {
  return storage.families().job_control->archive_old_jobs(cutoff);
}

// ---- job control ----------------------------------------------------------------------

bool storage_cancel_job(const Storage& storage, std::string_view job_id, const NamespaceScope& scope,
                        int64_t now) {
  // An impossible id answers false without a store call; possible ids are cancelled under the
  // scope at `now`.
  if (!job_id_can_exist(job_id)) return false;
  return storage.families().job_control->cancel_job(job_id, scope, now);
}

// Unlike cancel, requeue takes no namespace scope; only the id check precedes the family call.
bool storage_requeue_job(const Storage& storage, std::string_view job_id, int64_t now) {
  if (!job_id_can_exist(job_id)) return false;
  return storage.families().job_control->requeue_job(job_id, now);
}

// False for an impossible id; no request is recorded for it.
bool storage_request_cancel(const Storage& storage, std::string_view job_id, const NamespaceScope& scope) {
  if (!job_id_can_exist(job_id)) return false;
  return storage.families().job_control->request_cancel(job_id, scope);
}

bool storage_is_cancel_requested(const Storage& storage, std::string_view job_id,
                                 const NamespaceScope& scope) {
  // An id that cannot exist can never have a request, so false is answered without the store.
  if (!job_id_can_exist(job_id)) return false;
  return storage.families().job_control->is_cancel_requested(job_id, scope);
}

std::vector<std::string> storage_cancel_requested_among(const Storage& storage,
                                                        std::span<const std::string> job_ids) {
  // An empty list answers empty without reaching the family; the ids are not filtered for
  // possibility here.
  if (job_ids.empty()) return {};
  return storage.families().job_control->cancel_requested_among(job_ids);
}

void storage_update_progress(const Storage& storage, std::string_view job_id, int64_t progress,
                             const NamespaceScope& scope) {
  // For an id no job can have the caller gets job_not_found, since this call returns nothing that
  // could carry a missing row.
  if (!job_id_can_exist(job_id)) {
    check_progress_range(progress);  // the range is refused first, as for any id
    throw QueueError::job_not_found(std::string(job_id));
  }
  storage.families().job_control->update_progress(job_id, progress, scope);
}

void storage_check_progress(int64_t progress) {
  // The same range check, with no store, for callers that validate before reaching one.
  check_progress_range(progress);
}

std::vector<std::string> storage_get_dependencies(const Storage& storage, std::string_view job_id,
                                                  const NamespaceScope& scope) {
  // An impossible id has no dependency rows, so an empty list answers it.
  if (!job_id_can_exist(job_id)) return {};
  return storage.families().job_control->get_dependencies(job_id, scope);
}

std::vector<std::string> storage_get_dependents(const Storage& storage, std::string_view job_id,
                                                const NamespaceScope& scope) {
  // Same short-circuit as dependencies, for the reverse edge.
  if (!job_id_can_exist(job_id)) return {};
  return storage.families().job_control->get_dependents(job_id, scope);
}

std::vector<JobError> storage_get_job_errors(const Storage& storage, std::string_view job_id,
                                             const NamespaceScope& scope) {
  if (!job_id_can_exist(job_id)) return {};
  // Errors are read through the observability family, not the job-control one.
  return storage.families().observability->get_job_errors(job_id, scope);
}

uint64_t storage_revoke_task(const Storage& storage, std::string_view task_name, int64_t now) {
  // The count comes from the family; no check is made on the task name.
  return storage.families().job_control->revoke_task(task_name, now);
}

uint64_t storage_purge_queue(const Storage& storage, std::string_view queue, int64_t now) {
  // Purges through the job-control family; the queue name is passed as given.
  return storage.families().job_control->purge_queue(queue, now);
}

void storage_record_replay_history(const Storage& storage, std::string_view original_job_id,
                                   std::string_view replay_job_id,
                                   const std::optional<Bytes>& original_result,
                                   const std::optional<Bytes>& replay_result,
                                   const std::optional<std::string>& original_error,
                                   const std::optional<std::string>& replay_error, int64_t now) {
  // No id check on either id, so every call reaches the store.
  storage.families().observability->record_replay_history(original_job_id, replay_job_id, original_result,
                                                          replay_result, original_error, replay_error, now);
}

std::vector<ReplayHistoryEntry> storage_get_replay_history(const Storage& storage,
                                                           std::string_view original_job_id) {
  // Only the original id is checked; an impossible one has no history.
  if (!job_id_can_exist(original_job_id)) return {};
  return storage.families().observability->get_replay_history(original_job_id);
}

// ---- dispatch -------------------------------------------------------------------------

std::optional<Job> storage_dequeue_next(const Storage& storage, const std::vector<std::string>& queues,
                                        int64_t now, const NamespaceScope& scope,
                                        const DispatchOrder& order) {
  // Dispatch calls forward with no id or queue checks; queues, scope and order reach the family as
  // given.
  return storage.families().dispatch->dequeue_next(queues, now, scope, order);
}

std::vector<Job> storage_dequeue_batch(const Storage& storage, const std::vector<std::string>& queues,
                                       int64_t now, const NamespaceScope& scope, size_t limit,
                                       const DispatchOrder& order) {
  // `limit` is passed as given, so the family decides how a zero limit is treated.
  return storage.families().dispatch->dequeue_batch(queues, now, scope, limit, order);
}

std::vector<ClaimedJob> storage_dequeue_claim_batch(const Storage& storage,
                                                    const std::vector<std::string>& queues, int64_t now,
                                                    const NamespaceScope& scope, const DequeueLimit& limit,
                                                    const DispatchOrder& order, std::string_view owner) {
  // The claim variants also carry the owner, passed on unchanged with the limit and order.
  return storage.families().dispatch->dequeue_claim_batch(queues, now, scope, limit, order, owner);
}

std::optional<ClaimedJob> storage_dequeue_claim_next(const Storage& storage,
                                                     const std::vector<std::string>& queues, int64_t now,
                                                     const NamespaceScope& scope, const DispatchOrder& order,
                                                     std::string_view owner) {
  // Single-job form of the claim; the owner is passed on unchanged.
  return storage.families().dispatch->dequeue_claim_next(queues, now, scope, order, owner);
}

std::optional<int64_t> storage_claim_execution(const Storage& storage, std::string_view job_id,
                                               std::string_view owner, int64_t now) {
  // No job_id_can_exist check here, unlike the reclaim and take-over calls below.
  return storage.families().dispatch->claim_execution(job_id, owner, now);
}

std::vector<std::optional<int64_t>> storage_claim_executions(const Storage& storage,
                                                             const std::vector<std::string>& job_ids,
                                                             std::string_view owner, int64_t now) {
  // The ids are forwarded unfiltered; the answer list is the family's.
  return storage.families().dispatch->claim_executions(job_ids, owner, now);
}

bool storage_take_rate_limit_token(const Storage& storage, std::string_view key, double max_tokens,
                                   double refill_rate, int64_t now) {
  // Token bucket parameters and `now` are passed straight to the dispatch family.
  return storage.families().dispatch->take_rate_limit_token(key, max_tokens, refill_rate, now);
}

int64_t storage_count_running_by_task(const Storage& storage, std::string_view task_name,
                                      const NamespaceScope& scope) {
  // Counts through the dispatch family under the scope.
  return storage.families().dispatch->count_running_by_task(task_name, scope);
}

void storage_reschedule_job(const Storage& storage, std::string_view job_id, int64_t scheduled_at,
                            const NamespaceScope& scope) {
  // No id check: an impossible id still reaches the family.
  storage.families().dispatch->reschedule_job(job_id, scheduled_at, scope);
}

void storage_clear_execution_claim(const Storage& storage, std::string_view job_id,
                                   const NamespaceScope& scope) {
  // Forwarded without an id check, like reschedule.
  storage.families().dispatch->clear_execution_claim(job_id, scope);
}

bool storage_release_attempt_claim(const Storage& storage, std::string_view job_id, std::string_view owner,
                                   int64_t epoch) {
  // `owner` and `epoch` are forwarded as given; the family's answer is returned.
  return storage.families().dispatch->release_attempt_claim(job_id, owner, epoch);
}

std::vector<std::string> storage_put_back_attempts(const Storage& storage, std::vector<AttemptPutBack> attempts,
                                                   const NamespaceScope& scope, int64_t now) {
  // Attempts whose job id cannot exist are dropped first, on the by-value copy so the caller's
  // vector is untouched; the returned ids can only come from those that remain.
  std::erase_if(attempts, [](const AttemptPutBack& a) { return !job_id_can_exist(a.job_id); });
  return storage.families().dispatch->put_back_attempts(attempts, scope, now);
}

// ---- job outcomes ---------------------------------------------------------------------

AttemptWrite storage_complete_job(const Storage& storage, std::string_view job_id,
                                  const std::optional<Bytes>& result, const AttemptClaim& claim,
                                  const NamespaceScope& scope, int64_t now) {
  // Single completion goes straight to the outcome family with its claim.
  return storage.families().outcomes->complete_job(job_id, result, claim, scope, now);
}

AttemptWrite storage_complete_jobs_batch(const Storage& storage, const std::vector<JobSuccess>& successes,
                                         const NamespaceScope& scope, int64_t now, size_t* finalised) {
  // The short form: empty breaker tasks select the plain batch path, and `none` is a throwaway
  // BreakerReads that only receives the reset; `join` is left to its default.
  BreakerReads none;
  return storage_complete_jobs_batch(storage, successes, scope, now, finalised, {}, none);
}

AttemptWrite storage_complete_jobs_batch(const Storage& storage, const std::vector<JobSuccess>& successes,
                                         const NamespaceScope& scope, int64_t now, size_t* finalised,
                                         const std::vector<std::string>& breaker_tasks,
                                         BreakerReads& breakers, const JoinSuccesses& join) {
  // `done` is passed by reference to the family, so it holds the count finalised so far even if
  // the family throws.
  size_t done = 0;
  // Cleared before the call so reads left from an earlier call never reach the caller with this
  // call's result.
  breakers.reset();
  try {
    const OutcomeOps& ops = *storage.families().outcomes;
    // Without breaker tasks the plain batch runs and `breakers` stays empty; with them the breaker
    // variant also fills `breakers` and takes `join`.
    const AttemptWrite written =
        breaker_tasks.empty()
            ? ops.complete_jobs_batch(successes, scope, now, done)
            : ops.complete_jobs_batch_with_breakers(successes, scope, now, done, breaker_tasks, breakers,
                                                    join);
    // `finalised` is optional; a null pointer skips the report.
    if (finalised != nullptr) *finalised = done;
    return written;
  } catch (...) {
    if (finalised != nullptr) *finalised = done;
    breakers.reset();
    throw;
  }
}

void storage_record_job_error(const Storage& storage, std::string_view job_id, int32_t attempt,
                              std::string_view error, const NamespaceScope& scope, int64_t now) {
  // Job errors are written through the outcome family; there is no id check.
  storage.families().outcomes->record_job_error(job_id, attempt, error, scope, now);
}

AttemptWrite storage_retry_job(const Storage& storage, std::string_view job_id, int64_t retry_at,
                               const AttemptClaim& claim, const NamespaceScope& scope) {
  // `retry_at` and the claim go to the family, whose AttemptWrite is returned as is.
  return storage.families().outcomes->retry_job(job_id, retry_at, claim, scope);
}

AttemptWrite storage_mark_job_cancelled(const Storage& storage, std::string_view job_id,
                                        const AttemptClaim& claim, const NamespaceScope& scope, int64_t now) {
  // Cancellation of a claimed attempt, forwarded with its claim and scope.
  return storage.families().outcomes->mark_job_cancelled(job_id, claim, scope, now);
}

bool storage_check_attempt_fence(const Storage& storage, std::string_view job_id, const AttemptClaim& claim,
                                 const NamespaceScope& scope) {
  // The fence answer is the family's boolean, with no local check first.
  return storage.families().outcomes->check_attempt_fence(job_id, claim, scope);
}

AttemptWrite storage_move_to_dead_letter(const Storage& storage, const Job& job, std::string_view error,
                                         const std::optional<std::string>& marker, bool shed,
                                         const AttemptClaim& claim, int64_t now) {
  // The `shed` flag and optional marker are passed as the caller gives them.
  return storage.families().outcomes->move_to_dead_letter(job, error, marker, shed, claim, now);
}

AttemptWrite storage_shed_to_dead_letter(const Storage& storage, const Job& job, std::string_view error,
                                         std::string_view marker, const AttemptClaim& claim, int64_t now) {
  // The shed form reuses move_to_dead_letter: the marker becomes a present optional and shed is
  // fixed to true.
  return storage.families().outcomes->move_to_dead_letter(job, error, std::string(marker), /*shed=*/true,
                                                          claim, now);
}

void storage_record_task_metric(const Storage& storage, std::string_view task_name, std::string_view job_id,
                                int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                                const NamespaceScope& scope, int64_t now) {
  // All metric fields reach the outcome family in the order given.
  storage.families().outcomes->record_task_metric(task_name, job_id, wall_time_ns, memory_bytes, succeeded,
                                                  scope, now);
}

std::optional<CircuitBreakerState> storage_get_circuit_breaker(const Storage& storage,
                                                               std::string_view task_name) {
  // Circuit breaker reads and writes go to the outcome family, keyed by task name.
  return storage.families().outcomes->get_circuit_breaker(task_name);
}

std::vector<CircuitBreakerState> storage_list_circuit_breakers(const Storage& storage) {
  return storage.families().outcomes->list_circuit_breakers();
}

void storage_save_circuit_breaker(const Storage& storage, const CircuitBreakerState& state) {
  storage.families().outcomes->save_circuit_breaker(state);
}

std::optional<std::string> storage_breaker_task_refusal(const Storage& storage, std::string_view task_name) {
  // The optional text is the family's; none and some are passed through unchanged.
  return storage.families().outcomes->breaker_task_refusal(task_name);
}

std::optional<std::string> storage_get_setting(const Storage& storage, std::string_view key) {
  // Settings reads and writes go to the settings family with no key checks.
  return storage.families().settings->get_setting(key);
}

void storage_set_setting(const Storage& storage, std::string_view key, std::string_view value, int64_t now) {
  storage.families().settings->set_setting(key, value, now);
}

void storage_register_periodic(const Storage& storage, const PeriodicEntry& entry) {
  // Periodic entries are managed by the periodic family; names are passed as given.
  storage.families().periodic->register_periodic(entry);
}

std::vector<PeriodicEntry> storage_list_periodic(const Storage& storage) {
  return storage.families().periodic->list_periodic();
}

bool storage_delete_periodic(const Storage& storage, std::string_view name) {
  return storage.families().periodic->delete_periodic(name);
}

bool storage_set_periodic_enabled(const Storage& storage, std::string_view name, bool enabled) {
  return storage.families().periodic->set_periodic_enabled(name, enabled);
}

std::vector<PeriodicEntry> storage_list_due_periodic(const Storage& storage, int64_t now) {
  // Due entries are those the family selects for `now`.
  return storage.families().periodic->list_due_periodic(now);
}

bool storage_update_periodic_schedule(const Storage& storage, std::string_view name, int64_t last_run,
                                      int64_t next_run, int64_t listed_next_run) {
  // All three times are passed on, including `listed_next_run`, and the family's boolean is
  // returned.
  return storage.families().periodic->update_periodic_schedule(name, last_run, next_run, listed_next_run);
}

// ---- listings, statistics and the dead-letter queue -----------------------------------

std::vector<Job> storage_list_jobs(const Storage& storage, const JobsListing& filter, int64_t limit,
                                   int64_t offset) {
  // Listings forward the filter, limit and offset unchanged; the filter carries the scope.
  return storage.families().listings->list_jobs(filter, limit, offset);
}

std::vector<Job> storage_list_jobs_filtered(const Storage& storage, const JobsListing& filter, int64_t limit,
                                            int64_t offset) {
  // The filtered listing has its own family method.
  return storage.families().listings->list_jobs_filtered(filter, limit, offset);
}

std::vector<Job> storage_list_jobs_after(const Storage& storage, const JobsListing& filter, int64_t limit) {
  // Keyset form: no offset, the filter carries the position.
  return storage.families().listings->list_jobs_after(filter, limit);
}

std::vector<Job> storage_list_jobs_filtered_after(const Storage& storage, const JobsListing& filter,
                                                  int64_t limit) {
  return storage.families().listings->list_jobs_after(filter, limit);
}

std::vector<Job> storage_list_archived(const Storage& storage, int64_t limit, int64_t offset,
                                       const NamespaceScope& scope) {
  // Archived listings take the scope as a separate argument, unlike the job listings.
  return storage.families().listings->list_archived(limit, offset, scope);
}

std::vector<Job> storage_list_archived_after(const Storage& storage, int64_t limit,
                                             const std::optional<KeysetCursor>& cursor,
                                             const NamespaceScope& scope) {
  // Keyset form of the archived listing; a null cursor is passed on as given.
  return storage.families().listings->list_archived_after(limit, cursor, scope);
}

QueueStats storage_stats(const Storage& storage, const NamespaceScope& scope) {
  // Whole-store statistics under the scope.
  return storage.families().listings->stats(scope);
}

QueueStats storage_stats_by_queue(const Storage& storage, std::string_view queue,
                                  const NamespaceScope& scope) {
  // Statistics for one queue; the name is not checked here.
  return storage.families().listings->stats_by_queue(queue, scope);
}

std::map<std::string, QueueStats> storage_stats_all_queues(const Storage& storage,
                                                           const NamespaceScope& scope) {
  // One entry per queue as the family keys them.
  return storage.families().listings->stats_all_queues(scope);
}

int64_t storage_count_pending_by_queue(const Storage& storage, std::string_view queue) {
  // Counted without a scope argument.
  return storage.families().listings->count_pending_by_queue(queue);
}

std::string storage_retry_dead(const Storage& storage, std::string_view dead_letter_id,
                               const NamespaceScope& scope, int64_t now) {
  // An entry id is a UUID as a job id is: one that no row can have is missing.
  if (!job_id_can_exist(dead_letter_id)) throw QueueError::job_not_found(std::string(dead_letter_id));
  // A possible id is retried under the scope; the string returned is the family's.
  return storage.families().dead_letters->retry_dead(dead_letter_id, scope, now);
}

bool storage_delete_dead(const Storage& storage, std::string_view dead_letter_id,
                         const NamespaceScope& scope) {
  // An impossible entry id answers false, as there is nothing to delete.
  if (!job_id_can_exist(dead_letter_id)) return false;
  return storage.families().dead_letters->delete_dead(dead_letter_id, scope);
}

std::vector<DeadJobEntry> storage_dead_letters(const Storage& storage, int64_t limit, int64_t offset,
                                               const NamespaceScope& scope) {
  // Offset pages of the dead-letter queue under the scope.
  return storage.families().dead_letters->dead_letters(limit, offset, scope);
}

std::vector<DeadJobEntry> storage_dead_letters_after(const Storage& storage, int64_t limit,
                                                     const std::optional<KeysetCursor>& cursor,
                                                     const NamespaceScope& scope) {
  // Keyset pages; the cursor reaches the family unchanged.
  return storage.families().dead_letters->dead_letters_after(limit, cursor, scope);
}

std::vector<DeadJobEntry> storage_dead_letters_by_task(const Storage& storage, std::string_view task_name,
                                                       int64_t limit, int64_t offset,
                                                       const NamespaceScope& scope) {
  // Dead letters of one task, paged by limit and offset.
  return storage.families().dead_letters->dead_letters_by_task(task_name, limit, offset, scope);
}

uint64_t storage_purge_dead_by_task(const Storage& storage, std::string_view task_name) {
  // Purges by task name with no scope.
  return storage.families().dead_letters->purge_dead_by_task(task_name);
}

std::vector<DeadJobEntry> storage_list_dlq_retry_candidates(const Storage& storage, int64_t cutoff,
                                                            int32_t max_attempts,
                                                            std::vector<std::string> queues,
                                                            const NamespaceScope& scope, int64_t limit) {
  // The queue list is moved into the family call; cutoff, attempt bound, scope and limit pass as
  // given.
  return storage.families().dead_letters->list_dlq_retry_candidates(cutoff, max_attempts, std::move(queues),
                                                                    scope, limit);
}

// ---- coordination and observability ---------------------------------------------------

bool storage_set_setting_if(const Storage& storage, std::string_view key,
                            const std::optional<std::string>& expected, std::string_view value, int64_t now) {
  // `expected` is passed on as an optional, absent as well as present; the boolean is the family's
  // outcome.
  return storage.families().settings->set_setting_if(key, expected, value, now);
}

bool storage_delete_setting(const Storage& storage, std::string_view key) {
  return storage.families().settings->delete_setting(key);
}

std::map<std::string, std::string> storage_list_settings(const Storage& storage) {
  // The whole settings map from the family.
  return storage.families().settings->list_settings();
}

void storage_pause_queue(const Storage& storage, std::string_view queue_name, int64_t now) {
  // Pausing records `now`; resuming takes no time.
  storage.families().coordination->pause_queue(queue_name, now);
}

void storage_resume_queue(const Storage& storage, std::string_view queue_name) {
  storage.families().coordination->resume_queue(queue_name);
}

std::vector<std::string> storage_list_paused_queues(const Storage& storage) {
  // Paused queue names as the family lists them.
  return storage.families().coordination->list_paused_queues();
}

bool storage_acquire_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id,
                          int64_t ttl_ms, int64_t now) {
  // Lock acquisition and extension forward owner, ttl_ms and now; the booleans are the family's.
  return storage.families().coordination->acquire_lock(lock_name, owner_id, ttl_ms, now);
}

bool storage_extend_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id,
                         int64_t ttl_ms, int64_t now) {
  return storage.families().coordination->extend_lock(lock_name, owner_id, ttl_ms, now);
}

bool storage_release_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id) {
  // Release takes no time argument.
  return storage.families().coordination->release_lock(lock_name, owner_id);
}

std::optional<LockRow> storage_get_lock_info(const Storage& storage, std::string_view lock_name) {
  // None when the family has no row for the lock name.
  return storage.families().coordination->get_lock_info(lock_name);
}

void storage_register_worker(const Storage& storage, const WorkerRegistration& registration, int64_t now) {
  // Worker registration and heartbeats go to the coordination family with `now`.
  storage.families().coordination->register_worker(registration, now);
}

std::vector<WorkerRow> storage_list_workers(const Storage& storage) {
  return storage.families().coordination->list_workers();
}

bool storage_worker_heartbeat(const Storage& storage, std::string_view worker_id,
                              const std::optional<std::string>& resource_health, int64_t now) {
  // `resource_health` is optional and passed through as given.
  return storage.families().coordination->worker_heartbeat(worker_id, resource_health, now);
}

void storage_set_worker_status(const Storage& storage, std::string_view worker_id, bool draining) {
  // `draining` is forwarded as the new status flag.
  storage.families().coordination->set_worker_status(worker_id, draining);
}

void storage_deregister_worker(const Storage& storage, std::string_view worker_id) {
  // Removes the worker through the family with no other cleanup here.
  storage.families().coordination->deregister_worker(worker_id);
}

std::vector<std::string> storage_reap_dead_workers(const Storage& storage, int64_t now) {
  // The reaped ids are the family's answer for `now`.
  return storage.families().coordination->reap_dead_workers(now);
}

std::vector<std::string> storage_list_live_workers(const Storage& storage, int64_t cutoff) {
  // Live workers are those the family counts against `cutoff`.
  return storage.families().coordination->list_live_workers(cutoff);
}

void storage_write_task_log(const Storage& storage, std::string_view job_id, std::string_view task_name,
                            std::string_view level, std::string_view message,
                            const std::optional<std::string>& extra, const NamespaceScope& scope,
                            int64_t now) {
  // Log writes have no id check, so every write reaches the store.
  storage.families().observability->write_task_log(job_id, task_name, level, message, extra, scope, now);
}

std::vector<TaskLogRow> storage_get_task_logs(const Storage& storage, std::string_view job_id,
                                              const NamespaceScope& scope) {
  // An impossible id has no logs, so empty is answered without the store.
  if (!job_id_can_exist(job_id)) return {};
  return storage.families().observability->get_task_logs(job_id, scope);
}

std::vector<TaskLogRow> storage_query_task_logs(const Storage& storage,
                                                const std::optional<std::string>& task_name,
                                                const std::optional<std::string>& level, int64_t since,
                                                int64_t limit, const NamespaceScope& scope) {
  // The optional task name and level filters are passed on unchanged.
  return storage.families().observability->query_task_logs(task_name, level, since, limit, scope);
}

std::vector<TaskMetricRow> storage_get_metrics(const Storage& storage,
                                               const std::optional<std::string>& task_name, int64_t since,
                                               const NamespaceScope& scope) {
  // Metrics are read with an optional task name and `since`, under the scope.
  return storage.families().observability->get_metrics(task_name, since, scope);
}

// ---- workflows ------------------------------------------------------------------------------

namespace {

// The workflow family of the store's storage; each call below passes `store.scope` itself where
// the operation takes one.
const WorkflowOps& workflows(const WorkflowStore& store) {
  return *store.storage.families().workflows;
}

}  // namespace

std::optional<WorkflowRun> storage_get_workflow_run(const WorkflowStore& store, std::string_view run_id) {
  // A run read under the store's scope; none when the family finds no run.
  return workflows(store).get_workflow_run(run_id, store.scope);
}

std::vector<WorkflowRun> storage_get_child_workflow_runs(const WorkflowStore& store,
                                                         std::string_view parent_run_id) {
  // Children of a parent run, under the same scope.
  return workflows(store).get_child_workflow_runs(parent_run_id, store.scope);
}

std::vector<WorkflowRun> storage_list_workflow_runs(const WorkflowStore& store,
                                                    const WorkflowRunFilter& filter, int64_t limit,
                                                    int64_t offset) {
  // Offset listing of runs, with the scope added from the store.
  return workflows(store).list_workflow_runs(filter, limit, offset, store.scope);
}

std::vector<WorkflowRun> storage_list_workflow_runs_after(const WorkflowStore& store,
                                                          const WorkflowRunFilter& filter, int64_t limit,
                                                          const std::optional<KeysetCursor>& cursor) {
  // Keyset listing; the cursor is passed as given.
  return workflows(store).list_workflow_runs_after(filter, limit, cursor, store.scope);
}

void storage_insert_workflow_run(const WorkflowStore& store, const WorkflowRun& run) {
  // Inserts under the store's scope.
  workflows(store).insert_workflow_run(run, store.scope);
}

void storage_update_workflow_run_state(const WorkflowStore& store, std::string_view run_id,
                                       WorkflowState state, const std::optional<std::string>& error) {
  // Unguarded state change; the guarded one is transition below.
  workflows(store).update_workflow_run_state(run_id, state, error, store.scope);
}

void storage_set_workflow_run_completed_at(const WorkflowStore& store, std::string_view run_id,
                                           int64_t completed_at) {
  // Sets completed_at alone, under the scope.
  workflows(store).set_workflow_run_completed_at(run_id, completed_at, store.scope);
}

bool storage_transition_workflow_run(const WorkflowStore& store, std::string_view run_id,
                                     const WorkflowRunTransition& transition) {
  // Returns the family's answer for the guarded transition.
  return workflows(store).transition_workflow_run(run_id, transition, store.scope);
}

std::optional<WorkflowNode> storage_get_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                                      std::string_view node_name) {
  // Node reads take the scope as well as the run id.
  return workflows(store).get_workflow_node(run_id, node_name, store.scope);
}

std::vector<WorkflowNode> storage_get_workflow_nodes(const WorkflowStore& store, std::string_view run_id) {
  return workflows(store).get_workflow_nodes(run_id, store.scope);
}

std::vector<WorkflowNode> storage_get_workflow_nodes_with_prefix(const WorkflowStore& store,
                                                                 std::string_view run_id,
                                                                 std::string_view prefix) {
  // The prefix is passed unchanged to the family.
  return workflows(store).get_workflow_nodes_with_prefix(run_id, prefix, store.scope);
}

void storage_insert_workflow_node(const WorkflowStore& store, const WorkflowNode& node) {
  // Single node insert under the scope.
  workflows(store).insert_workflow_node(node, store.scope);
}

void storage_insert_workflow_node_batch(const WorkflowStore& store, const std::vector<WorkflowNode>& nodes) {
  // The batch is forwarded even when empty, unlike the node update batches below.
  workflows(store).insert_workflow_node_batch(nodes, store.scope);
}

void storage_set_workflow_node_job_id(const WorkflowStore& store, std::string_view run_id,
                                      std::string_view node_name, std::string_view job_id) {
  workflows(store).set_workflow_node_job_id(run_id, node_name, job_id, store.scope);
}

void storage_set_workflow_node_job_ids(const WorkflowStore& store, std::string_view run_id,
                                       const std::vector<NodeJobId>& node_jobs) {
  // An empty batch returns before the family, so no statement is run for it.
  if (node_jobs.empty()) return;
  workflows(store).set_workflow_node_job_ids(run_id, node_jobs, store.scope);
}

void storage_complete_workflow_nodes(const WorkflowStore& store, std::string_view run_id,
                                     const std::vector<NodeCompletion>& completions, int64_t completed_at) {
  // Same early return for an empty list of completions.
  if (completions.empty()) return;
  workflows(store).complete_workflow_nodes(run_id, completions, completed_at, store.scope);
}

void storage_fail_workflow_nodes(const WorkflowStore& store, std::string_view run_id,
                                 const std::vector<NodeFailure>& failures) {
  // Same early return for an empty list of failures.
  if (failures.empty()) return;
  workflows(store).fail_workflow_nodes(run_id, failures, store.scope);
}

void storage_fail_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                std::string_view node_name, std::string_view error) {
  // A single failure is forwarded without a batch wrapper.
  workflows(store).fail_workflow_node(run_id, node_name, error, store.scope);
}

void storage_set_workflow_node_running(const WorkflowStore& store, std::string_view run_id,
                                       std::string_view node_name, int64_t started_at) {
  workflows(store).set_workflow_node_running(run_id, node_name, started_at, store.scope);
}

void storage_set_workflow_nodes_running(const WorkflowStore& store, std::string_view run_id,
                                        const std::vector<std::string>& node_names, int64_t started_at) {
  // No names means nothing to mark; the family is not called.
  if (node_names.empty()) return;
  workflows(store).set_workflow_nodes_running(run_id, node_names, started_at, store.scope);
}

void storage_complete_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                    std::string_view node_name, int64_t completed_at,
                                    const std::optional<std::string>& result_hash) {
  // `result_hash` may be absent and is passed through as given.
  workflows(store).complete_workflow_node(run_id, node_name, completed_at, result_hash, store.scope);
}

void storage_set_workflow_node_status(const WorkflowStore& store, std::string_view run_id,
                                      std::string_view node_name, NodeStatus status) {
  // Sets the node's status under the scope.
  workflows(store).set_workflow_node_status(run_id, node_name, status, store.scope);
}

void storage_set_workflow_node_compensated(const WorkflowStore& store, std::string_view run_id,
                                           std::string_view node_name, int64_t completed_at) {
  // Compensation completed, stamped with `completed_at`.
  workflows(store).set_workflow_node_compensated(run_id, node_name, completed_at, store.scope);
}

void storage_set_workflow_node_fan_out_count(const WorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, int32_t count) {
  // The count is passed through unchanged.
  workflows(store).set_workflow_node_fan_out_count(run_id, node_name, count, store.scope);
}

void storage_set_workflow_node_compensating(const WorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::string_view compensation_job_id,
                                            int64_t started_at) {
  // Compensation start records the compensation job id and start time.
  workflows(store).set_workflow_node_compensating(run_id, node_name, compensation_job_id, started_at,
                                                  store.scope);
}

void storage_set_workflow_node_compensation_failed(const WorkflowStore& store, std::string_view run_id,
                                                   std::string_view node_name, std::string_view error,
                                                   int64_t completed_at) {
  // Error and time are both recorded for a failed compensation.
  workflows(store).set_workflow_node_compensation_failed(run_id, node_name, error, completed_at, store.scope);
}

bool storage_finalize_fan_out_node(const WorkflowStore& store, std::string_view run_id,
                                   std::string_view node_name, bool succeeded,
                                   const std::optional<std::string>& error, int64_t completed_at) {
  // The boolean is the family's answer; `error` is optional and `succeeded` picks the outcome.
  return workflows(store).finalize_fan_out_node(run_id, node_name, succeeded, error, completed_at,
                                                store.scope);
}

std::optional<WorkflowDefinition> storage_get_workflow_definition_by_name(const WorkflowStore& store,
                                                                          std::string_view name,
                                                                          std::optional<int32_t> version) {
  // Definition lookups take no scope; an absent version is passed on as given.
  return workflows(store).get_workflow_definition_by_name(name, version);
}

std::optional<WorkflowDefinition> storage_get_workflow_definition(const WorkflowStore& store,
                                                                  std::string_view id) {
  // By id, again without a scope.
  return workflows(store).get_workflow_definition(id);
}

bool storage_insert_workflow_definition(const WorkflowStore& store, const WorkflowDefinition& definition) {
  // The family's boolean is returned unchanged.
  return workflows(store).insert_workflow_definition(definition);
}

// ---- retention and purges -----------------------------------------------------------

uint64_t storage_purge_dead(const Storage& storage, int64_t cutoff) {
  // Purges forward a cutoff and return the family's count.
  return storage.families().purges->purge_dead(cutoff);
}

uint64_t storage_purge_completed(const Storage& storage, int64_t cutoff) {
  return storage.families().purges->purge_completed(cutoff);
}

uint64_t storage_purge_completed_with_ttl(const Storage& storage, std::optional<int64_t> window_cutoff,
                                          int64_t now) {
  // An absent window cutoff is passed on as given, alongside `now`.
  return storage.families().purges->purge_completed_with_ttl(window_cutoff, now);
}

uint64_t storage_purge_dead_with_ttl(const Storage& storage, std::optional<int64_t> window_cutoff,
                                     int64_t now) {
  // Dead-letter counterpart of the completed TTL purge.
  return storage.families().purges->purge_dead_with_ttl(window_cutoff, now);
}

uint64_t storage_purge_job_errors(const Storage& storage, int64_t cutoff) {
  // Job errors older than the cutoff, as the family counts them.
  return storage.families().purges->purge_job_errors(cutoff);
}

uint64_t storage_purge_metrics(const Storage& storage, int64_t cutoff) {
  // Metrics purge by cutoff.
  return storage.families().purges->purge_metrics(cutoff);
}

uint64_t storage_purge_task_logs(const Storage& storage, int64_t cutoff) {
  // Task log purge by cutoff.
  return storage.families().purges->purge_task_logs(cutoff);
}

RetentionCounts storage_retention_counts(const Storage& storage, const RetentionCutoffs& cutoffs,
                                         int64_t now) {
  // Counts only; the cutoffs are handed over whole.
  return storage.families().purges->retention_counts(cutoffs, now);
}

// ---- maintenance sweeps ---------------------------------------------------------------

uint64_t storage_expire_pending_jobs(const Storage& storage, int64_t now) {
  // Maintenance sweeps forward `now` or a cutoff and return the family's count or list.
  return storage.families().maintenance->expire_pending_jobs(now);
}

uint64_t storage_reap_expired_locks(const Storage& storage, int64_t now) {
  // Expired locks are reaped through the maintenance family.
  return storage.families().maintenance->reap_expired_locks(now);
}

uint64_t storage_purge_execution_claims(const Storage& storage, int64_t cutoff) {
  // Claim rows older than the cutoff.
  return storage.families().maintenance->purge_execution_claims(cutoff);
}

void storage_vacuum_jobs(const Storage& storage) {
  // Runs the family's vacuum with no arguments.
  storage.families().maintenance->vacuum_jobs();
}

std::vector<Job> storage_reap_timed_out_jobs(const Storage& storage, int64_t now,
                                             const NamespaceScope& scope) {
  // Timed-out jobs are found under the scope at `now`.
  return storage.families().maintenance->reap_timed_out_jobs(now, scope);
}

std::vector<std::pair<Job, std::string>> storage_recover_orphaned_jobs(const Storage& storage,
                                                                       const std::vector<std::string>& live,
                                                                       const NamespaceScope& scope) {
  // `live` is the caller's list of live workers; the pairs are the family's.
  return storage.families().maintenance->recover_orphaned_jobs(live, scope);
}

std::pair<bool, int64_t> storage_reclaim_execution(const Storage& storage, std::string_view job_id,
                                                   std::string_view holder, std::string_view new_owner,
                                                   int64_t now) {
  // An impossible id answers {false, 0} without the store.
  if (!job_id_can_exist(job_id)) return {false, 0};
  return storage.families().maintenance->reclaim_execution(job_id, holder, new_owner, now);
}

std::optional<int64_t> storage_take_over_execution(const Storage& storage, std::string_view job_id,
                                                   std::string_view new_owner, int64_t deadline,
                                                   int64_t now) {
  // An impossible id cannot be taken over, so none is answered.
  if (!job_id_can_exist(job_id)) return std::nullopt;
  return storage.families().maintenance->take_over_execution(job_id, new_owner, deadline, now);
}

std::vector<Job> storage_list_unclaimed_running_jobs(const Storage& storage, int64_t cutoff,
                                                     const NamespaceScope& scope) {
  // Unclaimed running jobs against the cutoff, under the scope.
  return storage.families().maintenance->list_unclaimed_running_jobs(cutoff, scope);
}

std::optional<ClaimOwnerRow> storage_get_execution_claim(const Storage& storage, std::string_view job_id) {
  // No claim row can exist for an impossible id.
  if (!job_id_can_exist(job_id)) return std::nullopt;
  return storage.families().maintenance->get_execution_claim(job_id);
}

// ---- topics, subscriptions and log messages ---------------------------------------------

void storage_declare_topic(const Storage& storage, std::string_view name, TopicMode mode,
                           std::optional<int64_t> retention_ms, int64_t now) {
  // Topic declarations carry an optional retention; topic calls make no checks here.
  storage.families().topics->declare_topic(name, mode, retention_ms, now);
}

std::vector<DeclaredTopic> storage_list_declared_topics(const Storage& storage) {
  // All declared topics as the family lists them.
  return storage.families().topics->list_declared_topics();
}

std::optional<DeclaredTopic> storage_get_topic_mode(const Storage& storage, std::string_view name) {
  // None when the topic is not declared in the family.
  return storage.families().topics->get_topic_mode(name);
}

void storage_register_subscription(const Storage& storage, const SubscriptionRecord& row) {
  // The subscription record is handed over whole.
  storage.families().topics->register_subscription(row);
}

bool storage_unsubscribe(const Storage& storage, std::string_view topic, std::string_view subscription_name) {
  // The boolean is the family's.
  return storage.families().topics->unsubscribe(topic, subscription_name);
}

bool storage_set_subscription_active(const Storage& storage, std::string_view topic,
                                     std::string_view subscription_name, bool active) {
  // Sets the active flag of one subscription.
  return storage.families().topics->set_subscription_active(topic, subscription_name, active);
}

std::vector<SubscriptionRecord> storage_list_subscriptions(const Storage& storage) {
  // Every subscription, across topics.
  return storage.families().topics->list_subscriptions();
}

std::vector<SubscriptionRecord> storage_list_topic_subscriptions(const Storage& storage,
                                                                 std::string_view topic) {
  // Subscriptions of one topic.
  return storage.families().topics->list_topic_subscriptions(topic);
}

uint64_t storage_reap_ephemeral_subscriptions(const Storage& storage,
                                              std::vector<std::string> live_worker_ids, int64_t now) {
  // The live worker ids are moved into the family call.
  return storage.families().topics->reap_ephemeral_subscriptions(std::move(live_worker_ids), now);
}

std::vector<SubscriptionBacklog> storage_topic_backlog_stats(const Storage& storage, int64_t now) {
  // Backlog per subscription at `now`.
  return storage.families().topics->topic_backlog_stats(now);
}

TopicMessageRow storage_append_topic_message(const Storage& storage, std::string_view topic,
                                             const Bytes& payload, const std::optional<std::string>& metadata,
                                             const std::optional<std::string>& notes,
                                             std::optional<int64_t> expires_at, int64_t now) {
  // The appended row as the family returns it; the optional fields pass as given.
  return storage.families().topics->append_topic_message(topic, payload, metadata, notes, expires_at, now);
}

std::vector<TopicMessageRow> storage_read_topic_messages(const Storage& storage, std::string_view topic,
                                                         std::string_view subscription_name, int64_t limit) {
  // Cursor reads of up to `limit` messages.
  return storage.families().topics->read_topic_messages(topic, subscription_name, limit);
}

bool storage_ack_topic_cursor(const Storage& storage, std::string_view topic,
                              std::string_view subscription_name, std::string_view cursor) {
  // The cursor text is forwarded unparsed.
  return storage.families().topics->ack_topic_cursor(topic, subscription_name, cursor);
}

std::vector<TopicLogStat> storage_topic_log_stats(const Storage& storage, int64_t now) {
  // Log statistics per topic at `now`.
  return storage.families().topics->topic_log_stats(now);
}

std::vector<TopicMessageRow> storage_lease_topic_messages(const Storage& storage, std::string_view topic,
                                                          std::string_view subscription_name, int64_t limit,
                                                          int64_t visibility_ms, int64_t now) {
  // Leases use `visibility_ms` from `now`; the rows are the family's.
  return storage.families().topics->lease_topic_messages(topic, subscription_name, limit, visibility_ms, now);
}

bool storage_ack_message(const Storage& storage, std::string_view topic, std::string_view subscription_name,
                         std::string_view message_id) {
  // Ack and nack return the family's boolean for the message id.
  return storage.families().topics->ack_message(topic, subscription_name, message_id);
}

bool storage_nack_message(const Storage& storage, std::string_view topic, std::string_view subscription_name,
                          std::string_view message_id) {
  return storage.families().topics->nack_message(topic, subscription_name, message_id);
}

uint64_t storage_purge_topic_messages(const Storage& storage, int64_t now, int64_t limit) {
  // Purges at most `limit` messages as the family counts them.
  return storage.families().topics->purge_topic_messages(now, limit);
}

std::vector<Job> storage_publish(const Storage& storage, const PublishRequest& publish, int64_t now) {
  // The jobs published, as the family builds them.
  return storage.families().topics->publish(publish, now);
}

std::vector<StepRecord> storage_load_job_steps(const Storage& storage, std::string_view job_id,
                                               const NamespaceScope& scope) {
  // An impossible id has no steps, so an empty list is answered.
  if (!job_id_can_exist(job_id)) return {};
  return storage.families().steps->load_job_steps(job_id, scope);
}

bool storage_begin_job_step(const Storage& storage, const StepCommit& step, const AttemptClaim& claim,
                            const StepLimits& limits, const NamespaceScope& scope, int64_t now) {
  // For a step whose job id cannot exist, the error is claim_lost, not a missing job, and the
  // store is not reached.
  if (!job_id_can_exist(step.job_id)) throw QueueError::claim_lost(step.job_id);
  return storage.families().steps->begin_job_step(step, claim, limits, scope, now);
}

SleepCommit storage_commit_job_step(const Storage& storage, const StepCommit& step, const AttemptClaim& claim,
                                    const StepLimits& limits, int64_t wake_at, const NamespaceScope& scope,
                                    int64_t now) {
  // Same check as beginning a step, before the commit and its `wake_at` reach the family.
  if (!job_id_can_exist(step.job_id)) throw QueueError::claim_lost(step.job_id);
  return storage.families().steps->commit_job_step(step, claim, limits, wake_at, scope, now);
}

}  // namespace tarvel
