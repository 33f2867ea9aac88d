/*
 * Checks that registry_fingerprint ignores order and duplicates, gives nullopt for no names, and
 * pads to 16 characters.
 */
#include "worker/registry_fingerprint.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

TEST(RegistryFingerprint, HashesTheSortedDistinctNamesWithTheirLengths) {
  EXPECT_EQ(registry_fingerprint({"abc"}), "05fb74c3a27e1d84");
  EXPECT_EQ(registry_fingerprint({"b", "a", "b"}), registry_fingerprint({"a", "b"}));
  // The lengths are hashed too, so these two splits differ even though they join to the same text.
  EXPECT_NE(registry_fingerprint({"ab", "c"}), registry_fingerprint({"a", "bc"}));
  EXPECT_EQ(registry_fingerprint({}), std::nullopt);
  const std::optional<std::string> short_hash = registry_fingerprint({""});
  ASSERT_TRUE(short_hash);
  EXPECT_EQ(short_hash->size(), 16u);  // zero-padded
}

}  // namespace
}  // namespace tarvel
