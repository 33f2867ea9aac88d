// StepSleepOutcome: what a durable sleep came to.
#include "binding/class.h"
#include "module/classes.h"
#include "steps/step_classes.h"

namespace tarvel::py {

namespace {

using State = StepSleepOutcomeState;

// Each getter reads a field of StepSleepOutcomeState and has no setter; the all-null entry ends
// the table, as the Python C API requires.
PyGetSetDef g_getset[] = {
    readonly_member<State, &State::elapsed>(
        "elapsed", "True when the sleep was recorded earlier and its deadline has passed: go on."),
    readonly_member<State, &State::step_key>("step_key", "Identity of this sleep step."),
    readonly_member<State, &State::wake_at>("wake_at",
                                            "The deadline in Unix milliseconds, as storage settled it."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Size and dealloc come from the state type, so each instance holds one StepSleepOutcomeState and
// destroys it when the object is freed.
const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "StepSleepOutcome",
    .doc = "Outcome of a sleep, as the shell sees it.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .getset = g_getset,
};

}  // namespace

// The slot is built from g_spec on the first call and reused after that, so every outcome made by
// new_step_sleep_outcome shares one class.
ClassSlot& step_sleep_outcome_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

Ref new_step_sleep_outcome(StepSleepOutcomeState state) {
  return new_instance(step_sleep_outcome_class(), std::move(state));
}

}  // namespace tarvel::py
