/*
 * Converts between StepKind and its names: strict parsing of variant names, and a lenient reading
 * of stored kind text.
 */
#include "model/step_kind.h"

namespace tarvel {

std::string_view step_kind_variant_name(StepKind kind) {
  return kind == StepKind::Sleep ? "sleep" : "run";
}

std::optional<StepKind> parse_step_kind_variant(std::string_view name) {
  if (name == "run") return StepKind::Run;
  if (name == "sleep") return StepKind::Sleep;
  return std::nullopt;
}

StepKind step_kind_from_text(std::string_view text) {
  // Unlike parse_step_kind_variant, this never fails: "Sleep" or "" both read as Run.
  return text == "sleep" ? StepKind::Sleep : StepKind::Run;
}

}  // namespace tarvel
