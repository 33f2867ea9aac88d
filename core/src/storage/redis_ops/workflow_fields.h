// What every Redis workflow operation shares: the field encoding of the
// workflow hashes (keys: RedisKeys, key_space.h WORKFLOWS), their read
// rules and errors, the namespace test, the run reads and the guarded
// node-field update.
//
// Writing: a hash is written one HSET per field, in the record's field
// order; integers as i64_to_string, states and statuses by name, optional
// values only when present (never as an empty text).
//
// Reading: a hash is read with one HGETALL into a field map, then field by
// field:
//   - a required field that is missing (or nil) fails with Serialization
//     "missing field '{}'";
//   - text, integer, state and status values must be UTF-8, else the Other
//     kind (StepUnavailable) "{field} is not valid UTF-8: ..." ;
//   - an integer is the whole text: an optional '+' or '-', then ASCII
//     digits, within the field's width, else Serialization "invalid i32
//     '{}': {}" / "invalid i64 '{}': {}" with one of the reasons below; a
//     present optional integer is parsed too (an empty one is an error);
//   - an unknown state or status name reads as pending;
//   - fields a record does not list are ignored.
//
// Errors: the Redis client's failures (QueueError Redis, "redis error: ...")
// never leave a workflow operation: with_workflow_redis_errors turns them
// into the Other kind carrying the client's text alone, and a connection
// that cannot be opened is "redis conn: Redis connection error: {}".
//
// Connections: an operation opens one connection and its inner reads (the
// namespace test, run reads) share it; reads of many hashes go out as one
// pipeline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "model/bytes.h"
#include "model/namespace_scope.h"
#include "model/workflow_records.h"
#include "storage/ops/workflows.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// ---- errors ---------------------------------------------------------------------------------

// The Other kind (displayed alone) carrying a Redis client failure's text.
QueueError redis_error_to_queue_error(const QueueError& redis_failure);

// Runs `body`; a QueueError Redis it throws leaves as
// redis_error_to_queue_error of it, anything else unchanged.
template <typename Body>
decltype(auto) with_workflow_redis_errors(Body&& body) {
  try {
    return body();
  } catch (const QueueError& e) {
    if (e.kind() == QueueErrorKind::Redis) throw redis_error_to_queue_error(e);
    throw;
  }
}

// The connection of one workflow operation; one that cannot be opened
// throws the Other kind "redis conn: Redis connection error: {reason}".
RedisConnection open_workflow_connection(const RedisStore& store);

// "node '{node}' not found in workflow run {run}", the Other kind.
QueueError redis_node_not_found_error(std::string_view run_id, std::string_view node_name);

// Serialization "invalid workflow_definitions.step_metadata: {reason}".
QueueError redis_step_metadata_decode_error(std::string_view reason);

// ---- writing --------------------------------------------------------------------------------

// The field-value pairs of one hash, in write order. Absent optional
// values add nothing.
class WorkflowHashFields {
 public:
  void text(std::string_view field, std::string_view value);
  void optional_text(std::string_view field, const std::optional<std::string>& value);
  void bytes(std::string_view field, const Bytes& value);
  void integer(std::string_view field, int64_t value);
  void optional_integer(std::string_view field, const std::optional<int64_t>& value);
  void optional_integer(std::string_view field, const std::optional<int32_t>& value);
  void state(std::string_view field, WorkflowState value);
  void status(std::string_view field, NodeStatus value);

  const std::vector<std::pair<std::string, std::string>>& pairs() const& noexcept { return pairs_; }
  // By value from a temporary, so `for (... : make_fields().pairs())` holds them.
  std::vector<std::pair<std::string, std::string>> pairs() && noexcept { return std::move(pairs_); }

  // One HSET `key` field value per pair, in order.
  void add_hsets(RedisCommands& commands, std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The run hash: the run's fields in record order, "namespace" (when the
// scope has one) just before "created_at", which comes last.
WorkflowHashFields redis_workflow_run_fields(const WorkflowRun& run, const NamespaceScope& scope);

// The node hash: the 14 node fields in record order.
WorkflowHashFields redis_workflow_node_fields(const WorkflowNode& node);

// ---- reading --------------------------------------------------------------------------------

// Field name -> value (nil for a nil value in a map reply).
using RedisFieldMap = std::map<std::string, std::optional<std::string>, std::less<>>;

// An HGETALL reply in any of its shapes: nil (the empty map), a map reply,
// or a flat list of names and values. Another shape throws Serialization
// "unexpected HASH reply: {}" with describe_redis_reply of it.
RedisFieldMap redis_hash_reply_to_map(const RedisReply& reply);

// A debug rendering of a reply, for error texts: Nil, Int(5),
// BulkString("x"), Status("OK"), Error("..."), Array([...]), Map([...]).
std::string describe_redis_reply(const RedisReply& reply);

// Integer texts by the read rule; Serialization "invalid i32 '{}': {}" or
// "invalid i64 '{}': {}" with "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target
// type" or "number too small to fit in target type".
int32_t redis_parse_i32_field(std::string_view text);
int64_t redis_parse_i64_field(std::string_view text);

// Field readers. Required ones throw "missing field '{}'" when the field is
// missing or nil; optional ones give nullopt then.
std::string redis_field_text(const RedisFieldMap& fields, std::string_view field);
std::optional<std::string> redis_optional_field_text(const RedisFieldMap& fields, std::string_view field);
Bytes redis_field_bytes(const RedisFieldMap& fields, std::string_view field);
int32_t redis_field_i32(const RedisFieldMap& fields, std::string_view field);
int64_t redis_field_i64(const RedisFieldMap& fields, std::string_view field);
std::optional<int32_t> redis_optional_field_i32(const RedisFieldMap& fields, std::string_view field);
std::optional<int64_t> redis_optional_field_i64(const RedisFieldMap& fields, std::string_view field);
WorkflowState redis_field_state(const RedisFieldMap& fields, std::string_view field);
NodeStatus redis_field_status(const RedisFieldMap& fields, std::string_view field);

// The records of non-empty hashes; the first failing field fails the read.
WorkflowRun redis_decode_workflow_run(const RedisFieldMap& fields);
WorkflowNode redis_decode_workflow_node(const RedisFieldMap& fields);
// A node straight from its HGETALL reply, seen where the client read it,
// with no copy nor field map in between (a run's nodes are read by the
// thousand): the node, checks and errors of
// redis_decode_workflow_node(redis_hash_reply_to_map(reply)); nullopt for an
// empty hash.
std::optional<WorkflowNode> redis_decode_workflow_node_reply(const RedisReplyView& reply);

// ---- shared reads and writes on an operation's connection ----------------------------------

// SMEMBERS / ZREVRANGE key start stop, as texts.
std::vector<std::string> redis_smembers(RedisConnection& conn, std::string_view key);
std::vector<std::string> redis_zrevrange(RedisConnection& conn, std::string_view key, int64_t start,
                                         int64_t stop);

// The sorted set a run listing reads, and what a run read from it must
// still match. A name reads the runs of its latest definition, a state the
// runs in that state, neither all runs; given both, the smaller of the two
// sets is read and the other condition checked on each run (the tracker
// lists a workflow's few running runs, not every run it ever had).
struct RedisRunListing {
  std::string index;
  std::optional<WorkflowState> state;
  std::optional<std::string> definition_id;

  bool keeps(const WorkflowRun& run) const {
    return (!state || run.state == *state) && (!definition_id || run.definition_id == *definition_id);
  }
};

// None when the name has no definition.
std::optional<RedisRunListing> redis_run_listing(RedisConnection& conn, const RedisStore& store,
                                                 const WorkflowRunFilter& filter);

// Whether the run is hidden from the scope: false at once without a
// namespace; otherwise true unless the run hash's "namespace" field equals
// it byte for byte (no hash, or no field, is hidden).
bool redis_run_outside_namespace(RedisConnection& conn, const RedisStore& store, std::string_view run_id,
                                 const NamespaceScope& scope);

// A run hash read by HGETALL, as the scope sees it: none when the hash is
// empty or, with a namespace, its "namespace" field is missing or another;
// `owned_only`: without a namespace too, when the run has one.
std::optional<WorkflowRun> redis_visible_run(const RedisFieldMap& fields, const NamespaceScope& scope,
                                             bool owned_only = false);

// One run, or many in one pipeline (results in the order of the ids; none
// for a run that is gone or hidden).
std::optional<WorkflowRun> redis_read_workflow_run(RedisConnection& conn, const RedisStore& store,
                                                   std::string_view run_id, const NamespaceScope& scope);
std::vector<std::optional<WorkflowRun>> redis_read_workflow_runs(RedisConnection& conn,
                                                                 const RedisStore& store,
                                                                 const std::vector<std::string>& run_ids,
                                                                 const NamespaceScope& scope,
                                                                 bool owned_only = false);

// The guarded update every node setter is: writes the pairs, in order, onto
// the node hash in one script, only while the hash exists; node-not-found
// when the run is hidden from the scope or the hash does not exist.
void redis_update_workflow_node_fields(RedisConnection& conn, const RedisStore& store,
                                       std::string_view run_id, std::string_view node_name,
                                       const std::vector<std::pair<std::string_view, std::string>>& pairs,
                                       const NamespaceScope& scope);

// The same update of many nodes of one run, each node with pairs of its
// own, all in one pipeline (not atomic across nodes): every node whose hash
// exists is written; node-not-found then names the first node, in order,
// that was not (the first of all when the run is hidden from the scope,
// writing nothing). With `open_only` only a node whose status is pending
// or running is written (redis_workflow_update_if_open_script); one that
// has ended is left as it is and is no error.
struct RedisNodeFields {
  std::string_view node_name;
  std::vector<std::pair<std::string_view, std::string>> pairs;
};
void redis_update_workflow_nodes_fields(RedisConnection& conn, const RedisStore& store, std::string_view run_id,
                                        const std::vector<RedisNodeFields>& nodes, const NamespaceScope& scope,
                                        bool open_only = false);

}  // namespace tarvel
