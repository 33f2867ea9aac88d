/*
 * Computes the worker's registry fingerprint by sorting and deduplicating the task names, then
 * hashing each as its length followed by its bytes.
 */
#include "worker/registry_fingerprint.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace tarvel {
namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

void feed(uint64_t& hash, unsigned char byte) {
  hash ^= byte;
  hash *= kFnvPrime;  // unsigned: wraps modulo 2^64
}

}  // namespace

std::optional<std::string> registry_fingerprint(std::vector<std::string> names) {
  // std::string compares as unsigned bytes (char_traits<char>::compare is
  // memcmp-like), a prefix first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.empty()) return std::nullopt;
  uint64_t hash = kFnvOffsetBasis;
  for (const std::string& name : names) {
    const uint64_t length = name.size();
    // The length goes in big-endian, high byte first: a 3-byte name feeds seven zero bytes, then
    // 3.
    for (int shift = 56; shift >= 0; shift -= 8) feed(hash, static_cast<unsigned char>(length >> shift));
    for (char c : name) feed(hash, static_cast<unsigned char>(c));
  }
  // Zero-padded, so the result is always 16 hex digits.
  return fmt::format("{:016x}", hash);
}

}  // namespace tarvel
