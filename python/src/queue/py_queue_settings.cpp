// PyQueue's settings, schema, contract and retention methods: the store's
// key/value settings (one map per store, whatever the queue's namespace),
// migrate and is_migrated, the contract floor, and the retention windows as
// the elected cleaner published them or as a purge would apply them now.
//
// Storage calls run with the interpreter lock released. A QueueError reaches
// the host as RuntimeError with its text, except from set_min_contract,
// whose every failure is the caller's ValueError.
#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "binding/convert.h"
#include "binding/dict_rows.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/error.h"
#include "common/time.h"
#include "queue/on_storage.h"
#include "queue/py_queue.h"
#include "scheduler/retention.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// ---- settings -----------------------------------------------------------------------

struct KeyArgs {
  std::string key;
};

// Shared by get_setting and delete_setting.
constexpr Param kKeyParams[] = {
    {.name = "key", .field = field<&KeyArgs::key>},
};

constexpr Callable kGetSetting = {
    .class_name = "PyQueue",
    .name = "get_setting",
    .params = kKeyParams,
    .doc = "Read one setting; None when the key is absent.",
};

// to_host of the store's result gives the value, or None for an absent key. The key is passed on
// as given, with no check here.
Ref get_setting(PyObject* self, const KeyArgs& a) {
  return to_host(
      on_storage(self, [&](const Storage& storage) { return storage_get_setting(storage, a.key); }));
}

struct SetArgs {
  std::string key;
  std::string value;
};

constexpr Param kSetParams[] = {
    {.name = "key", .field = field<&SetArgs::key>},
    {.name = "value", .field = field<&SetArgs::value>},
};

constexpr Callable kSetSetting = {
    .class_name = "PyQueue",
    .name = "set_setting",
    .params = kSetParams,
    .doc = "Create or overwrite one setting.",
};

// The timestamp is taken before the lock is released and handed to the store with the value. The
// call returns None whether it created or overwrote the key.
Ref set_setting(PyObject* self, const SetArgs& a) {
  const int64_t now = now_millis();
  on_storage(self, [&](const Storage& storage) { storage_set_setting(storage, a.key, a.value, now); });
  return none();
}

// expected is optional: empty means the key must be absent, and a string means the key must
// currently hold that string.
struct SetIfArgs {
  std::string key;
  std::optional<std::string> expected;
  std::string value;
};

constexpr Param kSetIfParams[] = {
    {.name = "key", .field = field<&SetIfArgs::key>},
    {.name = "expected", .none_ok = true, .field = field<&SetIfArgs::expected>},
    {.name = "value", .field = field<&SetIfArgs::value>},
};

constexpr Callable kSetSettingIf = {
    .class_name = "PyQueue",
    .name = "set_setting_if",
    .params = kSetIfParams,
    .doc =
        "Compare-and-set one setting: write `value` only while the key holds\n"
        "`expected` (None: only while the key is absent). True when written.",
};

// Returns the store's boolean. For example, expected=None on a key that already exists writes
// nothing and returns False.
Ref set_setting_if(PyObject* self, const SetIfArgs& a) {
  const int64_t now = now_millis();
  return to_host(on_storage(self, [&](const Storage& storage) {
    return storage_set_setting_if(storage, a.key, a.expected, a.value, now);
  }));
}

constexpr Callable kDeleteSetting = {
    .class_name = "PyQueue",
    .name = "delete_setting",
    .params = kKeyParams,
    .doc = "Delete one setting. True when the key existed.",
};

// True only when the key existed, so a second delete of the same key returns False.
Ref delete_setting(PyObject* self, const KeyArgs& a) {
  return to_host(
      on_storage(self, [&](const Storage& storage) { return storage_delete_setting(storage, a.key); }));
}

constexpr Callable kListSettings = {
    .class_name = "PyQueue",
    .name = "list_settings",
    .doc = "Every setting of the store as a dict of key to value.",
};

// Settings are copied into a std::map with the lock released and converted afterwards. std::map
// iterates in key order and Python dicts keep insertion order, so the dict lists its keys sorted,
// e.g. "a" before "b".
Ref list_settings(PyObject* self) {
  const std::map<std::string, std::string> settings =
      on_storage(self, [](const Storage& storage) { return storage_list_settings(storage); });
  Ref dict = Ref::check(PyDict_New());
  for (const auto& [key, value] : settings) {
    Ref v = to_host(value);
    // The key's Ref is a temporary that lives to the end of this statement, long enough for
    // PyDict_SetItem, which takes its own references to key and value.
    if (PyDict_SetItem(dict.get(), to_host(key).get(), v.get()) != 0) throw_host_error_set();
  }
  return dict;
}

// ---- schema and contract --------------------------------------------------------------

constexpr DictField<MigrationReport> kMigrationReportDict[] = {
    dict_field<&MigrationReport::applied>("applied"),
    dict_field<&MigrationReport::workflow_applied>("workflow_applied"),
    dict_field<&MigrationReport::archived_jobs>("archived_jobs"),
    dict_field<&MigrationReport::schemaless>("schemaless"),
};

constexpr Callable kMigrate = {
    .class_name = "PyQueue",
    .name = "migrate",
    .doc =
        "Apply pending schema migrations, archive finished jobs and check the\n"
        "contract floor. Returns {applied, workflow_applied, archived_jobs, schemaless}.",
};

// The core migrations, then the workflow migrations on a workflow store of
// the queue's own store and namespace, which fills the queue's slot when it
// is still empty.
Ref migrate(PyObject* self) {
  SharedBorrow borrow(self);
  // Core migrations run first. If they throw, the workflow schema is not touched and no report is
  // returned.
  MigrationReport report = on_storage(self, [](const Storage& storage) { return migrate_storage(storage); });
  const PyQueueState& state = queue_state(self);
  // Built from the queue state here, while the lock is still held.
  const WorkflowStore built{state.storage, state.scope};
  // A local copy of the shared_ptr keeps the slot alive for the lambda, apart from the queue
  // state's own member.
  std::shared_ptr<WorkflowStoreSlot> slot = state.workflow_store;
  report.workflow_applied = without_gil([&] {
    std::vector<std::string> applied = migrate_workflow_schema(built.storage);
    // Offered only after the workflow migrations return, so a failing migration leaves the slot as
    // it was.
    slot->offer(built);
    return applied;
  });
  // The four report fields become a dict through kMigrationReportDict, in its order.
  return row_to_dict<MigrationReport>(report, kMigrationReportDict);
}

constexpr Callable kIsMigrated = {
    .class_name = "PyQueue",
    .name = "is_migrated",
    .doc = "Whether the store's migration bookkeeping exists (always True on Redis).",
};

Ref is_migrated(PyObject* self) {
  return to_host(on_storage(self, [](const Storage& storage) { return storage_is_migrated(storage); }));
}

constexpr Callable kMinContract = {
    .class_name = "PyQueue",
    .name = "min_contract",
    .doc = "The store's contract floor (2 when unset).",
};

Ref min_contract(PyObject* self) {
  return to_host(on_storage(self, [](const Storage& storage) { return read_contract_floor(storage); }));
}

struct LevelArgs {
  uint32_t level = 0;
};

constexpr Param kLevelParams[] = {
    {.name = "level", .field = field<&LevelArgs::level>},
};

constexpr Callable kSetMinContract = {
    .class_name = "PyQueue",
    .name = "set_min_contract",
    .params = kLevelParams,
    .doc = "Set the store's contract floor; only this build's own level is accepted.",
};

// This binding passes level on unchanged and does not check the doc's restriction to this build's
// level. A refusal therefore arrives from storage as QueueError and leaves as ValueError.
Ref set_min_contract(PyObject* self, const LevelArgs& a) {
  try {
    on_storage(self, [&](const Storage& storage) { write_contract_floor(storage, a.level); });
  } catch (const QueueError& e) {
    throw HostError(PyExc_ValueError, e.what());
  }
  return none();
}

// ---- retention ----------------------------------------------------------------------

constexpr Callable kEffectiveRetention = {
    .class_name = "PyQueue",
    .name = "effective_retention",
    .doc =
        "The retention windows last published for this queue's namespace by the\n"
        "scheduler that runs retention, as JSON; None before any retention pass.",
};

// The two-argument form of on_storage supplies the queue's scope, so only that namespace's
// published windows are looked up. to_host passes on the result, or None.
Ref effective_retention(PyObject* self) {
  return to_host(on_storage(self, [](const Storage& storage, const NamespaceScope& scope) {
    return load_effective_retention(storage, scope.name());
  }));
}

// Maps table names to seconds. An empty optional keeps the queue's configured windows, while an
// empty map is parsed like any other.
struct DryRunArgs {
  std::optional<std::map<std::string, int64_t>> retention;
};

constexpr Param kDryRunParams[] = {
    {.name = "retention", .default_text = "None", .none_ok = true, .field = field<&DryRunArgs::retention>},
};

constexpr Callable kDryRunRetention = {
    .class_name = "PyQueue",
    .name = "dry_run_retention",
    .params = kDryRunParams,
    .doc =
        "Count what a retention purge would delete now, per table, as JSON.\n\n"
        "`retention` (table name to seconds) previews those windows instead of\n"
        "the queue's own; {} previews retention switched off.",
};

Ref dry_run_retention(PyObject* self, const DryRunArgs& a) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  // These are copies of the queue's windows and result_ttl_ms, so an override never changes the
  // queue state.
  std::optional<RetentionConfig> config = state.retention;
  std::optional<int64_t> legacy_ttl_ms = state.result_ttl_ms;
  if (a.retention) {
    // Parse refusals of the supplied windows reach the host as ValueError, before any storage
    // call.
    config = refusals_as_value_error([&] { return parse_retention_windows(*a.retention); });
    // Dropped under an override, so the queue's result_ttl_ms is not passed alongside the supplied
    // windows.
    legacy_ttl_ms.reset();
  }
  return to_host(on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    // The current time is read inside the lambda, just before counting, with the lock released.
    return build_retention_dry_run_report(storage, config, legacy_ttl_ms, scope.name(), now_millis());
  }));
}

}  // namespace

// Each Callable is paired with its function. Those with a Param table register through
// fast_method, and the parameterless ones through noargs_method.
PyMethodDef queue_method_get_setting() {
  return fast_method<kGetSetting, &get_setting>();
}
PyMethodDef queue_method_set_setting() {
  return fast_method<kSetSetting, &set_setting>();
}
PyMethodDef queue_method_set_setting_if() {
  return fast_method<kSetSettingIf, &set_setting_if>();
}
PyMethodDef queue_method_delete_setting() {
  return fast_method<kDeleteSetting, &delete_setting>();
}
PyMethodDef queue_method_list_settings() {
  return noargs_method<kListSettings, &list_settings>();
}
PyMethodDef queue_method_migrate() {
  return noargs_method<kMigrate, &migrate>();
}
PyMethodDef queue_method_is_migrated() {
  return noargs_method<kIsMigrated, &is_migrated>();
}
PyMethodDef queue_method_min_contract() {
  return noargs_method<kMinContract, &min_contract>();
}
PyMethodDef queue_method_set_min_contract() {
  return fast_method<kSetMinContract, &set_min_contract>();
}
PyMethodDef queue_method_effective_retention() {
  return noargs_method<kEffectiveRetention, &effective_retention>();
}
PyMethodDef queue_method_dry_run_retention() {
  return fast_method<kDryRunRetention, &dry_run_retention>();
}

}  // namespace tarvel::py
