// SettingsOps: the store's key/value settings: one value per key, the value
// as given (no trimming, no validation, no namespace). The contract floor
// ("contract:min_sdk") and the published retention windows live here beside
// the dashboard's own keys.
//
// Each operation is one atomic step. Errors, as QueueError: the store's
// failures (pool, storage, redis).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

class SettingsOps {
 public:
  virtual ~SettingsOps() = default;

  // The value stored under `key`, or nothing.
  virtual std::optional<std::string> get_setting(std::string_view key) const = 0;

  // Creates or overwrites the setting (stamped `now` where the store keeps
  // a time of write).
  virtual void set_setting(std::string_view key, std::string_view value, int64_t now) const = 0;

  // Compare-and-set, no retry. With `expected` the value is written
  // (stamped `now`, even when it equals the old one) only while the stored
  // value is `expected`; without, only while the key is unset. True when it
  // was written; an absent key with an expected value, or an existing key
  // without one, answers false and changes nothing.
  virtual bool set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                              std::string_view value, int64_t now) const = 0;

  // True when a setting was deleted.
  virtual bool delete_setting(std::string_view key) const = 0;

  // Every setting, key to value, ordered by key.
  virtual std::map<std::string, std::string> list_settings() const = 0;
};

}  // namespace tarvel
