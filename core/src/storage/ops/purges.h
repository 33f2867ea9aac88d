// PurgeOps: the batched purges of old history: the host's purges by age and
// the retention steps a scheduler runs on its cleanup passes, with the
// retention preview.
//
// However large the backlog, a purge removes it in bounded pieces: a batch
// takes at most kPurgeBatchSize matching records (any of them) and deletes
// them in one short unit. A sweep repeats the batch with the same bound
// instant until one deletes fewer than kPurgeBatchSize, and gives up after
// kPurgeMaxBatches full batches, logging at warning level "purge sweep
// stopped at the 200-batch cap after {rows} rows; the backlog resumes next
// tick"; the rest waits for the next call. Between batches a sweep holds
// nothing, so other writers wait for one batch at most.
//
// Progress is stored: a committed batch stays deleted when a later batch
// fails, and the sweep then reports the error, not the records. Two sweeps
// may pick the same records; the later one then deletes fewer than it
// picked and ends early.
//
// Comparisons are strict: a record stamped exactly at the bound instant
// stays. Redis reads some bounds inclusively: its metric and task-log purges
// (and their counts) take the records at the cutoff, as the score ranges of
// their indexes are inclusive; its dead-letter purge by age takes an entry
// failed exactly at the cutoff, and its own-TTL sweep one whose time-to-live
// ends exactly at `now` (redis_ops/purges.h). No purge filters by namespace:
// retention and the host's purges reach every one.
//
// Errors, as QueueError: the store's failures (pool, storage, redis).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "model/history_tables.h"

namespace tarvel {

inline constexpr int64_t kPurgeBatchSize = 500;
inline constexpr int kPurgeMaxBatches = 200;

// One batch of a sweep, bound to `instant`; returns the records it deleted.
using PurgeBatch = std::function<uint64_t(int64_t instant)>;

// The sweep every store runs: `batch(instant)` until a batch deletes fewer
// than kPurgeBatchSize records or kPurgeMaxBatches batches have run; returns
// the records deleted. After a full last batch it logs at warning level under
// `log_target` "purge sweep stopped at the 200-batch cap after {rows} rows;
// the backlog resumes next tick". The first failing batch's error is thrown
// at once.
inline uint64_t purge_sweep(const PurgeBatch& batch, int64_t instant, std::string_view log_target) {
  uint64_t total = 0;
  for (int batches = 0; batches < kPurgeMaxBatches; ++batches) {
    const uint64_t rows = batch(instant);
    total += rows;
    if (rows < static_cast<uint64_t>(kPurgeBatchSize)) return total;
  }
  log_warn(log_target, "purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes next tick",
           kPurgeMaxBatches, total);
  return total;
}

class PurgeOps {
 public:
  virtual ~PurgeOps() = default;

  // The host's purges by age: dead letters failed before `cutoff` (their
  // own time-to-live ignored), and archived Complete jobs completed before
  // it with their dependency edges, replays, errors, logs and metrics.
  virtual uint64_t purge_dead(int64_t cutoff) const = 0;
  virtual uint64_t purge_completed(int64_t cutoff) const = 0;

  // The retention steps of archived jobs and dead letters: the window sweep
  // (records without a time-to-live of their own, stamped before
  // `window_cutoff`) when the window is on, then always the own-TTL sweep
  // (records with one, whose stamp + ttl lies before `now`); each sweep has
  // its own cap. Returns the records of both; a failing window sweep throws
  // before the own-TTL sweep runs. Archived jobs go with their dependency
  // edges and replays; their errors, logs and metrics expire by their own
  // windows.
  virtual uint64_t purge_completed_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const = 0;
  virtual uint64_t purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const = 0;

  // The retention steps of the history without a time-to-live of its own:
  // job errors failed, metrics recorded and task logs logged before
  // `cutoff`.
  virtual uint64_t purge_job_errors(int64_t cutoff) const = 0;
  virtual uint64_t purge_metrics(int64_t cutoff) const = 0;
  virtual uint64_t purge_task_logs(int64_t cutoff) const = 0;

  // The retention preview: what the retention steps would delete at `now`
  // with these cutoffs, without the batch cap; each window part only when
  // its cutoff is given (else 0). The conditions are the batches' own, so a
  // count equals what the matching sweep deletes.
  virtual RetentionCounts retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const = 0;
};

}  // namespace tarvel
