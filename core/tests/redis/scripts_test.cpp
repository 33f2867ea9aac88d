/*
 * Checks the Lua script layer against a real server. It verifies that each store script's sha1
 * matches what SCRIPT LOAD computes, and that run_script still works on a server that does not
 * know a script, including after SCRIPT FLUSH. It also checks that the kLuaDecimalOrder helper
 * orders integer texts beyond Lua's number precision, and that the typed call turns each Lua reply
 * shape into a ScriptReply or refuses it. ScriptReply's accessors are also tested on their own,
 * without any server.
 */
#include "storage/redis/scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "model/redis_replies.h"
#include "redis_fixture.h"

namespace tarvel {
namespace {

using testing::RedisStoreTest;
using testing::ThrowawayRedis;
using testing::error_of;

// Composes the decimal helper with a body answering 1 when ARGV[1] is greater than ARGV[2], else
// 0. The static local builds the script once, so every caller shares one source and sha1.
const LuaScript& decimal_order_probe() {
  static const LuaScript script =
      compose_lua({kLuaDecimalOrder, "if dec_gt(ARGV[1], ARGV[2]) then return 1 end\nreturn 0\n"});
  return script;
}

// Runs on a throwaway server because SCRIPT FLUSH would remove the scripts of every other test on
// the shared server.
TEST(RedisScripts, EveryScriptLoadsAndACallReloadsAfterScriptFlush) {
  ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  RedisStore store = redis_connect(server.url(), "tarvel:");
  RedisConnection conn = open_redis_connection(store);
  for (const LuaScript* script : redis_store_scripts()) {
    // The server's own SHA1 of the source must equal the one computed locally, or calls by hash
    // would miss every time.
    EXPECT_EQ(conn.command({"SCRIPT", "LOAD", script->source()}).string(), script->sha1())
        << script->source();
  }

  // A composed script, run through the typed call on a server that does not
  // know it, then again after the server forgot every script.
  EXPECT_EQ(run_script(conn, decimal_order_probe(), {}, {"10", "9"}).integer(), 1);
  conn.command({"SCRIPT", "FLUSH"});
  // SCRIPT EXISTS answering 0 proves the flush took effect, so the run below must have sent the
  // script again to succeed.
  EXPECT_EQ(conn.command({"SCRIPT", "EXISTS", decimal_order_probe().sha1()}).array().at(0).integer(), 0);
  EXPECT_EQ(run_script(conn, decimal_order_probe(), {}, {"9", "10"}).integer(), 0);
}

TEST_F(RedisStoreTest, DecimalOrderComparesInstantsAndEpochsAsTexts) {
  struct Case {
    const char* a;
    const char* b;
    int64_t greater;
  };
  const Case cases[] = {
      {"10", "9", 1},
      {"9", "10", 0},
      {"5", "5", 0},
      {"0", "0", 0},
      {"1700000000001", "1700000000000", 1},
      // Past 2^53 a Lua number could not tell these apart.
      {"9223372036854775807", "9223372036854775806", 1},
      {"9223372036854775806", "9223372036854775807", 0},
      {"100000000000000000", "99999999999999999", 1},
  };
  // One connection serves every case, so only the first run can find the probe unknown to the
  // server.
  RedisConnection conn = open_redis_connection(store_);
  for (const Case& c : cases) {
    EXPECT_EQ(run_script(conn, decimal_order_probe(), {}, {c.a, c.b}).integer(), c.greater)
        << c.a << " " << c.b;
  }
}

TEST_F(RedisStoreTest, TheTypedCallDecodesEachReplyShape) {
  using Items = std::vector<ScriptItem>;
  struct Case {
    const char* body;
    ScriptReply expected;
  };
  const std::vector<Case> cases = {
      {"return nil", ScriptReply()},
      {"return false", ScriptReply()},
      {"return redis.call('GET', KEYS[1])", ScriptReply()},  // a missing key reads as false
      {"return 7", ScriptReply::integer_reply(7)},
      {"return -3.9", ScriptReply::integer_reply(-3)},  // truncated toward zero
      {"return true", ScriptReply::integer_reply(1)},
      {"return 'x'", ScriptReply::text_reply("x")},
      {"return ''", ScriptReply::text_reply("")},
      {"return redis.status_reply('OK')", ScriptReply::text_reply("OK")},
      {"return {}", ScriptReply::list_reply({})},
      {"return {'ok'}", ScriptReply::list_reply(Items{std::string("ok")})},
      {"return {'gap', 5}", ScriptReply::list_reply(Items{std::string("gap"), int64_t{5}})},
      {"return {'gap', '5'}", ScriptReply::list_reply(Items{std::string("gap"), std::string("5")})},
      {"return {'a', 1, 'b'}",
       ScriptReply::list_reply(Items{std::string("a"), int64_t{1}, std::string("b")})},
      // A Lua table ends at its first nil.
      {"return {'a', nil, 'b'}", ScriptReply::list_reply(Items{std::string("a")})},
  };
  RedisConnection conn = open_redis_connection(store_);
  // A key under the test's prefix that is never written, passed as KEYS[1] so GET returns nil,
  // which Lua sees as false.
  const std::string missing = store_.keys().key({"missing"});
  for (const Case& c : cases) {
    // Each body is used as the whole script, without composing any helper into it.
    LuaScript script(c.body);
    EXPECT_EQ(run_script(conn, script, {missing}, {}), c.expected) << c.body;
  }

  struct Refused {
    const char* body;
    const char* message;
  };
  // Nested lists and false inside a list are refused with the shape named. A script error's own
  // message is passed through after the "redis error: " prefix.
  const Refused refused[] = {
      {"return {'a', {1}}", "redis error: unexpected script reply: a list element is an array"},
      {"return {'a', false}", "redis error: unexpected script reply: a list element is nil"},
      {"return redis.error_reply('no such thing')", "redis error: no such thing"},
  };
  for (const Refused& r : refused) {
    LuaScript script(r.body);
    EXPECT_EQ(error_of([&] { run_script(conn, script, {}, {}); }).message(), r.message) << r.body;
  }
}

TEST(ScriptReply, ListElementsReadAsTextOrIntegerWhicheverTheScriptSent) {
  using Items = std::vector<ScriptItem>;
  const ScriptReply as_number = ScriptReply::list_reply(Items{std::string("gap"), int64_t{5}});
  const ScriptReply as_text = ScriptReply::list_reply(Items{std::string("gap"), std::string("5")});
  // Both encodings read alike: item_text renders the integer 5 as "5", and item_integer parses the
  // text "5" as 5.
  for (const ScriptReply& r : {as_number, as_text}) {
    EXPECT_EQ(r.item_text(0), "gap");
    EXPECT_EQ(r.item_text(1), "5");
    EXPECT_EQ(r.item_integer(1), 5);
    EXPECT_EQ(r.item_text(2), "");  // past the end
    EXPECT_EQ(r.item_integer(2), std::nullopt);
    // A text that is not a number gives nullopt rather than an error.
    EXPECT_EQ(r.item_integer(0), std::nullopt);
  }

  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  // Only an optional minus followed by digits within int64 is accepted. One past INT64_MAX, a
  // leading plus, a trailing space, the empty text and a lone minus all give nullopt.
  const Case cases[] = {
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScriptReply::list_reply(Items{std::string(c.text)}).item_integer(0), c.value) << c.text;
  }

  // An accessor on the wrong shape throws a redis error naming both the expected shape and the one
  // received.
  EXPECT_EQ(error_of([] { ScriptReply().list(); }).message(),
            "redis error: unexpected script reply: expected a list, got nil");
  EXPECT_EQ(error_of([&] { as_text.integer(); }).message(),
            "redis error: unexpected script reply: expected an integer, got a list");
  EXPECT_EQ(error_of([] { ScriptReply::integer_reply(1).text(); }).message(),
            "redis error: unexpected script reply: expected a text, got an integer");
}

}  // namespace
}  // namespace tarvel
