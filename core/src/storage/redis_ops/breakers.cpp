/*
 * Keeps one circuit breaker document per task under cb:<task> plus the set cb:all naming every
 * task that has one; a save writes both, and the listing reads the set and then each named
 * document. A task name that aliases cb:all is refused by save and read as having no breaker.
 */
#include "storage/redis_ops/breakers.h"

#include <fmt/format.h>

#include "common/error.h"
#include "model/job_json.h"
#include "storage/redis/documents.h"

namespace tarvel {

std::optional<std::string> redis_breaker_task_refusal(std::string_view task_name) {
  if (!redis_name_aliases(RedisNamedFamily::BreakerTask, task_name)) return std::nullopt;
  return fmt::format("task '{0}' cannot have a circuit breaker on the Redis store: cb:{0} is the breaker index",
                     task_name);
}

std::optional<CircuitBreakerState> redis_get_circuit_breaker(const RedisStore& store, std::string_view task_name) {
  // Answers before opening a connection, so the alias key is never read as a breaker document.
  if (redis_name_aliases(RedisNamedFamily::BreakerTask, task_name)) return std::nullopt;
  RedisConnection conn = open_redis_connection(store);
  const std::optional<std::string> text =
      conn.command({"GET", store.keys().circuit_breaker(task_name)}).string_or_nil();
  if (!text) return std::nullopt;
  return decode_document(*text, Unreadable::Fail, circuit_breaker_state_from_json);
}

void redis_save_circuit_breaker(const RedisStore& store, const CircuitBreakerState& state) {
  // Checked before serializing or connecting, so a refused save sends nothing.
  if (redis_name_aliases(RedisNamedFamily::BreakerTask, state.task_name)) {
    throw QueueError::config(fmt::format("the task name '{}' is reserved on the Redis store", state.task_name));
  }
  std::string document;
  serialize_circuit_breaker_state(state, document);
  const RedisKeys keys = store.keys();
  RedisCommands save;
  save.add({"SET", keys.circuit_breaker(state.task_name), document});
  save.add({"SADD", keys.circuit_breakers_all(), state.task_name});
  RedisConnection conn = open_redis_connection(store);
  conn.pipeline(save);
}

std::vector<CircuitBreakerState> redis_list_circuit_breakers(const RedisStore& store) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  const RedisReply names = conn.command({"SMEMBERS", keys.circuit_breakers_all()});
  std::vector<std::string> documents;
  // Keys are built in the set's member order, which is the order the records come back in.
  for (const RedisReply& name : names.array()) {
    documents.push_back(keys.circuit_breaker(name.string()));
  }
  return redis_load_documents(conn, documents, Unreadable::Fail, circuit_breaker_state_from_json);
}

}  // namespace tarvel
