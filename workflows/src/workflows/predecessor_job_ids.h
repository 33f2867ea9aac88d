// The job ids a pre-enqueued step job depends on: those of its predecessors,
// minus the deferred ones (their jobs come later, at run time) and the ones
// satisfied from the result cache (they get no job).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarvel {

// For each predecessor, in the order given: skipped when deferred or a cache
// hit, else its job id from `job_ids` (a repeated name gives its id twice).
// Nodes are created in topological order, so every predecessor that got a job
// is already mapped; one that is not ends the call with SubmitMessageError
// "predecessor '{p}' of step '{step}' has no job id".
std::vector<std::string> collect_predecessor_job_ids(
    std::string_view step, const std::vector<std::string>& predecessors,
    const std::unordered_set<std::string>& deferred_node_names,
    const std::unordered_set<std::string>& cache_hit_names,
    const std::unordered_map<std::string, std::string>& job_ids);

}  // namespace tarvel
