// The arguments the listing methods share: the status filter text, the page
// cursor text, the limit checks, and the rule that makes the next cursor
// from the last row of a page. Each refusal is the host's ValueError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/job.h"

namespace tarvel::py {

// "pending", "running", "complete" or "completed", "failed", "dead",
// "cancelled", matched exactly; None gives no filter. Another text raises
// ValueError "Invalid status: {}. Use: pending, running, complete, failed,
// dead, cancelled" with the text unchanged.
std::optional<JobStatus> parse_job_status_filter(const std::optional<std::string>& status);

// None gives no cursor; a text is read by decode_page_cursor, whose refusal
// becomes ValueError with its text ("invalid cursor: {}").
std::optional<KeysetCursor> parse_cursor_arg(const std::optional<std::string>& after);

// ValueError "limit and offset must be non-negative" (offset pages) and
// "limit must be non-negative" (keyset pages).
void check_limit_offset(int64_t limit, int64_t offset);
void check_limit(int64_t limit);

// A page that holds at least `limit` rows, and at least one, carries the
// cursor of its last row; a shorter page none. A full page therefore always
// has a cursor, and the page after the last full one is empty with None.
inline std::optional<std::string> next_cursor(size_t rows, int64_t limit, int64_t last_millis,
                                              std::string_view last_id) {
  if (rows == 0 || static_cast<int64_t>(rows) < limit) return std::nullopt;
  return page_cursor_text(last_millis, last_id);
}

}  // namespace tarvel::py
