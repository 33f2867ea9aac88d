// StepSession: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// One attempt's step session; made by open_step_session.
struct StepSessionState {};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "StepSession",
    .doc = "One attempt's durable steps.",
    .basicsize = basicsize_of<StepSessionState>(),
    .dealloc = &dealloc_instance<StepSessionState>,
};

}  // namespace

ClassSlot& step_session_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
