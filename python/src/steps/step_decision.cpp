// StepDecision: what begin_run decided for one run step.
#include "binding/class.h"
#include "module/classes.h"
#include "steps/step_classes.h"

namespace tarvel::py {

namespace {

using State = StepDecisionState;

// Only memoized, step_key and idempotency_key get getters; pending has none, so the host cannot
// read or change it and can only hand the decision back to commit_run, which reads it natively.
PyGetSetDef g_getset[] = {
    readonly_member<State, &State::memoized>(
        "memoized", "The step's stored result, or `None` when the closure must run."),
    readonly_member<State, &State::step_key>(
        "step_key", "Identity of this step — `name#occurrence`, or the explicit key."),
    readonly_member<State, &State::idempotency_key>("idempotency_key",
                                                    "The key to hand the downstream service for this step."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "StepDecision",
    .doc = "What `begin_run` decided, and the token `commit_run` needs back.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .getset = g_getset,
};

}  // namespace

// One slot per process, built from g_spec on the first call and reused after that.
ClassSlot& step_decision_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// Moves the state begin_run built into a new instance of the class.
Ref new_step_decision(StepDecisionState state) {
  return new_instance(step_decision_class(), std::move(state));
}

}  // namespace tarvel::py
