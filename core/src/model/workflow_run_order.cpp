// Run order of workflow listings.
#include "model/workflow_run_order.h"

#include <algorithm>

namespace tarvel {

void sort_workflow_runs(std::vector<std::pair<int64_t, std::string>>& runs) {
  std::stable_sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    return workflow_run_precedes(a.first, a.second, b.first, b.second);
  });
}

}  // namespace tarvel
