// PyQueue's dead-letter methods: dead_letters, dead_letters_after and
// dead_letters_by_task list entries as dicts (the row-list convention,
// binding/dict_rows.h); retry_dead takes an entry back as a new job,
// delete_dead drops one, purge_dead_by_task every entry of a task.
//
// Each takes the queue's namespace (none: every namespace; one: another
// namespace's entry counts as missing), except purge_dead_by_task, which
// reaches every namespace. Storage calls run with the interpreter lock
// released.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/dict_rows.h"
#include "binding/frame.h"
#include "common/time.h"
#include "queue/on_storage.h"
#include "queue/page_args.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// The entry dict: nine of the entry's fields; payload, notes, priority,
// limits, namespace, shed marker, origin and job metadata stay hidden.
constexpr DictField<DeadJobEntry> kDeadLetterDict[] = {
    dict_field<&DeadJobEntry::id>("id"),
    dict_field<&DeadJobEntry::original_job_id>("original_job_id"),
    dict_field<&DeadJobEntry::queue>("queue"),
    dict_field<&DeadJobEntry::task_name>("task_name"),
    dict_field<&DeadJobEntry::error>("error"),
    dict_field<&DeadJobEntry::retry_count>("retry_count"),
    dict_field<&DeadJobEntry::failed_at>("failed_at"),
    dict_field<&DeadJobEntry::metadata>("metadata"),
    dict_field<&DeadJobEntry::dlq_retry_count>("dlq_retry_count"),
};

// All three listing methods build their dicts here, so they share one entry shape; changing
// kDeadLetterDict changes every listing at once.
Ref entries_to_pylist(const std::vector<DeadJobEntry>& entries) {
  return rows_to_pylist<DeadJobEntry>(entries, kDeadLetterDict);
}

// One argument shape serves three methods: each parameter table binds only some fields and the
// rest keep their initialisers, so dead_letters leaves task_name empty and dead_letters_after
// leaves offset at 0.
struct DeadLettersArgs {
  std::string task_name;
  // Ten entries per page unless the caller asks otherwise; the default_text entries in the tables
  // below repeat these numbers and must stay equal to them.
  int64_t limit = 10;
  int64_t offset = 0;
  // Only dead_letters_after binds this field; its parameter is marked none_ok, so None is an
  // accepted value.
  std::optional<std::string> after;
};

constexpr Param kDeadLettersParams[] = {
    {.name = "limit", .default_text = "10", .field = field<&DeadLettersArgs::limit>},
    {.name = "offset", .default_text = "0", .field = field<&DeadLettersArgs::offset>},
};

// The keyset form takes after in place of offset, and so has no offset parameter.
constexpr Param kDeadLettersAfterParams[] = {
    {.name = "limit", .default_text = "10", .field = field<&DeadLettersArgs::limit>},
    {.name = "after", .default_text = "None", .none_ok = true, .field = field<&DeadLettersArgs::after>},
};

constexpr Param kDeadLettersByTaskParams[] = {
    {.name = "task_name", .field = field<&DeadLettersArgs::task_name>},
    {.name = "limit", .default_text = "10", .field = field<&DeadLettersArgs::limit>},
    {.name = "offset", .default_text = "0", .field = field<&DeadLettersArgs::offset>},
};

constexpr Callable kDeadLetters = {
    .class_name = "PyQueue",
    .name = "dead_letters",
    .params = kDeadLettersParams,
    .doc = "List dead letter queue entries.",
};

constexpr Callable kDeadLettersAfter = {
    .class_name = "PyQueue",
    .name = "dead_letters_after",
    .params = kDeadLettersAfterParams,
    .doc = "Keyset-paginated `dead_letters`. Returns `(entries, next_cursor)`.",
};

constexpr Callable kDeadLettersByTask = {
    .class_name = "PyQueue",
    .name = "dead_letters_by_task",
    .params = kDeadLettersByTaskParams,
    .doc = "List dead letter queue entries for a single task, newest first.",
};

Ref dead_letters(PyObject* self, const DeadLettersArgs& a) {
  // The borrow is taken first, so it spans the argument checks as well as the store call.
  SharedBorrow borrow(self);
  // limit and offset are both checked before any store work.
  check_limit_offset(a.limit, a.offset);
  // The two-parameter lambda is handed the queue's namespace scope, which is passed on to bound
  // the listing.
  return entries_to_pylist(on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    return storage_dead_letters(storage, a.limit, a.offset, scope);
  }));
}

Ref dead_letters_after(PyObject* self, const DeadLettersArgs& a) {
  SharedBorrow borrow(self);
  // Only limit is checked here, since this method has no offset parameter.
  check_limit(a.limit);
  // The cursor text is parsed on the calling thread, before the store call runs.
  const std::optional<KeysetCursor> cursor = parse_cursor_arg(a.after);
  const std::vector<DeadJobEntry> entries =
      on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
        return storage_dead_letters_after(storage, a.limit, cursor, scope);
      });
  std::optional<std::string> next;
  // An empty page leaves next unset, so no cursor is built from a missing last entry.
  if (!entries.empty())
    next = next_cursor(entries.size(), a.limit, entries.back().failed_at, entries.back().id);
  return page_to_pytuple(entries_to_pylist(entries), next);
}

Ref dead_letters_by_task(PyObject* self, const DeadLettersArgs& a) {
  SharedBorrow borrow(self);
  // The same limit and offset checks as dead_letters apply before the task filter reaches the
  // store.
  check_limit_offset(a.limit, a.offset);
  return entries_to_pylist(on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    // The task name and the queue's scope both go to the store, so entries for this task in
    // another namespace are left out.
    return storage_dead_letters_by_task(storage, a.task_name, a.limit, a.offset, scope);
  }));
}

struct TaskNameArgs {
  std::string task_name;
};

constexpr Param kTaskNameParams[] = {
    {.name = "task_name", .field = field<&TaskNameArgs::task_name>},
};

constexpr Callable kPurgeDeadByTask = {
    .class_name = "PyQueue",
    .name = "purge_dead_by_task",
    .params = kTaskNameParams,
    .doc = "Purge every dead letter entry for a task. Returns the count removed.",
};

Ref purge_dead_by_task(PyObject* self, const TaskNameArgs& a) {
  // The store's count of removed entries is handed to the host through to_host.
  return to_host(on_storage(
      self, [&](const Storage& storage) { return storage_purge_dead_by_task(storage, a.task_name); }));
}

struct DeadIdArgs {
  std::string dead_id;
};

constexpr Param kDeadIdParams[] = {
    {.name = "dead_id", .field = field<&DeadIdArgs::dead_id>},
};

constexpr Callable kRetryDead = {
    .class_name = "PyQueue",
    .name = "retry_dead",
    .params = kDeadIdParams,
    .doc = "Re-enqueue a dead letter job. Returns new job ID.",
};

Ref retry_dead(PyObject* self, const DeadIdArgs& a) {
  // The time is read before the store call and handed to storage_retry_dead together with the dead
  // entry's id and the scope.
  const int64_t now = now_millis();
  return to_host(on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    // What the host gets back is the new job's id from the store, not the dead entry's id.
    return storage_retry_dead(storage, a.dead_id, scope, now);
  }));
}

constexpr Callable kDeleteDead = {
    .class_name = "PyQueue",
    .name = "delete_dead",
    .params = kDeadIdParams,
    .doc = "Delete a single dead letter entry without re-enqueueing.",
};

Ref delete_dead(PyObject* self, const DeadIdArgs& a) {
  return to_host(on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    // Deleting needs no clock; it gets the same id and scope as retry_dead but makes no job.
    return storage_delete_dead(storage, a.dead_id, scope);
  }));
}

}  // namespace

// Every dead-letter method takes arguments, so each entry uses the fast form.
PyMethodDef queue_method_dead_letters() {
  return fast_method<kDeadLetters, &dead_letters>();
}
PyMethodDef queue_method_dead_letters_after() {
  return fast_method<kDeadLettersAfter, &dead_letters_after>();
}
PyMethodDef queue_method_dead_letters_by_task() {
  return fast_method<kDeadLettersByTask, &dead_letters_by_task>();
}
PyMethodDef queue_method_purge_dead_by_task() {
  return fast_method<kPurgeDeadByTask, &purge_dead_by_task>();
}
PyMethodDef queue_method_retry_dead() {
  return fast_method<kRetryDead, &retry_dead>();
}
PyMethodDef queue_method_delete_dead() {
  return fast_method<kDeleteDead, &delete_dead>();
}

}  // namespace tarvel::py
