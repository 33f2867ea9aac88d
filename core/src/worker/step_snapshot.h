// The step snapshot: a job's committed steps and their results in one byte
// string, sent ahead of the job to a process that runs it without access to
// its storage, and read back there as the step session's recorded steps.
//
// Byte layout (snapshot_entry.h describes the entries):
//   metadata line   one compact JSON array of SnapshotEntry, in seq order;
//                   never holds a line feed
//   line feed       byte 10
//   result area     the results of the entries whose "result_len" is not
//                   null, each exactly that many bytes, in entry order
// Nothing follows; the carrier frame gives the total length. A step with an
// empty result has result_len 0 and reads back as a present, empty result;
// one with none has null. Zero bytes stand for "no steps" wherever a
// snapshot is optional; the writer always writes at least "[]\n".
//
// The reader checks the layout, not the sequence: the step session refuses
// seqs that do not run 0, 1, 2, ... when it opens. Pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/records.h"

namespace tarvel {

Bytes build_step_snapshot(const std::vector<StepRecord>& steps);

// The records a snapshot holds, each carrying `job_id`. Throws QueueError
// StepUnavailable (a later attempt with a fresh dispatch may do better): no
// metadata line, an unreadable one, a result area shorter than an entry
// claims, or bytes no entry claims. Nothing is returned partly.
std::vector<StepRecord> parse_step_snapshot(std::string_view job_id, std::string_view snapshot);

}  // namespace tarvel
