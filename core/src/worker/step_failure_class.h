// StepFailureClass: what kind of refusal a refused step commit was, as it
// travels in the "failure" member of a step acknowledgement, and the one rule
// that classes an error into it.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tarvel {

enum class StepFailureClass : uint8_t {
  Retryable = 0,   // "retryable": may pass when tried again later
  Permanent = 1,   // "permanent": will meet the same refusal again
  Superseded = 2,  // "superseded": another attempt now owns the job
};

// "retryable", "permanent" or "superseded".
std::string_view step_failure_class_text(StepFailureClass c);
// Its JSON variant table (the texts above, in value order).
const JsonEnum& step_failure_class_json_enum();

// The class of an error that refused a step commit: the loss of the
// execution claim is Superseded; errors that no retry can pass (malformed
// documents, unknown tasks, serialization, configuration and contract
// errors, step divergence and limits, the permanent step error, and storage
// errors that are constraint violations) are Permanent; everything else,
// the transient step error included, is Retryable.
StepFailureClass step_failure_class_of(const QueueError& error);

}  // namespace tarvel
