// Step metadata: the per-step record of a workflow definition, and the
// reading of a definition's step-metadata text (one JSON object from step
// name to record).
//
// The record, its meaning and its defaults belong to the workflow engine; it
// lives here because its reader does, and this library may not depend on
// the engine.
//
// Record form: an object (keys in any order, unlisted keys skipped whole, a
// field given twice fails "duplicate field" even after a null, a missing
// "task_name" fails "missing field `task_name`") or an array of the field
// values in field order, of which the first is required and the rest may be
// left off the end (an empty array fails "invalid length 0, expected struct
// StepMetadata with 14 elements"; a 15th element fails "trailing
// characters"). Every field but task_name may be null, meaning no value.
// Strings expect "a string"; integers must be JSON integers in range of
// i32 / i64 ("invalid type: floating point `3.0`, expected i32",
// "invalid value: integer `2147483648`, expected i32").
//
// The map: a later entry with the same step name replaces the earlier one
// without error. Every failure is a JsonError whose text ends
// " at line L column C"; no part of the map survives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"

namespace tarvel {

struct StepMetadata {
  std::string task_name;
  std::optional<std::string> queue;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::optional<int32_t> priority;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
  std::optional<std::string> gate;
  std::optional<std::string> sub_workflow;
  std::optional<std::string> compensate;
  std::optional<std::string> cache;
  bool operator==(const StepMetadata&) const = default;
};

// The fields of StepMetadata, in field order.
enum class StepMetadataField : uint8_t {
  TaskName,
  Queue,
  ArgsTemplate,
  KwargsTemplate,
  MaxRetries,
  TimeoutMs,
  Priority,
  FanOut,
  FanIn,
  Condition,
  Gate,
  SubWorkflow,
  Compensate,
  Cache,
};

using StepMetadataMap = std::unordered_map<std::string, StepMetadata>;

const JsonRecord<StepMetadata>& step_metadata_record();

// The field a key names ("task_name", "queue", ..., "cache"; exact, case
// matters), or nothing.
std::optional<StepMetadataField> match_step_metadata_field(std::string_view key);

// One record at the reader's position. Throws JsonError.
StepMetadata read_step_metadata(JsonReader& reader);
// One object of step name -> record at the reader's position ("invalid type:
// ..., expected a map" for anything else). Throws JsonError.
StepMetadataMap read_step_metadata_map(JsonReader& reader);
// A whole text; whitespace may surround the object. Throws JsonError.
StepMetadataMap parse_step_metadata_map(std::string_view text);

}  // namespace tarvel
