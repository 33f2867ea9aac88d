// The dependency cascade on the SQL stores: when a job will never complete
// (cancelled, revoked, purged, dead-lettered, expired), the pending jobs that
// wait on it, directly or through other dependents, can never become ready
// either; the cascade cancels them. It is what keeps the cascades that
// storage/ops/job_control.h, outcomes.h, dispatch.h and maintenance.h
// promise, run by their SQL operations after their own commit.
//
// Algorithm. First the graph is read on one pooled connection outside any
// transaction, breadth first from the root jobs, one statement per level
// (per id_list chunk on SQLite), following every edge whatever the status
// of the jobs on the way; a job already reached (a root included) is not
// queued again, so cycles end and no root is cancelled by its own cascade.
// Then, on a second connection, the reached jobs are taken in groups of
// kCascadeGroup, each group in one write transaction: its rows still
// Pending (and of the namespace, when one is given) become Cancelled with
// completed_at = now and error = "<reason>: <root id>", and move to the
// archive (sql_archive_job). Running, finished and archived dependents stay
// as they are; their own dependents are still reached.
//
// With several roots, a dependent names the root it was first reached from:
// the nearest one, ties going to the root earlier in the list.
//
// A dependency row added after the read is not followed. A dependent
// claimed by a dispatch is Running and left alone, also when the claim
// commits while the group runs: on PostgreSQL the group's read locks its
// rows (FOR UPDATE, in id order) and re-tests a row a dispatch held.
// A failing group is rolled back and its error thrown; groups committed
// before it stay cancelled.
//
// Thread safety: may be called from any thread; each call holds its own
// connections, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/namespace_scope.h"
#include "storage/ops/job_control.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Most dependents cancelled in one transaction, so a large graph holds the
// write lock one group at a time.
inline constexpr size_t kCascadeGroup = 500;

// Cancels the pending transitive dependents of one job; returns how many
// were cancelled. `namespace_` restricts the cancellation (not the graph
// read) to jobs of exactly that namespace; without one every job matches.
uint64_t sql_cascade_dependents(const SqlStore& store, std::string_view job_id, std::string_view reason,
                                const NamespaceScope& scope, int64_t now);

// The same for several roots at once (revoke, purge and other bulk
// cancellations), with one graph read for all of them.
uint64_t sql_cascade_dependents_of(const SqlStore& store, const std::vector<std::string>& roots,
                                   std::string_view reason, const NamespaceScope& scope, int64_t now);

}  // namespace tarvel
