// SqlConnection: one open database connection of either dialect, and the
// transaction guard over it.
//
// A storage operation takes one connection for its whole run, builds each
// statement for the connection's dialect and runs it here:
//
//   int64_t n = conn.execute(stmt);                  // rows written
//   std::vector<TaskLogRow> rows = conn.load<TaskLogRow>(stmt);
//   std::optional<TaskLogRow> row = conn.first<TaskLogRow>(stmt);
//   TaskLogRow row = conn.one<TaskLogRow>(stmt);     // "Record not found" when empty
//   std::vector<Job> jobs = conn.load(stmt, kJobRow);  // through a column mapping
//   LockRow lock = conn.one_by_name<LockRow>(stmt);  // columns found by name
//
// Every failure (preparing, binding, running, decoding) throws
// QueueError::storage with the database's own message; StorageFault carries
// the SQLSTATE (PostgreSQL) or the extended result code (SQLite), so callers
// can tell a unique violation from other failures (is_unique_violation).
//
// Prepared-statement cache: a statement marked cacheable is prepared once
// per connection and kept under its text (on PostgreSQL: its text and the
// types of its binds); later executions with the same key reuse it. A
// statement not marked cacheable is prepared for one execution and released
// right after it; it never enters or changes the cache. The cache lives and
// dies with the connection and has no bound (statement shapes are finite:
// texts that grow with the data are never cacheable).
//
// Statements held back (PostgreSQL): inside a transaction, a write whose
// row count nobody reads (execute_deferred), the BEGIN that opens the
// transaction and a checkout's own statements may wait and travel with the
// next statement whose answer the caller does wait for, so that they cost no
// round trip of their own. A failure among them surfaces from that call, with
// the error the statement would have thrown by itself. SQLite runs all of
// them at once.
//
// Checkout: the pool calls begin_checkout as it hands a connection out and
// end_checkout as it comes back; the store may add statements of its own
// (run_on_checkout). A connection inherited from another process is given up
// with abandon(), which releases nothing the other process still uses.
//
// Thread safety: none. A connection serves one operation on one thread at a
// time; the pool hands it from thread to thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

// Receives the rows of a query, one RowView at a time; a non-owning callable
// reference (the callable must outlive the call that receives the sink).
// A callable that returns bool ends the query by answering false: the
// connection hands it no further row (SQLite does not step to them). One
// that returns nothing takes every row.
class RowSink {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, RowSink>)
      RowSink(F& f)  // NOLINT(google-explicit-constructor)
      : obj_(&f), call_([](void* o, const RowView& r) -> bool {
          if constexpr (std::is_same_v<std::invoke_result_t<F&, const RowView&>, bool>) {
            return (*static_cast<F*>(o))(r);
          } else {
            (*static_cast<F*>(o))(r);
            return true;
          }
        }) {}
  // Whether the sink wants the next row.
  bool operator()(const RowView& row) const { return call_(obj_, row); }

 private:
  void* obj_;
  bool (*call_)(void*, const RowView&);
};

// Receives the rows of several queries run together: the index of the
// statement a row belongs to, then the row.
using IndexedRowSink = std::function<void(size_t, const RowView&)>;

// What a write that may meet a unique index answers.
enum class WriteOutcome : uint8_t { Done, KeyTaken };

// How a SQLite transaction begins; PostgreSQL always runs "BEGIN".
enum class TxBegin : uint8_t { Deferred, Immediate, Exclusive };

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  virtual Dialect dialect() const noexcept = 0;

  // Runs the statement and returns the number of rows it inserted, updated
  // or deleted (0 for statements that write none). Rows it returns are
  // discarded.
  virtual int64_t execute(const Statement& stmt) = 0;

  // Runs a write whose row count the caller does not need. Inside a
  // transaction PostgreSQL holds it back until the next statement that waits
  // for the server (at the latest the COMMIT) and sends both in one round
  // trip; a failure then surfaces from that call, with this statement's
  // error. Outside a transaction, and on SQLite, it runs at once.
  virtual void execute_deferred(Statement stmt) { execute(stmt); }

  // Runs a write that may meet a unique index. Another row holding the key
  // is an expected answer, not a failure: KeyTaken. Every other failure
  // throws as execute() does, a failure of a statement held back before it
  // included. On PostgreSQL a taken key still aborts the transaction; the
  // caller rolls it back.
  virtual WriteOutcome execute_unless_key_taken(const Statement& stmt);

  // Runs the statement and hands its rows, in result order, to `sink`. With
  // `first_only` the rows after the first are not looked at. An exception
  // thrown by the sink ends the query and propagates.
  virtual void query(const Statement& stmt, RowSink sink, bool first_only = false) = 0;

  // Runs reads in order and hands each of their rows to `sink` with the
  // index of its statement. None of them waits for another's answer, so
  // PostgreSQL sends them all (with what is held back) in one round trip;
  // SQLite runs them one after the other. The first failure throws; rows of
  // the statements before it may already have been handed over.
  virtual void query_each(std::span<const Statement> stmts, const IndexedRowSink& sink);

  // Number of prepared statements kept in this connection's cache.
  virtual size_t cached_statement_count() const noexcept = 0;

  // Whether a transaction is open on the connection (whoever opened it).
  virtual bool in_transaction() const noexcept = 0;

  // Runs a transaction-control text ("BEGIN IMMEDIATE", "COMMIT",
  // "SAVEPOINT x", ...) outside the statement cache.
  virtual void run_control(std::string_view sql) = 0;

  // Runs the control text that opens a transaction ("BEGIN"). PostgreSQL
  // holds it back like execute_deferred; in_transaction() is true from here.
  virtual void run_control_deferred(std::string_view sql) { run_control(sql); }

  // Opens the outermost level of a transaction (Transaction does; nested
  // levels are savepoints). SQLite runs "BEGIN", "BEGIN IMMEDIATE" or
  // "BEGIN EXCLUSIVE", the last two after this process's earlier writers of
  // the file (SqliteConnection); PostgreSQL holds "BEGIN" back
  // (run_control_deferred) whatever `begin` says.
  virtual void begin_transaction(TxBegin begin) = 0;

  // Drops the statements held back since the last round trip (the BEGIN and
  // the writes of the level being rolled back, which the rollback would undo
  // anyway); a transaction whose BEGIN never left is then no longer open.
  virtual void discard_deferred() noexcept {}

  // ---- checkout ----------------------------------------------------------

  // Opens a replacement for a connection found dead at its checkout.
  using Reopen = std::function<std::unique_ptr<SqlConnection>()>;

  // The pool hands the connection out. With `probe`, the connection is
  // checked with "SELECT 1" first: SQLite runs it at once and throws when it
  // fails (the pool then closes it and takes another); PostgreSQL sends it
  // with the operation's first statement and, when the check shows the
  // connection dead, continues on `reopen()` (see PgConnection).
  virtual void begin_checkout(bool probe, Reopen reopen);

  // A statement that sets the connection up for this checkout (the search
  // path). PostgreSQL sends it with the operation's first statement, and
  // again after a rollback that may have undone it; SQLite runs it at once.
  virtual void run_on_checkout(std::string_view sql) { run_control(sql); }

  // The connection comes back to the pool: what the checkout held back and
  // never sent is dropped. No I/O.
  virtual void end_checkout() noexcept {}

  // Whether this connection committed the store's last write while another
  // write is under way or waits to begin: its page cache is the one that
  // write finds current (SQLite; a pool spares it for that write when it
  // can, ConnectionPool::get).
  virtual bool wanted_by_next_writer() const noexcept { return false; }

  // Whether the pool may keep the connection when it comes back (false once
  // a time-out, a lost connection or a failed checkout probe left it unfit).
  virtual bool reusable() const noexcept { return true; }

  // Gives up a connection that this process inherited from its parent
  // through fork(): nothing is sent on it and nothing the parent still uses
  // is released or changed; what cannot be released safely is left as it is.
  // The object may only be destroyed afterwards.
  virtual void abandon() noexcept = 0;

  // Reads by position: row types and single plain values (row_reader.h).
  template <class Row>
  std::vector<Row> load(const Statement& stmt) {
    return load_with<Row>(stmt, &decode_row<Row>);
  }
  template <class Row>
  std::optional<Row> first(const Statement& stmt) {
    return first_with<Row>(stmt, &decode_row<Row>);
  }
  template <class Row>
  Row one(const Statement& stmt) {
    return one_with<Row>(stmt, &decode_row<Row>);
  }

  // The same three reads through a column mapping (row_reader.h): records
  // of the mapping's record type.
  template <class Map>
  requires requires { typename Map::record_type; }
  std::vector<typename Map::record_type> load(const Statement& stmt, const Map& map) {
    return load_with<typename Map::record_type>(stmt,
                                                [&map](const RowView& r) { return decode_record(r, map); });
  }
  template <class Map>
  requires requires { typename Map::record_type; }
  std::optional<typename Map::record_type> first(const Statement& stmt, const Map& map) {
    return first_with<typename Map::record_type>(stmt,
                                                 [&map](const RowView& r) { return decode_record(r, map); });
  }
  template <class Map>
  requires requires { typename Map::record_type; }
  typename Map::record_type one(const Statement& stmt, const Map& map) {
    return one_with<typename Map::record_type>(stmt,
                                               [&map](const RowView& r) { return decode_record(r, map); });
  }

  // Hands the rows of the statement to `more` in result order until it
  // answers false; the rows after are not looked at (SQLite does not step to
  // them). Its exceptions end the query and propagate.
  template <class More>
  void query_while(const Statement& stmt, More&& more) {
    auto take = [&](const RowView& r) -> bool { return more(r); };
    query(stmt, take);
  }

  // Reads by column name (row_reader.h: columns_by_name).
  template <class Row>
  std::vector<Row> load_by_name(const Statement& stmt) {
    return load_with<Row>(stmt, &decode_row_by_name<Row>);
  }
  template <class Row>
  std::optional<Row> first_by_name(const Statement& stmt) {
    return first_with<Row>(stmt, &decode_row_by_name<Row>);
  }
  template <class Row>
  Row one_by_name(const Statement& stmt) {
    return one_with<Row>(stmt, &decode_row_by_name<Row>);
  }

 protected:
  SqlConnection() = default;

 private:
  friend class Transaction;
  [[noreturn]] static void throw_not_found();

  // Every row in result order, each decoded by `decode`.
  template <class Row, class Decode>
  std::vector<Row> load_with(const Statement& stmt, const Decode& decode) {
    std::vector<Row> rows;
    auto take = [&](const RowView& r) { rows.push_back(decode(r)); };
    query(stmt, take);
    return rows;
  }
  // The first row, if any; the rows after it are not looked at.
  template <class Row, class Decode>
  std::optional<Row> first_with(const Statement& stmt, const Decode& decode) {
    std::optional<Row> row;
    auto take = [&](const RowView& r) { row = decode(r); };
    query(stmt, take, true);
    return row;
  }
  // The first row; "Record not found" when there is none.
  template <class Row, class Decode>
  Row one_with(const Statement& stmt, const Decode& decode) {
    std::optional<Row> row = first_with<Row>(stmt, decode);
    if (!row) throw_not_found();
    return std::move(*row);
  }

  // Depth of open savepoints; names are unique per depth.
  int savepoint_depth_ = 0;
};

// True when the error is a storage failure caused by a unique or primary-key
// constraint (PostgreSQL SQLSTATE 23505; SQLite SQLITE_CONSTRAINT_UNIQUE or
// SQLITE_CONSTRAINT_PRIMARYKEY).
bool is_unique_violation(const QueueError& error) noexcept;

// A transaction, or a savepoint when one is already open on the connection.
// The destructor rolls back whatever was not committed and never throws; a
// caller that must see a failing rollback calls rollback() itself.
//
// On SQLite the outermost level begins "BEGIN", "BEGIN IMMEDIATE" or
// "BEGIN EXCLUSIVE"; nested levels are "SAVEPOINT tarvel_sp_{depth}" and end
// with RELEASE (commit) or ROLLBACK TO + RELEASE (rollback). An immediate or
// exclusive one waits its turn among the process's writers of the file
// before its BEGIN and gives the turn up when it ends, however it ends
// (SqliteConnection).
class Transaction {
 public:
  explicit Transaction(SqlConnection& conn, TxBegin begin = TxBegin::Deferred);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Ends the level keeping its work. Throws on failure; the level is then
  // still open and the destructor rolls it back.
  void commit();
  // Ends the level discarding its work. Throws on failure.
  void rollback();

  bool is_savepoint() const noexcept { return !savepoint_.empty(); }

 private:
  SqlConnection& conn_;
  std::string savepoint_;
  bool open_ = true;
};

// What a failed rollback does to the error that caused it. `KeepCause`
// reports the body's error (the rollback is the destructor's, best effort);
// `RollbackWins` rolls back explicitly after a QueueError, so a rollback that
// fails too replaces the body's error with its own.
enum class RollbackError { KeepCause, RollbackWins };

// Runs `body()` in a transaction (a savepoint when nested) and commits it;
// any exception rolls it back and propagates. Returns what `body` returns.
template <class F>
decltype(auto) with_transaction(SqlConnection& conn, TxBegin begin, F&& body,
                                RollbackError on_rollback = RollbackError::KeepCause) {
  Transaction tx(conn, begin);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      body();
      tx.commit();
    } else {
      auto result = body();
      tx.commit();
      return result;
    }
  } catch (const QueueError&) {
    if (on_rollback == RollbackError::RollbackWins) tx.rollback();  // only what is still open
    throw;
  }
}

}  // namespace tarvel::sql
