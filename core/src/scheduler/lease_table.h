// LeaseTable: the scheduler's in-memory map from a job in flight to the
// lease token of the claim it runs under. The prefork pool shares it (by
// shared_ptr) and checks each job-scoped message of a child against it, so
// a message of an older claim of the same job is told apart from the
// current one. Nothing of it is stored: a process that ends drops its
// leases with it, and the claim rows in storage stay authoritative.
//
// A lease token is the claim epoch written as its 8 big-endian bytes in
// URL-safe Base64 without padding: always 11 characters of A-Z a-z 0-9 - _.
//
// Invariant: at most one token per job id; set() replaces an older one.
//
// Thread safety: every method may be called from any thread at any time;
// each holds the table's one mutex only for its single insert, removal or
// lookup, and no method calls out while holding it. A method interrupted
// by an exception (only allocation can throw) leaves the table as it was
// before that method or after it, never in between.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvel {

// The lease token of a claim epoch.
std::string lease_token(int64_t epoch);

inline constexpr size_t kLeaseTokenLength = 11;

// The claim epoch a lease token stands for; absent for a text that is not
// a token.
std::optional<int64_t> lease_epoch(std::string_view token);

class LeaseTable {
 public:
  LeaseTable() = default;
  LeaseTable(const LeaseTable&) = delete;
  LeaseTable& operator=(const LeaseTable&) = delete;

  // The job's lease is now `token`; an earlier token of the job is dropped.
  // Called when the scheduler registers a job in flight.
  void set(std::string job_id, std::string token);

  // Drops the job's lease whatever its token (a claimed job that could not
  // be handed to the pool).
  void remove(std::string_view job_id);

  // Drops the job's lease only when its token is `token`, byte for byte, and
  // says whether it did; a newer claim's lease is kept. Called when an
  // in-flight entry is released with the token it was registered under.
  bool remove_if(std::string_view job_id, std::string_view token);

  // A copy of the job's token, if it holds a lease.
  std::optional<std::string> get(std::string_view job_id) const;

  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> tokens_;  // guarded by mutex_
};

}  // namespace tarvel
