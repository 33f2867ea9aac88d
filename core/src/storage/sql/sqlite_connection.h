// SqliteConnection: one connection to a SQLite database file.
//
// Opening, in this order:
//   1. sqlite3_open_v2 with READWRITE | CREATE | NOMUTEX | EXRESCODE (the
//      connection is used by one thread at a time; errors carry extended
//      result codes such as SQLITE_CONSTRAINT_UNIQUE), on the VFS that
//      writes a commit's log frames in one write (sqlite_wal_writes.h);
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
// Writers of one process: every connection to a database file shares the
// process's SqliteWriteLock of that file and holds it while it writes, so
// that the writers of the process wait for each other in line instead of
// sleeping in SQLite's busy handler. It is taken when a write begins: before
// "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE" (begin_transaction), or before the
// first statement that writes (sqlite3_stmt_readonly is false) outside such
// a transaction: a statement run on its own, or a write in a deferred
// transaction. It is given up as soon as no transaction is open and no
// statement is running (or, when taken for a checkout, once that checkout
// ends as well; see below), whatever ended the transaction: COMMIT,
// ROLLBACK, an error after which SQLite rolled back by itself, or closing
// the connection.
// A failed COMMIT leaves the transaction open and the lock held until the
// rollback. Readers (statements that do not write, deferred transactions
// that only read) never take it, nor do the setup pragmas of opening, which
// write nothing once the file is in WAL mode. The wait is bounded by the
// busy timeout; past it the write fails as SQLite's own wait would:
// "database is locked" (SQLITE_BUSY). A database of one connection's own
// (":memory:", a temporary file) has no lock. Invariant: a connection holds
// the lock only while a write of it may be open (or, taken for a checkout,
// until that checkout ends), and never needs another connection to let it
// go; its caller must not wait for another connection to the same file
// while it holds it (in_write_tx, sql_store.h).
//
// A write transaction of a store operation takes the lock as its checkout
// begins (hold_write_lock_for_checkout) and keeps it until the connection
// goes back to its pool (end_checkout), past its COMMIT: the next writer
// then finds the connection that wrote last idle in the pool and can write
// on it (sqlite_checkout_writer, sql_store.h). That connection's page cache
// is current; any other connection's cache was voided by that commit and
// would be read again from the log, page by page.
//
// Checkpoints: a connection to a database file commits without copying the
// write-ahead log back into the file; its commit hook hands that to the
// file's SqliteCheckpointer, which runs it on a thread and connection of its
// own, and runs it inline only once the log is far past SQLite's own
// threshold (sqlite_checkpointer.h).
//
// Across fork(): a child that inherited the connection gives it up with
// abandon(), which leaves the database handle and its statements as they are
// (closing them in the child could touch the locks and the WAL index the
// parent is using); their memory is left to the child, and so is the
// parent's write lock, which the child neither uses nor lets go.
//
// Statements: every statement is reset (and its bindings cleared) as soon as
// its execution ends, on success and on error, so no statement is left in
// progress when a transaction commits. Texts and blobs of length zero bind as
// empty values, never as NULL. Array binds do not exist on SQLite.
#pragma once

#include <memory>
#include <string>
#include <array>
#include <unordered_map>

#include "storage/sql/connection.h"
#include "storage/sql/sqlite_write_lock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvel::sql {

class SqliteCheckpointer;

class SqliteConnection final : public SqlConnection {
 public:
  // The busy timeout set on every connection, in milliseconds.
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens (creating if needed) the database file at `path` and applies the
  // store pragmas. Throws QueueError::storage on failure.
  static std::unique_ptr<SqliteConnection> open(const std::string& path);

  // As open(), for a connection that neither writes nor commits: it joins
  // neither the file's write lock nor its checkpointer, and keeps SQLite's
  // own checkpoint hook (the checkpointer's own connection).
  static std::unique_ptr<SqliteConnection> open_alone(const std::string& path);

  ~SqliteConnection() override;

  Dialect dialect() const noexcept override { return Dialect::Sqlite; }
  int64_t execute(const Statement& stmt) override;
  void query(const Statement& stmt, RowSink sink, bool first_only = false) override;
  size_t cached_statement_count() const noexcept override { return cache_.size(); }
  bool in_transaction() const noexcept override;
  void run_control(std::string_view sql) override;
  void begin_transaction(TxBegin begin) override;
  void abandon() noexcept override;

  sqlite3* handle() const noexcept { return db_; }

  // Whether the connection holds its file's write lock now.
  bool holds_write_lock() const noexcept { return holds_write_lock_; }

  // Takes the file's write lock for a write transaction that begins on this
  // checkout, and keeps it until the checkout ends even once no transaction
  // is open; throws "database is locked" when the busy timeout passes
  // first, as BEGIN IMMEDIATE would. Answers the connection that held the
  // lock last (only to compare with; null when unknown or when the
  // database has no lock).
  const void* hold_write_lock_for_checkout();

  // Takes over the write lock that `from`, a connection to the same file,
  // holds for its checkout; `from` then holds nothing. Precondition: no
  // transaction is open on either connection.
  void take_over_write_lock(SqliteConnection& from) noexcept;

  // Lets go of a write lock held for the checkout.
  void end_checkout() noexcept override;
  bool wanted_by_next_writer() const noexcept override;

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  class Lease;
  class Running;
  // Prepares or finds the statement and binds its values.
  Lease acquire(const Statement& stmt);
  sqlite3_stmt* prepare(std::string_view text, bool persistent);

  // Takes the file's write lock for a write that begins now, unless the
  // connection holds it already; throws "database is locked" when the busy
  // timeout passes first.
  void take_write_lock();
  // Gives the write lock up once no transaction is open and no statement
  // of the connection is running.
  void settle_write_lock() noexcept;

  // The kept form of a transaction control text every write transaction
  // runs (kControlTexts), or null when `sql` is none of them or its kept
  // form is running further up this thread's stack.
  sqlite3_stmt* control_statement(std::string_view sql);

  sqlite3* db_;  // null once abandoned
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  // Prepared on first use, in kControlTexts order; apart from cache_, which
  // holds the statements callers build.
  std::array<sqlite3_stmt*, 5> control_{};
  std::shared_ptr<SqliteWriteLock> write_lock_;  // null for a database of this connection's own
  // Checkpoints the file's log in the background (its hook is on db_); null
  // for a database of this connection's own.
  std::shared_ptr<SqliteCheckpointer> checkpointer_;
  bool holds_write_lock_ = false;
  bool lock_for_checkout_ = false;  // holds_write_lock_ stands until end_checkout
  int running_ = 0;  // statements and control texts in progress (a statement may run inside a row callback)
};

// Runs the store pragmas on a connection (see the header comment).
void apply_sqlite_pragmas(SqlConnection& conn);

}  // namespace tarvel::sql
