// How a topic delivers its messages: to one job per subscription (fanout),
// or kept for readers as well (log).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel {

// Stored as the text "fanout" or "log"; named in messages by its display
// name.
enum class TopicMode : int32_t {
  Fanout = 0,
  Log = 1,
};

// The display name: "Fanout" or "Log".
std::string_view fmt_topic_mode(TopicMode mode);
// The mode of a stored mode text: Log exactly when the text is the three
// bytes "log"; every other text (case variants and "fanout" included) is
// Fanout.
TopicMode topic_mode_from_text(std::string_view text);

// A mode a host passes: exactly "fanout" or "log"; another text throws
// QueueError::config "unknown subscription mode '{}' (expected 'fanout' or
// 'log')".
TopicMode parse_subscription_mode(std::string_view text);

// The mode of a stored subscription document that has none.
std::string default_subscription_mode();

// A subscription index member "topic|subscription": the texts before and
// after the first "|" (either may be empty; the second may hold more "|");
// absent without a "|".
std::optional<std::pair<std::string, std::string>> split_at_pipe(std::string_view text);

}  // namespace tarvel
