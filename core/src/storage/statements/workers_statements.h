// The statements over `workers` built so far (its columns:
// storage/schema/workers_table.h): the registration of a worker and the
// removal of one worker or of the workers whose heartbeat stopped.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "storage/schema/workers_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// One workers row, field for field in column order: the row type of a
// whole-row read and the values of the registration.
struct WorkerRow {
  std::string worker_id;
  int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  int32_t threads = 0;
  std::optional<int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;

  bool operator==(const WorkerRow&) const = default;
  static constexpr auto columns() {
    using R = WorkerRow;
    using T = sql::WorkersTable;
    return std::tuple{sql::field(T::worker_id, &R::worker_id),
                      sql::field(T::last_heartbeat, &R::last_heartbeat),
                      sql::field(T::queues, &R::queues),
                      sql::field(T::status, &R::status),
                      sql::field(T::tags, &R::tags),
                      sql::field(T::resources, &R::resources),
                      sql::field(T::resource_health, &R::resource_health),
                      sql::field(T::threads, &R::threads),
                      sql::field(T::started_at, &R::started_at),
                      sql::field(T::hostname, &R::hostname),
                      sql::field(T::pid, &R::pid),
                      sql::field(T::pool_type, &R::pool_type),
                      sql::field(T::sdk, &R::sdk),
                      sql::field(T::sdk_version, &R::sdk_version),
                      sql::field(T::registry_fingerprint, &R::registry_fingerprint)};
  }
};

// The registration of a worker, by dialect:
//   PostgreSQL  INSERT INTO "workers" (the 15 columns) VALUES ($1, ...)
//               ON CONFLICT ("worker_id") DO UPDATE SET "worker_id" = $n,
//               "last_heartbeat", "queues", "status", then each optional
//               column only when present, "threads" always
//   SQLite      REPLACE INTO `workers` (...) VALUES (?, ...)
// An absent optional value is DEFAULT in the PostgreSQL VALUES row and left
// out with its column on SQLite. So a registration again without, say, a
// hostname keeps the stored one on PostgreSQL and clears it on SQLite.
// Never cacheable on PostgreSQL (an upsert with DO UPDATE).
sql::Statement upsert_workers(sql::Dialect d, const WorkerRow& row);

// DELETE FROM "workers" WHERE ("workers"."worker_id" = $1)
sql::Statement delete_workers_by_worker_id(sql::Dialect d, std::string_view worker_id);

// The reaping of workers read as dead, keeping any whose heartbeat arrived
// since the read:
// DELETE FROM "workers" WHERE (("workers"."worker_id" = ANY($1)) AND
//   ("workers"."last_heartbeat" < $2))
// SQLite writes IN (?, ...) with one bind per id, "1=0" for none.
sql::Statement delete_workers_stale(sql::Dialect d, std::vector<std::string> worker_ids, int64_t cutoff);

}  // namespace tarvel::statements
