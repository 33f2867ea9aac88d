// PgConnection: one libpq connection to a PostgreSQL server.
//
// Connecting takes a libpq connection string or URI; the client encoding is
// forced to UTF8 so that text travels as UTF-8 both ways, and server notices
// are not printed.
//
// Every parameter is sent in the binary format with an explicit type OID:
// int4 (23), int8 (20), float8 (701), bool (16), text (25), bytea (17),
// text[] (1009), int4[] (1007), int8[] (1016). A typed NULL keeps its OID.
// An empty text or byte string is sent as a zero-length value, never as NULL.
// Every result is requested in the binary format and read whole.
//
// Errors carry the server's primary message (without the "ERROR:  "
// severity prefix) and its SQLSTATE in StorageFault::sqlstate.
//
// Cached statements are server-side prepared statements named "tarvel_s{n}",
// keyed by text and bind types. A statement that is not cacheable runs as the
// unnamed statement, which the server replaces at the next one, so nothing of
// it is kept.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "storage/sql/connection.h"

struct pg_conn;

namespace tarvel::sql {

class PgConnection final : public SqlConnection {
 public:
  // Throws QueueError::storage when the connection cannot be made.
  static std::unique_ptr<PgConnection> connect(const std::string& conninfo);

  ~PgConnection() override;

  Dialect dialect() const noexcept override { return Dialect::Postgres; }
  int64_t execute(const Statement& stmt) override;
  void query(const Statement& stmt, RowSink sink, bool first_only = false) override;
  size_t cached_statement_count() const noexcept override { return cache_.size(); }
  bool in_transaction() const noexcept override;
  void run_control(std::string_view sql) override;

  pg_conn* handle() const noexcept { return conn_; }

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}

  struct ResultDeleter {
    void operator()(struct pg_result* r) const noexcept;
  };
  using Result = std::unique_ptr<struct pg_result, ResultDeleter>;

  // Runs the statement (prepared and cached when it may be) and returns its
  // successful result; throws on failure.
  Result run(const Statement& stmt);

  pg_conn* conn_;
  // Cache key (text, NUL, bind OIDs) to the server-side statement name.
  std::unordered_map<std::string, std::string> cache_;
  uint64_t next_statement_ = 0;
};

}  // namespace tarvel::sql
