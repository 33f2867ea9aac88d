// The state a running prefork pool shares between its run thread, the
// readers of its children, the watchdog and the cancel router. Per child
// (indexed by child number) it holds a process record, a frame writer and
// the capabilities of the current spawn; the slot table holds the job each
// child runs.
//
// Locks, each per child and never two at once: the process lock guards the
// process record (the run thread replaces it on a restart; a reader kills
// its own child under it; the watchdog kills under it), the writer lock
// guards the writer (every frame written to one child is written whole
// under it, so frames never interleave). Each record names the spawn it
// belongs to (`serial`), and a reader or the watchdog acts on an entry only
// when the serial is the one it knows: a restarted child is never killed or
// answered on behalf of its predecessor.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/notify.h"
#include "model/namespace_scope.h"
#include "storage/storage.h"
#include "worker/executor_link.h"
#include "worker/prefork/child.h"
#include "worker/prefork/slot.h"

namespace tarvel {

inline constexpr const char* kPreforkLogTarget = "_tarvel::prefork";
inline constexpr const char* kPreforkWatchdogLogTarget = "_tarvel::prefork::watchdog";
// Each job's start and end, and a task's failure, are logged where the
// worker's threads log them: every pool tells a job's story on the same
// loggers.
inline constexpr const char* kTaskLogTarget = "_tarvel::native_async::task_executor";
inline constexpr const char* kTaskFailureLogTarget = "_tarvel::py_worker";

// A mutex-guarded optional executor link.
class RelayCell {
 public:
  std::shared_ptr<ExecutorLink> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }
  // Stores `link`; the link held before is released outside the lock.
  void set(std::shared_ptr<ExecutorLink> link) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_.swap(link);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ExecutorLink> link_;  // guarded by mutex_
};

// Where a worker run's pool keeps its children's progress and task-log
// lines when no executor link is installed: the worker's own store, under
// its namespace, through the operations the thread pool's jobs write them
// with.
struct PreforkJobStore {
  Storage storage;
  NamespaceScope scope;
};

struct PreforkChildEntry {
  std::mutex process_mutex;
  std::optional<ChildProcess> process;  // guarded by process_mutex

  std::mutex writer_mutex;
  std::unique_ptr<ChildWriter> writer;  // guarded by writer_mutex
  uint64_t writer_serial = 0;           // guarded by writer_mutex

  // Written by (re)starts on the run thread, read by the readers.
  std::atomic<bool> steps_capable{false};
  std::atomic<bool> lease_capable{false};
  // The serial of the last spawn whose reader has ended: that spawn can no
  // longer report a job, so no job is placed on it.
  std::atomic<uint64_t> reader_ended{0};
};

struct PreforkRunState {
  PreforkRunState(size_t count, std::shared_ptr<RelayCell> side, std::shared_ptr<RelayCell> steps,
                  bool relays, const Clock& clock_, std::optional<PreforkJobStore> store = std::nullopt)
      : clock(clock_),
        child_count(count),
        slots(count),
        children(new PreforkChildEntry[count]),
        side_channel(std::move(side)),
        step_relay(std::move(steps)),
        relays_steps(relays),
        job_store(std::move(store)) {}

  PreforkChildEntry& child(size_t i) { return children[i]; }

  // What every age and deadline of the run is read on: slot starts and
  // time-outs, restart pauses, the stop budget.
  const Clock& clock;
  const size_t child_count;
  PreforkSlotTable slots;
  std::unique_ptr<PreforkChildEntry[]> children;
  const std::shared_ptr<RelayCell> side_channel;
  const std::shared_ptr<RelayCell> step_relay;
  const bool relays_steps;
  // Where progress and task-log lines go without a side-channel link.
  const std::optional<PreforkJobStore> job_store;
  // Given whenever a reader or the watchdog empties a slot, so a job held
  // for a free child is placed at once.
  Notify slot_freed;
  // Set when the pool's stop begins (before the shutdown frames): a child's
  // output that closes from then on is the end it was asked for.
  std::atomic<bool> stopping{false};
  // Given whenever a reader has ended (after its reader_ended is stored),
  // for the run thread waiting to restart that child.
  Notify reader_ended;
};

}  // namespace tarvel
