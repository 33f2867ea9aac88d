// The SQL stores' side of the dead-letter queue, written once for SQLite and
// PostgreSQL: OutcomeOps::move_to_dead_letter (storage/ops/outcomes.h,
// which lists the entry's fields) and DeadLetterOps
// (storage/ops/dead_letters.h).
//
// An entry is one `dead_letter` row, built by dead_letter_entry_of
// (model/dead_letter.h): absent values are NULL, and a delivery job's pair
// goes to the topic and subscription_name columns. Besides the move and the
// retry, every operation is a single statement on one pooled connection.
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

// OutcomeOps::move_to_dead_letter. One write transaction: the claim check
// (claim_check.h) and the job row read in one round trip, then the entry's
// INSERT and the job archived as Dead (sql_archive_job), both sent with the
// COMMIT; a lost claim rolls it back. The entry is built before a
// connection is taken. After the commit, dependency_cascade.h cancels the
// dependents.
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

// DeadLetterOps::retry_dead. The entry is read on a connection of its own
// (select_dead_letter_detail_by_id) and the new job built from it
// (dead_letter_retry_job); then sql_retry_dead_tx, whose DELETE finds no
// row when another caller took the entry meanwhile.
std::string sql_retry_dead(const SqlStore& store, std::string_view dead_letter_id,
                           const NamespaceScope& scope, int64_t now);

// DeadLetterOps::delete_dead: one DELETE by id and namespace.
bool sql_delete_dead(const SqlStore& store, std::string_view dead_letter_id, const NamespaceScope& scope);

// DeadLetterOps' listings: one SELECT each, ORDER BY failed_at DESC, id DESC,
// without the payload and job_metadata columns. A limit below 1 of the
// keyset and by-task forms takes no connection.
std::vector<DeadJobEntry> sql_dead_letters(const SqlStore& store, int64_t limit, int64_t offset,
                                           const NamespaceScope& scope);
std::vector<DeadJobEntry> sql_dead_letters_after(const SqlStore& store, int64_t limit,
                                                 const std::optional<KeysetCursor>& cursor,
                                                 const NamespaceScope& scope);
std::vector<DeadJobEntry> sql_dead_letters_by_task(const SqlStore& store, std::string_view task_name,
                                                   int64_t limit, int64_t offset,
                                                   const NamespaceScope& scope);

// DeadLetterOps::purge_dead_by_task: one DELETE by task_name.
uint64_t sql_purge_dead_by_task(const SqlStore& store, std::string_view task_name);

// DeadLetterOps::list_dlq_retry_candidates: one SELECT, the queues bound as
// a list.
std::vector<DeadJobEntry> sql_list_dlq_retry_candidates(const SqlStore& store, int64_t cutoff,
                                                        int32_t max_attempts, std::vector<std::string> queues,
                                                        const NamespaceScope& scope, int64_t limit);

}  // namespace tarvel
