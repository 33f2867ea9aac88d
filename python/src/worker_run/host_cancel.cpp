/*
 * Sets the running attempt's cancel flag by calling tarvel.context._request_cancel(job_id,
 * retry_count) under a newly taken interpreter lock. It returns true only when that call answers
 * true; any failure clears the error and gives false.
 */
#include "worker_run/host_cancel.h"

#include <Python.h>

#include "binding/convert.h"
#include "binding/gil.h"
#include "binding/ref.h"

namespace tarvel::py {

bool request_host_cancel(const std::string& job_id, int32_t retry_count) noexcept {
  GilAcquire gil(ThreadStateUse::PerAcquisition);
  try {
    Ref context = Ref::check(PyImport_ImportModule("tarvel.context"));
    Ref done = Ref::check(PyObject_CallMethod(context.get(), "_request_cancel", "OO", to_host(job_id).get(),
                                              to_host(retry_count).get()));
    return PyObject_IsTrue(done.get()) == 1;
  } catch (...) {
    park_if_ended_by_interpreter();
    PyErr_Clear();
    return false;
  }
}

}  // namespace tarvel::py
