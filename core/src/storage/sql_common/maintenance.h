// The SQL stores' side of MaintenanceOps (storage/ops/maintenance.h),
// written once for SQLite and PostgreSQL. Only the expiry runs
// transactions; every other write is a single statement, and every listing
// reads on one pooled connection without a transaction.
//
// Thread safety: every function may be called from any thread; each call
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

// MaintenanceOps::expire_pending_jobs. Each batch is one write transaction:
// up to kExpiryBatch expired Pending rows, then sql_cancel_and_archive_jobs;
// after its commit, the cascade of dependency_cascade.h over the batch.
uint64_t sql_expire_pending_jobs(const SqlStore& store, int64_t now);

// MaintenanceOps::reap_expired_locks: one DELETE of `distributed_locks`.
uint64_t sql_reap_expired_locks(const SqlStore& store, int64_t now);

// MaintenanceOps::purge_execution_claims: one DELETE of `execution_claims`
// older than the cut-off, sparing a Running job's row (NOT EXISTS over
// `jobs`).
uint64_t sql_purge_execution_claims(const SqlStore& store, int64_t cutoff);

// MaintenanceOps::vacuum_jobs: on PostgreSQL one VACUUM of `jobs`
// (SKIP_LOCKED: while another session vacuums it, passed over, not waited
// for) on a pooled connection outside any transaction, alone in its round
// trip; on SQLite nothing, without taking a connection.
void sql_vacuum_jobs(const SqlStore& store);

// MaintenanceOps::reap_timed_out_jobs: one SELECT of listing rows.
std::vector<Job> sql_reap_timed_out_jobs(const SqlStore& store, int64_t now, const NamespaceScope& scope);

// MaintenanceOps::recover_orphaned_jobs: the claims held by none of `live`
// (the owners bound as one list), then the Running listing rows among their
// job ids (in chunks on SQLite). Two reads, not one snapshot. An empty
// `live` takes no connection.
std::vector<std::pair<Job, std::string>> sql_recover_orphaned_jobs(const SqlStore& store,
                                                                   const std::vector<std::string>& live,
                                                                   const NamespaceScope& scope);

// MaintenanceOps::reclaim_execution: one UPDATE of the claim row while its
// worker_id is still `holder` (update_execution_claims_reclaim), moved
// when a row changed.
std::pair<bool, int64_t> sql_reclaim_execution(const SqlStore& store, std::string_view job_id,
                                               std::string_view holder, std::string_view new_owner,
                                               int64_t now);

// MaintenanceOps::take_over_execution: one UPDATE of the claim row while
// its claimed_at is at or before the deadline (a take-over stamps a now
// past it, so of several takers one changes the row); when no row changed,
// the claim insert of sql_claim_execution decides between the takers of a
// job without a claim.
std::optional<int64_t> sql_take_over_execution(const SqlStore& store, std::string_view job_id,
                                               std::string_view new_owner, int64_t deadline, int64_t now);

// MaintenanceOps::list_unclaimed_running_jobs: the Running listing rows
// started before the cut-off, then the claimed ids among them (in chunks on
// SQLite), which are dropped.
std::vector<Job> sql_list_unclaimed_running_jobs(const SqlStore& store, int64_t cutoff,
                                                 const NamespaceScope& scope);

// MaintenanceOps::get_execution_claim: the claim check's second read
// (select_execution_claims_owner).
std::optional<ClaimOwnerRow> sql_get_execution_claim(const SqlStore& store,
                                                                 std::string_view job_id);

}  // namespace tarvel
