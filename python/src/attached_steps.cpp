// AttachedSteps: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// One attached job's relay, job frame and step snapshot.
struct AttachedStepsState {};

// No constructor yet: until one is described here the host cannot create
// instances. The constructor to come: AttachedSteps(relay, job_frame,
// snapshot, supported).
const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "AttachedSteps",
    .doc = "The channel one attached job opens its durable steps over.",
    .basicsize = basicsize_of<AttachedStepsState>(),
    .dealloc = &dealloc_instance<AttachedStepsState>,
};

}  // namespace

ClassSlot& attached_steps_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
