// The `workers` table: one row per registered worker [worker_id], kept
// alive by its heartbeat (last_heartbeat, Unix milliseconds). The registry
// has no namespace: every namespace of a store shares it.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct WorkersTable : TableRef {
  constexpr WorkersTable() : TableRef("workers") {}
  static constexpr Column worker_id{"workers", "worker_id", SqlType::Text, false};
  static constexpr Column last_heartbeat{"workers", "last_heartbeat", SqlType::Int64, false};
  static constexpr Column queues{"workers", "queues", SqlType::Text, false};
  static constexpr Column status{"workers", "status", SqlType::Text, false};
  static constexpr Column tags{"workers", "tags", SqlType::Text, true};
  static constexpr Column resources{"workers", "resources", SqlType::Text, true};
  static constexpr Column resource_health{"workers", "resource_health", SqlType::Text, true};
  static constexpr Column threads{"workers", "threads", SqlType::Int32, false};
  static constexpr Column started_at{"workers", "started_at", SqlType::Int64, true};
  static constexpr Column hostname{"workers", "hostname", SqlType::Text, true};
  static constexpr Column pid{"workers", "pid", SqlType::Int32, true};
  static constexpr Column pool_type{"workers", "pool_type", SqlType::Text, true};
  static constexpr Column sdk{"workers", "sdk", SqlType::Text, true};
  static constexpr Column sdk_version{"workers", "sdk_version", SqlType::Text, true};
  static constexpr Column registry_fingerprint{"workers", "registry_fingerprint", SqlType::Text, true};
  // Every column in declaration order: the whole row and the INSERT order.
  static constexpr std::array<Column, 15> all{
      worker_id,  last_heartbeat, queues, status,    tags, resources,   resource_health,     threads,
      started_at, hostname,       pid,    pool_type, sdk,  sdk_version, registry_fingerprint};
};
inline constexpr WorkersTable workers;

}  // namespace tarvel::sql
