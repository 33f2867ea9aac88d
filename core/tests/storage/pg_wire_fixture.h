// A PostgreSQL store with a single pooled connection in a schema of its own,
// for tests that count what operations cost on the wire: every call uses the
// same connection, so its round-trip counter sees all of them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/sql/pg_connection.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/test_support.h"

namespace tarvel::testing {

class PgWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_REQUIRE_PG(url);
    url_ = url;
    schema_ = unique_name("wire");
    storage_ = open_pg_storage({url_, schema_, 1, true});
  }

  void TearDown() override {
    storage_.reset();
    if (schema_.empty()) return;
    sql::PgConnection::connect(url_)->run_control("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  // Reads the pool connection's own counter; checking it out and back in
  // sends nothing.
  uint64_t round_trips() const {
    PooledConnection conn = storage_->pg().pool->get();
    return dynamic_cast<sql::PgConnection&>(*conn).round_trips();
  }

  int64_t backend_pid() const {
    PooledConnection conn = pg_checkout(storage_->pg());
    return conn->one<int64_t>(sql::Statement{"SELECT pg_backend_pid()::bigint", {}, false});
  }

  // Ends the pooled connection's session from another connection, as a
  // server restart or an administrator would.
  void terminate_the_pooled_connection() const {
    const int64_t pid = backend_pid();
    sql::PgConnection::connect(url_)->execute(sql::Statement{
        "SELECT pg_terminate_backend($1, 5000)", {sql::SqlValue::int32(static_cast<int32_t>(pid))}, false});
  }

  std::string url_;
  std::string schema_;
  std::optional<Storage> storage_;
};

}  // namespace tarvel::testing
