// MaintenanceOps: the sweeps the scheduler's maintenance pass runs on its
// reap cadence to keep a shared store healthy.
//
//   expiry      Pending jobs whose expires_at lies before now become
//               Cancelled (kExpired) and are archived, kExpiryBatch per
//               unit; after each batch commits, their Pending dependents
//               are cancelled ("dependency cancelled: <id>")
//   locks       named locks whose lease ended (expires_at <= now) go
//   claims      execution claims taken before a cut-off go, except those
//               of a job still Running
//   timeouts    Running jobs with a timeout (timeout_ms > 0) whose
//               started_at + timeout_ms lies before now are listed
//   orphans     Running jobs whose claim is held by none of the live owners
//               are listed with that holder; a claim moves to a new owner
//               only by compare-and-set on its holder (reclaim)
//   unclaimed   Running jobs without any claim that started before a
//               cut-off are listed
//   vacuum      PostgreSQL: a VACUUM of `jobs`. A job that leaves Pending
//               leaves its entry in the dequeue index behind (a dead row);
//               until a vacuum removes it, every dequeue walks it again, so
//               between the server's autovacuum runs (a minute apart by
//               default) a drain slows down with the number of jobs it has
//               already taken. Skipped while another session vacuums the
//               table. `execution_claims` is left to autovacuum: vacuumed
//               while it holds a few rows, it is planned as a table of one
//               page and scanned whole at every claim lookup. SQLite removes
//               an index entry with its row and has nothing to do; neither
//               has Redis, whose pending sets drop a member as it is taken.
//
// The listings change nothing; several schedulers may list the same job and
// the claim (reclaim, take-over, or a claim of its own) decides which one
// handles it. Listed jobs carry no payload and no result.
//
// Errors, as QueueError: the store's failures (pool, storage, redis; a
// failed unit writes nothing).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/records.h"

namespace tarvel {

inline constexpr int64_t kExpiryBatch = 500;
inline constexpr std::string_view kExpired = "expired";

class MaintenanceOps {
 public:
  virtual ~MaintenanceOps() = default;

  // Jobs expired, in all batches. A failing batch writes nothing and is
  // thrown; the batches before it stay (their dependents cancelled).
  virtual uint64_t expire_pending_jobs(int64_t now) const = 0;

  // Locks removed.
  virtual uint64_t reap_expired_locks(int64_t now) const = 0;

  // Claims removed.
  virtual uint64_t purge_execution_claims(int64_t cutoff) const = 0;

  // The vacuum of `jobs` (PostgreSQL; nothing on SQLite or Redis).
  virtual void vacuum_jobs() const = 0;

  // Timed-out Running jobs; the namespace read broadly.
  virtual std::vector<Job> reap_timed_out_jobs(int64_t now, const NamespaceScope& scope) const = 0;

  // Each Running job whose claim is held by an owner outside `live`, with
  // that owner. An empty `live` lists nothing without touching the store.
  virtual std::vector<std::pair<Job, std::string>> recover_orphaned_jobs(
      const std::vector<std::string>& live, const NamespaceScope& scope) const = 0;

  // Moves the job's claim from `holder` to `new_owner` with a fresh epoch
  // and claimed_at = now, only while `holder` still holds it: (moved, the
  // epoch drawn).
  virtual std::pair<bool, int64_t> reclaim_execution(std::string_view job_id, std::string_view holder,
                                                     std::string_view new_owner, int64_t now) const = 0;

  // Takes a timed-out job's attempt over for `new_owner` at `now`: moves
  // its claim, whoever holds it, while that claim was taken no later than
  // `deadline` (started_at + timeout_ms), else claims it when it has none.
  // The new epoch, or none when another taker was first.
  virtual std::optional<int64_t> take_over_execution(std::string_view job_id, std::string_view new_owner,
                                                     int64_t deadline, int64_t now) const = 0;

  // Running jobs without a claim that started strictly before `cutoff`.
  virtual std::vector<Job> list_unclaimed_running_jobs(int64_t cutoff, const NamespaceScope& scope) const = 0;

  // The holder and epoch of a job's claim, if it has one.
  virtual std::optional<ClaimOwnerRow> get_execution_claim(std::string_view job_id) const = 0;
};

}  // namespace tarvel
