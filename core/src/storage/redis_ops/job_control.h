// Job control on Redis: the part of the family built so far, the cancel
// flag; every other operation still refuses (refusing_families.h).
//
// A cancel request is the job's id in jobs:cancel_requested. The set is not
// cleaned when a job finishes (the archive move leaves it), so the flag is
// read together with the live document: a finished or missing job answers
// false whatever the set holds, and with a namespace the live job must be
// of exactly that namespace.
//
// Thread safety: any thread, concurrently (one connection per call).
#pragma once

#include <string_view>

#include "model/namespace_scope.h"
#include "storage/redis/store.h"
#include "storage/redis_ops/refusing_families.h"

namespace tarvel {

// Whether a live job of the caller's namespace (any without one) has its
// cancellation requested: one pipeline of SISMEMBER and the job's live key.
bool redis_is_cancel_requested(const RedisStore& store, std::string_view job_id, const NamespaceScope& scope);

class RedisJobControlOps final : public RefusingJobControlOps {
 public:
  explicit RedisJobControlOps(RedisStore store) : store_(std::move(store)) {}

  bool is_cancel_requested(std::string_view job_id, const NamespaceScope& scope) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
