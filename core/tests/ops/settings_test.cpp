// The settings of every store: read and written as given, byte for byte;
// the compare-and-set, deletion and listing where the store has them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;

// A pinned instant for the writes; no case reads it back.
constexpr int64_t kT = 1'700'000'000'000;

class Settings : public OpsTest {};

// "k" is written twice, so the check after the loop shows that the second write, "w", replaced the
// first.
TEST_P(Settings, ReadBackAsWrittenTheLastWriteWinning) {
  EXPECT_EQ(storage_get_setting(storage(), "k"), std::nullopt);
  struct Case {
    const char* what;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"a plain value", "k", "v"},
      {"written again", "k", "w"},
      {"untrimmed", "contract:min_sdk", " 3 "},
      {"the empty text is a value", "retention:effective:", ""},
      {"line breaks and non-ASCII", "k2", "a\r\nb \xc3\xa9"},
  };
  // Each value is read straight back after its write, so each case is checked before the next one
  // can overwrite it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_set_setting(storage(), c.key, c.value, kT);
    EXPECT_EQ(storage_get_setting(storage(), c.key), c.value);
  }
  EXPECT_EQ(storage_get_setting(storage(), "k"), "w");
  // Only "k" was written, so the upper-case key finds nothing.
  EXPECT_EQ(storage_get_setting(storage(), "K"), std::nullopt);  // keys are case-sensitive
}

// Without an expected value the write happens only when the key is unset. With one, the stored
// value must equal it, and an unset key never matches. The empty text is a stored value like any
// other.
TEST_P(Settings, SetSettingIfComparesThenWrites) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    const char* value;
    bool answer;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"unset key, no expected value", std::nullopt, std::nullopt, "v", true, "v"},
      {"set key, no expected value", "old", std::nullopt, "v", false, "old"},
      {"set key, no expected value, same value", "v", std::nullopt, "v", false, "v"},
      {"expected value matches", "old", "old", "v", true, "v"},
      {"expected value differs", "old", "other", "v", false, "old"},
      {"expected value on an unset key", std::nullopt, "old", "v", false, std::nullopt},
      {"the empty text expected, and stored", "", "", "v", true, "v"},
      {"the empty text expected on an unset key", std::nullopt, "", "v", false, std::nullopt},
      {"set to the empty text, no expected value", "", std::nullopt, "v", false, ""},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh key, so no earlier case's value can change its answer.
    const std::string key = "k" + std::to_string(round++);  // of this case alone
    if (c.stored) storage_set_setting(storage(), key, *c.stored, kT);
    EXPECT_EQ(storage_set_setting_if(storage(), key, c.expected, c.value, kT + 7), c.answer);
    EXPECT_EQ(storage_get_setting(storage(), key), c.after);
  }
  // An equal value is written too.
  storage_set_setting(storage(), "k", "v", kT);
  // Expected and new value are equal here, and the call still answers true.
  EXPECT_TRUE(storage_set_setting_if(storage(), "k", "v", "v", kT + 50));
  EXPECT_EQ(storage_get_setting(storage(), "k"), "v");
}

// Deletion answers true only when the key existed. The listing comes back as a key-ordered map
// that holds the latest value of each key.
TEST_P(Settings, DeleteAndListSettings) {
  EXPECT_FALSE(storage_delete_setting(storage(), "never"));
  EXPECT_EQ(storage_list_settings(storage()), (std::map<std::string, std::string>{}));
  storage_set_setting(storage(), "b", "2", kT);
  storage_set_setting(storage(), "a", "1", kT);
  storage_set_setting(storage(), "a", "3", kT + 1);
  EXPECT_EQ(storage_list_settings(storage()), (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_TRUE(storage_delete_setting(storage(), "a"));
  EXPECT_FALSE(storage_delete_setting(storage(), "a"));
  EXPECT_EQ(storage_list_settings(storage()), (std::map<std::string, std::string>{{"b", "2"}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, Settings, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
