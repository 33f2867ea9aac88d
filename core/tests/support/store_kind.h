// The kinds of store a suite runs on, and the kinds each suite is
// instantiated for.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tarvel::testing {

enum class StoreKind { Sqlite, Postgres };

// The stores that speak SQL: every kind today.
inline constexpr std::array kSqlStoreKinds{StoreKind::Sqlite, StoreKind::Postgres};

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::Postgres ? "Postgres" : "Sqlite";
}

}  // namespace tarvel::testing
