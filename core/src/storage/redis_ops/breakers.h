// Circuit breakers on Redis: one CircuitBreakerState JSON document per task
// under cb:<task name>, and the set cb:all of every task that has one. No
// namespace part: breakers are shared by all namespaces of a store. Nothing
// here removes a breaker.
//
// A task named "all" would write its document over the cb:all set (key
// space ALIASING): its save refuses, and its read answers no breaker without
// touching cb:all, so the scheduler treats it as a task without one.
// redis_breaker_task_refusal is what a worker asks before it starts.
//
// Each call opens its own connection. Errors: the store's connection error;
// a failed command QueueError Redis; a document that does not read
// QueueError Json.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/breaker_state.h"
#include "storage/redis/store.h"

namespace tarvel {

// Why no breaker can be kept for the task on Redis, or nullopt when one can.
std::optional<std::string> redis_breaker_task_refusal(std::string_view task_name);

// GET cb:<task>: the record, or nullopt when the task has none.
std::optional<CircuitBreakerState> redis_get_circuit_breaker(const RedisStore& store, std::string_view task_name);

// SET cb:<task> and SADD cb:all in one pipeline (not a transaction: a failed
// half leaves the other's effect). The last save wins, whole. A reserved
// task name is refused before anything is sent, as QueueError Config "the
// task name '{}' is reserved on the Redis store".
void redis_save_circuit_breaker(const RedisStore& store, const CircuitBreakerState& state);

// Every record named by cb:all, in the set's order; a member without a
// document is skipped, an unreadable document fails the listing.
std::vector<CircuitBreakerState> redis_list_circuit_breakers(const RedisStore& store);

}  // namespace tarvel
