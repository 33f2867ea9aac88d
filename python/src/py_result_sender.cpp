// PyResultSender: the host class and its native state.
#include "binding/class.h"
#include "classes.h"

namespace tarvel::py {

namespace {

// A sender end of a worker's result channel.
struct PyResultSenderState {};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyResultSender",
    .doc =
        "Sends the results of tasks run by the host's async executor into a worker's result "
        "channel.",
    .basicsize = basicsize_of<PyResultSenderState>(),
    .dealloc = &dealloc_instance<PyResultSenderState>,
};

}  // namespace

ClassSlot& py_result_sender_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
