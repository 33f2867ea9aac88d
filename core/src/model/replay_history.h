// ReplayHistoryEntry: one replay of a job, as the replay history keeps it.
//
// A replay is a new job enqueued as a copy of an earlier one; the entry links
// the two and keeps what each produced. A plain value, as in storage/job.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/bytes.h"

namespace tarvel {

// Field order is the order of the stored row and of the whole-row select
// list of replay_history.
struct ReplayHistoryEntry {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  int64_t replayed_at = 0;  // Unix ms
  std::optional<Bytes> original_result;
  std::optional<Bytes> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;

  bool operator==(const ReplayHistoryEntry&) const = default;
};

}  // namespace tarvel
