/*
 * Shared plumbing for the Redis workflow store. It turns failures into unavailable or
 * serialization QueueErrors. WorkflowHashFields collects a run's or node's field/value pairs,
 * omitting absent optionals, and emits them as HSET commands. The readers validate HGETALL replies
 * into a field map and parse fields strictly: required or optional, UTF-8 checked, integers
 * overflow-checked. Nodes decode either from that map or straight from a reply view through fixed
 * slots, and both routes go through decode_node so they fail and fill alike. The helpers at the
 * end combine these for namespace-scoped run reads, run-listing choice and script-based node
 * updates.
 */
#include "storage/redis_ops/workflow_fields.h"

#include <fmt/format.h>

#include <limits>

#include "common/number_text.h"
#include "common/utf8.h"
#include "storage/redis/scripts.h"

namespace tarvel {

// ---- errors ---------------------------------------------------------------------------------

QueueError redis_error_to_queue_error(const QueueError& redis_failure) {
  // A RedisFault payload supplies its own message; any other failure keeps the error's message,
  // and both become unavailable.
  if (const auto* fault = std::get_if<RedisFault>(&redis_failure.payload())) {
    return QueueError::unavailable(fault->message);
  }
  return QueueError::unavailable(redis_failure.message());
}

RedisConnection open_workflow_connection(const RedisStore& store) {
  try {
    return open_redis_connection(store);
  } catch (const QueueError& e) {
    // Connection failures are rethrown as unavailable with a "redis conn:" prefix, whatever kind
    // they were.
    throw QueueError::unavailable(fmt::format("redis conn: {}", e.message()));
  }
}

QueueError redis_node_not_found_error(std::string_view run_id, std::string_view node_name) {
  return workflow_error_to_queue_error(
      WorkflowError::node_not_found(std::string(run_id), std::string(node_name)));
}

QueueError redis_step_metadata_decode_error(std::string_view reason) {
  return QueueError::serialization(fmt::format("invalid workflow_definitions.step_metadata: {}", reason));
}

// ---- writing --------------------------------------------------------------------------------

void WorkflowHashFields::text(std::string_view field, std::string_view value) {
  // Pairs keep insertion order; a field added twice is emitted twice, and the later HSET wins.
  pairs_.emplace_back(std::string(field), std::string(value));
}

void WorkflowHashFields::optional_text(std::string_view field, const std::optional<std::string>& value) {
  // An absent optional writes no field at all, so a reader finds the field missing rather than
  // empty.
  if (value) text(field, std::string_view(*value));
}

void WorkflowHashFields::bytes(std::string_view field, const Bytes& value) {
  pairs_.emplace_back(std::string(field), std::string(value.begin(), value.end()));
}

void WorkflowHashFields::integer(std::string_view field, int64_t value) {
  pairs_.emplace_back(std::string(field), i64_to_string(value));
}

void WorkflowHashFields::optional_integer(std::string_view field, const std::optional<int64_t>& value) {
  if (value) integer(field, *value);
}

void WorkflowHashFields::optional_integer(std::string_view field, const std::optional<int32_t>& value) {
  // An int32 is widened, so it is written as the same decimal text as an int64.
  if (value) integer(field, static_cast<int64_t>(*value));
}

void WorkflowHashFields::state(std::string_view field, WorkflowState value) {
  text(field, workflow_state_name(value));
}

void WorkflowHashFields::status(std::string_view field, NodeStatus value) {
  text(field, node_status_name(value));
}

void WorkflowHashFields::add_hsets(RedisCommands& commands, std::string_view key) const {
  // One single-field HSET per pair, in insertion order, appended to the caller's batch.
  for (const auto& [field, value] : pairs_) commands.add({"HSET", key, field, value});
}

WorkflowHashFields redis_workflow_run_fields(const WorkflowRun& run, const NamespaceScope& scope) {
  WorkflowHashFields f;
  f.text("id", run.id);
  f.text("definition_id", run.definition_id);
  f.optional_text("params", run.params);
  f.state("state", run.state);
  f.optional_integer("started_at", run.started_at);
  f.optional_integer("completed_at", run.completed_at);
  f.optional_text("error", run.error);
  f.optional_text("parent_run_id", run.parent_run_id);
  f.optional_text("parent_node_name", run.parent_node_name);
  // The namespace field is written only when the scope has a name; an unscoped run has no such
  // field.
  f.optional_text("namespace", scope.name());
  f.integer("created_at", run.created_at);
  return f;
}

WorkflowHashFields redis_workflow_node_fields(const WorkflowNode& node) {
  WorkflowHashFields f;
  f.text("id", node.id);
  f.text("run_id", node.run_id);
  f.text("node_name", node.node_name);
  f.optional_text("job_id", node.job_id);
  f.status("status", node.status);
  f.optional_text("result_hash", node.result_hash);
  f.optional_integer("fan_out_count", node.fan_out_count);
  f.optional_integer("started_at", node.started_at);
  f.optional_integer("completed_at", node.completed_at);
  f.optional_text("error", node.error);
  f.optional_text("compensation_job_id", node.compensation_job_id);
  f.optional_integer("compensation_started_at", node.compensation_started_at);
  f.optional_integer("compensation_completed_at", node.compensation_completed_at);
  f.optional_text("compensation_error", node.compensation_error);
  return f;
}

// ---- reading --------------------------------------------------------------------------------

namespace {

// Renders a reply recursively for error messages: an array of the integer 1 and a nil becomes
// Array([Int(1), Nil]). Text goes through utf8_replacing_invalid before the {:?} quoting.
void describe_into(std::string& out, const RedisReply& reply) {
  auto list = [&](const char* name, const std::vector<RedisReply>& items) {
    out.append(name).append("([");
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.append(", ");
      describe_into(out, items[i]);
    }
    out.append("])");
  };
  switch (reply.kind()) {
    case RedisReply::Kind::Nil:
      out.append("Nil");
      return;
    case RedisReply::Kind::Integer:
      out.append(fmt::format("Int({})", reply.integer()));
      return;
    case RedisReply::Kind::String:
      out.append(fmt::format("BulkString({:?})", utf8_replacing_invalid(reply.string())));
      return;
    case RedisReply::Kind::Status:
      out.append(fmt::format("Status({:?})", utf8_replacing_invalid(reply.status())));
      return;
    case RedisReply::Kind::Error:
      out.append(fmt::format("Error({:?})", utf8_replacing_invalid(reply.error())));
      return;
    case RedisReply::Kind::Array:
      list("Array", reply.array());
      return;
    case RedisReply::Kind::Map:
      list("Map", reply.map_items());
      return;
  }
}

// The items of an HGETALL reply, names and values alternating: each name a
// bulk string (or a status), each value one too or nil; none for a nil
// reply. Anything else fails as an unexpected reply.
const std::vector<RedisReply>& checked_hash_items(const RedisReply& reply) {
  // Static so that a reference can be returned for a nil reply.
  static const std::vector<RedisReply> kNone;
  auto unexpected = [&] {
    return QueueError::serialization(fmt::format("unexpected HASH reply: {}", describe_redis_reply(reply)));
  };
  const std::vector<RedisReply>* items = nullptr;
  switch (reply.kind()) {
    case RedisReply::Kind::Nil:
      return kNone;
    case RedisReply::Kind::Map:
      items = &reply.map_items();
      break;
    case RedisReply::Kind::Array:
      items = &reply.array();
      break;
    default:
      throw unexpected();
  }
  // Names and values must pair up, so an odd count fails.
  if (items->size() % 2 != 0) throw unexpected();
  auto is_text = [](const RedisReply& item) {
    return item.kind() == RedisReply::Kind::String || item.kind() == RedisReply::Kind::Status;
  };
  for (size_t i = 0; i < items->size(); i += 2) {
    // Names must be text (bulk string or status); a value may also be nil, which becomes an absent
    // field.
    if (!is_text((*items)[i])) throw unexpected();
    if (!is_text((*items)[i + 1]) && !(*items)[i + 1].is_nil()) throw unexpected();
  }
  return *items;
}

template <typename Int>
Int parse_integer_field(std::string_view text, const char* width) {
  auto fail = [&](const char* reason) {
    return QueueError::serialization(fmt::format("invalid {} '{}': {}", width, text, reason));
  };
  // No whitespace, empty text or lone sign is accepted; "+5" reads as 5 and "-0" as 0.
  if (text.empty()) throw fail("cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) throw fail("invalid digit found in string");
  }
  // Accumulate toward the sign, so the most negative value fits.
  Int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw fail("invalid digit found in string");
    const Int d = static_cast<Int>(c - '0');
    if (negative) {
      // Checks before multiplying, so value * 10 - d cannot go below min. For int32 "-2147483648",
      // value -214748364 and d 8 give a bound of (min + 8) / 10 = -214748364, which is not below,
      // so the result is exactly min.
      if (value < (std::numeric_limits<Int>::min() + d) / 10)
        throw fail("number too small to fit in target type");
      value = static_cast<Int>(value * 10 - d);
    } else {
      // For int32 "2147483648", value 214748364 and d 8 give a bound of (max - 8) / 10 =
      // 214748363; value exceeds it, so the parse fails as too large.
      if (value > (std::numeric_limits<Int>::max() - d) / 10)
        throw fail("number too large to fit in target type");
      value = static_cast<Int>(value * 10 + d);
    }
  }
  return value;
}

const std::optional<std::string>* find_field(const RedisFieldMap& fields, std::string_view field) {
  const auto it = fields.find(field);
  // A missing field and a nil value are both treated as absent.
  if (it == fields.end() || !it->second) return nullptr;
  return &it->second;
}

const std::string& required_value(const RedisFieldMap& fields, std::string_view field) {
  const std::optional<std::string>* value = find_field(fields, field);
  // A missing or nil required field fails as a serialization error naming the field.
  if (value == nullptr) throw QueueError::serialization(fmt::format("missing field '{}'", field));
  return **value;
}

template <typename Text>
const Text& checked_utf8(const Text& value, std::string_view field) {
  if (!utf8_valid(value)) {
    // Invalid UTF-8 fails as unavailable, not as serialization, and the message gives only the
    // byte count.
    throw QueueError::unavailable(
        fmt::format("value of field '{}' is not valid UTF-8 ({} bytes)", field, value.size()));
  }
  return value;
}

}  // namespace

std::string describe_redis_reply(const RedisReply& reply) {
  std::string out;
  describe_into(out, reply);
  return out;
}

RedisFieldMap redis_hash_reply_to_map(const RedisReply& reply) {
  const std::vector<RedisReply>& items = checked_hash_items(reply);
  RedisFieldMap out;
  for (size_t i = 0; i < items.size(); i += 2) {
    const RedisReply& value = items[i + 1];
    // insert_or_assign makes the later value win when a name repeats.
    out.insert_or_assign(items[i].text(),
                         value.is_nil() ? std::nullopt : std::optional<std::string>(value.text()));
  }
  return out;
}

int32_t redis_parse_i32_field(std::string_view text) {
  return parse_integer_field<int32_t>(text, "i32");
}

int64_t redis_parse_i64_field(std::string_view text) {
  return parse_integer_field<int64_t>(text, "i64");
}

std::string redis_field_text(const RedisFieldMap& fields, std::string_view field) {
  // Required and UTF-8 checked; the returned text is a copy.
  return checked_utf8(required_value(fields, field), field);
}

std::optional<std::string> redis_optional_field_text(const RedisFieldMap& fields, std::string_view field) {
  const std::optional<std::string>* value = find_field(fields, field);
  if (value == nullptr) return std::nullopt;
  return checked_utf8(**value, field);
}

Bytes redis_field_bytes(const RedisFieldMap& fields, std::string_view field) {
  // Bytes are taken as stored, with no UTF-8 check.
  const std::string& value = required_value(fields, field);
  return Bytes(value.begin(), value.end());
}

int32_t redis_field_i32(const RedisFieldMap& fields, std::string_view field) {
  // The text is UTF-8 checked before parsing, so a non-digit byte fails there first.
  return redis_parse_i32_field(redis_field_text(fields, field));
}

int64_t redis_field_i64(const RedisFieldMap& fields, std::string_view field) {
  return redis_parse_i64_field(redis_field_text(fields, field));
}

std::optional<int32_t> redis_optional_field_i32(const RedisFieldMap& fields, std::string_view field) {
  // Absent gives none, but present text that is not an integer throws rather than giving none.
  const std::optional<std::string> text = redis_optional_field_text(fields, field);
  if (!text) return std::nullopt;
  return redis_parse_i32_field(*text);
}

std::optional<int64_t> redis_optional_field_i64(const RedisFieldMap& fields, std::string_view field) {
  const std::optional<std::string> text = redis_optional_field_text(fields, field);
  if (!text) return std::nullopt;
  return redis_parse_i64_field(*text);
}

WorkflowState redis_field_state(const RedisFieldMap& fields, std::string_view field) {
  return stored_workflow_state(redis_field_text(fields, field));
}

NodeStatus redis_field_status(const RedisFieldMap& fields, std::string_view field) {
  return stored_node_status(redis_field_text(fields, field));
}

// The namespace field is not decoded; scope is checked by redis_visible_run before this call.
WorkflowRun redis_decode_workflow_run(const RedisFieldMap& fields) {
  WorkflowRun run;
  run.id = redis_field_text(fields, "id");
  run.definition_id = redis_field_text(fields, "definition_id");
  run.params = redis_optional_field_text(fields, "params");
  run.state = redis_field_state(fields, "state");
  run.started_at = redis_optional_field_i64(fields, "started_at");
  run.completed_at = redis_optional_field_i64(fields, "completed_at");
  run.error = redis_optional_field_text(fields, "error");
  run.parent_run_id = redis_optional_field_text(fields, "parent_run_id");
  run.parent_node_name = redis_optional_field_text(fields, "parent_node_name");
  run.created_at = redis_field_i64(fields, "created_at");
  return run;
}

namespace {

// A node from its fields, `find` giving a field's value (nullopt when the
// field is missing or nil); the first failing field fails the read.
template <typename Find>
WorkflowNode decode_node(const Find& find) {
  // Required fields: a missing or nil field throws, and the returned view points into the caller's
  // storage.
  auto text = [&](std::string_view field) -> std::string_view {
    const std::optional<std::string_view> value = find(field);
    if (!value) throw QueueError::serialization(fmt::format("missing field '{}'", field));
    return checked_utf8(*value, field);
  };
  auto optional_text = [&](std::string_view field) -> std::optional<std::string> {
    const std::optional<std::string_view> value = find(field);
    if (!value) return std::nullopt;
    // Copied into an owned string, since the views from `find` may point into a reply.
    return std::string(checked_utf8(*value, field));
  };
  auto optional_i64 = [&](std::string_view field) -> std::optional<int64_t> {
    const std::optional<std::string_view> value = find(field);
    if (!value) return std::nullopt;
    return redis_parse_i64_field(checked_utf8(*value, field));
  };
  WorkflowNode node;
  node.id = text("id");
  node.run_id = text("run_id");
  node.node_name = text("node_name");
  node.job_id = optional_text("job_id");
  node.status = stored_node_status(text("status"));
  node.result_hash = optional_text("result_hash");
  // The only int32 field; an absent count leaves fan_out_count unset.
  if (const std::optional<std::string_view> count = find("fan_out_count")) {
    node.fan_out_count = redis_parse_i32_field(checked_utf8(*count, "fan_out_count"));
  }
  node.started_at = optional_i64("started_at");
  node.completed_at = optional_i64("completed_at");
  node.error = optional_text("error");
  node.compensation_job_id = optional_text("compensation_job_id");
  node.compensation_started_at = optional_i64("compensation_started_at");
  node.compensation_completed_at = optional_i64("compensation_completed_at");
  node.compensation_error = optional_text("compensation_error");
  return node;
}

// The node hash's field names, in record order: a reply's values are
// sorted into these slots in one pass.
constexpr std::string_view kNodeFields[] = {
    "id",     "run_id",       "node_name", "job_id",          "status",
    "result_hash",  "fan_out_count", "started_at", "completed_at", "error",
    "compensation_job_id", "compensation_started_at", "compensation_completed_at", "compensation_error",
};
constexpr size_t kNodeFieldCount = std::size(kNodeFields);

// The slot of a field name, kNodeFieldCount for a name the node does not
// list. Names are told apart by their length first: only "run_id",
// "job_id" and "status" share one.
constexpr size_t node_field_slot(std::string_view name) {
  // Dispatches on length, then confirms with a full comparison. "job_id" has length 6 and starts
  // with 'j', so it gets slot 3. "run_ix" gets slot 1 by length and first letter but fails the
  // comparison and maps to kNodeFieldCount.
  size_t slot = kNodeFieldCount;
  switch (name.size()) {
    case 2: slot = 0; break;
    case 6: slot = name[0] == 'r' ? 1 : name[0] == 'j' ? 3 : 4; break;
    case 9: slot = 2; break;
    case 11: slot = 5; break;
    case 13: slot = 6; break;
    case 10: slot = 7; break;
    case 12: slot = 8; break;
    case 5: slot = 9; break;
    case 19: slot = 10; break;
    case 23: slot = 11; break;
    case 25: slot = 12; break;
    case 18: slot = 13; break;
    default: return kNodeFieldCount;
  }
  return kNodeFields[slot] == name ? slot : kNodeFieldCount;
}

// Checked at compile time: each listed name maps to its own index and sample non-names map to
// none. Editing kNodeFields without the switch stops the build.
static_assert([] {
  for (size_t i = 0; i < kNodeFieldCount; ++i) {
    if (node_field_slot(kNodeFields[i]) != i) return false;
  }
  return node_field_slot("state") == kNodeFieldCount && node_field_slot("") == kNodeFieldCount &&
         node_field_slot("run_ix") == kNodeFieldCount;
}());

}  // namespace

WorkflowNode redis_decode_workflow_node(const RedisFieldMap& fields) {
  return decode_node([&](std::string_view field) -> std::optional<std::string_view> {
    const std::optional<std::string>* value = find_field(fields, field);
    if (value == nullptr) return std::nullopt;
    return std::string_view(**value);
  });
}

// Works on a borrowed view of the reply; the reply is copied only to build an error message.
std::optional<WorkflowNode> redis_decode_workflow_node_reply(const RedisReplyView& reply) {
  // The checks of checked_hash_items, made in the pass that sorts the
  // values into their slots (which cannot fail).
  auto unexpected = [&] {
    return QueueError::serialization(
        fmt::format("unexpected HASH reply: {}", describe_redis_reply(reply.to_owned())));
  };
  switch (reply.kind()) {
    case RedisReply::Kind::Nil:
      return std::nullopt;
    case RedisReply::Kind::Map:
    case RedisReply::Kind::Array:
      break;
    default:
      throw unexpected();
  }
  const size_t n = reply.size();
  if (n % 2 != 0) throw unexpected();
  // An empty hash reads as no node, like the empty field map in the other decoders.
  if (n == 0) return std::nullopt;
  // A name given twice counts with its later value, as in the field map.
  std::optional<std::string_view> slots[kNodeFieldCount];
  for (size_t i = 0; i < n; i += 2) {
    const RedisReplyView name = reply[i];
    const RedisReplyView value = reply[i + 1];
    // Each pair is validated even when its name is ignored, so a malformed reply fails whatever
    // fields it has.
    if (!name.is_text()) throw unexpected();
    const bool nil = value.is_nil();
    if (!nil && !value.is_text()) throw unexpected();
    const size_t slot = node_field_slot(name.text());
    if (slot == kNodeFieldCount) continue;
    // A nil value clears a slot set by an earlier pair with the same name.
    slots[slot] = nil ? std::nullopt : std::optional<std::string_view>(value.text());
  }
  // The slots view the reply's text, and decode_node copies each into the node before returning,
  // so the views need live only for this call.
  return decode_node([&](std::string_view field) -> std::optional<std::string_view> {
    const size_t slot = node_field_slot(field);
    if (slot == kNodeFieldCount) return std::nullopt;  // a field the node does not list
    return slots[slot];
  });
}

// ---- shared reads and writes ------------------------------------------------------------------

namespace {

std::vector<std::string> texts_of(const RedisReply& reply) {
  // A nil reply reads as an empty list.
  if (reply.is_nil()) return {};
  return reply.texts();
}

}  // namespace

std::vector<std::string> redis_smembers(RedisConnection& conn, std::string_view key) {
  return texts_of(conn.command({"SMEMBERS", key}));
}

std::vector<std::string> redis_zrevrange(RedisConnection& conn, std::string_view key, int64_t start,
                                         int64_t stop) {
  return texts_of(conn.command({"ZREVRANGE", key, i64_to_string(start), i64_to_string(stop)}));
}

// Chooses the sorted set to scan, plus the one condition left to check on each run. It answers
// none when the definition name has no definition, and the name resolves to its highest-version
// definition only.
std::optional<RedisRunListing> redis_run_listing(RedisConnection& conn, const RedisStore& store,
                                                 const WorkflowRunFilter& filter) {
  const RedisKeys keys = store.keys();
  const std::optional<std::string> by_state =
      filter.state ? std::optional<std::string>(keys.wf_runs_by_state(workflow_state_name(*filter.state)))
                   : std::nullopt;
  // Without a definition name, the state set is used if a state is given, otherwise the all-runs
  // set, with nothing left to check.
  if (!filter.definition_name) return RedisRunListing{by_state ? *by_state : keys.wf_runs_all(), std::nullopt,
                                                      std::nullopt};
  const std::vector<std::string> latest =
      redis_zrevrange(conn, keys.wf_definitions_by_name(*filter.definition_name), 0, 0);
  if (latest.empty()) return std::nullopt;
  const std::string& definition_id = latest.front();
  std::string by_definition = keys.wf_runs_by_definition(definition_id);
  if (!by_state) return RedisRunListing{std::move(by_definition), std::nullopt, std::nullopt};
  // Both sets score a run by its created_at, so either gives the same
  // runs in the same order once the other condition is checked.
  RedisCommands sizes;
  sizes.add({"ZCARD", by_definition});
  sizes.add({"ZCARD", *by_state});
  const std::vector<RedisReply> replies = conn.pipeline(sizes);
  // Scans the smaller set. With 50 runs of the definition and 10 in the state, the state set is
  // scanned and each run's definition id is checked; on a tie the definition set is scanned and
  // the state is checked.
  if (replies.at(1).integer() < replies.at(0).integer()) {
    return RedisRunListing{*by_state, std::nullopt, definition_id};
  }
  return RedisRunListing{std::move(by_definition), filter.state, std::nullopt};
}

bool redis_run_outside_namespace(RedisConnection& conn, const RedisStore& store, std::string_view run_id,
                                 const NamespaceScope& scope) {
  // An unnamed scope never excludes a run.
  if (!scope.name()) return false;
  const std::optional<std::string> stored =
      conn.command({"HGET", store.keys().wf_run(run_id), "namespace"}).string_or_nil();
  // A run with no namespace field differs from any named scope, so it counts as outside.
  return stored != scope.name();
}

std::optional<WorkflowRun> redis_visible_run(const RedisFieldMap& fields, const NamespaceScope& scope,
                                             bool owned_only) {
  // An empty map means no hash, so there is no run.
  if (fields.empty()) return std::nullopt;
  const std::optional<std::string>* stored = find_field(fields, "namespace");
  if (scope.name()) {
    // A named scope needs an exact namespace match; a run without the field is hidden.
    if (stored == nullptr || **stored != *scope.name()) return std::nullopt;
  } else if (owned_only && stored != nullptr && *stored && !(*stored)->empty()) {
    return std::nullopt;
  }
  return redis_decode_workflow_run(fields);
}

std::optional<WorkflowRun> redis_read_workflow_run(RedisConnection& conn, const RedisStore& store,
                                                   std::string_view run_id, const NamespaceScope& scope) {
  return redis_visible_run(redis_hash_reply_to_map(conn.command({"HGETALL", store.keys().wf_run(run_id)})),
                           scope);
}

std::vector<std::optional<WorkflowRun>> redis_read_workflow_runs(RedisConnection& conn,
                                                                 const RedisStore& store,
                                                                 const std::vector<std::string>& run_ids,
                                                                 const NamespaceScope& scope,
                                                                 bool owned_only) {
  std::vector<std::optional<WorkflowRun>> out;
  // No ids means no pipeline and an empty result.
  if (run_ids.empty()) return out;
  RedisCommands reads;
  const RedisKeys keys = store.keys();
  for (const std::string& id : run_ids) reads.add({"HGETALL", keys.wf_run(id)});
  const std::vector<RedisReply> replies = conn.pipeline(reads);
  out.reserve(replies.size());
  // One entry per id in input order; none for a missing hash or a hidden run.
  for (const RedisReply& reply : replies)
    out.push_back(redis_visible_run(redis_hash_reply_to_map(reply), scope, owned_only));
  return out;
}

void redis_update_workflow_node_fields(RedisConnection& conn, const RedisStore& store,
                                       std::string_view run_id, std::string_view node_name,
                                       const std::vector<std::pair<std::string_view, std::string>>& pairs,
                                       const NamespaceScope& scope) {
  // A run outside the scope is reported as node not found, the same as a missing node.
  if (redis_run_outside_namespace(conn, store, run_id, scope))
    throw redis_node_not_found_error(run_id, node_name);
  // Interleaved field, value views into `pairs`, which outlives the script call.
  std::vector<std::string_view> args;
  args.reserve(pairs.size() * 2);
  for (const auto& [field, value] : pairs) {
    args.push_back(field);
    args.push_back(value);
  }
  const std::string key = store.keys().wf_node(run_id, node_name);
  const std::string_view keys[] = {key};
  const ScriptReply reply = run_script(conn, redis_workflow_update_if_exists_script(), keys, args);
  // Any answer but the integer 1 counts as the node not existing.
  if (reply.kind() != ScriptReply::Kind::Integer || reply.integer() != 1) {
    throw redis_node_not_found_error(run_id, node_name);
  }
}

void redis_update_workflow_nodes_fields(RedisConnection& conn, const RedisStore& store, std::string_view run_id,
                                        const std::vector<RedisNodeFields>& nodes, const NamespaceScope& scope,
                                        bool open_only) {
  // An empty list sends nothing and does not even look up the namespace.
  if (nodes.empty()) return;
  if (redis_run_outside_namespace(conn, store, run_id, scope))
    throw redis_node_not_found_error(run_id, nodes[0].node_name);
  const RedisKeys keys = store.keys();
  std::vector<std::string> node_keys;
  node_keys.reserve(nodes.size());
  for (const RedisNodeFields& node : nodes) node_keys.push_back(keys.wf_node(run_id, node.node_name));
  // One script call per node, keyed by that node's hash, all sent through one eval_batch.
  std::vector<RedisConnection::ScriptCall> calls;
  calls.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    RedisConnection::ScriptCall& call = calls.emplace_back();
    call.keys.push_back(node_keys[i]);
    for (const auto& [field, value] : nodes[i].pairs) {
      call.args.push_back(field);
      call.args.push_back(value);
    }
  }
  const std::vector<RedisReply> replies = conn.eval_batch(
      open_only ? redis_workflow_update_if_open_script() : redis_workflow_update_if_exists_script(), calls);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const ScriptReply reply = decode_script_reply(replies.at(i));
    // Replies are checked in node order; 1 and 2 both pass, and the first other answer throws
    // naming its node.
    if (reply.kind() != ScriptReply::Kind::Integer || (reply.integer() != 1 && reply.integer() != 2)) {
      throw redis_node_not_found_error(run_id, nodes[i].node_name);
    }
  }
}

}  // namespace tarvel
