/*
 * Tests for step-key derivation, text clipping and idempotency keys. A step without a key becomes
 * "name#occurrence" and a keyed step becomes "name:key". Each refusal must be a QueueError of
 * Config kind with a fixed text. Names are capped at 128 bytes and keys at 256, counted in UTF-8
 * bytes, and any text quoted in a message is clipped to 48 characters plus an ellipsis. The derive
 * helper folds success and refusal into one Outcome, so each case table compares both with plain
 * equality.
 */
#include "step/key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel {
namespace {

// The error text of a refused derivation, or the key it produced.
struct Outcome {
  // Empty when the derivation was refused.
  std::string key;
  // Empty when the derivation succeeded.
  std::string error;
};

// Every refusal must be of Config kind; any other exception type escapes and fails the test.
Outcome derive(std::string_view name, std::optional<std::string_view> key, uint32_t occurrence) {
  try {
    return {derive_step_key(name, key, occurrence), ""};
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Config);
    return {"", e.what()};
  }
}

// Concatenates piece times; 0 gives the empty string.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The largest uint32 occurrence is printed in full, with no wrap.
TEST(StepKey, DerivesNumberedAndKeyedForms) {
  struct Case {
    std::string name;
    std::optional<std::string> key;
    uint32_t occurrence;
    std::string expected;
  };
  // A ':' or '#' inside a key is accepted as is; only the name is checked for them.
  const Case cases[] = {
      {"fetch", std::nullopt, 0, "fetch#0"},
      {"fetch", std::nullopt, 3, "fetch#3"},
      {"fetch", std::nullopt, 4294967295u, "fetch#4294967295"},
      {"fetch", "a:b", 0, "fetch:a:b"},
      // An explicit key wins; the occurrence is not part of it.
      {"fetch", "a:b", 7, "fetch:a:b"},
      {"charge", "order-17", 0, "charge:order-17"},
      {"fetch", "x#1", 0, "fetch:x#1"},
  };
  for (const Case& c : cases) {
    // The view points into c.key, which outlives the call.
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    const Outcome out = derive(c.name, key, c.occurrence);
    EXPECT_EQ(out.error, "") << c.name;
    EXPECT_EQ(out.key, c.expected) << c.name;
  }
}

TEST(StepKey, RefusesNamesAndKeysWithFixedTexts) {
  // 48 bytes ending in '#': short enough to be quoted whole.
  const std::string name48 = repeat("n", 47) + "#";
  // 49 bytes: the quote is clipped to 48 'n's plus an ellipsis, so the offending '#' itself is cut
  // from the message.
  const std::string name49 = repeat("n", 48) + "#";
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string error;
  };
  // The empty-name check comes before any key check: "" with the key "k" still reports the name.
  const Case cases[] = {
      {"", std::nullopt, "config error: a step name must not be empty"},
      {"", "k", "config error: a step name must not be empty"},
      {"a#b", std::nullopt,
       "config error: step name 'a#b' contains '#', which separates a name from its key"},
      {"a:b", std::nullopt,
       "config error: step name 'a:b' contains ':', which separates a name from its key"},
      // '#' is searched first over the whole name.
      {"a:b#c", std::nullopt,
       "config error: step name 'a:b#c' contains '#', which separates a name from its key"},
      {"fetch", "",
       "config error: step 'fetch' was given an empty key; omit the key to number it by "
       "occurrence"},
      {repeat("n", 129), std::nullopt,
       "config error: step name '" + repeat("n", 48) + "\u2026' is 129 bytes, over the 128 byte limit"},
      {"fetch", repeat("k", 300),
       "config error: key '" + repeat("k", 48) +
           "\u2026' of step 'fetch' is 300 bytes, over the 256 byte limit"},
      {name48, std::nullopt,
       "config error: step name '" + name48 + "' contains '#', which separates a name from its key"},
      {name49, std::nullopt,
       "config error: step name '" + repeat("n", 48) +
           "\u2026' contains '#', which separates a name from its key"},
  };
  // Occurrence 0 throughout, since refusals do not depend on it.
  for (const Case& c : cases) {
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    const Outcome out = derive(c.name, key, 0);
    EXPECT_EQ(out.error, c.error) << c.name;
  }
}

// 64 "é" make 128 bytes and pass. One more byte gives 129 and is refused, and the quote clips to
// 48 "é" (96 bytes), so clipping counts characters while the limit counts bytes.
TEST(StepKey, LimitsCountUtf8Bytes) {
  // "é" is two bytes: 64 of them fill the name limit exactly.
  const std::string name128 = repeat("\u00e9", 64);
  EXPECT_EQ(derive(name128, std::nullopt, 0).key, name128 + "#0");
  const std::string name129 = name128 + "x";
  EXPECT_EQ(derive(name129, std::nullopt, 0).error, "config error: step name '" + repeat("\u00e9", 48) +
                                                        "\u2026' is 129 bytes, over the 128 byte limit");

  // A key of exactly 256 bytes is accepted and joined as "s:" + key.
  EXPECT_EQ(derive("s", repeat("k", 256), 0).key, "s:" + repeat("k", 256));
  EXPECT_EQ(
      derive("s", repeat("k", 257), 0).error,
      "config error: key '" + repeat("k", 48) + "\u2026' of step 's' is 257 bytes, over the 256 byte limit");
  // 129 three-byte characters: 387 bytes, clipped by characters.
  EXPECT_EQ(derive("s", repeat("\u20ac", 129), 0).error,
            "config error: key '" + repeat("\u20ac", 48) +
                "\u2026' of step 's' is 387 bytes, over the 256 byte limit");
}

// Texts of up to 48 characters come back unchanged; longer ones keep 48 and gain "…". The empty
// text stays empty.
TEST(StepKey, ClipsByCharacters) {
  EXPECT_EQ(clip_step_text(""), "");
  EXPECT_EQ(clip_step_text(repeat("a", 48)), repeat("a", 48));
  EXPECT_EQ(clip_step_text(repeat("a", 49)), repeat("a", 48) + "\u2026");
  // A four-byte character counts once.
  EXPECT_EQ(clip_step_text(repeat("\U0001F600", 48)), repeat("\U0001F600", 48));
  EXPECT_EQ(clip_step_text(repeat("\U0001F600", 50)), repeat("\U0001F600", 48) + "\u2026");
}

// The run key, a ':', then the step key. An empty step key still gets the colon.
TEST(StepKey, IdempotencyKeyJoinsRunAndStepKeys) {
  EXPECT_EQ(idempotency_key_for("J1", "fetch#0"), "J1:fetch#0");
  EXPECT_EQ(idempotency_key_for("J1", ""), "J1:");
}

}  // namespace
}  // namespace tarvel
