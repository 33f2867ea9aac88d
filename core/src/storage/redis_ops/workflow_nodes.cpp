// Node inserts, the node setters and the fan-out finish on Redis.
#include "storage/redis_ops/workflows.h"

#include <unordered_set>

#include "common/number_text.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

namespace {

using FieldPairs = std::vector<std::pair<std::string_view, std::string>>;

// The node's hash, field by field, and its name in the run's node set.
void add_node_writes(RedisCommands& writes, const RedisKeys& keys, const WorkflowNode& node) {
  // Writes one HSET per node field onto the hash keyed by run id and node name, in record order;
  // an absent optional value adds no HSET, so it leaves any value already stored in that field.
  redis_workflow_node_fields(node).add_hsets(writes, keys.wf_node(node.run_id, node.node_name));
  // Records the name in the run's node set; SADD of a name already in the set leaves the set
  // unchanged, so inserting the same node twice lists it once.
  writes.add({"SADD", keys.wf_run_nodes(node.run_id), node.node_name});
}

// With no namespace in the scope this never throws; with one, a run whose hash or "namespace"
// field is missing counts as hidden, so a node insert under an unknown run fails here.
void require_run_visible(RedisConnection& conn, const RedisStore& store, std::string_view run_id,
                         const NamespaceScope& scope) {
  if (redis_run_outside_namespace(conn, store, run_id, scope)) {
    // Inserts report run-not-found, while the setters below report node-not-found for a hidden
    // run.
    throw workflow_error_to_queue_error(WorkflowError::run_not_found(std::string(run_id)));
  }
}

void update_node(const RedisStore& store, std::string_view run_id, std::string_view node_name,
                 const FieldPairs& pairs, const NamespaceScope& scope) {
  // Both the connection and the update sit inside the wrapper, so Redis client failures from the
  // namespace read or the script reach the caller as the Other kind.
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store);
    redis_update_workflow_node_fields(conn, store, run_id, node_name, pairs, scope);
  });
}

}  // namespace

// Nothing tests for an existing node: an insert over one writes its fields
// over the stored hash, and fields the new record lacks keep their values.
void RedisWorkflowOps::insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const {
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    // The scope check runs before any command is queued, so a hidden run writes nothing.
    require_run_visible(conn, store_, node.run_id, scope);
    RedisCommands writes;
    add_node_writes(writes, store_.keys(), node);
    // All HSETs and the SADD go out together through the connection's transaction call.
    conn.transaction(writes);
  });
}

void RedisWorkflowOps::insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                                  const NamespaceScope& scope) const {
  // An empty batch returns before a connection is opened, so it makes no Redis call.
  if (nodes.empty()) return;
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    // Each distinct run once, in order of first appearance, before anything
    // is written.
    std::unordered_set<std::string_view> checked;
    for (const WorkflowNode& node : nodes) {
      // The set holds views into the nodes' run_id strings, which outlive this loop. For nodes of
      // runs a, b, a, run a is checked and then run b; if b is hidden it throws before anything is
      // written.
      if (checked.insert(node.run_id).second) require_run_visible(conn, store_, node.run_id, scope);
    }
    // The key builder is taken once for the whole batch.
    const RedisKeys keys = store_.keys();
    RedisCommands writes;
    for (const WorkflowNode& node : nodes) add_node_writes(writes, keys, node);
    // Every node of every run goes into one transaction.
    conn.transaction(writes);
  });
}

void RedisWorkflowOps::fail_workflow_node(std::string_view run_id, std::string_view node_name,
                                          std::string_view error, const NamespaceScope& scope) const {
  // Only status and error change; timestamps and the result hash keep their stored values.
  update_node(store_, run_id, node_name, {{"status", "failed"}, {"error", std::string(error)}}, scope);
}

void RedisWorkflowOps::set_workflow_node_running(std::string_view run_id, std::string_view node_name,
                                                 int64_t started_at, const NamespaceScope& scope) const {
  // The single-node path has no open-only guard, so a node that has already ended is set back to
  // running.
  update_node(store_, run_id, node_name, {{"status", "running"}, {"started_at", i64_to_string(started_at)}},
              scope);
}

void RedisWorkflowOps::set_workflow_nodes_running(std::string_view run_id, const std::vector<std::string>& node_names,
                                                  int64_t started_at, const NamespaceScope& scope) const {
  // An empty list returns before connecting.
  if (node_names.empty()) return;
  // The timestamp text is formed once and shared by every node.
  const std::string at = i64_to_string(started_at);
  std::vector<RedisNodeFields> nodes;
  nodes.reserve(node_names.size());
  for (const std::string& name : node_names) {
    // Each entry views its name in node_names, which outlives the update call below.
    nodes.push_back(RedisNodeFields{name, {{"status", "running"}, {"started_at", at}}});
  }
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    // With open_only set, only pending or running nodes are written. An ended node is skipped
    // without error, while a missing node still throws node-not-found after the others are
    // written.
    redis_update_workflow_nodes_fields(conn, store_, run_id, nodes, scope, true);
  });
}

// Without a result hash the stored one stays (the SQL stores clear it).
void RedisWorkflowOps::complete_workflow_node(std::string_view run_id, std::string_view node_name,
                                              int64_t completed_at, const std::optional<std::string>& result_hash,
                                              const NamespaceScope& scope) const {
  FieldPairs pairs = {{"status", "completed"}, {"completed_at", i64_to_string(completed_at)}};
  // The result_hash pair is added only when a value is given, so without one the stored hash is
  // kept.
  if (result_hash) pairs.emplace_back("result_hash", *result_hash);
  update_node(store_, run_id, node_name, pairs, scope);
}

void RedisWorkflowOps::complete_workflow_nodes(std::string_view run_id, const std::vector<NodeCompletion>& completions,
                                               int64_t completed_at, const NamespaceScope& scope) const {
  if (completions.empty()) return;
  const std::string at = i64_to_string(completed_at);
  std::vector<RedisNodeFields> nodes;
  nodes.reserve(completions.size());
  for (const NodeCompletion& c : completions) {
    // emplace_back returns the new entry, so the optional result_hash can be appended to that
    // node's own pairs.
    RedisNodeFields& node = nodes.emplace_back(RedisNodeFields{c.node_name, {{"status", "completed"}, {"completed_at", at}}});
    if (c.result_hash) node.pairs.emplace_back("result_hash", *c.result_hash);
  }
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    // open_only keeps an already ended node's completed_at and result_hash from being overwritten.
    redis_update_workflow_nodes_fields(conn, store_, run_id, nodes, scope, true);
  });
}

void RedisWorkflowOps::fail_workflow_nodes(std::string_view run_id, const std::vector<NodeFailure>& failures,
                                           const NamespaceScope& scope) const {
  if (failures.empty()) return;
  std::vector<RedisNodeFields> nodes;
  nodes.reserve(failures.size());
  for (const NodeFailure& f : failures) {
    // The error text is copied into the pair, and the node name views the failure record.
    nodes.push_back(RedisNodeFields{f.node_name, {{"status", "failed"}, {"error", f.error}}});
  }
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    redis_update_workflow_nodes_fields(conn, store_, run_id, nodes, scope, true);
  });
}

void RedisWorkflowOps::set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                                     int64_t completed_at, const NamespaceScope& scope) const {
  // Compensation writes compensation_completed_at and leaves completed_at as it was.
  update_node(store_, run_id, node_name,
              {{"status", "compensated"}, {"compensation_completed_at", i64_to_string(completed_at)}}, scope);
}

void RedisWorkflowOps::set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                       int32_t count, const NamespaceScope& scope) const {
  // The int32 count is widened for i64_to_string, so 3 is written as "3"; the status is also set
  // to running, after the count.
  update_node(store_, run_id, node_name, {{"fan_out_count", i64_to_string(count)}, {"status", "running"}}, scope);
}

void RedisWorkflowOps::set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                                      std::string_view compensation_job_id, int64_t started_at,
                                                      const NamespaceScope& scope) const {
  // All three fields are written by the one guarded script, so none of them lands on a node hash
  // that does not exist.
  update_node(store_, run_id, node_name,
              {{"status", "compensating"},
               {"compensation_job_id", std::string(compensation_job_id)},
               {"compensation_started_at", i64_to_string(started_at)}},
              scope);
}

void RedisWorkflowOps::set_workflow_node_compensation_failed(std::string_view run_id,
                                                             std::string_view node_name,
                                                             std::string_view error, int64_t completed_at,
                                                             const NamespaceScope& scope) const {
  update_node(store_, run_id, node_name,
              {{"status", "compensation_failed"},
               {"compensation_completed_at", i64_to_string(completed_at)},
               {"compensation_error", std::string(error)}},
              scope);
}

// The existence test comes first so that the script never makes a hash of
// its own fields alone; the script is the compare-and-set (of concurrent
// callers exactly one answers true). A succeeded finish deletes "error".
bool RedisWorkflowOps::finalize_fan_out_node(std::string_view run_id, std::string_view node_name,
                                             bool succeeded, const std::optional<std::string>& error,
                                             int64_t completed_at, const NamespaceScope& scope) const {
  // The bool passes through the wrapper unchanged; only Redis failures are converted.
  return with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    // A run hidden from the scope answers false instead of throwing, unlike the setters.
    if (redis_run_outside_namespace(conn, store_, run_id, scope)) return false;
    const std::string key = store_.keys().wf_node(run_id, node_name);
    // EXISTS returns 0 for a missing hash, which answers false before the script is run.
    if (conn.command({"EXISTS", key}).integer() == 0) return false;
    const ScriptReply reply =
        run_script(conn, redis_fan_out_finalize_script(), {key},
                   {succeeded ? "1" : "0", i64_to_string(completed_at), error.value_or("fan-out child failed")});
    // Only an integer reply of 1 means this caller won the finish; any other integer or any other
    // reply kind gives false.
    return reply.kind() == ScriptReply::Kind::Integer && reply.integer() == 1;
  });
}

}  // namespace tarvel
