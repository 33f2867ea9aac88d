#include "storage/redis/scripts.h"

#include <fmt/format.h>

#include <string>

#include "common/error.h"

namespace tarvel {

LuaScript compose_lua(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  return LuaScript(std::move(text));
}

std::vector<const LuaScript*> redis_store_scripts() {
  // Each family that runs a script adds its accessor here.
  return {&unique_release_script(), &unique_lookup_script(), &unique_insert_script(), &redis_take_pending_script()};
}

namespace {

// Answers the live holder's document when KEYS[1] names one; otherwise
// deletes a stale pointer. `prefix`, `pending` and `running` are the ARGV
// slots of the job key prefix and the two live status names.
std::string unique_holder_test(std::string_view prefix, std::string_view pending, std::string_view running) {
  return fmt::format(
      "local holder = redis.call('GET', KEYS[1])\n"
      "if holder then\n"
      "  local doc = redis.call('GET', {0} .. holder)\n"
      "  if doc then\n"
      "    local status = cjson.decode(doc)['status']\n"
      "    if status == {1} or status == {2} then return doc end\n"
      "  end\n"
      "  redis.call('DEL', KEYS[1])\n"
      "end\n",
      prefix, pending, running);
}

}  // namespace

const LuaScript& unique_release_script() {
  static const LuaScript script(
      "if redis.call('GET', KEYS[1]) == ARGV[1] then\n"
      "  redis.call('DEL', KEYS[1])\n"
      "  return 1\n"
      "end\n"
      "return 0\n");
  return script;
}

const LuaScript& unique_lookup_script() {
  static const LuaScript script =
      compose_lua({unique_holder_test("ARGV[1]", "ARGV[2]", "ARGV[3]"), "return nil\n"});
  return script;
}

const LuaScript& unique_insert_script() {
  // jobs:all is scored by minus created_at: the caller's decimal text with
  // its sign flipped, never a Lua number (rule 3).
  static const LuaScript script = compose_lua({
      unique_holder_test("ARGV[6]", "ARGV[7]", "ARGV[8]"),
      "local id = ARGV[1]\n"
      "local created = ARGV[4]\n"
      "local minus_created\n"
      "if string.sub(created, 1, 1) == '-' then minus_created = string.sub(created, 2)\n"
      "else minus_created = '-' .. created end\n"
      "redis.call('SET', KEYS[2], ARGV[2])\n"
      "redis.call('SADD', KEYS[3], id)\n"
      "redis.call('ZADD', KEYS[4], ARGV[3], id)\n"
      "redis.call('SADD', KEYS[5], id)\n"
      "redis.call('SADD', KEYS[6], id)\n"
      "redis.call('ZADD', KEYS[7], minus_created, id)\n"
      "redis.call('SET', KEYS[1], id)\n"
      "local debounce_slot = tonumber(ARGV[9])\n"
      "if #KEYS >= 8 and debounce_slot ~= 8 then redis.call('ZADD', KEYS[8], created, id) end\n"
      "if debounce_slot > 0 then redis.call('ZADD', KEYS[debounce_slot], created, id) end\n"
      "for i = 1, tonumber(ARGV[5]) do\n"
      "  local o = 10 + 3 * (i - 1)\n"
      "  redis.call('SADD', ARGV[o], ARGV[o + 1])\n"
      "  redis.call('SADD', ARGV[o + 2], id)\n"
      "end\n"
      "return nil\n",
  });
  return script;
}

const LuaScript& redis_take_pending_script() {
  static const LuaScript script(
      "if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 0 then return 0 end\n"
      "if redis.call('GET', KEYS[1]) ~= ARGV[3] then return 0 end\n"
      "redis.call('SET', KEYS[1], ARGV[2])\n"
      "redis.call('SREM', KEYS[2], ARGV[1])\n"
      "redis.call('SADD', KEYS[3], ARGV[1])\n"
      "redis.call('ZREM', KEYS[4], ARGV[1])\n"
      "if KEYS[5] then redis.call('ZREM', KEYS[5], ARGV[1]) end\n"
      "return 1\n");
  return script;
}

namespace {

[[noreturn]] void unexpected_item(const RedisReply& item) {
  throw QueueError::redis(
      fmt::format("unexpected script reply: a list element is {}", RedisReply::kind_name(item.kind())));
}

}  // namespace

ScriptReply decode_script_reply(const RedisReply& reply) {
  switch (reply.kind()) {
    case RedisReply::Kind::Nil:
      return ScriptReply();
    case RedisReply::Kind::Integer:
      return ScriptReply::integer_reply(reply.integer());
    case RedisReply::Kind::String:
    case RedisReply::Kind::Status:
      return ScriptReply::text_reply(reply.text());
    case RedisReply::Kind::Array: {
      std::vector<ScriptItem> items;
      items.reserve(reply.array().size());
      for (const RedisReply& item : reply.array()) {
        switch (item.kind()) {
          case RedisReply::Kind::Integer:
            items.emplace_back(item.integer());
            break;
          case RedisReply::Kind::String:
          case RedisReply::Kind::Status:
            items.emplace_back(item.text());
            break;
          default:
            unexpected_item(item);
        }
      }
      return ScriptReply::list_reply(std::move(items));
    }
    case RedisReply::Kind::Error:
      break;
  }
  throw QueueError::redis(reply.error());
}

ScriptReply run_script(RedisConnection& conn, const LuaScript& script, RedisArgs keys, RedisArgs args) {
  return decode_script_reply(conn.eval(script, keys, args));
}

}  // namespace tarvel
