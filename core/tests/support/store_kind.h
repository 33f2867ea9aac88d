// The kinds of store a suite runs on, and the kinds each suite is
// instantiated for.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tarvel::testing {

enum class StoreKind { Sqlite, Postgres, Redis };

// Every kind: a suite that passes on each of them runs on all three.
inline constexpr std::array kStoreKinds{StoreKind::Sqlite, StoreKind::Postgres, StoreKind::Redis};

// The stores that speak SQL, for suites not yet instantiated on Redis and
// for the SQL-only ones (sql_only.h).
inline constexpr std::array kSqlStoreKinds{StoreKind::Sqlite, StoreKind::Postgres};

inline std::string store_kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  switch (info.param) {
    case StoreKind::Sqlite:
      return "Sqlite";
    case StoreKind::Postgres:
      return "Postgres";
    case StoreKind::Redis:
      return "Redis";
  }
  return "Unknown";
}

}  // namespace tarvel::testing
