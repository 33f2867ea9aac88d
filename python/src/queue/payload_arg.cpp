/*
 * Reads a host payload into Bytes, taking bytes and bytearray whole and other sequences one int at
 * a time.
 */
#include "queue/payload_arg.h"

#include <cstdint>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"

namespace tarvel::py {

void payload_from_host(PyObject* obj, Bytes& out) {
  if (PyBytes_Check(obj)) {
    from_host(obj, out);
    return;
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    out.assign(data, data + PyByteArray_GET_SIZE(obj));
    return;
  }
  // Built in a local, so a refused item leaves `out` unchanged.
  Bytes bytes;
  for_each_sequence_item(obj, [&](PyObject* item) {
    const auto value = extract<int64_t>(item);
    // For example 256 or -1 raises; 0 and 255 are kept.
    if (value < 0 || value > 255) {
      throw HostError(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    bytes.push_back(static_cast<uint8_t>(value));
  });
  out = std::move(bytes);
}

}  // namespace tarvel::py
