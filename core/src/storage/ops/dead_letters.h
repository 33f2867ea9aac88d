// DeadLetterOps: the queue's side of the dead-letter queue: taking an entry
// back as a new job, deleting entries, listing them, and the candidates of
// the automatic retry. Entries are written by the dead-letter move
// (storage/ops/outcomes.h, which describes their fields).
//
// Namespaces: a caller with a namespace reaches only entries of exactly
// that namespace (another namespace's entry counts as missing); one without
// reaches every entry. The purge by task and the retry candidates differ,
// as they say.
//
// Listings are newest failure first, ties by id descending; listed entries
// carry no payload and no job metadata. The keyset form and the by-task
// form return nothing for a limit below 1 without touching the store; the
// by-task form reads a negative offset as 0.
//
// Errors, as QueueError: the store's failures (pool, storage, redis; a
// failed unit writes nothing), job_not_found (retry only).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/records.h"

namespace tarvel {

class DeadLetterOps {
 public:
  virtual ~DeadLetterOps() = default;

  // Takes the entry back as a new Pending job and returns its id. The new
  // job: the entry's queue, task, payload, priority, limits, result TTL,
  // notes and namespace; retry_count 0, due at now, no expiry, unique key,
  // debounce key or dependencies; its metadata the entry's job metadata
  // (else its metadata) with "__dlq_retry_count" one more than the entry's
  // and "__origin_job_id" the entry's origin (an empty one counts as
  // absent); its topic and subscription from its notes, only when both are
  // strings there. Writing the job and deleting the entry are one unit:
  // of two concurrent retries of one entry exactly one makes a job. Throws
  // job_not_found(dead_letter_id) when the entry is missing, outside the
  // caller's namespace, or taken by another caller meanwhile (then nothing
  // is written).
  virtual std::string retry_dead(std::string_view dead_letter_id, const NamespaceScope& scope,
                                 int64_t now) const = 0;

  // Deletes one entry; false when none had the id (in the caller's
  // namespace).
  virtual bool delete_dead(std::string_view dead_letter_id, const NamespaceScope& scope) const = 0;

  // An offset page, a keyset page strictly after the cursor (failed_at,
  // id), and an offset page of one task's entries.
  virtual std::vector<DeadJobEntry> dead_letters(int64_t limit, int64_t offset,
                                                 const NamespaceScope& scope) const = 0;
  virtual std::vector<DeadJobEntry> dead_letters_after(int64_t limit,
                                                       const std::optional<KeysetCursor>& cursor,
                                                       const NamespaceScope& scope) const = 0;
  virtual std::vector<DeadJobEntry> dead_letters_by_task(std::string_view task_name, int64_t limit,
                                                         int64_t offset,
                                                         const NamespaceScope& scope) const = 0;

  // Deletes every entry of the task, in every namespace; returns how many.
  virtual uint64_t purge_dead_by_task(std::string_view task_name) const = 0;

  // The entries the automatic retry takes back, oldest failure first, at
  // most `limit`: failed at or before `cutoff`, retried fewer than
  // `max_attempts` times, in one of `queues` (none: nothing), not shed, and
  // of exactly the caller's namespace (without one, only entries without a
  // namespace).
  virtual std::vector<DeadJobEntry> list_dlq_retry_candidates(int64_t cutoff, int32_t max_attempts,
                                                              std::vector<std::string> queues,
                                                              const NamespaceScope& scope,
                                                              int64_t limit) const = 0;
};

}  // namespace tarvel
