// Step names and step keys: how a durable step is identified inside its job.
//
// A task names each step. Within one attempt, steps of one name without an
// explicit key are numbered by occurrence; a step given an explicit key is
// identified by that key instead:
//
//   numbered step   name '#' occurrence     fetch#0, fetch#1
//   keyed step      name ':' key            charge:order-17
//
// Invariant: a valid name holds neither '#' nor ':', so the two forms never
// collide and the name is always the text before the first '#' or ':'. Keys
// may hold any character.
//
// Every refusal is a QueueError of kind Config; nothing here touches storage.
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

// Limits in UTF-8 bytes, fixed by the stored format of step keys.
inline constexpr size_t kStepNameMaxBytes = 128;
inline constexpr size_t kStepKeyMaxBytes = 256;
// Characters (Unicode scalar values) of a name or key quoted in a message.
inline constexpr size_t kStepTextClipChars = 48;

// The form in which every durable-step message quotes a name or key: the text
// itself when it has at most 48 characters, else its first 48 characters and
// "…". Expects UTF-8; counts characters, never bytes.
std::string clip_step_text(std::string_view text);

// Refuses an empty name, one over 128 bytes, and one holding '#' (checked
// first) or ':'. Throws QueueError (Config).
void validate_step_name(std::string_view name);

// The keyed step key "name:key" after checking the name, then the key (not
// empty, at most 256 bytes). Throws QueueError (Config).
std::string validate_step_key(std::string_view name, std::string_view key);

// The numbered step key "name#occurrence" after checking the name. Throws
// QueueError (Config).
std::string derive_numbered_step_key(std::string_view name, uint32_t occurrence);

// A step's key: keyed when `key` is present (the occurrence is then ignored),
// else numbered. Throws QueueError (Config).
std::string derive_step_key(std::string_view name, const std::optional<std::string_view>& key,
                            uint32_t occurrence);

// The identity shared by every retry of one piece of work: the job's id, or
// the id of the job it was retried from out of the dead-letter queue (the
// metadata member "__origin_job_id", when it is a non-empty string; metadata
// that does not read as such an object is ignored).
std::string derive_run_key(std::string_view job_id, const std::optional<std::string>& metadata);

// The key a task hands to a downstream service for one step: run key, ':',
// step key. Neither part is validated.
std::string idempotency_key_for(std::string_view run_key, std::string_view step_key);

}  // namespace tarvel
