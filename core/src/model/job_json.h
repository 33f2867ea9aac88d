// The stored JSON documents of Job, JobError and CircuitBreakerState.
//
// The Redis backend stores exactly these texts (job:<id>, archived:<id>,
// the job-error lists, cb:<task>), and Lua scripts on the server read some of
// their members (status by variant name, retry_count, namespace), so the
// layout is a contract:
//
//   - one compact object (no whitespace), members named and ordered as the
//     record's fields are declared, every member present, absent optional
//     values as null;
//   - payload and result as arrays of decimal byte values, [104,105], [] for
//     none;
//   - status as its variant name ("Pending" ... "Cancelled");
//   - half_open_success_rate as the shortest decimal that reads back as the
//     same double (0.8), null when not finite.
//
// Reading accepts members in any order and whitespace between tokens, skips
// unknown members, and also accepts the positional array form. It refuses a
// member given twice, a missing required member, a value of the wrong JSON
// type (a status given as its code, bytes given as a string, a float in an
// integer field), anything after the document, and nesting beyond the
// reader's limit.
//
// Job, read: id, queue, task_name, payload, status, priority, created_at,
// scheduled_at, retry_count, max_retries, timeout_ms and cancel_requested are
// required; the other optionals read as absent when missing; has_deps reads
// false when missing (null is refused). status also reads from the one-member
// object {"Pending":null}.
// JobError, read: all five members required.
// CircuitBreakerState, read: task_name, state, failure_count, threshold,
// window_ms and cooldown_ms are required; the three instants read as absent
// when missing; half_open_max_probes defaults to 5, half_open_success_rate to
// 0.8, the three half-open counters to 0.
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "model/breaker_state.h"
#include "model/job.h"

namespace tarvel {

// The enumerations' JSON variant tables: JobStatus ("Pending" ...) and
// StepKind ("run", "sleep").
const JsonEnum& job_status_json_enum();
const JsonEnum& step_kind_json_enum();

// Field tables, for documents that embed these records.
const JsonRecord<Job>& job_json_record();
const JsonRecord<JobError>& job_error_json_record();
const JsonRecord<CircuitBreakerState>& circuit_breaker_state_json_record();

// Appends the JSON string of the status's variant name, e.g. "Pending".
void serialize_job_status(JobStatus status, std::string& out);

void serialize_job(const Job& job, std::string& out);
void serialize_job_error(const JobError& error, std::string& out);
void serialize_circuit_breaker_state(const CircuitBreakerState& state, std::string& out);

Job job_from_json(std::string_view bytes);
JobError job_error_from_json(std::string_view bytes);
CircuitBreakerState circuit_breaker_state_from_json(std::string_view bytes);

}  // namespace tarvel
