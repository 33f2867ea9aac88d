// A migration: one versioned schema change, as dialect-neutral code that
// produces its statements for the dialect it is asked for.
//
// A migration reads no database state and touches no connection: `up` builds
// the same statements every time. The runner (runner.h) applies each version
// at most once per database, in ascending byte order of the version names,
// each in its own transaction together with its row in the bookkeeping table.
//
// Every schema statement can be repeated without effect (IF NOT EXISTS,
// IF EXISTS, and on SQLite a tolerated failure for ALTER TABLE, which has no
// such clause there), so a migration whose version row is missing re-applies
// cleanly over its own effect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/schema/ddl.h"

namespace tarvel {

// Which failure of a statement counts as success. Honoured only on SQLite;
// PostgreSQL statements that carry a tolerance are written in forms that do
// not fail on a repeat.
enum class StatementTolerance : uint8_t {
  Strict = 0,           // never
  DuplicateColumn = 1,  // the error text contains "duplicate column"
  NoSuchColumn = 2,     // the error text contains "no such column"
};

// The phrase a tolerated SQLite error text must contain (empty for Strict).
std::string_view tolerance_phrase(StatementTolerance tolerance);

// One complete statement with every value written inline.
struct MigrationStatement {
  std::string sql;
  StatementTolerance tolerance = StatementTolerance::Strict;

  friend bool operator==(const MigrationStatement&, const MigrationStatement&) = default;
};

class Migration {
 public:
  virtual ~Migration() = default;
  // The version, such as "0001_initial": a four-digit zero-padded sequence
  // number and an underscore first, so byte order is list order.
  virtual std::string_view name() const = 0;
  virtual std::vector<MigrationStatement> up(sql::Dialect dialect) const = 0;
};

// A migration given by its version name and the function that writes its
// statements. Stateless; one static instance per version.
class WrittenMigration final : public Migration {
 public:
  using Writer = void (*)(sql::Dialect, std::vector<MigrationStatement>&);
  WrittenMigration(std::string_view name, Writer writer) : name_(name), writer_(writer) {}
  std::string_view name() const override { return name_; }
  std::vector<MigrationStatement> up(sql::Dialect dialect) const override {
    std::vector<MigrationStatement> out;
    writer_(dialect, out);
    return out;
  }

 private:
  std::string_view name_;
  Writer writer_;
};

// Statement constructors offered to migrations.
MigrationStatement migration_add_column(sql::Dialect dialect, std::string_view table,
                                        const ddl::Column& column);
MigrationStatement migration_drop_column(sql::Dialect dialect, std::string_view table,
                                         std::string_view column);
MigrationStatement migration_update_statement(sql::Dialect dialect, const ddl::Update& statement);

// The bookkeeping table (version text NOT NULL PRIMARY KEY, applied_at
// int64 NOT NULL) and the two statements the runner runs against it.
std::string migration_versions_table_sql(std::string_view table, sql::Dialect dialect);
std::string migration_applied_versions_sql(std::string_view table, sql::Dialect dialect);
// INSERT ... ON CONFLICT ("version") DO NOTHING, so that a second process
// recording the same version never fails.
std::string migration_record_insert_sql(std::string_view table, std::string_view version, int64_t applied_at,
                                        sql::Dialect dialect);

}  // namespace tarvel
