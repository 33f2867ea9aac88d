// SqliteConnection: one connection to a SQLite database file.
//
// Opening, in this order:
//   1. sqlite3_open_v2 with READWRITE | CREATE | NOMUTEX | EXRESCODE (the
//      connection is used by one thread at a time; errors carry extended
//      result codes such as SQLITE_CONSTRAINT_UNIQUE);
//   2. the busy timeout (5000 ms), before anything touches the file, so that
//      even the first pragma waits for a lock held by another connection
//      instead of failing at once;
//   3. the four pragmas of every store connection (apply_sqlite_pragmas):
//        PRAGMA journal_mode = WAL
//        PRAGMA busy_timeout = 5000
//        PRAGMA journal_size_limit = 67108864
//        PRAGMA synchronous = NORMAL
//      each run as its own statement, in this order; the first failure stops
//      the setup and the connection is closed, never used.
//
// Across fork(): a child that inherited the connection gives it up with
// abandon(), which leaves the database handle and its statements as they are
// (closing them in the child could touch the locks and the WAL index the
// parent is using); their memory is left to the child.
//
// Statements: every statement is reset (and its bindings cleared) as soon as
// its execution ends, on success and on error, so no statement is left in
// progress when a transaction commits. Texts and blobs of length zero bind as
// empty values, never as NULL. Array binds do not exist on SQLite.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "storage/sql/connection.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvel::sql {

class SqliteConnection final : public SqlConnection {
 public:
  // The busy timeout set on every connection, in milliseconds.
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens (creating if needed) the database file at `path` and applies the
  // store pragmas. Throws QueueError::storage on failure.
  static std::unique_ptr<SqliteConnection> open(const std::string& path);

  ~SqliteConnection() override;

  Dialect dialect() const noexcept override { return Dialect::Sqlite; }
  int64_t execute(const Statement& stmt) override;
  void query(const Statement& stmt, RowSink sink, bool first_only = false) override;
  size_t cached_statement_count() const noexcept override { return cache_.size(); }
  bool in_transaction() const noexcept override;
  void run_control(std::string_view sql) override;
  void abandon() noexcept override;

  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  class Lease;
  // Prepares or finds the statement and binds its values.
  Lease acquire(const Statement& stmt);
  sqlite3_stmt* prepare(std::string_view text, bool persistent);

  sqlite3* db_;  // null once abandoned
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// Runs the store pragmas on a connection (see the header comment).
void apply_sqlite_pragmas(SqlConnection& conn);

}  // namespace tarvel::sql
