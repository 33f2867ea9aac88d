// Predecessor job ids of a step, at submit time.
#include "workflows/predecessor_job_ids.h"

#include <fmt/format.h>

#include "workflows/submit_error.h"

namespace tarvel {

// Dependencies come out in the order of `predecessors`, with skipped names dropped rather than
// left as gaps.
std::vector<std::string> collect_predecessor_job_ids(
    std::string_view step, const std::vector<std::string>& predecessors,
    const std::unordered_set<std::string>& deferred_node_names,
    const std::unordered_set<std::string>& cache_hit_names,
    const std::unordered_map<std::string, std::string>& job_ids) {
  std::vector<std::string> ids;
  for (const std::string& p : predecessors) {
    // Deferred and cache-hit predecessors get no job now, so they add no dependency and never
    // reach the lookup.
    if (deferred_node_names.contains(p) || cache_hit_names.contains(p)) continue;
    auto it = job_ids.find(p);
    // A step's job id is mapped only once its own step has been handled, so a miss means this
    // predecessor was not handled before `step`.
    if (it == job_ids.end()) {
      throw SubmitMessageError(fmt::format("predecessor '{}' of step '{}' has no job id", p, step));
    }
    ids.push_back(it->second);
  }
  return ids;
}

}  // namespace tarvel
