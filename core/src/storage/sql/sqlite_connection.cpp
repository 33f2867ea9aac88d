#include "storage/sql/sqlite_connection.h"

#include "storage/sql/sqlite_checkpointer.h"
#include "storage/sql/sqlite_wal_writes.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cassert>
#include <cctype>
#include <chrono>
#include <vector>

namespace tarvel::sql {
namespace {

[[noreturn]] void throw_fault(std::string message, int code) {
  throw QueueError::storage(StorageFault{std::move(message), {}, code});
}

// The connection's current error, as SQLite reports it.
[[noreturn]] void throw_db_error(sqlite3* db, int rc) {
  throw_fault(sqlite3_errmsg(db), rc);
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The control texts of every transaction, kept prepared on each connection
// (SqliteConnection::control_).
constexpr std::array<std::string_view, 5> kControlTexts = {"BEGIN", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE",
                                                           "COMMIT", "ROLLBACK"};

// Where a bound zero-length blob points: SQLite binds a NULL pointer as SQL
// NULL, so an empty blob must point at some byte.
const uint8_t kEmptyBlob[1] = {0};

void bind_all(sqlite3* db, sqlite3_stmt* s, const std::vector<SqlValue>& binds) {
  const int expected = sqlite3_bind_parameter_count(s);
  if (static_cast<size_t>(expected) != binds.size()) {
    throw_fault(fmt::format("statement has {} placeholders but {} values to bind", expected, binds.size()),
                SQLITE_RANGE);
  }
  for (size_t i = 0; i < binds.size(); ++i) {
    const SqlValue& v = binds[i];
    const int at = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(s, at);
    } else {
      switch (v.type()) {
        case SqlType::Int32:
          rc = sqlite3_bind_int(s, at, v.as_int32());
          break;
        case SqlType::Int64:
          rc = sqlite3_bind_int64(s, at, v.as_int64());
          break;
        case SqlType::Float64:
          rc = sqlite3_bind_double(s, at, v.as_float64());
          break;
        case SqlType::Bool:
          rc = sqlite3_bind_int(s, at, v.as_bool() ? 1 : 0);
          break;
        case SqlType::Text: {
          // The Statement outlives the execution and the bindings are cleared
          // when it ends, so the text need not be copied.
          const std::string& t = v.as_text();
          rc = sqlite3_bind_text64(s, at, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
        case SqlType::Bytes: {
          const Bytes& b = v.as_bytes();
          const void* data = b.empty() ? kEmptyBlob : b.data();
          rc = sqlite3_bind_blob64(s, at, data, b.size(), SQLITE_STATIC);
          break;
        }
        case SqlType::TextArray:
        case SqlType::Int32Array:
        case SqlType::Int64Array:
          throw_fault(fmt::format("cannot bind a {} value on SQLite", sql_type_name(v.type())),
                      SQLITE_MISMATCH);
      }
    }
    if (rc != SQLITE_OK) throw_db_error(db, rc);
  }
}

}  // namespace

// One use of a prepared statement. A cached statement is reset and its
// bindings cleared when the use ends; a one-off statement is finalized.
class SqliteConnection::Lease {
 public:
  Lease(sqlite3_stmt* s, bool owned) : stmt_(s), owned_(owned) {}
  ~Lease() {
    if (owned_) {
      sqlite3_finalize(stmt_);
    } else {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  bool owned_;
};

// One statement or control text in progress on the connection. When the
// last one ends (after its statement was reset, which ends a write run on
// its own), a write lock no longer needed is given up, on every path.
class SqliteConnection::Running {
 public:
  explicit Running(SqliteConnection& conn) noexcept : conn_(conn) { ++conn_.running_; }
  ~Running() {
    --conn_.running_;
    conn_.settle_write_lock();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  SqliteConnection& conn_;
};

std::unique_ptr<SqliteConnection> SqliteConnection::open_alone(const std::string& path) {
  // SQLite's count of the memory it holds takes one mutex of the process
  // on every allocation and free, which the poller and the result loop
  // then contend for under the write lock. Nothing here reads that count,
  // so it is turned off, once, if SQLite was not set up already by
  // something else in the process (then the call changes nothing).
  static const bool counting_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)counting_off;
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
                    SQLITE_OPEN_URI;  // a path beginning "file:" is read as an SQLite URI
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, sqlite_gathering_vfs());
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw_fault(std::move(message), rc);
  }
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db));
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (rc != SQLITE_OK) throw_db_error(db, rc);
  apply_sqlite_pragmas(*conn);
  return conn;
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const std::string& path) {
  std::unique_ptr<SqliteConnection> conn = open_alone(path);
  // Joins the line of the file's writers after the setup, which writes
  // nothing once the file is in WAL mode and so waits for no writer of the
  // process. The name is the file as SQLite resolved it (URI parameters
  // gone, made absolute); it is empty for a database of this connection's
  // own, which has no other writer and keeps SQLite's own checkpoints.
  const char* file = sqlite3_db_filename(conn->db_, "main");
  if (file != nullptr && *file != '\0') {
    conn->write_lock_ = SqliteWriteLock::of_file(file);
    conn->checkpointer_ = SqliteCheckpointer::of_file(file);
    if (conn->checkpointer_) conn->checkpointer_->install(conn->db_);
  }
  return conn;
}

SqliteConnection::~SqliteConnection() {
  if (db_ == nullptr) return;
  for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  for (sqlite3_stmt* stmt : control_) sqlite3_finalize(stmt);  // a null one is a no-op
  sqlite3_close_v2(db_);  // rolls back a transaction still open
  if (holds_write_lock_) write_lock_->unlock();
  // checkpointer_ goes after the handle: the last connection to let go of
  // it waits for a pass under way and closes the checkpointer's connection.
}

void SqliteConnection::abandon() noexcept {
  cache_.clear();
  control_.fill(nullptr);
  db_ = nullptr;
  // The parent's lock: whatever its state, it is not this process's to end.
  holds_write_lock_ = false;
  lock_for_checkout_ = false;
}

void SqliteConnection::take_write_lock() {
  if (!write_lock_ || holds_write_lock_) return;
  if (!write_lock_->lock_for(std::chrono::milliseconds(kBusyTimeoutMs))) {
    // What SQLite's own wait for the file's lock ends with.
    throw_fault(sqlite3_errstr(SQLITE_BUSY), SQLITE_BUSY);
  }
  holds_write_lock_ = true;
}

void SqliteConnection::settle_write_lock() noexcept {
  if (!holds_write_lock_ || lock_for_checkout_ || running_ > 0 || sqlite3_get_autocommit(db_) == 0) return;
  holds_write_lock_ = false;
  write_lock_->unlock(this);
}

const void* SqliteConnection::hold_write_lock_for_checkout() {
  if (!write_lock_) return nullptr;
  take_write_lock();
  lock_for_checkout_ = true;
  return write_lock_->last_holder();
}

void SqliteConnection::take_over_write_lock(SqliteConnection& from) noexcept {
  assert(from.write_lock_ == write_lock_ && from.holds_write_lock_ && !holds_write_lock_);
  from.holds_write_lock_ = false;
  from.lock_for_checkout_ = false;
  holds_write_lock_ = true;
  lock_for_checkout_ = true;
}

void SqliteConnection::end_checkout() noexcept {
  if (!lock_for_checkout_) return;
  lock_for_checkout_ = false;
  if (db_ != nullptr) settle_write_lock();
}

bool SqliteConnection::wanted_by_next_writer() const noexcept {
  return write_lock_ && write_lock_->last_held_by_with_writer_coming(this);
}

void SqliteConnection::begin_transaction(TxBegin begin) {
  switch (begin) {
    case TxBegin::Deferred:
      run_control("BEGIN");
      return;
    case TxBegin::Immediate:
      take_write_lock();
      run_control("BEGIN IMMEDIATE");  // a failure gives the lock up again
      return;
    case TxBegin::Exclusive:
      take_write_lock();
      run_control("BEGIN EXCLUSIVE");
      return;
  }
}

bool SqliteConnection::in_transaction() const noexcept {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

sqlite3_stmt* SqliteConnection::prepare(std::string_view text, bool persistent) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &s, &tail);
  if (rc != SQLITE_OK) throw_db_error(db_, rc);
  if (s == nullptr) throw_fault("statement text holds no statement", SQLITE_MISUSE);
  // SQLite prepares only the first statement of a text; a second one would
  // be silently skipped, so refuse it.
  std::string_view rest(tail, static_cast<size_t>(text.data() + text.size() - tail));
  if (!is_blank(rest)) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) {
      sqlite3_finalize(s);
      throw_fault("statement text holds more than one statement", SQLITE_MISUSE);
    }
  }
  return s;
}

void SqliteConnection::query(const Statement& stmt, RowSink sink, bool first_only) {
  Running running(*this);  // outlives the lease: the lock goes after the reset
  sqlite3_stmt* s = nullptr;
  bool owned = true;
  if (stmt.cacheable) {
    auto it = cache_.find(stmt.text);
    if (it == cache_.end()) {
      s = prepare(stmt.text, true);
      cache_.emplace(stmt.text, s);
      owned = false;
    } else if (sqlite3_stmt_busy(it->second) == 0) {
      s = it->second;
      owned = false;
    }
    // Otherwise the cached statement is in use further up this thread's
    // stack (a statement run from inside a row callback); run a one-off copy.
  }
  if (s == nullptr) s = prepare(stmt.text, false);
  Lease lease(s, owned);
  bind_all(db_, s, stmt.binds);
  if (sqlite3_stmt_readonly(s) == 0) take_write_lock();

  std::vector<const char*> names;
  bool named = false;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw_db_error(db_, rc);
    if (!named) {
      const int n = sqlite3_column_count(s);
      names.resize(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) names[static_cast<size_t>(k)] = sqlite3_column_name(s, k);
      named = true;
    }
    if (!sink(RowView::of_sqlite(s, names)) || first_only) return;
  }
}

int64_t SqliteConnection::execute(const Statement& stmt) {
  const sqlite3_int64 before = sqlite3_total_changes64(db_);
  auto ignore = [](const RowView&) {};
  query(stmt, ignore);
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE;
  // a statement that wrote nothing (DDL, SELECT, PRAGMA) must not report a
  // stale count from an earlier one.
  if (sqlite3_total_changes64(db_) == before) return 0;
  return sqlite3_changes64(db_);
}

sqlite3_stmt* SqliteConnection::control_statement(std::string_view sql) {
  for (size_t i = 0; i < kControlTexts.size(); ++i) {
    if (kControlTexts[i] != sql) continue;
    if (control_[i] == nullptr) control_[i] = prepare(sql, true);
    return sqlite3_stmt_busy(control_[i]) == 0 ? control_[i] : nullptr;
  }
  return nullptr;
}

void SqliteConnection::run_control(std::string_view sql) {
  Running running(*this);
  sqlite3_stmt* kept = control_statement(sql);
  Lease lease(kept != nullptr ? kept : prepare(sql, false), kept == nullptr);
  for (;;) {
    const int rc = sqlite3_step(lease.get());
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw_db_error(db_, rc);
  }
}

void apply_sqlite_pragmas(SqlConnection& conn) {
  static constexpr const char* kPragmas[] = {
      "PRAGMA journal_mode = WAL",
      "PRAGMA busy_timeout = 5000",
      "PRAGMA journal_size_limit = 67108864",
      "PRAGMA synchronous = NORMAL",
  };
  for (const char* text : kPragmas) conn.execute(Statement{text, {}, false});
}

}  // namespace tarvel::sql
