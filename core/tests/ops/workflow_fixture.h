// Helpers of the workflow store suites: workflow stores of a namespace
// over the test's store, small records, and the records as stored, read
// and written past the operations: plain SQL on the SQL stores, raw
// HGETALL / HGET / ZSCORE / SMEMBERS on Redis, each giving the row form
// (stored texts, absent values as nullopt).
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/redis/store.h"

#include "model/workflow_records.h"
#include "storage/sql/builder.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/workflow_statements.h"
#include "storage/storage_ops.h"
#include "support/sql_spelling.h"
#include "support/store_fixture.h"

namespace tarvel::testing {

// Base fixture for the workflow suites: every helper below branches on on_redis(), reaching the
// Redis server directly or going through the SQL pool, so that tests can check stored state
// without using the store operations under test.
class WorkflowStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Skipped or failed store setups return before the migration, so the schema is only applied on
    // a store that came up.
    if (IsSkipped() || HasFatalFailure()) return;
    // Runs after StoreTest::SetUp, so every test of a derived suite starts with the workflow
    // tables or keys in place.
    migrate_workflow_schema(storage());
  }

  // A fresh store handle over the shared storage each call; the default scope is a
  // default-constructed NamespaceScope, and tests pass a name such as "a" to scope it.
  WorkflowStore ws(NamespaceScope scope = NamespaceScope()) const {
    return WorkflowStore{storage(), std::move(scope)};
  }

  static WorkflowRun run(std::string id, int64_t created_at = 1000, std::string definition_id = "d1") {
    // The fixed state Running and the default created_at of 1000 give tests a run that needs no
    // further setup.
    WorkflowRun r;
    r.id = std::move(id);
    r.definition_id = std::move(definition_id);
    r.state = WorkflowState::Running;
    r.created_at = created_at;
    return r;
  }

  static WorkflowNode node(std::string run_id, std::string name, NodeStatus status = NodeStatus::Pending) {
    WorkflowNode n;
    // Built before run_id is moved from, so the id reads e.g. "r1/p0" for run "r1" and node "p0";
    // swapping the two lines would leave only "/p0".
    n.id = run_id + "/" + name;
    n.run_id = std::move(run_id);
    n.node_name = std::move(name);
    n.status = status;
    return n;
  }

  // ---- plain SQL, written once in the PostgreSQL spelling --------------------------------

  sql::Statement stmt(const std::string& pg_text, std::vector<sql::SqlValue> binds) const {
    // Queries are written once in the PostgreSQL spelling, with $1-style placeholders; on any
    // other SQL store the text is passed through sqlite_spelling first.
    const bool pg = storage().sql().is_postgres();
    return sql::raw(pg ? pg_text : sqlite_spelling(pg_text), std::move(binds), false);
  }

  void exec(const std::string& pg_text, std::vector<sql::SqlValue> binds = {}) const {
    // A pooled connection is checked out for this one statement and goes back to the pool when
    // conn leaves scope.
    PooledConnection conn = storage().sql().checkout();
    conn->execute(stmt(pg_text, std::move(binds)));
  }

  bool on_redis() const { return kind() == StoreKind::Redis; }

  // ---- Redis, raw --------------------------------------------------------------------------

  RedisConnection redis_conn() const { return open_redis_connection(storage().redis()); }
  RedisKeys wf_keys() const { return storage().redis().keys(); }

  std::map<std::string, std::string> redis_hash(const std::string& key) const {
    RedisConnection conn = redis_conn();
    const RedisReply reply = conn.command({"HGETALL", key});
    const std::vector<RedisReply>& items = reply.array();
    std::map<std::string, std::string> out;
    // HGETALL answers a flat field, value, field, value array; stepping by two and stopping at i +
    // 1 pairs them, and any odd trailing item is dropped. A missing key gives an empty map.
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i].string()] = items[i + 1].string();
    return out;
  }
  std::optional<std::string> zscore(const std::string& key, const std::string& member) const {
    RedisConnection conn = redis_conn();
    // Absent key or member comes back as nullopt rather than a score text.
    return conn.command({"ZSCORE", key, member}).string_or_nil();
  }
  std::vector<std::string> smembers(const std::string& key) const {
    RedisConnection conn = redis_conn();
    std::vector<std::string> out;
    const RedisReply reply = conn.command({"SMEMBERS", key});
    for (const RedisReply& m : reply.array()) out.push_back(m.string());
    // Sorted so tests can compare member lists with a fixed expected vector regardless of server
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The store's keys matching a pattern after the prefix ("wf:node:*").
  std::vector<std::string> redis_key_list(const std::string& pattern) const {
    RedisConnection conn = redis_conn();
    std::vector<std::string> out;
    // The pattern is relative: the store's prefix is prepended here, and the full prefixed keys
    // are returned, sorted.
    const RedisReply reply = conn.command({"KEYS", wf_keys().prefix() + pattern});
    for (const RedisReply& k : reply.array()) out.push_back(k.string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // ---- either store ------------------------------------------------------------------------

  // The run row as stored, and its namespace.
  std::optional<WorkflowRunRow> stored_run(const std::string& id) const {
    // On Redis, an empty hash means no run record; the required fields are read with at(), which
    // throws if one is absent, and optional ones become nullopt when the field is missing.
    if (on_redis()) {
      const std::map<std::string, std::string> h = redis_hash(wf_keys().wf_run(id));
      if (h.empty()) return std::nullopt;
      return WorkflowRunRow{h.at("id"),
                            h.at("definition_id"),
                            text_field(h, "params"),
                            h.at("state"),
                            int_field(h, "started_at"),
                            int_field(h, "completed_at"),
                            text_field(h, "error"),
                            text_field(h, "parent_run_id"),
                            text_field(h, "parent_node_name"),
                            std::stoll(h.at("created_at"))};
    }
    // The SQL path selects the columns in the same order as the Redis branch builds
    // WorkflowRunRow, so both stores give comparable rows.
    PooledConnection conn = storage().sql().checkout();
    return conn->first<WorkflowRunRow>(
        stmt("SELECT id, definition_id, params, state, started_at, completed_at, error, parent_run_id, "
             "parent_node_name, created_at FROM workflow_runs WHERE id = $1",
             {sql::SqlValue::text(id)}));
  }
  std::optional<std::string> stored_namespace(const std::string& run_id) const {
    // The namespace is a hash field on Redis and a column on SQL; both give nullopt when none was
    // stored.
    if (on_redis()) return text_field(redis_hash(wf_keys().wf_run(run_id)), "namespace");
    PooledConnection conn = storage().sql().checkout();
    return conn->one<std::optional<std::string>>(
        stmt("SELECT namespace FROM workflow_runs WHERE id = $1", {sql::SqlValue::text(run_id)}));
  }

  std::optional<WorkflowNodeRow> stored_node(const std::string& run_id, const std::string& name) const {
    if (on_redis()) {
      const std::map<std::string, std::string> h = redis_hash(wf_keys().wf_node(run_id, name));
      if (h.empty()) return std::nullopt;
      // fan_out_count is parsed as a 64-bit value and narrowed to int32 below to match the row
      // type.
      const std::optional<int64_t> fan_out = int_field(h, "fan_out_count");
      return WorkflowNodeRow{h.at("id"),
                             h.at("run_id"),
                             h.at("node_name"),
                             text_field(h, "job_id"),
                             h.at("status"),
                             text_field(h, "result_hash"),
                             fan_out ? std::optional<int32_t>(static_cast<int32_t>(*fan_out)) : std::nullopt,
                             int_field(h, "started_at"),
                             int_field(h, "completed_at"),
                             text_field(h, "error"),
                             text_field(h, "compensation_job_id"),
                             int_field(h, "compensation_started_at"),
                             int_field(h, "compensation_completed_at"),
                             text_field(h, "compensation_error")};
    }
    PooledConnection conn = storage().sql().checkout();
    return conn->first<WorkflowNodeRow>(
        stmt("SELECT id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, "
             "completed_at, error, compensation_job_id, compensation_started_at, compensation_completed_at, "
             "compensation_error FROM workflow_nodes WHERE run_id = $1 AND node_name = $2",
             {sql::SqlValue::text(run_id), sql::SqlValue::text(name)}));
  }

  int64_t count_nodes() const {
    // Counts all node hashes under the prefix via KEYS, across every run; the SQL branch likewise
    // counts the whole table.
    if (on_redis()) return static_cast<int64_t>(redis_key_list("wf:node:*").size());
    PooledConnection conn = storage().sql().checkout();
    return conn->one<int64_t>(stmt("SELECT COUNT(*) FROM workflow_nodes", {}));
  }

  // Removes the nodes of the run (all runs without one) but those named in
  // `keep`, as a writer past the operations would.
  void delete_nodes(const std::optional<std::string>& run_id = std::nullopt,
                    const std::vector<std::string>& keep = {}) const {
    // On Redis only nodes listed in a run's node set are reached; each removed node loses both its
    // hash and its set entry, so the set and the hashes stay in step.
    if (on_redis()) {
      RedisConnection conn = redis_conn();
      // Without a run id, the runs come from the existing run_nodes sets, not from run records.
      const std::vector<std::string> runs = run_id ? std::vector<std::string>{*run_id} : runs_with_nodes();
      for (const std::string& r : runs) {
        for (const std::string& name : smembers(wf_keys().wf_run_nodes(r))) {
          if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
          conn.command({"DEL", wf_keys().wf_node(r, name)});
          conn.command({"SREM", wf_keys().wf_run_nodes(r), name});
        }
      }
      return;
    }
    // WHERE TRUE lets every keep clause be appended with AND whether or not a run filter is
    // present.
    std::string where = run_id ? " WHERE run_id = $1" : " WHERE TRUE";
    std::vector<sql::SqlValue> binds;
    if (run_id) binds.push_back(sql::SqlValue::text(*run_id));
    // Placeholders are numbered from the bind count: with run "r" and keep {"a","b"} the text ends
    // "run_id = $1 AND node_name <> $2 AND node_name <> $3"; without a run, keep {"a"} uses $1.
    for (const std::string& name : keep) {
      binds.push_back(sql::SqlValue::text(name));
      where += " AND node_name <> $" + std::to_string(binds.size());
    }
    exec("DELETE FROM workflow_nodes" + where, std::move(binds));
  }

  // Back to pending without started_at or completed_at: the run's nodes.
  void reset_nodes(const std::string& run_id) const {
    if (on_redis()) {
      RedisConnection conn = redis_conn();
      // Only nodes named in the run's node set are reset; the timestamp fields are deleted, not
      // blanked, so int_field reads them back as nullopt.
      for (const std::string& name : smembers(wf_keys().wf_run_nodes(run_id))) {
        const std::string key = wf_keys().wf_node(run_id, name);
        conn.command({"HSET", key, "status", "pending"});
        conn.command({"HDEL", key, "started_at", "completed_at"});
      }
      return;
    }
    // On SQL the same reset is one UPDATE over every node row of the run.
    exec(
        "UPDATE workflow_nodes SET status = 'pending', started_at = NULL, completed_at = NULL WHERE run_id = "
        "$1",
        {sql::SqlValue::text(run_id)});
  }

  // Removes the run's hash or row, and nothing else (its index entries stay
  // on Redis, as after a writer that deleted only the record).
  void delete_run_record(const std::string& run_id) const {
    if (on_redis()) {
      RedisConnection conn = redis_conn();
      // Only the run hash is deleted; the run's node set and index entries keep pointing at it.
      conn.command({"DEL", wf_keys().wf_run(run_id)});
      return;
    }
    exec("DELETE FROM workflow_runs WHERE id = $1", {sql::SqlValue::text(run_id)});
  }

  // A definition of that name and version with an empty graph and no steps,
  // written past the operations.
  void put_definition(const std::string& id, const std::string& name, int32_t version) const {
    if (on_redis()) {
      RedisConnection conn = redis_conn();
      const std::string v = std::to_string(version);
      // dag_data is stored as an empty text on Redis and as empty bytes on SQL; created_at is
      // fixed at 1 on both.
      conn.command({"HSET", wf_keys().wf_definition(id), "id", id, "name", name, "version", v, "dag_data", "",
                    "step_metadata", "{}", "created_at", "1"});
      // The by-name sorted set is scored by version, with the definition id as member, as a lookup
      // by name and version would find it.
      conn.command({"ZADD", wf_keys().wf_definitions_by_name(name), v, id});
      return;
    }
    // Only the version is bound as an integer; step_metadata and created_at are literals in the
    // statement.
    exec(
        "INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) VALUES "
        "($1, $2, $3, $4, '{}', 1)",
        {sql::SqlValue::text(id), sql::SqlValue::text(name), sql::SqlValue::int32(version),
         sql::SqlValue::bytes(Bytes{})});
  }

  // The row form of a record, as it should stand in the table.
  static WorkflowNodeRow row_of(const WorkflowNode& n) {
    // The status enum becomes its stored name text, so a row read with stored_node can be compared
    // field by field with this one.
    return WorkflowNodeRow{n.id,
                           n.run_id,
                           n.node_name,
                           n.job_id,
                           std::string(node_status_name(n.status)),
                           n.result_hash,
                           n.fan_out_count,
                           n.started_at,
                           n.completed_at,
                           n.error,
                           n.compensation_job_id,
                           n.compensation_started_at,
                           n.compensation_completed_at,
                           n.compensation_error};
  }

 private:
  // An absent field maps to nullopt; a present but empty field stays an empty string.
  static std::optional<std::string> text_field(const std::map<std::string, std::string>& h, const char* f) {
    const auto it = h.find(f);
    return it == h.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  static std::optional<int64_t> int_field(const std::map<std::string, std::string>& h, const char* f) {
    const auto it = h.find(f);
    // Present fields are parsed with std::stoll, which throws on text that is not a number.
    return it == h.end() ? std::nullopt : std::optional<int64_t>(std::stoll(it->second));
  }
  std::vector<std::string> runs_with_nodes() const {
    std::vector<std::string> runs;
    // Each matched key is the prefix, then "wf:run_nodes:", then the run id; cutting head.size()
    // characters leaves the run id, e.g. "r1".
    const std::string head = wf_keys().prefix() + "wf:run_nodes:";
    for (const std::string& key : redis_key_list("wf:run_nodes:*")) runs.push_back(key.substr(head.size()));
    return runs;
  }
};

}  // namespace tarvel::testing
