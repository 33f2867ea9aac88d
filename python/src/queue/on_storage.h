// How a PyQueue method calls its store.
//
// A storage operation may wait (on a pooled connection, on a server), so it
// runs without the interpreter lock; the work done without the lock must not
// touch the host object. on_storage therefore borrows the queue shared,
// copies what every operation needs out of its state (the Storage handle,
// cheap to copy, and the queue's namespace), and runs the operation on the
// copies with the lock released.
#pragma once

#include <Python.h>

#include <type_traits>

#include "binding/class.h"
#include "binding/gil.h"
#include "model/namespace_scope.h"
#include "queue/py_queue.h"
#include "storage/storage.h"

namespace tarvel::py {

// Runs `op(storage)`, or `op(storage, scope)` when the operation takes the
// queue's namespace, for the queue `self`, and returns what `op` returns.
// A body that reads more of the queue or refuses an argument before the call
// takes its own borrow first, so that a refused borrow is still the first
// error; borrows nest.
template <typename Op>
auto on_storage(PyObject* self, Op&& op) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  Storage storage = state.storage;
  const NamespaceScope scope = state.scope;
  return without_gil([&] {
    if constexpr (std::is_invocable_v<Op&, const Storage&>) {
      return op(storage);
    } else {
      return op(storage, scope);
    }
  });
}

}  // namespace tarvel::py
