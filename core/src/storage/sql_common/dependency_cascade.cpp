/*
 * Cancels the jobs that depend, directly or transitively, on the given root jobs. read_dependents
 * walks the dependency edges breadth first on one connection and records which root reached each
 * job. sql_cascade_dependents_of then cancels and archives the reached jobs in groups of
 * kCascadeGroup, one write transaction per group, putting the root's id in each error text.
 */
#include "storage/sql_common/dependency_cascade.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/time.h"
#include "storage/sql_common/archive.h"
#include "storage/statements/job_control_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel {

namespace st = statements;

namespace {

// A job reached by the graph read and the root it was reached from.
struct Reached {
  std::string id;
  // An index into the roots vector, not a job id.
  size_t root = 0;
};

// Breadth first from the roots, one level at a time. Within a level the
// edges are taken in the order of the job they lead out of, so a job reached
// from several parents names the root of the earliest of them.
std::vector<Reached> read_dependents(const SqlStore& store, const std::vector<std::string>& roots) {
  // Roots start as seen, so a cycle back to a root, or a root that depends on another root, is
  // never reached again.
  std::unordered_set<std::string> seen(roots.begin(), roots.end());
  std::vector<Reached> reached;
  std::vector<Reached> level;
  for (size_t i = 0; i < roots.size(); ++i) level.push_back({roots[i], i});

  PooledConnection conn = store.checkout();
  while (!level.empty()) {
    std::unordered_map<std::string, size_t> position;
    std::vector<std::string> ids;
    ids.reserve(level.size());
    for (size_t i = 0; i < level.size(); ++i) {
      position.emplace(level[i].id, i);  // a root listed twice keeps its first place
      ids.push_back(level[i].id);
    }
    std::vector<std::pair<size_t, std::string>> edges;  // (parent position, dependent)
    // The level's ids are split into dialect-sized chunks, and each chunk is a separate query on
    // the same connection.
    for (std::vector<std::string>& chunk : st::id_list_chunks(store.dialect, ids)) {
      const sql::Statement stmt = st::select_job_dependencies_into(store.dialect, std::move(chunk));
      for (st::DependencyEdgeRow& e : conn->load<st::DependencyEdgeRow>(stmt)) {
        edges.emplace_back(position.at(e.depends_on_job_id), std::move(e.job_id));
      }
    }
    // The stable sort groups edges by parent position while keeping each parent's edges in load
    // order. For example, edges (1,x) and (0,x) become (0,x),(1,x), so x takes the root of
    // position 0.
    std::stable_sort(edges.begin(), edges.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Reached> next;
    for (auto& [parent, dependent] : edges) {
      // A job already seen, at an earlier level or earlier in this one, is skipped, so each job is
      // reached exactly once.
      if (!seen.insert(dependent).second) continue;
      next.push_back({std::move(dependent), level[parent].root});
    }
    reached.insert(reached.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return reached;
}

}  // namespace

uint64_t sql_cascade_dependents(const SqlStore& store, std::string_view job_id, std::string_view reason,
                                const NamespaceScope& scope, int64_t now) {
  return sql_cascade_dependents_of(store, std::vector<std::string>{std::string(job_id)}, reason, scope, now);
}

uint64_t sql_cascade_dependents_of(const SqlStore& store, const std::vector<std::string>& roots,
                                   std::string_view reason, const NamespaceScope& scope, int64_t now) {
  if (roots.empty()) return 0;
  const std::vector<Reached> reached = read_dependents(store, roots);
  if (reached.empty()) return 0;

  std::unordered_map<std::string_view, size_t> root_of;
  root_of.reserve(reached.size());
  for (const Reached& r : reached) root_of.emplace(r.id, r.root);

  uint64_t cancelled = 0;
  PooledConnection conn = store.checkout();
  const std::span<const Reached> all(reached);
  // Each group commits on its own, so a failure in a later group leaves the earlier groups'
  // cancellations in place.
  for (size_t at = 0; at < all.size(); at += kCascadeGroup) {
    const auto group = all.subspan(at, std::min(kCascadeGroup, all.size() - at));
    std::vector<std::string> ids;
    ids.reserve(group.size());
    for (const Reached& r : group) ids.push_back(r.id);
    cancelled += sql::with_transaction(*conn, write_tx(store), [&] {
      uint64_t n = 0;
      for (std::vector<std::string>& chunk : st::id_list_chunks(store.dialect, ids)) {
        std::vector<Job> jobs = conn->load(
            st::select_jobs_pending_among_for_cancel(store.dialect, std::move(chunk), scope), st::kJobRow);
        for (Job& job : jobs) {
          const std::string& root = roots[root_of.at(job.id)];
          job.status = JobStatus::Cancelled;
          job.completed_at = now;
          // The error names the root. For example, reason "upstream" with root r1 gives "upstream:
          // r1".
          job.error = std::string(reason) + ": " + root;
          sql_archive_job(*conn, job);
          ++n;
        }
      }
      return n;
    });
  }
  // The total counts only the jobs actually cancelled, not every job reached.
  return cancelled;
}

}  // namespace tarvel
