/*
 * Cancels the Pending jobs that depend, directly or through others, on one or more roots. walk
 * gathers every reachable id breadth first, each tagged with the index of the root it came from;
 * cancel_one then archives them one at a time in an optimistic round, and only the ids it actually
 * wrote are returned.
 */
#include "storage/redis_ops/cascade.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <utility>

#include "model/job_json.h"
#include "storage/redis/documents.h"
#include "storage/redis/optimistic_write.h"
#include "storage/redis_ops/job_records.h"

namespace tarvel {
namespace {

// One reached dependent; root lets its error name the root that led to it.
struct Reached {
  std::string id;
  size_t root;  // index into the roots
};

// Every job reachable from the roots over dependents edges, roots excluded,
// each with the root it was first reached from.
std::vector<Reached> walk(const RedisStore& store, RedisConnection& conn, const std::vector<std::string>& roots) {
  const RedisKeys keys = store.keys();
  // Seeding visited with the roots keeps a cycle back to a root from queuing it, so no root is
  // cancelled as its own dependent.
  std::unordered_set<std::string> visited(roots.begin(), roots.end());
  std::vector<Reached> level;
  for (size_t i = 0; i < roots.size(); ++i) level.push_back(Reached{roots[i], i});
  std::vector<Reached> reached;
  while (!level.empty()) {
    RedisCommands reads;
    // One SMEMBERS per job of the level, all in one pipeline, so members[i] answers level[i].
    for (const Reached& r : level) reads.add({"SMEMBERS", keys.job_dependents(r.id)});
    const std::vector<RedisReply> members = conn.pipeline(reads);
    std::vector<Reached> next;
    for (size_t i = 0; i < level.size(); ++i) {
      for (const RedisReply& m : members[i].array()) {
        // insert reports true only for a new id, so a job reached on two paths keeps the first
        // path's root; a child inherits its parent's root.
        if (visited.insert(m.text()).second) next.push_back(Reached{m.text(), level[i].root});
      }
    }
    reached.insert(reached.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return reached;
}

// Archives one reached job as Cancelled while it is still a Pending job of
// the namespace; true when it did.
bool cancel_one(const RedisStore& store, RedisConnection& conn, std::string_view id, const std::string& error,
                const NamespaceScope& scope, int64_t now) {
  const std::string job_key = store.keys().job(id);
  const auto written = redis_optimistic_write(conn, {job_key}, [&](RedisConnection& c) -> std::optional<RedisCommands> {
    const std::optional<std::string> document = c.command({"GET", job_key}).string_or_nil();
    if (!document) return std::nullopt;
    Job job = *decode_document(*document, Unreadable::Fail, job_from_json);
    // A job no longer Pending, such as one a dispatch took, or one of another namespace, is left
    // as it is.
    if (job.status != JobStatus::Pending || !scope.admits(job.namespace_)) return std::nullopt;
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = error;
    std::string text;
    serialize_job(job, text);
    RedisCommands body;
    // The write is built with the Pending code the job was read with and the new document text.
    redis_job_write_commands(store, body, job, static_cast<int32_t>(JobStatus::Pending), text);
    return body;
  });
  return written.has_value();
}

}  // namespace

std::vector<std::string> redis_cancel_dependents_of(const RedisStore& store, RedisConnection& conn,
                                                    const std::vector<std::string>& roots,
                                                    std::string_view reason, const NamespaceScope& scope,
                                                    int64_t now) {
  std::vector<std::string> cancelled;
  if (roots.empty()) return cancelled;
  for (const Reached& r : walk(store, conn, roots)) {
    // Example: reason "dependency failed" and root "a1" give the error "dependency failed: a1".
    if (cancel_one(store, conn, r.id, fmt::format("{}: {}", reason, roots[r.root]), scope, now)) {
      cancelled.push_back(r.id);
    }
  }
  return cancelled;
}

std::vector<std::string> redis_cancel_dependents(const RedisStore& store, RedisConnection& conn,
                                                 std::string_view root_id, std::string_view reason,
                                                 const NamespaceScope& scope, int64_t now) {
  return redis_cancel_dependents_of(store, conn, {std::string(root_id)}, reason, scope, now);
}

}  // namespace tarvel
