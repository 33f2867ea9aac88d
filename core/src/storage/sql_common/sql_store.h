// SqlStore: what an operation shared by the two SQL backends needs of its
// store: the pool, the dialect its statements are rendered in, and (on
// PostgreSQL) the schema every checkout puts on the search path.
//
// The SQLite and PostgreSQL variants of an operation are one function over a
// SqlStore wherever the two behave alike; only real differences branch on
// `dialect`. A SqlStore is a borrowed view: the Storage handle that made it
// keeps the pool alive for the call.
#pragma once

#include <memory>
#include <string>

#include "storage/pool/connection_pool.h"
#include "storage/sql/connection.h"
#include "storage/sql/statement.h"

namespace tarvel {

// A PostgreSQL store: the validated schema name as the caller wrote it, and
// the pool its clones share.
struct PgStore {
  std::string schema;
  std::shared_ptr<ConnectionPool> pool;
};

// A pooled connection with the store's search path set.
PooledConnection pg_checkout(const PgStore& store);

struct SqlStore {
  sql::Dialect dialect = sql::Dialect::Sqlite;
  ConnectionPool* sqlite_pool = nullptr;  // SQLite only
  const PgStore* pg = nullptr;            // PostgreSQL only

  static SqlStore sqlite(ConnectionPool& pool) { return SqlStore{sql::Dialect::Sqlite, &pool, nullptr}; }
  static SqlStore postgres(const PgStore& store) { return SqlStore{sql::Dialect::Postgres, nullptr, &store}; }

  bool is_postgres() const noexcept { return dialect == sql::Dialect::Postgres; }

  // One pooled connection for one operation; on PostgreSQL its search path
  // is the store's schema.
  PooledConnection checkout() const;

  // As checkout, for an operation's write transaction: on SQLite the
  // connection holds the file's write lock until it goes back to the pool
  // (sqlite_checkout_writer).
  PooledConnection checkout_for_write() const;
};

// A SQLite connection for a write transaction. It holds the file's write
// lock of this process from here until it goes back to the pool, past its
// COMMIT. Once that lock is held, the connection that held it last is the
// one whose page cache the last commit left current: when it is idle in the
// pool, the write runs on it and the connection taken first goes back. The
// swap waits for nothing: the lock is waited for while holding one
// connection, as BEGIN IMMEDIATE waits, and no other connection is waited
// for while holding the lock.
PooledConnection sqlite_checkout_writer(ConnectionPool& pool);

// The transaction a write operation runs in: BEGIN IMMEDIATE on SQLite (the
// write lock is taken up front, so the busy timeout applies at BEGIN rather
// than failing mid-transaction), a plain BEGIN on PostgreSQL.
sql::TxBegin write_tx(const SqlStore& store) noexcept;

// Runs `body(conn)` in the store's write transaction on one pooled
// connection, commits, and returns what `body` returns; an exception rolls
// the transaction back and propagates. The body does all its work on `conn`
// and checks out no other connection of the store: on SQLite the
// transaction holds the process's write lock of the file, and a second
// checkout could wait for a connection whose holder waits for that lock.
// Work that needs one (a cascade) runs after the commit.
template <class F>
decltype(auto) in_write_tx(const SqlStore& store, F&& body) {
  PooledConnection conn = store.checkout_for_write();
  sql::SqlConnection& c = *conn;
  return sql::with_transaction(c, write_tx(store), [&]() -> decltype(auto) { return body(c); });
}

// As in_write_tx, for a body that answers a std::optional: an empty answer
// (an expected outcome met after writing, such as a unique key taken) rolls
// the transaction back instead of committing it.
template <class F>
auto in_write_tx_unless_empty(const SqlStore& store, F&& body) {
  PooledConnection conn = store.checkout_for_write();
  sql::SqlConnection& c = *conn;
  sql::Transaction tx(c, write_tx(store));
  auto answer = body(c);
  if (answer) {
    tx.commit();
  } else {
    tx.rollback();
  }
  return answer;
}

}  // namespace tarvel
