// A job a stopping worker took and will not finish, as it hands the job
// back to the store (storage/ops/dispatch.h, put_back_attempts): the attempt
// it holds, and for a job whose body had started, the error that attempt
// ends with. Plain values; copy and move freely between threads.
#pragma once

#include <optional>
#include <string>

#include "model/attempt_outcome.h"

namespace tarvel {

struct AttemptPutBack {
  std::string job_id;
  AttemptClaim claim;
  std::optional<std::string> error;  // absent for a job that never started

  bool operator==(const AttemptPutBack&) const = default;
};

}  // namespace tarvel
