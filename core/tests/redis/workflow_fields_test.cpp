// The workflow hashes on Redis as this store reads them: integer texts, the
// read rules of run and node hashes, the shapes an HGETALL reply comes in,
// and what the client's failures become.
#include "storage/redis_ops/workflow_fields.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <functional>
#include <string>
#include <vector>

#include "redis_fixture.h"
#include "storage/redis/scripts.h"
#include "storage/redis_ops/workflows.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisStoreTest;

// The message of what `call` throws; "" when it throws nothing.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const QueueError& e) {
    // Only a QueueError is caught; any other exception leaves the call.
    return e.what();
  }
  return "";
}

// One table drives both parsers; wide picks the i64 rule and otherwise the i32 rule.
TEST(RedisWorkflowFields, IntegersReadByTheRule) {
  struct Case {
    const char* text;
    bool wide;
    int64_t value;
    const char* error;  // "" when it reads
  };
  // The accepted texts show a leading "+", leading zeros and each exact bound. The rejected ones
  // cover empty text, a sign alone, trailing or leading characters, two signs, a decimal point,
  // and one past each bound, reported as too large or too small.
  const Case cases[] = {
      {"0", true, 0, ""},
      {"+5", true, 5, ""},
      {"-42", true, -42, ""},
      {"007", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"2147483647", false, INT32_MAX, ""},
      {"-2147483648", false, INT32_MIN, ""},
      {"", true, 0, "serialization error: invalid i64 '': cannot parse integer from empty string"},
      {"-", true, 0, "serialization error: invalid i64 '-': invalid digit found in string"},
      {"+", false, 0, "serialization error: invalid i32 '+': invalid digit found in string"},
      {"1x", true, 0, "serialization error: invalid i64 '1x': invalid digit found in string"},
      {" 1", true, 0, "serialization error: invalid i64 ' 1': invalid digit found in string"},
      {"+-1", true, 0, "serialization error: invalid i64 '+-1': invalid digit found in string"},
      {"1.0", false, 0, "serialization error: invalid i32 '1.0': invalid digit found in string"},
      {"12345678901234567890", true, 0,
       "serialization error: invalid i64 '12345678901234567890': number too large to fit in target type"},
      {"9223372036854775808", true, 0,
       "serialization error: invalid i64 '9223372036854775808': number too large to fit in target type"},
      {"-9223372036854775809", true, 0,
       "serialization error: invalid i64 '-9223372036854775809': number too small to fit in target type"},
      {"2147483648", false, 0,
       "serialization error: invalid i32 '2147483648': number too large to fit in target type"},
      {"-2147483649", false, 0,
       "serialization error: invalid i32 '-2147483649': number too small to fit in target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both results widen to int64_t, so a single EXPECT_EQ serves both widths.
    const auto parse = [&]() -> int64_t {
      return c.wide ? redis_parse_i64_field(c.text) : redis_parse_i32_field(c.text);
    };
    // An empty error string marks a case that must parse.
    if (*c.error == '\0') {
      EXPECT_EQ(parse(), c.value);
    } else {
      const QueueError e = error_of(parse);
      EXPECT_EQ(e.kind(), QueueErrorKind::Serialization);
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

// A hash holding every run field, all of them readable; the cases below change one field at a time
// from this starting point.
RedisFieldMap full_run_hash() {
  return {{"id", "r1"},         {"definition_id", "d1"}, {"params", "{\"x\":1}"},
          {"state", "running"}, {"started_at", "900"},   {"completed_at", "1100"},
          {"error", "boom"},    {"parent_run_id", "p"},  {"parent_node_name", "spawn"},
          {"namespace", "a"},   {"created_at", "1000"}};
}

// The run that full_run_hash decodes to. It sets no namespace, and the case that removes
// "namespace" expects this same run.
WorkflowRun full_run() {
  WorkflowRun r;
  r.id = "r1";
  r.definition_id = "d1";
  r.params = "{\"x\":1}";
  r.state = WorkflowState::Running;
  r.started_at = 900;
  r.completed_at = 1100;
  r.error = "boom";
  r.parent_run_id = "p";
  r.parent_node_name = "spawn";
  r.created_at = 1000;
  return r;
}

// One field changed (or removed, for nullopt) from a readable run hash.
TEST(RedisWorkflowFields, RunHashReadRules) {
  // expected edits a copy of full_run into the run the read must give; an empty function means the
  // read must throw error instead.
  struct Case {
    const char* field;
    std::optional<std::string> value;
    std::function<void(WorkflowRun&)> expected;  // empty: the read fails with `error`
    std::string error;
  };
  // Two bytes that are not valid UTF-8.
  const std::string bad_utf8("\xff\xfe", 2);
  // An absent started_at reads as unset, but an empty one is a parse error. created_at and id are
  // required, a state text the reader does not know (including "Running" in a different case)
  // reads as Pending, empty params stay empty, and unknown fields are ignored.
  const std::vector<Case> cases = {
      {"started_at", "", {}, "serialization error: invalid i64 '': cannot parse integer from empty string"},
      {"started_at", std::nullopt, [](WorkflowRun& r) { r.started_at.reset(); }, ""},
      {"started_at", "+5", [](WorkflowRun& r) { r.started_at = 5; }, ""},
      {"started_at", "-", {}, "serialization error: invalid i64 '-': invalid digit found in string"},
      {"completed_at", "1x", {}, "serialization error: invalid i64 '1x': invalid digit found in string"},
      {"created_at",
       "99999999999999999999",
       {},
       "serialization error: invalid i64 '99999999999999999999': number too large to fit in target type"},
      {"created_at", std::nullopt, {}, "serialization error: missing field 'created_at'"},
      {"id", std::nullopt, {}, "serialization error: missing field 'id'"},
      {"state", "archived", [](WorkflowRun& r) { r.state = WorkflowState::Pending; }, ""},
      {"state", "Running", [](WorkflowRun& r) { r.state = WorkflowState::Pending; }, ""},
      {"state", "completed_with_failures",
       [](WorkflowRun& r) { r.state = WorkflowState::CompletedWithFailures; }, ""},
      {"params", "", [](WorkflowRun& r) { r.params = ""; }, ""},
      {"params", std::nullopt, [](WorkflowRun& r) { r.params.reset(); }, ""},
      {"namespace", std::nullopt, [](WorkflowRun&) {}, ""},
      {"unknown", "x", [](WorkflowRun&) {}, ""},
      {"error", bad_utf8, {}, "value of field 'error' is not valid UTF-8 (2 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.value_or("<missing>"));
    RedisFieldMap hash = full_run_hash();
    // A present value overwrites the field and nullopt erases it, so every case starts from the
    // full hash.
    if (c.value) {
      hash[c.field] = *c.value;
    } else {
      hash.erase(c.field);
    }
    if (c.expected) {
      WorkflowRun expected = full_run();
      c.expected(expected);
      EXPECT_EQ(redis_decode_workflow_run(hash), expected);
    } else {
      EXPECT_EQ(message_of([&] { redis_decode_workflow_run(hash); }), c.error);
    }
  }
  // A nil value (a map reply may carry one) is a missing field.
  RedisFieldMap with_nil = full_run_hash();
  // Field map values are optional, which lets a hash carry a field whose value is nil.
  with_nil["started_at"] = std::nullopt;
  EXPECT_EQ(redis_decode_workflow_run(with_nil).started_at, std::nullopt);
  with_nil["created_at"] = std::nullopt;
  EXPECT_EQ(message_of([&] { redis_decode_workflow_run(with_nil); }),
            "serialization error: missing field 'created_at'");
}

TEST(RedisWorkflowFields, NodeHashesRoundTripAndReadUnknownStatusAsPending) {
  // Sets every field, using edge values such as -1, 0, both int64 bounds and an empty result_hash;
  // sparse sets only id, run_id and node_name.
  WorkflowNode rich;
  rich.id = "n1";
  rich.run_id = "r1";
  rich.node_name = "a:b";
  rich.job_id = "j";
  rich.status = NodeStatus::CompensationFailed;
  rich.result_hash = "";
  rich.fan_out_count = -1;
  rich.started_at = 0;
  rich.completed_at = INT64_MAX;
  rich.error = "e";
  rich.compensation_job_id = "cj";
  rich.compensation_started_at = INT64_MIN;
  rich.compensation_completed_at = 7;
  rich.compensation_error = "ce";
  WorkflowNode sparse;
  sparse.id = "n2";
  sparse.run_id = "r1";
  sparse.node_name = "b";
  // Each node is written to fields, copied into a map and read back, and must come out equal; the
  // empty result_hash surviving shows an empty value stays apart from a missing one.
  for (const WorkflowNode& n : {rich, sparse}) {
    RedisFieldMap hash;
    for (const auto& [field, value] : redis_workflow_node_fields(n).pairs()) hash[field] = value;
    EXPECT_EQ(redis_decode_workflow_node(hash), n);
  }
  // Absent values are missing fields, never empty ones.
  EXPECT_EQ(redis_workflow_node_fields(sparse).pairs().size(), 4u);

  // "done" is no status the reader knows, so it reads as Pending.
  RedisFieldMap odd = {{"id", "n"}, {"run_id", "r"}, {"node_name", "x"}, {"status", "done"}};
  EXPECT_EQ(redis_decode_workflow_node(odd).status, NodeStatus::Pending);
  // fan_out_count is read with the i32 rule, so one past INT32_MAX fails.
  odd["fan_out_count"] = "2147483648";
  EXPECT_EQ(message_of([&] { redis_decode_workflow_node(odd); }),
            "serialization error: invalid i32 '2147483648': number too large to fit in target type");
}

// Replies as the client hands them over, built here: the client speaks the
// older protocol, where a map reply never arrives from the server.
struct BuiltReply {
  // Owns the text that items point into; it is declared first so it is filled before items is
  // sized from it, and it must not grow after the pointers are taken.
  std::vector<std::string> texts;
  std::vector<redisReply> items;
  std::vector<redisReply*> pointers;
  // The top-level reply; its element array is pointers.data(), so it is valid only while this
  // object lives.
  redisReply whole{};

  BuiltReply(int type, std::vector<std::string> texts_in) : texts(std::move(texts_in)), items(texts.size()) {
    for (size_t i = 0; i < texts.size(); ++i) {
      items[i].type = REDIS_REPLY_STRING;
      items[i].str = texts[i].data();
      items[i].len = texts[i].size();
      pointers.push_back(&items[i]);
    }
    whole.type = type;
    whole.elements = pointers.size();
    whole.element = pointers.data();
  }
  // A copy would point into the source's vectors. Deleting it also leaves no implicit move, so a
  // BuiltReply stays where it was built.
  BuiltReply(const BuiltReply&) = delete;
};

TEST(RedisWorkflowFields, HashRepliesReadInEveryShape) {
  constexpr int kMapReply = 9;  // the client's code of a map reply
  const std::vector<std::string> flat = {"id",    "r1",     "definition_id", "d1",
                                         "state", "failed", "created_at",    "5"};
  // The same flat field/value list is built both as a map reply and as an array reply.
  const BuiltReply as_map(kMapReply, flat);
  const BuiltReply as_list(REDIS_REPLY_ARRAY, flat);
  const RedisReply map_reply = RedisReply::from_client(as_map.whole);
  ASSERT_EQ(map_reply.kind(), RedisReply::Kind::Map);
  const RedisFieldMap from_map = redis_hash_reply_to_map(map_reply);
  const RedisFieldMap from_list = redis_hash_reply_to_map(RedisReply::from_client(as_list.whole));
  // Both shapes must give the same field map and decode to the same run, with "failed" read as
  // WorkflowState::Failed.
  EXPECT_EQ(from_map, from_list);
  EXPECT_EQ(redis_decode_workflow_run(from_map), redis_decode_workflow_run(from_list));
  EXPECT_EQ(redis_decode_workflow_run(from_map).state, WorkflowState::Failed);

  // A nil reply, as for a key that does not exist, reads as an empty map.
  redisReply nil{};
  nil.type = REDIS_REPLY_NIL;
  EXPECT_TRUE(redis_hash_reply_to_map(RedisReply::from_client(nil)).empty());

  redisReply integer{};
  integer.type = REDIS_REPLY_INTEGER;
  integer.integer = 3;
  // Three elements cannot pair up into fields and values, so this array is refused, as is the
  // integer reply.
  const BuiltReply odd(REDIS_REPLY_ARRAY, {"id", "r1", "state"});
  struct Bad {
    const redisReply& reply;
    const char* error;
  };
  const Bad bad[] = {
      {integer, "serialization error: unexpected HASH reply: Int(3)"},
      {odd.whole,
       "serialization error: unexpected HASH reply: Array([BulkString(\"id\"), BulkString(\"r1\"), "
       "BulkString(\"state\")])"},
  };
  for (const Bad& b : bad) {
    const QueueError e = error_of([&] { redis_hash_reply_to_map(RedisReply::from_client(b.reply)); });
    EXPECT_EQ(e.kind(), QueueErrorKind::Serialization);
    EXPECT_EQ(e.message(), b.error);
    // The node read that skips the map refuses the same replies alike.
    EXPECT_EQ(error_of([&] { redis_decode_workflow_node_reply(RedisReplyView(b.reply)); }).message(), b.error);
  }
}

// A node read straight from its reply is the node read through the field
// map: every field, a later duplicate winning, and the same first error.
TEST(RedisWorkflowFields, NodeRepliesDecodeAsTheirFieldMaps) {
  redisReply nil{};
  nil.type = REDIS_REPLY_NIL;
  // A nil reply gives no node when read directly.
  EXPECT_EQ(redis_decode_workflow_node_reply(RedisReplyView(nil)), std::nullopt);
  // The hashes in turn cover: every field; a duplicate status; a missing node_name; an i32
  // overflow; an empty started_at; an unknown field with an invalid UTF-8 byte; a duplicate id
  // with a valid two-byte UTF-8 sequence, in a different field order.
  const std::vector<std::vector<std::string>> hashes = {
      {"id", "n1", "run_id", "r1", "node_name", "a", "job_id", "j", "status", "running", "fan_out_count", "3",
       "started_at", "-5", "completed_at", "9223372036854775807", "result_hash", "h", "error", "e",
       "compensation_job_id", "cj", "compensation_started_at", "1", "compensation_completed_at", "2",
       "compensation_error", "ce"},
      {"id", "n2", "run_id", "r1", "node_name", "b", "status", "pending", "status", "failed"},
      {"id", "n3", "run_id", "r1", "status", "pending"},
      {"id", "n4", "run_id", "r1", "node_name", "c", "status", "pending", "fan_out_count", "2147483648"},
      {"id", "n5", "run_id", "r1", "node_name", "d", "status", "pending", "started_at", ""},
      {"id", "n6", "run_id", "r1", "node_name", "e", "other", "x", "status", "pending", "job_id", "\xff"},
      {"status", "running", "node_name", "f", "run_id", "r1", "id", "n7", "id", "n8", "error", "\xc3\xa9"},
  };
  for (const std::vector<std::string>& hash : hashes) {
    // The second element is the id in every hash but the last, where it is the status.
    SCOPED_TRACE(hash[1]);
    const BuiltReply built(REDIS_REPLY_ARRAY, hash);
    const RedisReply reply = RedisReply::from_client(built.whole);
    std::optional<WorkflowNode> through_map;
    const std::string map_error = message_of([&] { through_map = redis_decode_workflow_node(redis_hash_reply_to_map(reply)); });
    std::optional<WorkflowNode> direct;
    const std::string direct_error =
        message_of([&] { direct = redis_decode_workflow_node_reply(RedisReplyView(built.whole)); });
    // The errors and the results must match. When both reads throw, both optionals stay empty and
    // still compare equal.
    EXPECT_EQ(direct_error, map_error);
    EXPECT_EQ(direct, through_map);
  }
}

// The client's failures reach callers as the kind shown alone, with the
// client's text.
TEST_F(RedisStoreTest, ClientFailuresCarryTheClientsTextAlone) {
  RedisConnection conn = open_redis_connection(store_);
  // A plain string at a run key makes the hash read fail with the server's WRONGTYPE text.
  conn.command({"SET", store_.keys().wf_run("r"), "not a hash"});
  const RedisWorkflowOps ops(store_);
  const QueueError wrong_type = error_of([&] { ops.get_workflow_run("r", NamespaceScope()); });
  EXPECT_EQ(wrong_type.kind(), QueueErrorKind::StepUnavailable);
  EXPECT_EQ(wrong_type.message(), "WRONGTYPE Operation against a key holding the wrong kind of value");

  // A copy of the store pointed at TCP port 1 on the loopback address, where the connection is
  // expected to fail.
  RedisStore gone = store_;
  gone.settings.transport = RedisSettings::Transport::Tcp;
  gone.settings.host = "127.0.0.1";
  gone.settings.port = 1;
  const QueueError unreachable =
      error_of([&] { RedisWorkflowOps(gone).get_workflow_run("r", NamespaceScope()); });
  EXPECT_EQ(unreachable.kind(), QueueErrorKind::StepUnavailable);
  // rfind(..., 0) == 0 checks only that the message starts with this text; the cause that follows
  // is not compared.
  EXPECT_EQ(unreachable.message().rfind("redis conn: Redis connection error: could not connect to ", 0), 0u)
      << unreachable.message();
}

// The guarded update writes only over a hash that exists, and is loaded
// again by a server that forgot it.
TEST(RedisWorkflowScripts, GuardedUpdateWorksAfterScriptFlush) {
  testing::ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  // The "tarvel:" prefix makes the raw key names below the same as the keys the operations use.
  const RedisStore store = redis_connect(server.url(), "tarvel:");
  const RedisWorkflowOps ops(store);
  RedisConnection conn = open_redis_connection(store);
  conn.command(
      {"HSET", "tarvel:wf:node:r1:a:b", "id", "n", "run_id", "r1", "node_name", "a:b", "status", "pending"});
  ops.set_workflow_node_status("r1", "a:b", NodeStatus::Skipped, NamespaceScope());
  // SCRIPT FLUSH empties the server's script cache, so the next scripted update must load its
  // script again.
  conn.command({"SCRIPT", "FLUSH"});
  ops.set_workflow_node_job_id("r1", "a:b", "j1", NamespaceScope());
  // The status set before the flush survives, and the job id written after it is stored.
  EXPECT_EQ(ops.get_workflow_node("r1", "a:b", NamespaceScope())->status, NodeStatus::Skipped);
  EXPECT_EQ(conn.command({"HGET", "tarvel:wf:node:r1:a:b", "job_id"}).string(), "j1");

  conn.command({"SCRIPT", "FLUSH"});
  // The node hash does not exist, so the update reports it and, as EXISTS then shows, creates no
  // key.
  EXPECT_EQ(
      message_of([&] { ops.set_workflow_node_status("r1", "gone", NodeStatus::Skipped, NamespaceScope()); }),
      "node 'gone' not found in workflow run r1");
  EXPECT_EQ(conn.command({"EXISTS", "tarvel:wf:node:r1:gone"}).integer(), 0);
  EXPECT_EQ(redis_workflow_update_if_exists_script().source().size(), 147u);
}

}  // namespace
}  // namespace tarvel
