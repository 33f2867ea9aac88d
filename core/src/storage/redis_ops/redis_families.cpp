/*
 * Builds the set of Redis storage families for one store, one object per family field assigned
 * below. The settings family is defined here as a thin forwarder to the settings functions on the
 * dashboard:settings hash. The others come from their own headers.
 */
#include "storage/redis_ops/redis_families.h"

#include <memory>

#include "storage/redis_ops/archive.h"
#include "storage/redis_ops/coordination.h"
#include "storage/redis_ops/dead_letter.h"
#include "storage/redis_ops/dispatch.h"
#include "storage/redis_ops/enqueue.h"
#include "storage/redis_ops/job_control.h"
#include "storage/redis_ops/listings.h"
#include "storage/redis_ops/maintenance.h"
#include "storage/redis_ops/observability.h"
#include "storage/redis_ops/outcomes.h"
#include "storage/redis_ops/periodic.h"
#include "storage/redis_ops/purges.h"
#include "storage/redis_ops/settings.h"
#include "storage/redis_ops/step_store.h"
#include "storage/redis_ops/topics.h"
#include "storage/redis_ops/workflows.h"

namespace tarvel {

namespace {

// Settings: the dashboard:settings hash (settings.h).
class RedisSettingsOps final : public SettingsOps {
 public:
  // Keeps its own copy of the store, moved in from the by-value parameter.
  explicit RedisSettingsOps(RedisStore store) : store_(std::move(store)) {}

  std::optional<std::string> get_setting(std::string_view key) const override {
    return redis_get_setting(store_, key);
  }
  // The hash keeps no time of write: `now` is not stored.
  void set_setting(std::string_view key, std::string_view value, int64_t /*now*/) const override {
    redis_set_setting(store_, key, value);
  }
  // Conditional write: true only when the stored value matched `expected`, with nullopt standing
  // for an absent key. As with set_setting, `now` is dropped.
  bool set_setting_if(std::string_view key, const std::optional<std::string>& expected, std::string_view value,
                      int64_t /*now*/) const override {
    return redis_set_setting_if(store_, key, expected, value);
  }
  // True when a key was removed.
  bool delete_setting(std::string_view key) const override { return redis_delete_setting(store_, key); }
  // Returns the settings as an ordered std::map, so keys are sorted.
  std::map<std::string, std::string> list_settings() const override { return redis_list_settings(store_); }

 private:
  RedisStore store_;
};

}  // namespace

// Each family receives a copy of `store`; the constructors shown take it by value. Families
// therefore share no store object with the caller or each other.
StorageFamilies redis_families(const RedisStore& store) {
  StorageFamilies families;
  families.enqueue = std::make_unique<RedisEnqueueOps>(store);
  families.job_control = std::make_unique<RedisJobControlOps>(store);
  families.dispatch = std::make_unique<RedisDispatchOps>(store);
  families.outcomes = std::make_unique<RedisOutcomeOps>(store);
  families.dead_letters = std::make_unique<RedisDeadLetterOps>(store);
  families.maintenance = std::make_unique<RedisMaintenanceOps>(store);
  families.listings = std::make_unique<RedisListingOps>(store);
  // The only family built from a class local to this file.
  families.settings = std::make_unique<RedisSettingsOps>(store);
  families.coordination = std::make_unique<RedisCoordinationOps>(store);
  families.periodic = std::make_unique<RedisPeriodicOps>(store);
  families.purges = std::make_unique<RedisPurgeOps>(store);
  families.topics = std::make_unique<RedisTopicOps>(store);
  families.steps = std::make_unique<RedisStepOps>(store);
  families.observability = std::make_unique<RedisObservabilityOps>(store);
  families.workflows = std::make_unique<RedisWorkflowOps>(store);
  // Fifteen family fields are set here. Any StorageFamilies field not assigned keeps its default.
  return families;
}

}  // namespace tarvel
