// The dependency cascade on Redis: when a job will never complete
// (cancelled, expired, dead-lettered), the Pending jobs waiting on it,
// directly or through other dependents, can never become ready either; the
// cascade cancels them (storage/ops/job_control.h describes the promise).
//
// Walk. Breadth first from the roots over job:<id>:dependents, one pipeline
// of SMEMBERS per level, following every edge whatever the status of the
// jobs on the way; a job already reached (a root included) is not queued
// again, so cycles end and no root cancels itself. With several roots a
// dependent names the root it was first reached from: the nearest one, ties
// going to the root earlier in the list.
//
// Cancel. Each reached job is archived Cancelled (completed_at = now, error
// "<reason>: <root id>") only while it is still a Pending job of the
// namespace when read again under WATCH of job:<id>; a dispatch taking it
// in between changes that key, so a job that started running is never
// archived as cancelled. Running, finished and archived dependents stay as
// they are. Dependency sets are not changed.
//
// Errors end the cascade and are thrown; the jobs cancelled before stay
// cancelled.
//
// Thread safety: any thread; the caller's connection, which must hold no
// WATCH.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/namespace_scope.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// Cancels the Pending transitive dependents of `root_id` with the error
// "<reason>: <root_id>" (reason kDependencyCancelled or kDependencyFailed);
// with a namespace only jobs of exactly it are cancelled (the walk still
// passes through the others). Returns the ids it cancelled, in walk order.
std::vector<std::string> redis_cancel_dependents(const RedisStore& store, RedisConnection& conn,
                                                 std::string_view root_id, std::string_view reason,
                                                 const NamespaceScope& scope, int64_t now);

// The same for several roots with one walk.
std::vector<std::string> redis_cancel_dependents_of(const RedisStore& store, RedisConnection& conn,
                                                    const std::vector<std::string>& roots,
                                                    std::string_view reason, const NamespaceScope& scope,
                                                    int64_t now);

}  // namespace tarvel
