// The stored JSON document of one durable step on Redis (StepDoc), kept in a
// job's step hash after the row's creation time and a line feed:
//
//   {"step_key":"fetch#0","kind":"run","result":"aGk=","wake_at":null}
//
// One compact object, members in this order, every one present (the
// conventions of common/json.h and model/job_json.h). `result` holds the
// step's result bytes as standard Base64 with '=' padding (common/base64.h),
// or null for a step without a result; `wake_at` is a sleep's deadline in
// Unix milliseconds, null for a run step.
//
// Read: step_key, kind and result are required (result may be null),
// wake_at is optional; members of other names are skipped, a repeated one
// fails "duplicate field `x`"; the four-element array form reads too. A
// result that is not canonical padded standard Base64 fails the read. The
// kind stays a text: "sleep" is a sleep, every other text a run
// (step_kind_from_text).
//
// Readers throw JsonError; the store reports it as QueueError Json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "model/bytes.h"

namespace tarvel {

struct StepDoc {
  std::string step_key;
  std::string kind;
  std::optional<Bytes> result;
  std::optional<int64_t> wake_at;

  bool operator==(const StepDoc&) const = default;
};

const JsonRecord<StepDoc>& step_doc_json_record();

// Appends the document of `doc`.
void serialize_step_doc(const StepDoc& doc, std::string& out);
StepDoc step_doc_from_json(std::string_view bytes);

}  // namespace tarvel
