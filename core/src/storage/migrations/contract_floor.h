// The contract floor: the lowest storage-contract level a process must speak
// to use a store.
//
// The floor lives in the store's key/value settings under "contract:min_sdk"
// (dashboard_settings on the SQL stores, the settings hash on Redis), one per
// store, as decimal text. An absent key means level 2. This build speaks
// level 2, which is also the oldest level any build speaks, so the only floor
// it ever writes is "2"; other values reach the store only through the
// generic settings writes.
//
// Every routine here works over the store's own get-setting / set-setting
// function, so all three backends share one implementation. None of them
// takes a lock: each makes one settings call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

inline constexpr uint32_t kBuildContractLevel = 2;
inline constexpr uint32_t kOldestContractLevel = 2;
inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";

// Reads one setting; returns nothing when the key is absent; throws the
// backend's QueueError on a storage failure.
using SettingReader = std::function<std::optional<std::string>(std::string_view key)>;
// Writes one setting; throws the backend's QueueError on failure.
using SettingWriter = std::function<void(std::string_view key, std::string_view value)>;

// Parses a stored floor: Unicode white space trimmed from both ends, an
// optional "+", then one or more ASCII digits forming an unsigned 32-bit
// number (leading zeros allowed). Anything else throws QueueError Config
// naming the key and the stored text, quoted and escaped.
uint32_t parse_contract_floor(std::string_view stored);

// The store's floor: 2 when unset, else the parsed value (not compared).
uint32_t read_contract_floor(const SettingReader& get_setting);

// Throws QueueError ContractUnsupported when `floor` is above this build's level.
void require_contract_level(uint32_t floor);

// Reads, parses and compares: success when the floor is absent or at most 2.
void check_contract_floor(const SettingReader& get_setting);

// Stores "2" for level 2; refuses any other level with QueueError Config and
// writes nothing.
void write_contract_floor(const SettingWriter& set_setting, uint32_t level);

}  // namespace tarvel
