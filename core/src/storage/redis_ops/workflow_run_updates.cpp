// Child runs, the keyset listing and the run updates on Redis.
#include "storage/redis_ops/workflows.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/number_text.h"
#include "model/workflow_run_order.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

namespace {

// Run hashes read per pipelined exchange of the keyset listing.
constexpr size_t kRunReadChunk = 500;

// The keyset page of runs already in run order (newest first): with a
// cursor (t, x) only the runs strictly after it, created_at below t, or
// equal to t with an id below x in byte order (a proper prefix being the
// lesser); at most `limit` of them, none for a limit of 0 or less.
std::vector<size_t> take_runs_before_cursor(const std::vector<std::pair<int64_t, std::string>>& ordered,
                                            const std::optional<KeysetCursor>& cursor, int64_t limit) {
  std::vector<size_t> taken;
  for (size_t i = 0; i < ordered.size() && static_cast<int64_t>(taken.size()) < limit; ++i) {
    const auto& [created_at, id] = ordered[i];
    if (cursor && !workflow_run_precedes(cursor->millis, cursor->id, created_at, id)) continue;
    taken.push_back(i);
  }
  return taken;
}

// The run-state script for one run: the state, its error, and for a
// guarded transition the completed_at and the states expected. True when
// it wrote.
bool write_run_state(RedisConnection& conn, const RedisStore& store, std::string_view run_id,
                     WorkflowState state, const std::optional<std::string>& error,
                     std::optional<int64_t> completed_at, const std::vector<WorkflowState>& from) {
  const RedisKeys keys = store.keys();
  const std::string_view name = workflow_state_name(state);
  const std::string stem = keys.wf_runs_by_state("");
  const std::string completed = completed_at ? i64_to_string(*completed_at) : std::string();
  std::vector<std::string_view> args{name, error ? "1" : "0", error ? std::string_view(*error) : std::string_view(),
                                     stem, run_id};
  if (completed_at || !from.empty()) args.push_back(completed);
  for (WorkflowState expected : from) args.push_back(workflow_state_name(expected));
  const std::string run_key = keys.wf_run(run_id);
  const std::string state_key = keys.wf_runs_by_state(name);
  const std::vector<std::string_view> script_keys{run_key, state_key};
  const ScriptReply reply = run_script(conn, redis_workflow_run_state_script(), script_keys, args);
  if (reply.kind() == ScriptReply::Kind::List) {
    // The stored created_at does not read: the read rule's error.
    const std::string created_at = reply.item_text(1);
    redis_parse_i64_field(created_at);
    throw QueueError::serialization(fmt::format("invalid i64 '{}': invalid digit found in string", created_at));
  }
  return reply == ScriptReply::integer_reply(1);
}

}  // namespace

// Every member of the parent's child set, read on this connection in one
// pipeline; children gone or hidden from the scope are left out. In the
// set's order, unsorted.
std::vector<WorkflowRun> RedisWorkflowOps::get_child_workflow_runs(std::string_view parent_run_id,
                                                                   const NamespaceScope& scope) const {
  return with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    const std::vector<std::string> ids = redis_smembers(conn, store_.keys().wf_children(parent_run_id));
    std::vector<WorkflowRun> children;
    for (std::optional<WorkflowRun>& run : redis_read_workflow_runs(conn, store_, ids, scope)) {
      if (run) children.push_back(std::move(*run));
    }
    return children;
  });
}

// Reads the whole chosen index and every run in it (the order comes from
// the runs' own created_at, not the index scores), keeps the visible runs
// in the asked state, sorts them newest first and takes the page after the
// cursor. A definition name selects the runs of its highest version only.
std::vector<WorkflowRun> RedisWorkflowOps::list_workflow_runs_after(const WorkflowRunFilter& filter,
                                                                    int64_t limit,
                                                                    const std::optional<KeysetCursor>& cursor,
                                                                    const NamespaceScope& scope) const {
  return with_workflow_redis_errors([&] {
    std::vector<WorkflowRun> page;
    if (limit <= 0) return page;
    RedisConnection conn = open_workflow_connection(store_);
    const std::optional<RedisRunListing> listing = redis_run_listing(conn, store_, filter);
    if (!listing) return page;

    const std::vector<std::string> ids = redis_zrevrange(conn, listing->index, 0, -1);
    std::unordered_map<std::string, WorkflowRun> runs;
    std::vector<std::pair<int64_t, std::string>> order;
    for (size_t start = 0; start < ids.size(); start += kRunReadChunk) {
      const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                           ids.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(ids.size(), start + kRunReadChunk)));
      for (std::optional<WorkflowRun>& run : redis_read_workflow_runs(conn, store_, chunk, scope, filter.owned_only)) {
        if (!run || !listing->keeps(*run)) continue;
        order.emplace_back(run->created_at, run->id);
        std::string id = run->id;
        runs.insert_or_assign(std::move(id), std::move(*run));
      }
    }
    sort_workflow_runs(order);
    for (size_t i : take_runs_before_cursor(order, cursor, limit)) {
      page.push_back(std::move(runs.at(order[i].second)));
    }
    return page;
  });
}

// One script: the existence test, the old state and created_at, "state",
// "error" (deleted without a text) and the move between by-state indexes
// happen in one step, so concurrent updates leave the run in exactly the
// by-state index its hash names. The namespace test stays outside: a run's
// namespace never changes.
void RedisWorkflowOps::update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                                 const std::optional<std::string>& error,
                                                 const NamespaceScope& scope) const {
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    if (redis_run_outside_namespace(conn, store_, run_id, scope)) return;
    write_run_state(conn, store_, run_id, state, error, std::nullopt, {});
  });
}

// The same script with the expected states: the test of the state and the
// writes are one step on the server.
bool RedisWorkflowOps::transition_workflow_run(std::string_view run_id, const WorkflowRunTransition& transition,
                                               const NamespaceScope& scope) const {
  if (transition.from.empty()) return false;
  return with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    if (redis_run_outside_namespace(conn, store_, run_id, scope)) return false;
    return write_run_state(conn, store_, run_id, transition.to, transition.error, transition.completed_at,
                           transition.from);
  });
}

// Written only while the run hash exists (the guarded update), so an
// unknown id makes no hash.
void RedisWorkflowOps::set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                                     const NamespaceScope& scope) const {
  with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    if (redis_run_outside_namespace(conn, store_, run_id, scope)) return;
    run_script(conn, redis_workflow_update_if_exists_script(), {store_.keys().wf_run(run_id)},
               {"completed_at", i64_to_string(completed_at)});
  });
}

}  // namespace tarvel
