#include "model/namespace_scope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarvel {
namespace {

// Each row: the caller's scope, a job's stored namespace, and whether the
// broad (admits) and strict (owns) readings reach that job.
struct Case {
  std::optional<std::string> caller;
  std::optional<std::string> job;
  bool admits;
  bool owns;
};

TEST(NamespaceScope, BroadAndStrictReadings) {
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true},
      {std::nullopt, "a", true, false},
      {"a", "a", true, true},
      {"a", std::nullopt, false, false},
      {"a", "b", false, false},
      {"a", "", false, false},
      {"", "", true, true},
      {"", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const NamespaceScope scope(c.caller);
    SCOPED_TRACE(c.caller.value_or("<none>") + " / " + c.job.value_or("<none>"));
    EXPECT_EQ(scope.admits(c.job), c.admits);
    EXPECT_EQ(scope.owns(c.job), c.owns);
    EXPECT_EQ(scope.is_any(), !c.caller.has_value());
    EXPECT_EQ(scope.name(), c.caller);
  }
  EXPECT_TRUE(NamespaceScope::any().is_any());
  EXPECT_EQ(NamespaceScope(std::nullopt), NamespaceScope::any());
}

}  // namespace
}  // namespace tarvel
