// Direct SQL for the tests of what only a SQL store has: statement texts and
// plans, faults injected by renaming tables or by triggers, the layout of
// SQL rows, row locks, and the SQL implementation's own building blocks.
// SqlOnly<Fixture> adds it to a store fixture; on a store without SQL its
// tests are skipped with the reason. Everything a contract suite needs goes
// through storage_* and the probe instead.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/sql/builder.h"
#include "storage/sql_common/sql_store.h"
#include "support/store_fixture.h"

namespace tarvel::testing {

template <class Fixture>
class SqlOnly : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    if (!this->storage().is_sql()) GTEST_SKIP() << "tests what only a SQL store has";
  }

  SqlStore store() const { return this->storage().sql(); }
  sql::Dialect dialect() const { return store().dialect; }
  bool pg() const { return dialect() == sql::Dialect::Postgres; }

  static std::string quoted(const std::string& text) { return "'" + text + "'"; }

  int64_t count(const std::string& text) const {
    PooledConnection conn = store().checkout();
    return conn->template one<int64_t>(sql::raw(text, {}, false));
  }

  void exec(const std::string& text) const {
    PooledConnection conn = store().checkout();
    conn->execute(sql::raw(text, {}, false));
  }

  template <class T>
  std::vector<T> load(const std::string& text) const {
    PooledConnection conn = store().checkout();
    return conn->template load<T>(sql::raw(text, {}, false));
  }
};

using SqlStoreTest = SqlOnly<StoreTest>;

}  // namespace tarvel::testing
