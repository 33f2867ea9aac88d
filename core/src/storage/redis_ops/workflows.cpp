// Runs and node reads on Redis, and the guarded node-field update.
#include "storage/redis_ops/workflows.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/number_text.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

namespace {

// Index ids read per round trip of the run listing: the page with the runs
// it skips, within these bounds.
constexpr int64_t kListChunk = 64;
constexpr int64_t kMaxListChunk = 1000;

}  // namespace

std::optional<WorkflowRun> RedisWorkflowOps::get_workflow_run(std::string_view run_id,
                                                              const NamespaceScope& scope) const {
  return with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    return redis_read_workflow_run(conn, store_, run_id, scope);
  });
}

std::vector<WorkflowRun> RedisWorkflowOps::list_workflow_runs(const WorkflowRunFilter& filter, int64_t limit,
                                                              int64_t offset,
                                                              const NamespaceScope& scope) const {
  return with_workflow_redis_errors([&] {
    std::vector<WorkflowRun> page;
    RedisConnection conn = open_workflow_connection(store_);
    const std::optional<RedisRunListing> listing = redis_run_listing(conn, store_, filter);
    if (!listing) return page;

    // Filter first, then page: a run that is gone, hidden or in another
    // state takes no place in the page.
    int64_t skip = std::max<int64_t>(offset, 0);
    const bool bounded = limit > 0;
    // Worked sizes: offset 10 and limit 20 give 10 + 20 = 30, raised to the 64 floor; offset 5000
    // and limit 500 give 1000 + 500 = 1500, cut to 1000; an unbounded listing always reads 1000
    // ids per round trip.
    const int64_t chunk = bounded ? std::clamp<int64_t>(std::min<int64_t>(skip, kMaxListChunk) +
                                                            std::min<int64_t>(limit, kMaxListChunk),
                                                        kListChunk, kMaxListChunk)
                                  : kMaxListChunk;
    // ZREVRANGE's stop index is inclusive, hence start + chunk - 1; each pass reads exactly one
    // chunk of the index, newest score first.
    for (int64_t start = 0;; start += chunk) {
      const std::vector<std::string> ids = redis_zrevrange(conn, listing->index, start, start + chunk - 1);
      // Runs missing, outside the scope or filtered by owned_only come back empty and are skipped
      // below, so they take no place in the page or the offset.
      std::vector<std::optional<WorkflowRun>> runs =
          redis_read_workflow_runs(conn, store_, ids, scope, filter.owned_only);
      for (std::optional<WorkflowRun>& run : runs) {
        if (!run || !listing->keeps(*run)) continue;
        if (skip > 0) {
          --skip;
          continue;
        }
        page.push_back(std::move(*run));
        // Returns as soon as the page is full, so the rest of the index is never read.
        if (bounded && static_cast<int64_t>(page.size()) == limit) return page;
      }
      // A short chunk means the index is exhausted; an index whose size is a multiple of the chunk
      // costs one extra round trip that returns no ids.
      if (static_cast<int64_t>(ids.size()) < chunk) return page;
    }
  });
}

void RedisWorkflowOps::insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const {
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    const RedisKeys keys = store_.keys();
    // A parent run hidden from the scope is reported as not found, and nothing is written.
    if (run.parent_run_id && redis_run_outside_namespace(conn, store_, *run.parent_run_id, scope)) {
      throw QueueError::unavailable(fmt::format("parent workflow run not found: {}", *run.parent_run_id));
    }
    const std::string run_key = keys.wf_run(run.id);
    // Applies only to a named scope; the EXISTS test lets a new id through, so only an id whose
    // hash already exists outside the namespace is refused, while one inside it is overwritten
    // field by field.
    if (scope.name() && redis_run_outside_namespace(conn, store_, run.id, scope) &&
        conn.command({"EXISTS", run_key}).integer() != 0) {
      throw QueueError::unavailable(fmt::format("workflow run id already taken: {}", run.id));
    }

    const WorkflowHashFields fields = redis_workflow_run_fields(run, scope);
    RedisCommands writes;
    for (const auto& [field, value] : fields.pairs()) {
      // One HSET per field, so fields the new record lacks keep their stored values; a
      // parent_run_id field also puts the run into that parent's child set.
      writes.add({"HSET", run_key, field, value});
      if (field == "parent_run_id") writes.add({"SADD", keys.wf_children(value), run.id});
    }
    // All three indexes are scored by created_at, the order that both listings read newest first.
    const std::string score = i64_to_string(run.created_at);
    writes.add({"ZADD", keys.wf_runs_all(), score, run.id});
    writes.add({"ZADD", keys.wf_runs_by_state(workflow_state_name(run.state)), score, run.id});
    writes.add({"ZADD", keys.wf_runs_by_definition(run.definition_id), score, run.id});
    // The queued writes go out as one transaction, so no reader sees the hash without its index
    // entries.
    conn.transaction(writes);
  });
}

std::optional<WorkflowNode> RedisWorkflowOps::get_workflow_node(std::string_view run_id,
                                                                std::string_view node_name,
                                                                const NamespaceScope& scope) const {
  // The explicit return type lets the lambda return both nullopt and a decoded node.
  return with_workflow_redis_errors([&]() -> std::optional<WorkflowNode> {
    RedisConnection conn = open_workflow_connection(store_);
    if (redis_run_outside_namespace(conn, store_, run_id, scope)) return std::nullopt;
    const RedisFieldMap fields =
        redis_hash_reply_to_map(conn.command({"HGETALL", store_.keys().wf_node(run_id, node_name)}));
    // HGETALL on a missing key yields an empty map, which is reported as no node rather than as a
    // decode failure.
    if (fields.empty()) return std::nullopt;
    return redis_decode_workflow_node(fields);
  });
}

std::vector<WorkflowNode> RedisWorkflowOps::get_workflow_nodes(std::string_view run_id,
                                                               const NamespaceScope& scope) const {
  return with_workflow_redis_errors([&] {
    std::vector<WorkflowNode> nodes;
    RedisConnection conn = open_workflow_connection(store_);
    if (redis_run_outside_namespace(conn, store_, run_id, scope)) return nodes;
    const RedisKeys keys = store_.keys();
    const std::vector<std::string> names = redis_smembers(conn, keys.wf_run_nodes(run_id));
    if (names.empty()) return nodes;
    RedisCommands reads;
    // "*2\r\n$7\r\nHGETALL\r\n$NN\r\n{key}\r\n" per node.
    reads.reserve(names.size() * (keys.wf_node(run_id, "").size() + 48));
    for (const std::string& name : names) reads.add({"HGETALL", keys.wf_node(run_id, name)});
    nodes.reserve(names.size());
    // Replies come back in request order, so the result follows the set's member order; a reply
    // that decodes to no node is dropped, so the result can be shorter than the name set.
    conn.pipeline_each(reads, [&](size_t, const RedisReplyView& reply) {
      if (std::optional<WorkflowNode> node = redis_decode_workflow_node_reply(reply)) {
        nodes.push_back(std::move(*node));
      }
    });
    return nodes;
  });
}

std::vector<WorkflowNode> RedisWorkflowOps::get_workflow_nodes_with_prefix(
    std::string_view run_id, std::string_view prefix, const NamespaceScope& scope) const {
  // Reads every node of the run and filters on the client; an empty prefix keeps them all.
  std::vector<WorkflowNode> nodes = get_workflow_nodes(run_id, scope);
  std::erase_if(nodes, [&](const WorkflowNode& n) { return !n.node_name.starts_with(prefix); });
  return nodes;
}

void RedisWorkflowOps::set_workflow_node_job_id(std::string_view run_id, std::string_view node_name,
                                                std::string_view job_id, const NamespaceScope& scope) const {
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    // The helper runs the namespace test and then the guarded update, which writes only to an
    // existing node hash.
    redis_update_workflow_node_fields(conn, store_, run_id, node_name, {{"job_id", std::string(job_id)}},
                                      scope);
  });
}

void RedisWorkflowOps::set_workflow_node_job_ids(std::string_view run_id, const std::vector<NodeJobId>& node_jobs,
                                                 const NamespaceScope& scope) const {
  // An empty list returns before any connection is opened.
  if (node_jobs.empty()) return;
  std::vector<RedisNodeFields> nodes;
  nodes.reserve(node_jobs.size());
  // The per-node field lists are built outside the error wrapper, so only Redis work is inside it.
  for (const NodeJobId& node : node_jobs) nodes.push_back({node.node_name, {{"job_id", node.job_id}}});
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    redis_update_workflow_nodes_fields(conn, store_, run_id, nodes, scope);
  });
}

void RedisWorkflowOps::set_workflow_node_status(std::string_view run_id, std::string_view node_name,
                                                NodeStatus status, const NamespaceScope& scope) const {
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    // The status is stored as its name text, the form the node decoder reads back.
    redis_update_workflow_node_fields(conn, store_, run_id, node_name,
                                      {{"status", std::string(node_status_name(status))}}, scope);
  });
}

}  // namespace tarvel
