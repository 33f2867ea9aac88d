#include "model/text_limits.h"

#include <fmt/format.h>

#include "common/error.h"

namespace tarvel {

bool text_fits(std::string_view text, size_t max_bytes) noexcept {
  return text.size() <= max_bytes && text.find('\0') == std::string_view::npos;
}

void check_text(std::string_view argument, std::string_view text, size_t max_bytes) {
  // The length first: it is known without reading a text of megabytes.
  if (text.size() > max_bytes) {
    throw QueueError::config(
        fmt::format("{} must be at most {} bytes (got {})", argument, max_bytes, text.size()));
  }
  if (text.find('\0') != std::string_view::npos) {
    throw QueueError::config(fmt::format("{} must not contain a NUL character", argument));
  }
}

}  // namespace tarvel
