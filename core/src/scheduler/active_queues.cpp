/*
 * Keeps the configured queue names that are not in the paused set, in configured order and with
 * duplicates, sized within the reserved capacity.
 */
#include "scheduler/active_queues.h"

namespace tarvel {

std::vector<std::string> active_queue_names(const std::vector<std::string>& configured,
                                            const std::unordered_set<std::string>& paused) {
  std::vector<std::string> active;
  active.reserve(configured.size());
  for (const std::string& name : configured) {
    if (paused.count(name) == 0) active.push_back(name);
  }
  return active;
}

}  // namespace tarvel
