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
  return {&redis_take_pending_script()};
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
