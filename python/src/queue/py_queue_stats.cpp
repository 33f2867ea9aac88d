// PyQueue's counts and bulk controls: stats, stats_by_queue,
// stats_all_queues and count_pending_by_queue; purge_queue and revoke_task
// (cancel pending jobs in bulk); purge_completed, purge_dead and
// archive_old_jobs (by age in seconds).
//
// The counts take the queue's namespace (none: every namespace); the
// pending count, the bulk cancels and the archive sweep reach every
// namespace. No argument value is checked: an empty name is passed on and a
// negative age puts the cutoff in the future. Storage calls run with the
// interpreter lock released.
#include <cstdint>
#include <map>
#include <string>

#include "binding/convert.h"
#include "binding/dict_rows.h"
#include "binding/frame.h"
#include "common/checked.h"
#include "common/time.h"
#include "queue/on_storage.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// The counts dict; "completed" is status code 2, whose status text is
// "complete".
constexpr DictField<QueueStats> kCountsDict[] = {
    dict_field<&QueueStats::pending>("pending"),     dict_field<&QueueStats::running>("running"),
    dict_field<&QueueStats::completed>("completed"), dict_field<&QueueStats::failed>("failed"),
    dict_field<&QueueStats::dead>("dead"),           dict_field<&QueueStats::cancelled>("cancelled"),
};

Ref counts_dict(const QueueStats& stats) {
  return row_to_dict<QueueStats>(stats, kCountsDict);
}

constexpr Callable kStats = {
    .class_name = "PyQueue",
    .name = "stats",
    .doc = "Get queue statistics.",
};

Ref stats(PyObject* self) {
  return counts_dict(on_storage(self, [](const Storage& storage, const NamespaceScope& scope) {
    return storage_stats(storage, scope);
  }));
}

constexpr Callable kStatsAllQueues = {
    .class_name = "PyQueue",
    .name = "stats_all_queues",
    .doc = "Get queue statistics broken down by queue name.",
};

Ref stats_all_queues(PyObject* self) {
  const std::map<std::string, QueueStats> by_queue =
      on_storage(self, [](const Storage& storage, const NamespaceScope& scope) {
        return storage_stats_all_queues(storage, scope);
      });
  Ref out = Ref::check(PyDict_New());
  for (const auto& [queue, counts] : by_queue) {
    Ref key = to_host(queue);
    Ref value = counts_dict(counts);
    if (PyDict_SetItem(out.get(), key.get(), value.get()) < 0) throw_host_error_set();
  }
  return out;
}

struct QueueNameArgs {
  std::string queue_name;
};

constexpr Param kQueueNameParams[] = {
    {.name = "queue_name", .field = field<&QueueNameArgs::queue_name>},
};

constexpr Callable kStatsByQueue = {
    .class_name = "PyQueue",
    .name = "stats_by_queue",
    .params = kQueueNameParams,
    .doc = "Get queue statistics for a specific queue.",
};

Ref stats_by_queue(PyObject* self, const QueueNameArgs& a) {
  return counts_dict(on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    return storage_stats_by_queue(storage, a.queue_name, scope);
  }));
}

constexpr Callable kCountPendingByQueue = {
    .class_name = "PyQueue",
    .name = "count_pending_by_queue",
    .params = kQueueNameParams,
    .doc =
        "Count pending jobs on a queue \xE2\x80\x94 the lean primitive behind the\n"
        "`max_pending` admission cap (avoids the full `stats_by_queue` breakdown).",
};

Ref count_pending_by_queue(PyObject* self, const QueueNameArgs& a) {
  return to_host(on_storage(
      self, [&](const Storage& storage) { return storage_count_pending_by_queue(storage, a.queue_name); }));
}

constexpr Callable kPurgeQueue = {
    .class_name = "PyQueue",
    .name = "purge_queue",
    .params = kQueueNameParams,
    .doc = "Cancel all pending jobs in a queue. Returns count cancelled.",
};

Ref purge_queue(PyObject* self, const QueueNameArgs& a) {
  const int64_t now = now_millis();
  return to_host(on_storage(
      self, [&](const Storage& storage) { return storage_purge_queue(storage, a.queue_name, now); }));
}

struct TaskNameArgs {
  std::string task_name;
};

constexpr Param kTaskNameParams[] = {
    {.name = "task_name", .field = field<&TaskNameArgs::task_name>},
};

constexpr Callable kRevokeTask = {
    .class_name = "PyQueue",
    .name = "revoke_task",
    .params = kTaskNameParams,
    .doc = "Cancel all pending jobs for a task name. Returns count cancelled.",
};

Ref revoke_task(PyObject* self, const TaskNameArgs& a) {
  const int64_t now = now_millis();
  return to_host(on_storage(
      self, [&](const Storage& storage) { return storage_revoke_task(storage, a.task_name, now); }));
}

struct AgeArgs {
  int64_t older_than_seconds = 0;
};

constexpr Param kAgeParams[] = {
    {.name = "older_than_seconds", .field = field<&AgeArgs::older_than_seconds>},
};

constexpr Callable kArchiveOldJobs = {
    .class_name = "PyQueue",
    .name = "archive_old_jobs",
    .params = kAgeParams,
    .doc = "Archive completed/dead/cancelled jobs older than cutoff (seconds ago).",
};

// now - age, both saturating: a huge age puts the cutoff at the far past
// (nothing selected), a negative one in the future.
int64_t age_cutoff(const AgeArgs& a) {
  return saturating_sub(now_millis(), saturating_mul<int64_t>(a.older_than_seconds, 1000));
}

Ref archive_old_jobs(PyObject* self, const AgeArgs& a) {
  const int64_t cutoff = age_cutoff(a);
  return to_host(
      on_storage(self, [&](const Storage& storage) { return storage_archive_old_jobs(storage, cutoff); }));
}

constexpr Callable kPurgeCompleted = {
    .class_name = "PyQueue",
    .name = "purge_completed",
    .params = kAgeParams,
    .doc = "Purge completed jobs older than given seconds ago. Returns count deleted.",
};

// The archived Complete jobs, with their errors, logs, metrics, replays and
// edges; at most 100,000 per call on the SQL stores.
Ref purge_completed(PyObject* self, const AgeArgs& a) {
  const int64_t cutoff = age_cutoff(a);
  return to_host(
      on_storage(self, [&](const Storage& storage) { return storage_purge_completed(storage, cutoff); }));
}

constexpr Callable kPurgeDead = {
    .class_name = "PyQueue",
    .name = "purge_dead",
    .params = kAgeParams,
    .doc = "Purge dead letter entries older than given seconds ago.",
};

// By failure time alone: an entry's own result_ttl_ms does not keep it.
Ref purge_dead(PyObject* self, const AgeArgs& a) {
  const int64_t cutoff = age_cutoff(a);
  return to_host(
      on_storage(self, [&](const Storage& storage) { return storage_purge_dead(storage, cutoff); }));
}

}  // namespace

PyMethodDef queue_method_stats() {
  return noargs_method<kStats, &stats>();
}
PyMethodDef queue_method_stats_by_queue() {
  return fast_method<kStatsByQueue, &stats_by_queue>();
}
PyMethodDef queue_method_stats_all_queues() {
  return noargs_method<kStatsAllQueues, &stats_all_queues>();
}
PyMethodDef queue_method_count_pending_by_queue() {
  return fast_method<kCountPendingByQueue, &count_pending_by_queue>();
}
PyMethodDef queue_method_purge_queue() {
  return fast_method<kPurgeQueue, &purge_queue>();
}
PyMethodDef queue_method_revoke_task() {
  return fast_method<kRevokeTask, &revoke_task>();
}
PyMethodDef queue_method_purge_completed() {
  return fast_method<kPurgeCompleted, &purge_completed>();
}
PyMethodDef queue_method_purge_dead() {
  return fast_method<kPurgeDead, &purge_dead>();
}
PyMethodDef queue_method_archive_old_jobs() {
  return fast_method<kArchiveOldJobs, &archive_old_jobs>();
}

}  // namespace tarvel::py
