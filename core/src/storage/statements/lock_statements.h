// The statements over `distributed_locks`, built for one dialect, and the
// row they read.
//
// A lock is one row per name: its owner holds it until expires_at (Unix
// milliseconds). Texts are shown for PostgreSQL; SQLite quotes with
// backticks and writes "?". All are cacheable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "model/records.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// LockRow (model/records.h) is read in the column order of the table.
template <>
struct RowLayout<LockRow> {
  static constexpr auto columns() {
    return std::tuple{&LockRow::lock_name, &LockRow::owner_id, &LockRow::acquired_at, &LockRow::expires_at};
  }
};

}  // namespace tarvel::sql

namespace tarvel::statements {

// The write of a new lease, by dialect:
//   PostgreSQL  INSERT INTO "distributed_locks" ("lock_name", "owner_id",
//               "acquired_at", "expires_at") VALUES ($1, $2, $3, $4)
//               ON CONFLICT ("lock_name") DO NOTHING
//               (an existing row, live or expired, is left alone)
//   SQLite      REPLACE INTO `distributed_locks` (...) VALUES (?, ?, ?, ?)
//               (an existing row is replaced whole: the caller decides,
//               inside its write transaction, that the lock may be taken)
sql::Statement insert_distributed_locks(sql::Dialect d, std::string_view lock_name, std::string_view owner_id,
                                        int64_t acquired_at, int64_t expires_at);

// The acquisition of a lease in one statement, PostgreSQL only:
// INSERT INTO "distributed_locks" ("lock_name", "owner_id", "acquired_at",
//   "expires_at") VALUES ($1, $2, $3, $4) ON CONFLICT ("lock_name")
//   DO UPDATE SET "owner_id" = $5, "acquired_at" = $6, "expires_at" = $7
//   WHERE ("distributed_locks"."expires_at" <= $8)
//   RETURNING "distributed_locks"."owner_id"
// (binds name, owner, now, expiry, owner, now, expiry, now; never
// cacheable). A row comes back exactly when the caller now holds the lease:
// the name was free, or its lease had lapsed (expires_at <= now) and is
// taken over. A live lease, the caller's own included, returns no row. The
// row lock of the conflicting row orders two callers: the second sees the
// first's fresh expiry and gets nothing.
sql::Statement upsert_distributed_locks_if_lapsed(std::string_view lock_name, std::string_view owner_id,
                                                  int64_t now, int64_t expires_at);

// SELECT lock_name, owner_id, acquired_at, expires_at FROM "distributed_locks"
//   WHERE (lock_name = $1) LIMIT $2; binds the name and 1. Read as LockRow.
sql::Statement select_distributed_locks_by_name(sql::Dialect d, std::string_view lock_name);

// The take-over of an expired lease:
// UPDATE "distributed_locks" SET "owner_id" = $1, "acquired_at" = $2,
//   "expires_at" = $3 WHERE (lock_name = $4).
sql::Statement update_distributed_locks_take_over(sql::Dialect d, std::string_view lock_name,
                                                  std::string_view owner_id, int64_t acquired_at,
                                                  int64_t expires_at);

// The release by its owner:
// DELETE FROM "distributed_locks" WHERE ((lock_name = $1) AND (owner_id = $2)).
// Another owner's id matches no row.
sql::Statement delete_distributed_locks_by_name_owner(sql::Dialect d, std::string_view lock_name,
                                                      std::string_view owner_id);

// The extension by its owner:
// UPDATE "distributed_locks" SET "expires_at" = $1
//   WHERE ((lock_name = $2) AND (owner_id = $3)).
sql::Statement update_distributed_locks_extend(sql::Dialect d, std::string_view lock_name,
                                               std::string_view owner_id, int64_t expires_at);

// The sweep of lapsed leases:
// DELETE FROM "distributed_locks" WHERE (expires_at <= $1); a lease whose
// expires_at equals `now` goes.
sql::Statement delete_distributed_locks_expired(sql::Dialect d, int64_t now);

}  // namespace tarvel::statements
