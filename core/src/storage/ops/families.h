// The operation families a store implements, and what holds for every one
// of their operations.
//
// Storage (storage/storage.h) holds one implementation of each family for
// its backend: sql_common/ implements every family once for SQLite and
// PostgreSQL; the Redis backend implements the same interfaces
// (redis_ops/). Callers reach the
// families only through storage/storage_ops.h, which applies the rules that
// hold on every store first.
//
// What every operation of every family keeps:
//   - `now` is the caller's instant (Unix milliseconds); no operation reads
//     the clock for what it decides or stamps.
//   - An operation is one atomic unit (a transaction, a script, or
//     MULTI/EXEC) unless its family says it runs in several; a failed unit
//     leaves nothing of itself behind.
//   - Expected outcomes are values (false, none, AttemptWrite::ClaimLost);
//     QueueError is for refusals with the texts the families name, and for
//     the store's failures: pool (no connection could be had), storage (a
//     failed SQL statement), redis (a failed command).
//   - Each family header states its contract in terms of model/ types only.
//   - An implementation keeps no state between calls beyond its store
//     handle, so every operation may run on any thread, concurrently.
#pragma once

#include <memory>

#include "storage/ops/coordination.h"
#include "storage/ops/dead_letters.h"
#include "storage/ops/dispatch.h"
#include "storage/ops/enqueue.h"
#include "storage/ops/job_control.h"
#include "storage/ops/listings.h"
#include "storage/ops/maintenance.h"
#include "storage/ops/observability.h"
#include "storage/ops/outcomes.h"
#include "storage/ops/periodic.h"
#include "storage/ops/purges.h"
#include "storage/ops/settings.h"
#include "storage/ops/steps.h"
#include "storage/ops/topics.h"
#include "storage/ops/workflows.h"

namespace tarvel {

// One implementation per family, all of one backend; every member is set.
struct StorageFamilies {
  std::unique_ptr<const EnqueueOps> enqueue;
  std::unique_ptr<const JobControlOps> job_control;
  std::unique_ptr<const DispatchOps> dispatch;
  std::unique_ptr<const OutcomeOps> outcomes;
  std::unique_ptr<const DeadLetterOps> dead_letters;
  std::unique_ptr<const MaintenanceOps> maintenance;
  std::unique_ptr<const ListingOps> listings;
  std::unique_ptr<const SettingsOps> settings;
  std::unique_ptr<const CoordinationOps> coordination;
  std::unique_ptr<const PeriodicOps> periodic;
  std::unique_ptr<const PurgeOps> purges;
  std::unique_ptr<const TopicOps> topics;
  std::unique_ptr<const StepOps> steps;
  std::unique_ptr<const ObservabilityOps> observability;
  std::unique_ptr<const WorkflowOps> workflows;
};

}  // namespace tarvel
