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
// The stored text: "fanout" or "log".
std::string_view topic_mode_text(TopicMode mode);

// The mode a caller names: exactly "fanout" or "log"; any other text (case
// variants included) throws QueueError (Config) with the text "unknown
// subscription mode '{text}' (expected 'fanout' or 'log')".
TopicMode parse_subscription_mode(std::string_view text);

// An ephemeral (non-durable) subscription names the worker that owns it:
// without one, throws QueueError (Config) with the text "an ephemeral
// subscription (durable=false) requires owner_worker_id".
void check_subscription_owner(bool durable, bool has_owner);

// Only log topics are declared, with no negative retention: throws
// QueueError (Config) with 'only "log" topics are declarable, got {mode's
// display name}' or, for a log topic, "topic retention_ms must be
// non-negative" (0 is accepted). The mode is checked first.
void check_topic_declaration(TopicMode mode, std::optional<int64_t> retention_ms);

// The mode of a stored subscription document that has none.
std::string default_subscription_mode();

// A subscription index member "topic|subscription": the texts before and
// after the first "|" (either may be empty; the second may hold more "|");
// absent without a "|".
std::optional<std::pair<std::string, std::string>> split_at_pipe(std::string_view text);

}  // namespace tarvel
