// PyJob: the host's snapshot of one job.
//
// A PyJob holds the Job record storage answered when the object was made;
// it never reads storage again. Its attributes read twenty of the record's
// fields; cancel_requested, expires_at, result_ttl_ms, has_deps and
// debounce_key are held but not shown. Objects are made only natively: the
// host cannot construct one, and every attribute is read-only.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/ref.h"
#include "model/job.h"

namespace tarvel::py {

// A new PyJob holding `job`. On failure the job is released and the host
// error is thrown.
Ref new_py_job_object(Job&& job);
// A list of new PyJob objects in the order given; no partial list escapes.
Ref jobs_to_pylist(std::vector<Job>&& jobs);

}  // namespace tarvel::py
