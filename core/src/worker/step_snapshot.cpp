/*
 * Builds a snapshot by turning each StepRecord into a SnapshotEntry whose result_len is the size
 * of its result, writing the entries as one JSON line, and then appending every present result in
 * order. Parsing splits at the first line feed, reads the entries, and cuts each claimed result
 * off the front of the remaining bytes.
 */
#include "worker/step_snapshot.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "worker/snapshot_entry.h"

namespace tarvel {

Bytes build_step_snapshot(const std::vector<StepRecord>& steps) {
  std::vector<SnapshotEntry> entries;
  entries.reserve(steps.size());
  for (const StepRecord& r : steps) {
    entries.push_back(SnapshotEntry{r.seq, r.step_key, r.kind,
                                    r.result ? std::optional<uint64_t>(r.result->size()) : std::nullopt,
                                    r.wake_at, r.created_at});
  }
  std::string meta;
  meta.reserve(128);
  try {
    write_snapshot_entries(entries, meta);
  } catch (const JsonError&) {
    meta = "[]";  // a key the writer cannot encode; the job then replays nothing
  }
  Bytes out(meta.begin(), meta.end());
  out.push_back('\n');
  for (const StepRecord& r : steps) {
    if (r.result) out.insert(out.end(), r.result->begin(), r.result->end());
  }
  return out;
}

std::vector<StepRecord> parse_step_snapshot(std::string_view job_id, std::string_view snapshot) {
  // The first line feed ends the metadata, because the writer escapes any line feed inside texts.
  const size_t newline = snapshot.find('\n');
  if (newline == std::string_view::npos) {
    throw QueueError::unavailable(fmt::format("the step snapshot for job {} has no metadata line", job_id));
  }
  std::vector<SnapshotEntry> entries;
  try {
    entries = snapshot_entries_from_json(snapshot.substr(0, newline));
  } catch (const JsonError& e) {
    throw QueueError::unavailable(
        fmt::format("the step snapshot for job {} has an unreadable metadata line: {}", job_id, e.text()));
  }
  std::string_view rest = snapshot.substr(newline + 1);
  std::vector<StepRecord> records;
  records.reserve(entries.size());
  for (SnapshotEntry& e : entries) {
    StepRecord r{std::string(job_id), e.seq,     std::move(e.step_key), e.kind,
                 std::nullopt,        e.wake_at, e.created_at};
    if (e.result_len) {
      // This check comes before the cast below, so a length beyond the range of size_t never
      // reaches it. With 3 bytes left and a result_len of 5, the error reads "(3 of 5 bytes)".
      if (*e.result_len > rest.size()) {
        throw QueueError::unavailable(
            fmt::format("the step snapshot for job {} is truncated at step {} ({} of {} bytes)", job_id,
                        r.step_key, rest.size(), *e.result_len));
      }
      const size_t len = static_cast<size_t>(*e.result_len);
      r.result = Bytes(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
      rest.remove_prefix(len);
    }
    records.push_back(std::move(r));
  }
  // Every byte must be claimed. Two entries with lengths 2 and 0 over a 3-byte area leave 1 byte,
  // and the parse fails.
  if (!rest.empty()) {
    throw QueueError::unavailable(
        fmt::format("the step snapshot for job {} carries {} byte(s) no step claims", job_id, rest.size()));
  }
  return records;
}

}  // namespace tarvel
