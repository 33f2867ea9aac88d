#include "storage/sql/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <variant>

namespace tarvel::sql {

void SqlConnection::throw_not_found() {
  throw QueueError::storage(StorageFault{"Record not found", {}, 0});
}

bool is_unique_violation(const QueueError& error) noexcept {
  if (error.kind() != QueueErrorKind::Storage) return false;
  const auto* fault = std::get_if<StorageFault>(&error.payload());
  if (fault == nullptr) return false;
  return fault->sqlstate == "23505" || fault->sqlite_code == SQLITE_CONSTRAINT_UNIQUE ||
         fault->sqlite_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

WriteOutcome SqlConnection::execute_unless_key_taken(const Statement& stmt) {
  try {
    execute(stmt);
    return WriteOutcome::Done;
  } catch (const QueueError& e) {
    if (is_unique_violation(e)) return WriteOutcome::KeyTaken;
    throw;
  }
}

void SqlConnection::query_each(std::span<const Statement> stmts, const IndexedRowSink& sink) {
  for (size_t i = 0; i < stmts.size(); ++i) {
    auto take = [&](const RowView& row) { sink(i, row); };
    query(stmts[i], take);
  }
}

void SqlConnection::begin_checkout(bool probe, Reopen /*reopen*/) {
  if (probe) execute(Statement{"SELECT 1", {}, true});
}

Transaction::Transaction(SqlConnection& conn, TxBegin begin) : conn_(conn) {
  if (conn_.in_transaction()) {
    std::string name = fmt::format("tarvel_sp_{}", conn_.savepoint_depth_ + 1);
    conn_.run_control("SAVEPOINT " + name);
    ++conn_.savepoint_depth_;
    savepoint_ = std::move(name);
    return;
  }
  conn_.begin_transaction(begin);
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    rollback();
  } catch (...) {
    // A destructor must not throw; the level is abandoned. The caller that
    // needs the rollback's own error calls rollback() explicitly.
    open_ = false;
  }
}

void Transaction::commit() {
  if (!open_) return;
  if (is_savepoint()) {
    conn_.run_control("RELEASE " + savepoint_);
    --conn_.savepoint_depth_;
  } else {
    conn_.run_control("COMMIT");
  }
  open_ = false;
}

void Transaction::rollback() {
  if (!open_) return;
  open_ = false;
  // What was held back since the last round trip belongs to this level (a
  // savepoint is always sent at once), and rolling back would undo it.
  conn_.discard_deferred();
  if (is_savepoint()) {
    --conn_.savepoint_depth_;
    // A savepoint only exists inside an open transaction; if the engine has
    // already ended that transaction there is nothing left to undo here.
    if (!conn_.in_transaction()) return;
    conn_.run_control("ROLLBACK TO " + savepoint_);
    conn_.run_control("RELEASE " + savepoint_);
    return;
  }
  // SQLite ends a transaction by itself after some errors, PostgreSQL after a
  // failed COMMIT; a ROLLBACK then has nothing to undo. Neither has a
  // PostgreSQL transaction whose BEGIN was held back and dropped just now.
  if (!conn_.in_transaction()) return;
  conn_.run_control("ROLLBACK");
}

}  // namespace tarvel::sql
