// StepSleepOutcome: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// What a durable sleep came to.
struct StepSleepOutcomeState {};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "StepSleepOutcome",
    .doc = "Outcome of a sleep, as the shell sees it.",
    .basicsize = basicsize_of<StepSleepOutcomeState>(),
    .dealloc = &dealloc_instance<StepSleepOutcomeState>,
};

}  // namespace

ClassSlot& step_sleep_outcome_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
