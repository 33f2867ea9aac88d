#include "model/topic_mode.h"

namespace tarvel {

std::string_view fmt_topic_mode(TopicMode mode) {
  return mode == TopicMode::Log ? "Log" : "Fanout";
}

TopicMode topic_mode_from_text(std::string_view text) {
  return text == "log" ? TopicMode::Log : TopicMode::Fanout;
}

}  // namespace tarvel
