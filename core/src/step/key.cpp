/*
 * Builds and checks the text forms of step identities: a validated name joined by ':' to an
 * explicit key or by '#' to an occurrence number. Run keys come from a job's metadata origin or
 * its id, and idempotency keys join a run key and a step key. Every message quotes names and keys
 * through clip_step_text, which cuts at a character boundary rather than inside a multi-byte
 * sequence.
 */
#include "step/key.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"

namespace tarvel {

namespace {

// A byte of the form 10xxxxxx continues a character and starts none.
bool is_utf8_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string clip_step_text(std::string_view text) {
  // Walk lead bytes; the byte that starts character 49 is where the cut goes.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Example: 50 ASCII characters give the first 48 plus the ellipsis; exactly 48 come back
    // unchanged, since no 49th character starts.
    if (chars == kStepTextClipChars) {
      std::string out(text.substr(0, i));
      out += "\u2026";
      return out;
    }
    ++chars;
  }
  return std::string(text);
}

void validate_step_name(std::string_view name) {
  if (name.empty()) throw QueueError::config("a step name must not be empty");
  // The limit is in bytes: a name of 40 four-byte characters is 160 bytes and is refused.
  if (name.size() > kStepNameMaxBytes) {
    throw QueueError::config(fmt::format("step name '{}' is {} bytes, over the {} byte limit",
                                         clip_step_text(name), name.size(), kStepNameMaxBytes));
  }
  // '#' is looked for across the whole name before ':' is, so a name holding
  // both is reported with '#'.
  for (const char separator : {'#', ':'}) {
    if (name.find(separator) != std::string_view::npos) {
      throw QueueError::config(
          fmt::format("step name '{}' contains '{}', which separates a name from its key",
                      clip_step_text(name), separator));
    }
  }
}

std::string validate_step_key(std::string_view name, std::string_view key) {
  validate_step_name(name);
  // Refused rather than yielding "name:", which would read as a keyed step with no key.
  if (key.empty()) {
    throw QueueError::config(fmt::format(
        "step '{}' was given an empty key; omit the key to number it by occurrence", clip_step_text(name)));
  }
  if (key.size() > kStepKeyMaxBytes) {
    throw QueueError::config(fmt::format("key '{}' of step '{}' is {} bytes, over the {} byte limit",
                                         clip_step_text(key), clip_step_text(name), key.size(),
                                         kStepKeyMaxBytes));
  }
  std::string out;
  out.reserve(name.size() + 1 + key.size());
  out.append(name).push_back(':');
  out.append(key);
  return out;
}

std::string derive_numbered_step_key(std::string_view name, uint32_t occurrence) {
  validate_step_name(name);
  // The occurrence is written in decimal, e.g. "fetch#2"; it is not range checked.
  return fmt::format("{}#{}", name, occurrence);
}

std::string derive_step_key(std::string_view name, const std::optional<std::string_view>& key,
                            uint32_t occurrence) {
  if (key) return validate_step_key(name, *key);
  return derive_numbered_step_key(name, occurrence);
}

std::string idempotency_key_for(std::string_view run_key, std::string_view step_key) {
  std::string out;
  out.reserve(run_key.size() + 1 + step_key.size());
  out.append(run_key).push_back(':');
  out.append(step_key);
  return out;
}

std::string derive_run_key(std::string_view job_id, const std::optional<std::string>& metadata) {
  if (metadata) {
    try {
      const JsonValue doc = parse_json_value(*metadata);
      if (const JsonObject* obj = doc.if_object()) {
        if (const JsonValue* origin = obj->find("__origin_job_id")) {
          // The origin wins only for a non-empty string member of a JSON object; an empty string,
          // another type or a JsonError from parsing falls back to job_id.
          if (const std::string* id = origin->if_string(); id && !id->empty()) return *id;
        }
      }
    } catch (const JsonError&) {
      // Unreadable metadata names no origin.
    }
  }
  return std::string(job_id);
}

}  // namespace tarvel
