// Bytes: an owned, opaque byte buffer (payloads, results, step results).
//
// The core never looks inside these buffers; the host produces and reads
// them. Kept in its own header so row types, records and codecs share one
// spelling.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvel {

using Bytes = std::vector<uint8_t>;

}  // namespace tarvel
