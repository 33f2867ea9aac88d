// The workflow store's scripts on their own: each one's writes and answers,
// called as the operations call them, and again after the server forgot
// every script.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/redis_replies.h"
#include "redis_fixture.h"
#include "storage/redis/scripts.h"

namespace tarvel {
namespace {

using testing::RedisStoreTest;
using testing::ThrowawayRedis;

class WorkflowScripts : public RedisStoreTest {
 protected:
  // Joins the store's prefix to the rest of the name directly, so the tests can name any key in
  // full.
  std::string key(std::string_view rest) const { return store_.key_prefix + std::string(rest); }

  // string_or_nil gives nullopt when the field is absent.
  std::optional<std::string> field(RedisConnection& conn, std::string_view hash, std::string_view name) const {
    return conn.command({"HGET", key(hash), name}).string_or_nil();
  }
  // nullopt when the member is not in the sorted set.
  std::optional<std::string> score(RedisConnection& conn, std::string_view zset, std::string_view member) const {
    return conn.command({"ZSCORE", key(zset), member}).string_or_nil();
  }

  // The keys are the run hash and the new state's index. The arguments are the state, "1" or "0"
  // for whether an error is given, the error text or "", the index stem and the run id. The old
  // state's index is not passed as a key; only the stem is.
  ScriptReply update_state(RedisConnection& conn, const std::string& run_id, std::string_view state,
                           std::optional<std::string_view> error) const {
    const std::string stem = key("wf:runs:by_state:");
    return run_script(conn, redis_workflow_run_state_script(), {key("wf:run:" + run_id), stem + std::string(state)},
                      {state, error ? "1" : "0", error.value_or(""), stem, run_id});
  }

  // The keys are the definition hash and the name's index. The arguments are id, name, version,
  // the dag data, "{}" and the created_at text.
  ScriptReply insert_definition(RedisConnection& conn, std::string_view id, std::string_view name,
                                std::string_view version) const {
    return run_script(conn, redis_workflow_definition_insert_script(),
                      {key("wf:def:" + std::string(id)), key("wf:def:by_name:" + std::string(name))},
                      {id, name, version, "{\"nodes\":[]}", "{}", "1700000000000"});
  }

  // The only key is the node hash; the arguments are the outcome flag, the completion time and the
  // error text.
  ScriptReply finalize(RedisConnection& conn, std::string_view node_key, bool succeeded,
                       std::string_view error) const {
    return run_script(conn, redis_fan_out_finalize_script(), {key(node_key)},
                      {succeeded ? "1" : "0", "1700000000500", error});
  }
};

TEST_F(WorkflowScripts, RunStateUpdateMovesTheRunBetweenStateIndexesOnlyWhenTheStateChanges) {
  RedisConnection conn = open_redis_connection(store_);
  // Seeds a run already listed in the running index under its created_at score.
  conn.command({"HSET", key("wf:run:r1"), "id", "r1", "state", "running", "created_at", "1700000000123"});
  conn.command({"ZADD", key("wf:runs:by_state:running"), "1700000000123", "r1"});

  EXPECT_EQ(update_state(conn, "r1", "failed", "boom"), ScriptReply::integer_reply(1));
  EXPECT_EQ(field(conn, "wf:run:r1", "state"), "failed");
  EXPECT_EQ(field(conn, "wf:run:r1", "error"), "boom");
  // The run leaves the old index and joins the new one with created_at as its score.
  EXPECT_EQ(score(conn, "wf:runs:by_state:running", "r1"), std::nullopt);
  EXPECT_EQ(score(conn, "wf:runs:by_state:failed", "r1"), "1700000000123");

  // The same state again: "state" rewritten, no error removes "error", and
  // the indexes stay as they are (a stray member elsewhere is not touched).
  conn.command({"ZADD", key("wf:runs:by_state:pending"), "5", "r1"});
  EXPECT_EQ(update_state(conn, "r1", "failed", std::nullopt), ScriptReply::integer_reply(1));
  EXPECT_EQ(field(conn, "wf:run:r1", "error"), std::nullopt);
  EXPECT_EQ(score(conn, "wf:runs:by_state:failed", "r1"), "1700000000123");
  EXPECT_EQ(score(conn, "wf:runs:by_state:pending", "r1"), "5");

  // No hash: nothing written, no index entry made.
  EXPECT_EQ(update_state(conn, "ghost", "running", "x"), ScriptReply::integer_reply(0));
  EXPECT_EQ(conn.command({"EXISTS", key("wf:run:ghost")}).integer(), 0);
  EXPECT_EQ(score(conn, "wf:runs:by_state:running", "ghost"), std::nullopt);

  // A hash without created_at takes the state but joins no index.
  conn.command({"HSET", key("wf:run:r2"), "id", "r2", "state", "running"});
  EXPECT_EQ(update_state(conn, "r2", "cancelled", std::nullopt), ScriptReply::integer_reply(1));
  EXPECT_EQ(field(conn, "wf:run:r2", "state"), "cancelled");
  EXPECT_EQ(score(conn, "wf:runs:by_state:cancelled", "r2"), std::nullopt);
}

TEST_F(WorkflowScripts, RunStateUpdateRefusesACreatedAtThatIsNoSigned64BitDecimalBeforeWriting) {
  RedisConnection conn = open_redis_connection(store_);
  // Each bad text comes back in a list with "invalid_created_at", and the hash keeps its old state
  // with no error field.
  for (const char* bad : {"", "12x", "-", "9223372036854775808", "1e5"}) {
    conn.command({"HSET", key("wf:run:r"), "state", "running", "created_at", bad});
    EXPECT_EQ(update_state(conn, "r", "failed", "e"),
              ScriptReply::list_reply({std::string("invalid_created_at"), std::string(bad)}))
        << bad;
    EXPECT_EQ(field(conn, "wf:run:r", "state"), "running") << bad;
    EXPECT_EQ(field(conn, "wf:run:r", "error"), std::nullopt) << bad;
  }
  // The read rules take a "+" and leading zeros; the score is the text.
  conn.command({"HSET", key("wf:run:r"), "created_at", "+0042"});
  EXPECT_EQ(update_state(conn, "r", "failed", std::nullopt), ScriptReply::integer_reply(1));
  // ZSCORE returns the number as Redis formats it, so "+0042" is stored and read back as 42.
  EXPECT_EQ(score(conn, "wf:runs:by_state:failed", "r"), "42");
}

TEST_F(WorkflowScripts, DefinitionInsertWritesOnlyTheFirstDefinitionOfANameAndVersion) {
  RedisConnection conn = open_redis_connection(store_);
  // A successful insert answers with an empty reply.
  EXPECT_EQ(insert_definition(conn, "d1", "w", "1"), ScriptReply());
  EXPECT_EQ(field(conn, "wf:def:d1", "version"), "1");
  EXPECT_EQ(field(conn, "wf:def:d1", "dag_data"), "{\"nodes\":[]}");
  EXPECT_EQ(field(conn, "wf:def:d1", "created_at"), "1700000000000");

  // A second id at the taken version: answered the first, nothing written.
  EXPECT_EQ(insert_definition(conn, "d0", "w", "1"), ScriptReply::text_reply("d1"));
  EXPECT_EQ(conn.command({"EXISTS", key("wf:def:d0")}).integer(), 0);
  EXPECT_EQ(conn.command({"ZCARD", key("wf:def:by_name:w")}).integer(), 1);

  // Another version, and the same version under another name, are free.
  EXPECT_EQ(insert_definition(conn, "d2", "w", "2"), ScriptReply());
  EXPECT_EQ(insert_definition(conn, "d3", "v", "1"), ScriptReply());
  // The version is stored as the member's score in the name's index.
  EXPECT_EQ(score(conn, "wf:def:by_name:w", "d2"), "2");
  EXPECT_EQ(score(conn, "wf:def:by_name:v", "d3"), "1");
  // Versions are whole scores: version 10 is not taken by version 1.
  EXPECT_EQ(insert_definition(conn, "d4", "w", "10"), ScriptReply());
}

// Each case seeds its own node with error "old", to show whether the error is overwritten, removed
// or kept.
TEST_F(WorkflowScripts, FanOutFinalizeWritesOnceAndLeavesFinishedNodesAlone) {
  RedisConnection conn = open_redis_connection(store_);
  struct Case {
    const char* status;
    bool succeeded;
    int64_t answer;
    const char* status_after;
    std::optional<std::string> error_after;
    std::optional<std::string> completed_at_after;
  };
  // Only running and pending nodes are written. Success gives completed with completed_at and no
  // error, failure gives failed with the passed error, and the other four statuses answer 0 and
  // stay as they were.
  const Case cases[] = {
      {"running", true, 1, "completed", std::nullopt, "1700000000500"},
      {"pending", false, 1, "failed", "child x failed", std::nullopt},
      {"completed", false, 0, "completed", "old", std::nullopt},
      {"failed", true, 0, "failed", "old", std::nullopt},
      {"skipped", true, 0, "skipped", "old", std::nullopt},
      {"cache_hit", true, 0, "cache_hit", "old", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string node = std::string("wf:node:r:") + c.status;
    conn.command({"HSET", key(node), "status", c.status, "error", "old"});
    EXPECT_EQ(finalize(conn, node, c.succeeded, "child x failed"), ScriptReply::integer_reply(c.answer))
        << c.status;
    EXPECT_EQ(field(conn, node, "status"), c.status_after) << c.status;
    EXPECT_EQ(field(conn, node, "error"), c.error_after) << c.status;
    EXPECT_EQ(field(conn, node, "completed_at"), c.completed_at_after) << c.status;
    // A second call never writes.
    EXPECT_EQ(finalize(conn, node, !c.succeeded, "again"), ScriptReply::integer_reply(0)) << c.status;
    EXPECT_EQ(field(conn, node, "status"), c.status_after) << c.status;
  }
}

TEST(WorkflowScriptsReload, EachScriptRunsAgainAfterTheServerForgotIt) {
  ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  RedisStore store = redis_connect(server.url(), "tarvel:");
  RedisConnection conn = open_redis_connection(store);
  conn.command({"HSET", "tarvel:wf:run:r", "state", "running", "created_at", "7"});
  conn.command({"HSET", "tarvel:wf:node:r:p", "status", "running"});
  // Each pass flushes the script cache first, so every script must be loaded again on each pass.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    conn.command({"SCRIPT", "FLUSH"});
    // Alternating the state moves the run from failed back to running on the second pass, and its
    // index score stays 7.
    const std::string state = pass == 0 ? "failed" : "running";
    EXPECT_EQ(run_script(conn, redis_workflow_run_state_script(),
                         {"tarvel:wf:run:r", "tarvel:wf:runs:by_state:" + state},
                         {state, "0", "", "tarvel:wf:runs:by_state:", "r"}),
              ScriptReply::integer_reply(1));
    EXPECT_EQ(conn.command({"ZSCORE", "tarvel:wf:runs:by_state:" + state, "r"}).string(), "7");
    EXPECT_EQ(run_script(conn, redis_workflow_definition_insert_script(), {"tarvel:wf:def:d", "tarvel:wf:def:by_name:w"},
                         {"d", "w", "1", "{}", "{}", "1"}),
              pass == 0 ? ScriptReply() : ScriptReply::text_reply("d"));
    // The first pass finishes the running node; the second finds it finished and answers 0.
    EXPECT_EQ(run_script(conn, redis_fan_out_finalize_script(), {"tarvel:wf:node:r:p"}, {"1", "9", "e"}),
              ScriptReply::integer_reply(pass == 0 ? 1 : 0));
  }
  EXPECT_EQ(redis_fan_out_finalize_script().source(), FAN_OUT_FINALIZE_SCRIPT);
  EXPECT_EQ(redis_fan_out_finalize_script().source().size(), 403u);
}

}  // namespace
}  // namespace tarvel
