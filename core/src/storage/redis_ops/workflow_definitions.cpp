// Definitions on Redis: the definition hash and its name index.
#include "storage/redis_ops/workflows.h"

#include "common/json.h"
#include "common/number_text.h"
#include "dag/step_metadata.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/workflow_fields.h"

namespace tarvel {

namespace {

// The definition under `id`, read on the operation's connection: none for
// no hash; the six fields are required, read in their stored order.
std::optional<WorkflowDefinition> read_definition(RedisConnection& conn, const RedisStore& store,
                                                  std::string_view id) {
  const RedisFieldMap fields =
      redis_hash_reply_to_map(conn.command({"HGETALL", store.keys().wf_definition(id)}));
  if (fields.empty()) return std::nullopt;
  WorkflowDefinition definition;
  definition.id = redis_field_text(fields, "id");
  definition.name = redis_field_text(fields, "name");
  definition.version = redis_field_i32(fields, "version");
  definition.dag_data = redis_field_bytes(fields, "dag_data");
  const std::string step_metadata = redis_field_text(fields, "step_metadata");
  try {
    definition.step_metadata = parse_step_metadata_map(step_metadata);
  } catch (const JsonError& e) {
    throw redis_step_metadata_decode_error(e.text());
  }
  definition.created_at = redis_field_i64(fields, "created_at");
  return definition;
}

}  // namespace

// With a version, the id scored at it (the lowest in byte order should
// there be several); without, the id of the highest version.
std::optional<WorkflowDefinition> RedisWorkflowOps::get_workflow_definition_by_name(
    std::string_view name, std::optional<int32_t> version) const {
  return with_workflow_redis_errors([&]() -> std::optional<WorkflowDefinition> {
    RedisConnection conn = open_workflow_connection(store_);
    const std::string index = store_.keys().wf_definitions_by_name(name);
    std::vector<std::string> ids;
    if (version) {
      const std::string score = i64_to_string(*version);
      const RedisReply reply = conn.command({"ZRANGEBYSCORE", index, score, score, "LIMIT", "0", "1"});
      for (const RedisReply& r : reply.array()) ids.push_back(r.string());
    } else {
      ids = redis_zrevrange(conn, index, 0, 0);
    }
    if (ids.empty()) return std::nullopt;
    return read_definition(conn, store_, ids.front());
  });
}

std::optional<WorkflowDefinition> RedisWorkflowOps::get_workflow_definition(std::string_view id) const {
  return with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    return read_definition(conn, store_, id);
  });
}

// One script: written only while the name has no definition at this
// version, so two first submissions of one name and version store one
// definition; the loser writes nothing and answers false, as the SQL
// stores do for the lost race.
bool RedisWorkflowOps::insert_workflow_definition(const WorkflowDefinition& definition) const {
  const std::string step_metadata = write_step_metadata(definition.step_metadata);
  return with_workflow_redis_errors([&] {
    RedisConnection conn = open_workflow_connection(store_);
    const RedisKeys keys = store_.keys();
    const std::string dag_data(definition.dag_data.begin(), definition.dag_data.end());
    const ScriptReply reply = run_script(
        conn, redis_workflow_definition_insert_script(),
        {keys.wf_definition(definition.id), keys.wf_definitions_by_name(definition.name)},
        {definition.id, definition.name, i64_to_string(definition.version), dag_data, step_metadata,
         i64_to_string(definition.created_at)});
    return reply.is_nil();
  });
}

}  // namespace tarvel
