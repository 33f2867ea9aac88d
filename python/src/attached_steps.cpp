// AttachedSteps: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// One attached job's relay, job frame and step snapshot.
struct AttachedStepsState {};

const ClassSpec g_spec = {
    "tarvel._tarvel",
    "AttachedSteps",
    "AttachedSteps(relay, job_frame, snapshot, supported)",
    "The channel one attached job opens its durable steps over.",
    basicsize_of<AttachedStepsState>(),
    &dealloc_instance<AttachedStepsState>,
    // No constructor yet: until one is set here the host cannot create
    // instances, and the signature is not shown.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ClassSlot& attached_steps_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
