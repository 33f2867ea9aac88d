// The kind of a recorded durable step: a memoized run or a durable sleep.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvel {

// Its variant names are "run" and "sleep".
enum class StepKind : int32_t {
  Run = 0,
  Sleep = 1,
};

// "run" or "sleep".
std::string_view step_kind_variant_name(StepKind kind);
// The kind of a variant name, matched byte for byte.
std::optional<StepKind> parse_step_kind_variant(std::string_view name);
// The kind of a stored kind text: Sleep exactly when the text is the five
// bytes "sleep"; every other text is Run.
StepKind step_kind_from_text(std::string_view text);

}  // namespace tarvel
