// The dead-letter queue on the SQL stores, written once for SQLite and
// PostgreSQL: moving a job there for good, and the transaction that takes an
// entry back as a new job.
//
// A dead-letter row carries the job's fields under the entry's own id:
//   metadata         the caller's marker when it gives one (a shed's
//                    {"codel":true} or {"shed":"rate_limit"}, or
//                    "retry_budget_exhausted"), else the job's metadata
//   job_metadata     the job's metadata when a marker took its place, else
//                    NULL
//   dlq_retry_count  the job's "__dlq_retry_count", clamped to 0..2^31-1
//                    (dead_letter_retry_count_of)
//   topic, subscription_name  the pair of a delivery job's notes, or both
//                    NULL
//   origin_job_id    the job's "__origin_job_id" when set, else its own id
//   shed             the caller's flag
//   failed_at        now
//
// Thread safety: every function may be called from any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/dead_letter.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/records.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Moves the running job to the dead-letter queue: in one write transaction
// the claim check (claim_check.h), the entry, and the job archived as Dead
// with error = `error` and completed_at = now. When the caller no longer
// holds the attempt nothing is written, no entry either, and the answer is
// ClaimLost. After the commit the job's pending dependents are cancelled
// with "dependency failed: <id>", restricted to the job's own namespace;
// a failure there is thrown although the move stays committed.
// `job` is the record as the caller holds it; the entry is built from it,
// the archived row from the row as stored.
AttemptWrite sql_move_to_dead_letter(const SqlStore& store, const Job& job, std::string_view error,
                                     const std::optional<std::string>& marker, bool shed,
                                     const AttemptClaim& claim, int64_t now);

// The transaction that takes a dead-letter entry back (the store's write
// transaction, BEGIN IMMEDIATE on SQLite): inserts `job` (with the
// publication pair, when it came from one), then deletes the entry. When no
// entry had the id, it rolls back, so no new job stays behind, and throws
// job_not_found(dead_letter_id). The DELETE's row count is what makes two
// concurrent retries of one entry end with exactly one new job.
void sql_retry_dead_tx(const SqlStore& store, const Job& job, const std::optional<TopicSubscription>& pair,
                       std::string_view dead_letter_id);

// ---- the queue's side of the dead-letter queue ---------------------------------------
//
// Namespace rules: a caller with a namespace reaches only entries of exactly
// that namespace (another namespace's entry counts as missing); one without
// reaches every entry. The purge by task and the retry candidates differ,
// as they say.

// Takes the entry back as a new pending job and returns its id. Throws
// job_not_found(dead_letter_id) when the entry is missing, outside the
// caller's namespace, or taken by another caller between the read and the
// write (then nothing is written). The new job's topic and subscription come
// from its notes, only when both are strings there.
std::string sql_retry_dead(const SqlStore& store, std::string_view dead_letter_id,
                           const NamespaceScope& scope, int64_t now);

// Deletes one entry; false when none had the id (in the caller's namespace).
bool sql_delete_dead(const SqlStore& store, std::string_view dead_letter_id, const NamespaceScope& scope);

// Listings, newest failure first, ties by id descending; entries carry no
// payload and no job metadata. The keyset form and the by-task form return
// nothing for a limit below 1 without taking a connection; the by-task form
// reads a negative offset as 0.
std::vector<DeadJobEntry> sql_dead_letters(const SqlStore& store, int64_t limit, int64_t offset,
                                           const NamespaceScope& scope);
std::vector<DeadJobEntry> sql_dead_letters_after(const SqlStore& store, int64_t limit,
                                                 const std::optional<KeysetCursor>& cursor,
                                                 const NamespaceScope& scope);
std::vector<DeadJobEntry> sql_dead_letters_by_task(const SqlStore& store, std::string_view task_name,
                                                   int64_t limit, int64_t offset,
                                                   const NamespaceScope& scope);

// Deletes every entry of the task, in every namespace; returns how many.
uint64_t sql_purge_dead_by_task(const SqlStore& store, std::string_view task_name);

// The entries the automatic retry takes back, oldest failure first, at most
// `limit`: failed at or before `cutoff`, retried fewer than `max_attempts`
// times, in one of `queues` (none: nothing), not shed, and of exactly the
// caller's namespace (without one, only entries without a namespace).
std::vector<DeadJobEntry> sql_list_dlq_retry_candidates(const SqlStore& store, int64_t cutoff,
                                                        int32_t max_attempts, std::vector<std::string> queues,
                                                        const NamespaceScope& scope, int64_t limit);

}  // namespace tarvel
