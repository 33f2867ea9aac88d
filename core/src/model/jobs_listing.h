// The filters of a job listing: each only when given, all of them applied
// together. The same shape serves offset pages (the cursor ignored) and
// keyset pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/job.h"

namespace tarvel {

struct JobsListing {
  std::optional<JobStatus> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  // Matched as LIKE '%text%', unescaped: "%" and "_" keep their meaning.
  std::optional<std::string> metadata_like;
  std::optional<std::string> error_like;
  std::optional<int64_t> created_after;   // inclusive
  std::optional<int64_t> created_before;  // inclusive
  std::optional<std::string> namespace_;  // optional rule
  // Keyset pages only: the last job of the previous page.
  std::optional<KeysetCursor> cursor;
};

}  // namespace tarvel
