// The statements over `workers` (its columns:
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

#include "model/records.h"
#include "storage/schema/workers_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// WorkerRow (model/records.h) is read and written in the column order of its table.
template <>
struct RowLayout<WorkerRow> {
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

}  // namespace tarvel::sql

namespace tarvel::statements {

// The registration of a worker, by dialect:
//   PostgreSQL  INSERT INTO "workers" (the 15 columns) VALUES ($1, ...)
//               ON CONFLICT ("worker_id") DO UPDATE SET (all 15 columns
//               again, "worker_id" = $n first)
//   SQLite      REPLACE INTO `workers` (...) VALUES (?, ...)
// An absent optional value is DEFAULT in the PostgreSQL VALUES row and left
// out with its column on SQLite. The PostgreSQL SET list assigns every
// column, an absent one as a typed NULL, so a registration again restarts
// the record whole on both stores: no hostname or resource_health of the
// old registration survives. Never cacheable on PostgreSQL (an upsert with
// DO UPDATE).
sql::Statement upsert_workers(sql::Dialect d, const WorkerRow& row);

// Every worker, in the engine's order: SELECT (the 15 columns) FROM "workers".
// Rows: WorkerRow.
sql::Statement select_workers_all(sql::Dialect d);

// The workers heard from last before `cutoff` (the dead) and at or after it
// (the live); one split, so a heartbeat exactly at the cut-off is live:
// SELECT "workers"."worker_id" FROM "workers" WHERE ("workers"."last_heartbeat" < $1)
// SELECT "workers"."worker_id" FROM "workers" WHERE ("workers"."last_heartbeat" >= $1)
// Rows: one text each.
sql::Statement select_workers_heartbeat_before(sql::Dialect d, int64_t cutoff);
sql::Statement select_workers_heartbeat_since(sql::Dialect d, int64_t cutoff);

// A heartbeat: UPDATE "workers" SET "last_heartbeat" = $1,
//   "resource_health" = $2 WHERE ("workers"."worker_id" = $3).
// Both always assigned: an absent health binds a typed NULL and clears the
// value an earlier heartbeat left.
sql::Statement update_workers_heartbeat(sql::Dialect d, std::string_view worker_id,
                                        const std::optional<std::string>& resource_health, int64_t now);

// UPDATE "workers" SET "status" = $1 WHERE ("workers"."worker_id" = $2)
sql::Statement update_workers_status(sql::Dialect d, std::string_view worker_id, std::string_view status);

// DELETE FROM "workers" WHERE ("workers"."worker_id" = $1)
sql::Statement delete_workers_by_worker_id(sql::Dialect d, std::string_view worker_id);

// The reaping of workers read as dead, keeping any whose heartbeat arrived
// since the read, and naming exactly the rows it removed:
// DELETE FROM "workers" WHERE (("workers"."worker_id" = ANY($1)) AND
//   ("workers"."last_heartbeat" < $2)) RETURNING "workers"."worker_id"
// SQLite writes IN (?, ...) with one bind per id, "1=0" for none. Rows: one
// text each.
sql::Statement delete_workers_stale(sql::Dialect d, std::vector<std::string> worker_ids, int64_t cutoff);

}  // namespace tarvel::statements
