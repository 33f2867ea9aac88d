#include "storage/redis_ops/job_control.h"

#include <optional>
#include <string>

#include "model/job_json.h"
#include "storage/redis/documents.h"

namespace tarvel {

bool redis_is_cancel_requested(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope) {
  const RedisKeys keys = store.keys();
  RedisConnection conn = open_redis_connection(store);
  RedisCommands reads;
  reads.add({"SISMEMBER", keys.jobs_cancel_requested(), job_id});
  // Without a namespace only the job's being live matters.
  reads.add({scope.is_any() ? "EXISTS" : "GET", keys.job(job_id)});
  const std::vector<RedisReply> read = conn.pipeline(reads);
  if (read[0].integer() != 1) return false;
  if (scope.is_any()) return read[1].integer() == 1;
  const std::optional<std::string> document = read[1].string_or_nil();
  if (!document) return false;
  return scope.admits(decode_document(*document, Unreadable::Fail, job_from_json)->namespace_);
}

bool RedisJobControlOps::is_cancel_requested(std::string_view job_id, const NamespaceScope& scope) const {
  return redis_is_cancel_requested(store_, job_id, scope);
}

}  // namespace tarvel
