/*
 * Encodes claim epochs as lease tokens and back, and keeps the per-job token map behind a single
 * mutex; each table method takes the lock for one map operation.
 */
#include "scheduler/lease_table.h"

#include <array>
#include <utility>
#include <vector>

#include "common/base64.h"

namespace tarvel {

std::string lease_token(int64_t epoch) {
  // Negative epochs go through the unsigned cast and come back unchanged from lease_epoch, so the
  // round trip holds for every int64 value.
  const auto bits = static_cast<uint64_t>(epoch);
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Byte 0 takes the top 8 bits: epoch 1 gives seven zero bytes followed by 0x01.
    bytes[i] = static_cast<uint8_t>(bits >> (8 * (7 - i)));
  }
  return base64url_encode(bytes);
}

std::optional<int64_t> lease_epoch(std::string_view token) {
  // The length check turns away any text that is not 11 characters before the decoder is called.
  if (token.size() != kLeaseTokenLength) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes = base64url_decode(token);
  if (!bytes || bytes->size() != 8) return std::nullopt;
  uint64_t bits = 0;
  for (uint8_t b : *bytes) bits = (bits << 8) | b;
  return static_cast<int64_t>(bits);
}

void LeaseTable::set(std::string job_id, std::string token) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.insert_or_assign(std::move(job_id), std::move(token));
}

// Keys are built before the mutex is taken, so it is held for the lookup
// alone.

void LeaseTable::remove(std::string_view job_id) {
  const std::string key(job_id);
  std::lock_guard<std::mutex> lock(mutex_);
  tokens_.erase(key);
}

bool LeaseTable::remove_if(std::string_view job_id, std::string_view token) {
  const std::string key(job_id);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tokens_.find(key);
  // A different token means a newer claim replaced the lease, and that lease is kept.
  if (it == tokens_.end() || it->second != token) return false;
  tokens_.erase(it);
  return true;
}

std::optional<std::string> LeaseTable::get(std::string_view job_id) const {
  const std::string key(job_id);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

size_t LeaseTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_.size();
}

}  // namespace tarvel
