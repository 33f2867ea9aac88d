// The maintenance sweeps of the SQL stores, written once for SQLite and
// PostgreSQL: what the scheduler's maintenance pass runs on its reap
// cadence to keep a shared store healthy.
//
//   expiry      Pending jobs whose expires_at lies before now become
//               Cancelled ("expired") and move to the archive, 500 per write
//               transaction; after each batch commits, their pending
//               dependents are cancelled ("dependency cancelled: <id>")
//   locks       distributed locks with expires_at <= now are deleted
//   claims      execution claims taken before a cut-off are deleted, except
//               those of a job still Running
//   timeouts    Running jobs with a timeout (timeout_ms > 0) whose
//               started_at + timeout_ms lies before now are listed
//   orphans     Running jobs whose claim is held by none of the live owners
//               are listed with that holder; a claim moves to a new owner
//               only by compare-and-set on its holder (reclaim)
//   unclaimed   Running jobs without any claim that started before a
//               cut-off are listed
//
// The listings change nothing; several schedulers may list the same job and
// the claim (reclaim, or a claim insert) decides which one handles it.
//
// Errors, as QueueError: pool (no connection), storage (a failed statement,
// its transaction rolled back first). Thread safety: any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/ops/maintenance.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/execution_claims_statements.h"

namespace tarvel {

// Jobs expired, in all batches. A failing batch is rolled back and thrown;
// the batches before it stay committed (their dependents cancelled).
uint64_t sql_expire_pending_jobs(const SqlStore& store, int64_t now);

uint64_t sql_reap_expired_locks(const SqlStore& store, int64_t now);

uint64_t sql_purge_execution_claims(const SqlStore& store, int64_t cutoff);

// Listing rows (no payload, no result), namespace read broadly.
std::vector<Job> sql_reap_timed_out_jobs(const SqlStore& store, int64_t now, const NamespaceScope& scope);

// Each Running job whose claim is held by an owner outside `live`, with
// that owner. An empty `live` lists nothing without a connection.
std::vector<std::pair<Job, std::string>> sql_recover_orphaned_jobs(const SqlStore& store,
                                                                   const std::vector<std::string>& live,
                                                                   const NamespaceScope& scope);

// Moves the job's claim from `holder` to `new_owner` with a fresh epoch and
// claimed_at = now: (moved, the epoch drawn).
std::pair<bool, int64_t> sql_reclaim_execution(const SqlStore& store, std::string_view job_id,
                                               std::string_view holder, std::string_view new_owner,
                                               int64_t now);

// Takes a timed-out job's attempt over for `new_owner` at `now`: moves its
// claim, whoever holds it, while that claim was taken no later than
// `deadline` (started_at + timeout_ms), else claims it when it has none.
// The new epoch, or none when another taker was first.
std::optional<int64_t> sql_take_over_execution(const SqlStore& store, std::string_view job_id,
                                               std::string_view new_owner, int64_t deadline, int64_t now);

// Running jobs without a claim row that started strictly before `cutoff`.
std::vector<Job> sql_list_unclaimed_running_jobs(const SqlStore& store, int64_t cutoff,
                                                 const NamespaceScope& scope);

// The holder and epoch of a job's claim, if it has one.
std::optional<ClaimOwnerRow> sql_get_execution_claim(const SqlStore& store,
                                                                 std::string_view job_id);

}  // namespace tarvel
