// The recorded steps an attempt did not run. When an attempt of a job ends,
// the step session compares the steps recorded for the job with the ones
// this attempt ran: a recorded step its code no longer reaches means the
// task's step sequence changed under a job in flight, which the session
// reports as a warning.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvel {

// The keys of the recorded steps whose flag says this attempt did not run
// them, in recorded order. Only the first min(recorded, flags) entries are
// compared: a step without a flag is not reported.
std::vector<std::string> unrun_step_keys(const std::vector<std::string>& recorded_keys,
                                         const std::vector<bool>& ran);

// The warning for a non-empty unrun list: "job {} has {} recorded step(s)
// its code no longer runs: [{}]. Recorded: [{}]; this attempt ran: [{}]."
// with the job id, the number of unrun keys, and the unrun, recorded and run
// keys each joined by ", ".
std::string unrun_steps_warning(std::string_view job_id, const std::vector<std::string>& unrun,
                                const std::vector<std::string>& recorded,
                                const std::vector<std::string>& ran);

}  // namespace tarvel
