#include "common/base64.h"
#include "common/rng.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, KnownVectorsInBothStyles) {
  struct Case {
    std::string_view raw, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"hi", "aGk=", "aGk"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    const auto raw = bytes_of(c.raw);
    EXPECT_EQ(base64_encode(raw, kBase64Standard), c.standard);
    EXPECT_EQ(base64url_encode(raw), c.url);
    EXPECT_EQ(base64_decode(c.standard, kBase64Standard), raw) << c.standard;
    EXPECT_EQ(base64url_decode(c.url), raw) << c.url;
  }
}

TEST(Base64, EightByteEpochIsElevenUrlCharacters) {
  const std::vector<uint8_t> epoch{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(base64url_encode(epoch), "f_________8");
  const std::vector<uint8_t> one{0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(base64url_encode(one), "AAAAAAAAAAE");
}

TEST(Base64, RefusesEverythingTheEncoderCannotProduce) {
  const std::string_view bad_url[] = {
      "A",       // impossible length
      "AAAAA",   // impossible length
      "Zh",      // trailing bits set ("f" is "Zg")
      "Zm9",     // trailing bits set ("fo" is "Zm8")
      "Zg==",    // padding in the unpadded style
      "Zm9v+",   // standard alphabet character
      "Zm9v/w",  // standard alphabet character
      "Zm 9v",   // whitespace
      "Zm9v\n",  // line break
      std::string_view("Zm\0v", 4),
  };
  for (const auto& t : bad_url) EXPECT_EQ(base64url_decode(t), std::nullopt) << t;

  const std::string_view bad_standard[] = {
      "Zg",        // padding missing
      "Zm8",       // padding missing
      "Zg=",       // short padding
      "Zg===",     // too much padding
      "Z===",      // three pad characters
      "====",      // padding only
      "Zh==",      // trailing bits set
      "Zm9=",      // trailing bits set
      "Zg==Zg==",  // padding inside
      "Z=g=",      // padding inside
      "-_-_",      // URL-safe alphabet character
      "aGk= ",     // trailing blank
  };
  for (const auto& t : bad_standard) {
    EXPECT_EQ(base64_decode(t, kBase64Standard), std::nullopt) << t;
  }
}

TEST(Base64, RandomBytesRoundTrip) {
  for (size_t len = 0; len < 40; ++len) {
    std::vector<uint8_t> raw(len);
    for (auto& b : raw) b = static_cast<uint8_t>(random_u64());
    for (const Base64Style style : {kBase64Url, kBase64Standard}) {
      const std::string text = base64_encode(raw, style);
      EXPECT_EQ(text.size(), style.padded ? (len + 2) / 3 * 4 : (len * 4 + 2) / 3);
      EXPECT_EQ(base64_decode(text, style), raw);
    }
  }
}

}  // namespace
}  // namespace tarvel
