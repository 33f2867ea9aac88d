/*
 * Computes SHA-1 in lower-case hex and gives each LuaScript the digest of its source when it is
 * constructed. sha1_hex feeds each whole 64-byte block to sha1_block, then pads the remaining
 * bytes into one or two final blocks, then prints the five state words as hex.
 */
#include "storage/redis/lua_script.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tarvel {
namespace {

constexpr uint32_t rotl(uint32_t v, int n) {
  // n must stay within 1..31, because a shift by 32 is undefined; the calls here use 1, 5 and 30.
  return (v << n) | (v >> (32 - n));
}

void sha1_block(std::array<uint32_t, 5>& h, const unsigned char* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f;
    uint32_t k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::string sha1_hex(std::string_view data) {
  std::array<uint32_t, 5> h = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t full = data.size() / 64;
  for (size_t i = 0; i < full; ++i) sha1_block(h, bytes + 64 * i);

  // Padding: 0x80, zeros, then the message length in bits (big-endian) so the
  // tail fills one or two whole blocks.
  unsigned char tail[128] = {};
  size_t rem = data.size() % 64;
  if (rem != 0) std::memcpy(tail, bytes + 64 * full, rem);
  tail[rem] = 0x80;
  // With rem 55, the 0x80 goes at byte 55 and the length fills bytes 56..63, so one block is
  // enough; with rem 56 the length no longer fits and a second block is needed.
  size_t tail_len = rem < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  sha1_block(h, tail);
  if (tail_len == 128) sha1_block(h, tail + 64);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(40, '0');
  for (int i = 0; i < 5; ++i) {
    // With j 0 the top nibble is taken first, so each word prints big-endian.
    for (int j = 0; j < 8; ++j) out[8 * i + j] = kHex[(h[i] >> (28 - 4 * j)) & 0xF];
  }
  return out;
}

// The digest reads source_, not the moved-from parameter; this works only while source_ is
// declared before sha1_.
LuaScript::LuaScript(std::string source) : source_(std::move(source)), sha1_(sha1_hex(source_)) {}

}  // namespace tarvel
