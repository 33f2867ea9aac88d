// The interpreter running this process, which prefork children start with
// unless TARVEL_PYTHON names another.
#pragma once

#include <optional>
#include <string>

namespace tarvel::py {

// sys.executable, if it is a non-empty text. Interpreter lock held.
std::optional<std::string> host_executable();

}  // namespace tarvel::py
