/*
 * Parses, reads, checks and writes a store's contract floor through setting functions the caller
 * supplies. Stored text goes through a UTF-8-aware white-space trim, then a decimal parse that
 * throws a config error on anything but an unsigned 32-bit number. Reading and checking both build
 * on that parse, and writing accepts only levels this build can itself use.
 */
#include "storage/migrations/contract_floor.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/quote.h"

namespace tarvel {
namespace {

bool is_unicode_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
size_t sequence_length(std::string_view text, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = b(i);
  size_t len = 0;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // A lead that promises more bytes than remain gives 0; each following byte must have the
  // 10xxxxxx form and adds six bits, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 with length 2.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return len;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // Leading.
  size_t start = 0;
  while (start < text.size()) {
    uint32_t cp = 0;
    const size_t len = sequence_length(text, start, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    start += len;
  }
  text.remove_prefix(start);
  // Trailing: step back over continuation bytes to the sequence's lead.
  while (!text.empty()) {
    size_t lead = text.size() - 1;
    // Steps back over at most three continuation bytes; for text ending in E3 80 80 the lead lands
    // three bytes from the end.
    while (lead > 0 && text.size() - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    uint32_t cp = 0;
    const size_t len = sequence_length(text, lead, cp);
    // Trims only when the sequence found runs exactly to the end, so a truncated sequence or a
    // stray continuation byte ends the loop instead of cutting a partial character.
    if (len != text.size() - lead || !is_unicode_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace

uint32_t parse_contract_floor(std::string_view stored) {
  std::string_view digits = trim_unicode_white_space(stored);
  // The sign is dropped only after trimming, so " +7 " gives 7 while "+" alone or "++7" still
  // fails below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value never passes 4294967295 × 10 + 9 and cannot
    // wrap; "4294967296" fails on its last digit, and "0002" gives 2.
    if (value > UINT32_MAX) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    // Fourteen blanks after the semicolon are part of the fixed text.
    throw QueueError::config(
        fmt::format("{} holds {}, which is not a contract level;              set it to a whole number to "
                    "repair the floor",
                    kContractFloorKey, debug_quote(stored)));
  }
  return static_cast<uint32_t>(value);
}

uint32_t read_contract_floor(const SettingReader& get_setting) {
  const std::optional<std::string> stored = get_setting(kContractFloorKey);
  // An absent key counts as this build's level; a present but empty or malformed value throws from
  // the parse instead.
  if (!stored) return kBuildContractLevel;
  return parse_contract_floor(*stored);
}

void require_contract_level(uint32_t floor) {
  if (floor > kBuildContractLevel) {
    throw QueueError::contract_unsupported(floor, kBuildContractLevel);
  }
}

void check_contract_floor(const SettingReader& get_setting) {
  const std::optional<std::string> stored = get_setting(kContractFloorKey);
  if (!stored) return;
  require_contract_level(parse_contract_floor(*stored));
}

void write_contract_floor(const SettingWriter& set_setting, uint32_t level) {
  // With the oldest and build levels both 2, only level 2 gets past these two checks.
  if (level < kOldestContractLevel) {
    throw QueueError::config(
        fmt::format("cannot require contract {}: {} is the oldest level any build speaks, so a lower floor "
                    "admits nothing extra and only obscures the dial",
                    level, kOldestContractLevel));
  }
  if (level > kBuildContractLevel) {
    throw QueueError::config(fmt::format(
        "cannot require contract {}: this build speaks contract {}, so the write would lock it out "
        "of its own storage",
        level, kBuildContractLevel));
  }
  set_setting(kContractFloorKey, fmt::format("{}", level));
}

}  // namespace tarvel
