/*
 * Converts topic modes between enum values, display names and stored text, and validates
 * subscription and topic declarations. Reading stored text is lenient, while modes that callers
 * name are checked strictly.
 */
#include "model/topic_mode.h"

#include <fmt/format.h>

#include "common/error.h"

namespace tarvel {

std::string_view fmt_topic_mode(TopicMode mode) {
  return mode == TopicMode::Log ? "Log" : "Fanout";
}

TopicMode topic_mode_from_text(std::string_view text) {
  // Lenient on purpose: any stored text other than exactly "log" reads as Fanout, so no stored
  // document fails over its mode.
  return text == "log" ? TopicMode::Log : TopicMode::Fanout;
}

std::string_view topic_mode_text(TopicMode mode) {
  return mode == TopicMode::Log ? "log" : "fanout";
}

TopicMode parse_subscription_mode(std::string_view text) {
  if (text == "fanout") return TopicMode::Fanout;
  if (text == "log") return TopicMode::Log;
  // Unlike topic_mode_from_text, an unknown name here is refused. For example, "Log" throws
  // instead of reading as Fanout.
  throw QueueError::config(fmt::format("unknown subscription mode '{}' (expected 'fanout' or 'log')", text));
}

void check_subscription_owner(bool durable, bool has_owner) {
  if (!durable && !has_owner) {
    throw QueueError::config("an ephemeral subscription (durable=false) requires owner_worker_id");
  }
}

void check_topic_declaration(TopicMode mode, std::optional<int64_t> retention_ms) {
  if (mode != TopicMode::Log) {
    // The message uses the display name, for example "got Fanout".
    throw QueueError::config(fmt::format("only \"log\" topics are declarable, got {}", fmt_topic_mode(mode)));
  }
  // A missing retention means no bound. Zero passes this check.
  if (retention_ms && *retention_ms < 0) throw QueueError::config("topic retention_ms must be non-negative");
}

std::string default_subscription_mode() { return "fanout"; }

std::optional<std::pair<std::string, std::string>> split_at_pipe(std::string_view text) {
  const size_t pipe = text.find('|');
  if (pipe == std::string_view::npos) return std::nullopt;
  // The text is split at the first pipe only: "a|b|c" gives ("a", "b|c"), "|" gives ("", ""), and
  // "abc" gives nullopt.
  return std::pair<std::string, std::string>(text.substr(0, pipe), text.substr(pipe + 1));
}

}  // namespace tarvel
