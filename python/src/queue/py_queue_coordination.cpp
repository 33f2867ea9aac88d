// PyQueue's coordination methods: pausing queues and the named locks that
// processes on one store elect each other with.
//
// Pauses and locks are one set per store: no method passes the queue's
// namespace. Each method validates, routes to the store's operation with
// the interpreter lock released, and converts the answer; a QueueError
// reaches the host as RuntimeError with its text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/dict_rows.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/time.h"
#include "model/lock_lease.h"
#include "queue/on_storage.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// ---- pauses -------------------------------------------------------------------------

struct QueueNameArgs {
  std::string queue_name;
};

constexpr Param kQueueNameParams[] = {
    {.name = "queue_name", .field = field<&QueueNameArgs::queue_name>},
};

constexpr Callable kPauseQueue = {
    .class_name = "PyQueue",
    .name = "pause_queue",
    .params = kQueueNameParams,
    .doc = "Pause a queue (no jobs will be dispatched from it).",
};

Ref pause_queue(PyObject* self, const QueueNameArgs& a) {
  // The pause time is read on the calling thread before the store is reached, so it marks when the
  // host asked, not when the store got to the call.
  const int64_t now = now_millis();
  // The store call hands nothing back here, so on success the host always gets None.
  on_storage(self, [&](const Storage& storage) { storage_pause_queue(storage, a.queue_name, now); });
  return none();
}

constexpr Callable kResumeQueue = {
    .class_name = "PyQueue",
    .name = "resume_queue",
    .params = kQueueNameParams,
    .doc = "Resume a paused queue.",
};

Ref resume_queue(PyObject* self, const QueueNameArgs& a) {
  // Resuming needs only the name; unlike pausing, no time is read or passed to the store.
  on_storage(self, [&](const Storage& storage) { storage_resume_queue(storage, a.queue_name); });
  return none();
}

constexpr Callable kListPausedQueues = {
    .class_name = "PyQueue",
    .name = "list_paused_queues",
    .doc = "List paused queues.",
};

Ref list_paused_queues(PyObject* self) {
  // The store's list of paused queues is converted as a whole by to_host and returned.
  return to_host(
      on_storage(self, [](const Storage& storage) { return storage_list_paused_queues(storage); }));
}

// ---- locks --------------------------------------------------------------------------

struct LeaseArgs {
  std::string lock_name;
  std::string owner_id;
  // Milliseconds, so the default is thirty seconds; keep this initialiser and the default_text in
  // kLeaseParams equal, since both describe one default.
  int64_t ttl_ms = 30000;
};

// Acquire and extend take the same three arguments, so both bind this one table and share its ttl
// default.
constexpr Param kLeaseParams[] = {
    {.name = "lock_name", .field = field<&LeaseArgs::lock_name>},
    {.name = "owner_id", .field = field<&LeaseArgs::owner_id>},
    {.name = "ttl_ms", .default_text = "30000", .field = field<&LeaseArgs::ttl_ms>},
};

// The core's lease rule, applied before the store is chosen so that every
// store refuses the same way; its refusal is the host's ValueError.
void check_ttl(int64_t ttl_ms) {
  refusals_as_value_error([&] { check_lock_ttl(ttl_ms); });
}

constexpr Callable kAcquireLock = {
    .class_name = "PyQueue",
    .name = "acquire_lock",
    .params = kLeaseParams,
    .doc =
        "Acquire a named lock for owner_id for ttl_ms milliseconds.\n\n"
        "True when the caller now holds it; False while a live lease exists,\n"
        "the caller's own included (extend_lock keeps a lease).",
};

Ref acquire_lock(PyObject* self, const LeaseArgs& a) {
  // The borrow is taken before the ttl check, so it covers the check, the clock read and the store
  // call alike.
  SharedBorrow borrow(self);
  // The ttl rule runs before the clock is read and before any store work.
  check_ttl(a.ttl_ms);
  // now is fixed before the store call, so with the default ttl a lease taken at now = 1000 counts
  // its 30000 ms from 1000, however long the store takes to answer.
  const int64_t now = now_millis();
  // The store's answer comes back to the host as True or False through to_host.
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_acquire_lock(storage, a.lock_name, a.owner_id, a.ttl_ms, now);
  }));
}

constexpr Callable kExtendLock = {
    .class_name = "PyQueue",
    .name = "extend_lock",
    .params = kLeaseParams,
    .doc = "Extend a lock held by owner_id to ttl_ms from now. True when it was extended.",
};

Ref extend_lock(PyObject* self, const LeaseArgs& a) {
  SharedBorrow borrow(self);
  // Extend applies the same ttl rule as acquire, so a ttl that acquire refuses is refused here
  // too.
  check_ttl(a.ttl_ms);
  const int64_t now = now_millis();
  // The new term counts from this now and not from the old expiry: extending at now = 5000 with
  // ttl 30000 aims at 35000, whatever was left on the lease.
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_extend_lock(storage, a.lock_name, a.owner_id, a.ttl_ms, now);
  }));
}

// Releasing needs no ttl, so it has its own two-field shape rather than reusing LeaseArgs.
struct ReleaseArgs {
  std::string lock_name;
  std::string owner_id;
};

constexpr Param kReleaseParams[] = {
    {.name = "lock_name", .field = field<&ReleaseArgs::lock_name>},
    {.name = "owner_id", .field = field<&ReleaseArgs::owner_id>},
};

constexpr Callable kReleaseLock = {
    .class_name = "PyQueue",
    .name = "release_lock",
    .params = kReleaseParams,
    .doc = "Release a lock held by owner_id. True when it was removed.",
};

Ref release_lock(PyObject* self, const ReleaseArgs& a) {
  // No ttl check and no clock read here: the store is given only the lock's name and the owner.
  return to_host(on_storage(
      self, [&](const Storage& storage) { return storage_release_lock(storage, a.lock_name, a.owner_id); }));
}

struct LockNameArgs {
  std::string lock_name;
};

constexpr Param kLockNameParams[] = {
    {.name = "lock_name", .field = field<&LockNameArgs::lock_name>},
};

constexpr Callable kGetLockInfo = {
    .class_name = "PyQueue",
    .name = "get_lock_info",
    .params = kLockNameParams,
    .doc =
        "Get a lock's record as a dict (lock_name, owner_id, acquired_at,\n"
        "expires_at), or None. A lapsed record is still shown until it is swept.",
};

// The order of these entries is the key order of the returned dict; the values pass through as the
// store's LockRow holds them.
constexpr DictField<LockRow> kLockDict[] = {
    dict_field<&LockRow::lock_name>("lock_name"),
    dict_field<&LockRow::owner_id>("owner_id"),
    dict_field<&LockRow::acquired_at>("acquired_at"),
    dict_field<&LockRow::expires_at>("expires_at"),
};

Ref get_lock_info(PyObject* self, const LockNameArgs& a) {
  const std::optional<LockRow> row =
      on_storage(self, [&](const Storage& storage) { return storage_get_lock_info(storage, a.lock_name); });
  // An unknown lock name comes back as None rather than as an error.
  if (!row) return none();
  return row_to_dict<LockRow>(*row, kLockDict);
}

}  // namespace

// Each entry pairs a Callable's name, parameters and doc with its function; the argument-taking
// methods use the fast form.
PyMethodDef queue_method_pause_queue() {
  return fast_method<kPauseQueue, &pause_queue>();
}
PyMethodDef queue_method_resume_queue() {
  return fast_method<kResumeQueue, &resume_queue>();
}
// list_paused_queues takes no arguments besides the queue, so it uses the no-argument form.
PyMethodDef queue_method_list_paused_queues() {
  return noargs_method<kListPausedQueues, &list_paused_queues>();
}
PyMethodDef queue_method_acquire_lock() {
  return fast_method<kAcquireLock, &acquire_lock>();
}
PyMethodDef queue_method_extend_lock() {
  return fast_method<kExtendLock, &extend_lock>();
}
PyMethodDef queue_method_release_lock() {
  return fast_method<kReleaseLock, &release_lock>();
}
PyMethodDef queue_method_get_lock_info() {
  return fast_method<kGetLockInfo, &get_lock_info>();
}

}  // namespace tarvel::py
