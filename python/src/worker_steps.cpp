// WorkerSteps: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// A worker's store handle and claim owner for step sessions.
struct WorkerStepsState {};

const ClassSpec g_spec = {
    "tarvel._tarvel",
    "WorkerSteps",
    nullptr,
    "The storage handle and execution claim one worker opens its steps under.",
    basicsize_of<WorkerStepsState>(),
    &dealloc_instance<WorkerStepsState>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& worker_steps_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
