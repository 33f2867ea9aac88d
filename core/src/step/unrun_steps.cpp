/*
 * Picks out the recorded steps whose flag is false and formats the warning that lists them.
 */
#include "step/unrun_steps.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tarvel {

std::vector<std::string> unrun_step_keys(const std::vector<std::string>& recorded_keys,
                                         const std::vector<bool>& ran) {
  std::vector<std::string> unrun;
  // Taking the smaller size keeps either vector from being read past its end. Example: three keys
  // and two flags compare only the first two keys.
  const size_t n = std::min(recorded_keys.size(), ran.size());
  for (size_t i = 0; i < n; ++i) {
    if (!ran[i]) unrun.push_back(recorded_keys[i]);
  }
  return unrun;
}

std::string unrun_steps_warning(std::string_view job_id, const std::vector<std::string>& unrun,
                                const std::vector<std::string>& recorded,
                                const std::vector<std::string>& ran) {
  return fmt::format(
      "job {} has {} recorded step(s) its code no longer runs: [{}]. Recorded: [{}]; "
      "this attempt ran: [{}].",
      job_id, unrun.size(), fmt::join(unrun, ", "), fmt::join(recorded, ", "), fmt::join(ran, ", "));
}

}  // namespace tarvel
