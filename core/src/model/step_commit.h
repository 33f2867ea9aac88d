// What a durable-step commit hands its store, and the limits it is held to.
//
// A step session (step/step_session.h) decides every step of one attempt
// and commits new ones one at a time through a step store; the SQL stores
// (storage/sql_common/step_store.h) check the same limits again inside the
// commit's transaction. Plain values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "model/bytes.h"
#include "model/step_kind.h"

namespace tarvel {

// The size limits of one job's steps.
struct StepLimits {
  uint64_t max_step_bytes = 0;   // the largest result of one run step
  uint64_t max_total_bytes = 0;  // the largest sum of the results of all steps
  uint64_t max_steps = 0;        // the most steps, run and sleep together

  bool operator==(const StepLimits&) const = default;
};

// The limits every step handle opens its sessions with.
inline constexpr StepLimits kDefaultStepLimits{262144, 4194304, 1000};

// The ceilings every limit is held under, whatever was configured.
inline constexpr StepLimits kStepLimitCeilings{1048576, 67108864, 100000};

// The limits in force: each configured value, or its ceiling when smaller.
constexpr StepLimits clamp_step_limits(const StepLimits& limits) {
  return StepLimits{std::min(limits.max_step_bytes, kStepLimitCeilings.max_step_bytes),
                    std::min(limits.max_total_bytes, kStepLimitCeilings.max_total_bytes),
                    std::min(limits.max_steps, kStepLimitCeilings.max_steps)};
}

// The texts a StepLimitExceeded error names its limit by.
inline constexpr const char* kStepBytesLimit = "step bytes";
inline constexpr const char* kStepCountLimit = "step count";
inline constexpr const char* kTotalBytesLimit = "total bytes";

// One step being committed: the key, position and kind its session handed
// out, and a run step's encoded result (absent for a sleep).
struct StepCommit {
  std::string job_id;
  std::string step_key;
  int32_t seq = 0;
  StepKind kind = StepKind::Run;
  std::optional<Bytes> result;

  // The byte length of the result; 0 when there is none.
  uint64_t result_len() const noexcept { return result ? result->size() : 0; }
};

// What a sleep commit settled: whether the same sleep was already recorded,
// and the deadline the job now sleeps until (the recorded one on a replay).
struct SleepCommit {
  bool already = false;
  int64_t wake_at = 0;

  bool operator==(const SleepCommit&) const = default;
};

}  // namespace tarvel
