// The registry fingerprint a worker record carries: a short hash of the
// names of the tasks the worker can run, so that workers of one deployment
// can be told from those running other code.
//
// 16 lower-case hex digits of a 64-bit FNV-1a hash over the names sorted by
// their bytes (unsigned, a prefix first) without duplicates, each fed as its
// byte length (8 bytes, big-endian) and then its bytes. The length prefix
// keeps {"ab", "c"} apart from {"a", "bc"}. Absent when there is no name.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvel {

std::optional<std::string> registry_fingerprint(std::vector<std::string> names);

}  // namespace tarvel
