// PyJob: the host's snapshot of one job.
//
// A PyJob holds twenty of the Job record's fields, copied out of storage's
// answer when the object is made; it never reads storage again. The five
// fields cancel_requested, expires_at, result_ttl_ms, has_deps and
// debounce_key are dropped. Objects are made only natively: the host cannot
// construct one, and every attribute is read-only.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/ref.h"
#include "model/job.h"

namespace tarvel::py {

struct PyJobFields {
  std::string id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  JobStatus status = JobStatus::Pending;
  int32_t priority = 0;
  int64_t created_at = 0;
  int64_t scheduled_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> completed_at;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
};

// Moves the carried fields out of `job`.
PyJobFields py_job_fields(Job&& job);
// The field sets of `jobs`, same length and order.
std::vector<PyJobFields> gather_job_records(std::vector<Job>&& jobs);

// A new PyJob holding `fields`. On failure the fields are released and the
// host error is thrown.
Ref new_py_job_object(PyJobFields&& fields);
// A list of new PyJob objects in the order given; no partial list escapes.
Ref jobs_to_pylist(std::vector<PyJobFields>&& jobs);
// The keyset page shape: (list of PyJob, next cursor or None).
Ref jobs_page_to_pytuple(std::vector<PyJobFields>&& jobs,
                         const std::optional<std::string>& next_cursor);

}  // namespace tarvel::py
