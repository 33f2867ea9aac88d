// The queues a poll may take jobs from: the worker's configured queues less
// the paused ones.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace tarvel {

// The configured names that are not paused, in configured order; a name
// configured twice stays twice. The poller calls it only while some queue
// is paused and uses the configured list as it stands otherwise. Pure;
// fails only by running out of memory.
std::vector<std::string> active_queue_names(const std::vector<std::string>& configured,
                                            const std::unordered_set<std::string>& paused);

}  // namespace tarvel
