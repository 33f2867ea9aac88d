// The payload argument of the enqueue, publish and periodic methods.
#pragma once

#include <Python.h>

#include "model/bytes.h"

namespace tarvel::py {

// Bytes or a bytearray as they are; any other sequence (never a str) item by
// item, each an int from 0 to 255 (OverflowError "out of range integral type
// conversion attempted" otherwise).
void payload_from_host(PyObject* obj, Bytes& out);

}  // namespace tarvel::py
