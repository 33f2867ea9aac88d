// StepDecision: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// What begin_run decided for one run step.
struct StepDecisionState {};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "StepDecision",
    .doc = "What `begin_run` decided, and the token `commit_run` needs back.",
    .basicsize = basicsize_of<StepDecisionState>(),
    .dealloc = &dealloc_instance<StepDecisionState>,
};

}  // namespace

ClassSlot& step_decision_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
