#include "log_bridge.h"

#include <Python.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "common/log.h"

namespace tarvel::py {

namespace {

// Records the forwarding thread has not taken yet, at most.
constexpr size_t kMaxQueued = 65536;

// The host's numeric level of a facade level.
int host_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 40;
    case LogLevel::Warn:
      return 30;
    case LogLevel::Info:
      return 20;
    case LogLevel::Debug:
      return 10;
    case LogLevel::Trace:
      return 5;
  }
  return 10;
}

class HostLogBridge final : public LogSink {
 public:
  // Takes over a reference to logging.getLogger, kept for the process.
  explicit HostLogBridge(Ref get_logger) : get_logger_(get_logger.release()) {}

  LogLevel max_level() const override { return LogLevel::Debug; }

  bool enabled(LogLevel level, std::string_view target) const override {
    std::lock_guard<std::mutex> lock(levels_mutex_);
    const auto it = levels_.find(target);
    return it == levels_.end() || host_level(level) >= it->second;
  }

  void write(LogLevel level, std::string_view target, std::string_view message) override {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (stopping_ || queue_.size() >= kMaxQueued) return;
      queue_.push_back({level, std::string(target), std::string(message)});
      ++accepted_;
    }
    queue_cv_.notify_one();
  }

  void start() {
    owner_pid_ = getpid();
    thread_ = std::thread([this] { run(); });
    std::lock_guard<std::mutex> lock(queue_mutex_);
    running_ = true;
  }

  // With the interpreter lock held (the atexit hook): forwards what is
  // queued, then ends the thread. Later records are dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!running_ || stopping_) return;
      stopping_ = true;
    }
    queue_cv_.notify_all();
    // A forked child has no forwarding thread to wait for.
    if (getpid() != owner_pid_) return;
    GilRelease released;
    thread_.join();
  }

  void flush() {
    uint64_t target = 0;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!running_ || getpid() != owner_pid_) return;
      target = accepted_;
    }
    GilRelease released;
    std::unique_lock<std::mutex> lock(queue_mutex_);
    done_cv_.wait(lock, [&] { return finished_ >= target || exited_; });
  }

 private:
  struct Record {
    LogLevel level;
    std::string target;
    std::string message;
  };

  void run() noexcept {
    try {
      for (;;) {
        std::deque<Record> batch;
        {
          std::unique_lock<std::mutex> lock(queue_mutex_);
          queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
          if (queue_.empty()) break;  // stopping, and nothing left to forward
          batch.swap(queue_);
        }
        // The lock is taken holding nothing else. Once finalization has
        // begun it can no longer be taken safely; the batch is dropped.
        if (!interpreter_finalizing()) {
          const PyGILState_STATE gil = PyGILState_Ensure();
          for (const Record& record : batch) forward(record);
          PyGILState_Release(gil);
        }
        {
          std::lock_guard<std::mutex> lock(queue_mutex_);
          finished_ += batch.size();
        }
        done_cv_.notify_all();
      }
    } catch (...) {
      // Out of memory while moving records: forwarding ends, writers keep
      // queueing up to the bound.
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      exited_ = true;
    }
    done_cv_.notify_all();
  }

  // With the interpreter lock held, on the forwarding thread only.
  void forward(const Record& record) noexcept {
    try {
      PyObject* logger = logger_for(record.target);
      if (!logger) return;
      const int level = host_level(record.level);
      {
        std::lock_guard<std::mutex> lock(levels_mutex_);
        const auto it = levels_.find(record.target);
        if (it != levels_.end() && level < it->second) return;
      }
      Ref text = Ref::check(PyUnicode_DecodeUTF8(record.message.data(),
                                                 static_cast<Py_ssize_t>(record.message.size()),
                                                 "replace"));
      Ref result = Ref::steal(PyObject_CallMethod(logger, "log", "iO", level, text.get()));
      if (!result) PyErr_Clear();
    } catch (...) {
      PyErr_Clear();
    }
  }

  // The cached host logger of a target, looked up (with its effective level)
  // on first use; null when the lookup fails (retried on the next record).
  PyObject* logger_for(const std::string& target) {
    const auto it = loggers_.find(target);
    if (it != loggers_.end()) return it->second;
    Ref name = Ref::check(PyUnicode_FromString(host_logger_name(target).c_str()));
    Ref logger = Ref::check(PyObject_CallOneArg(get_logger_, name.get()));
    Ref level = Ref::check(PyObject_CallMethod(logger.get(), "getEffectiveLevel", nullptr));
    const long effective = PyLong_AsLong(level.get());
    if (effective == -1 && PyErr_Occurred()) throw_host_error_set();
    {
      std::lock_guard<std::mutex> lock(levels_mutex_);
      levels_.emplace(target, static_cast<int>(effective));
    }
    return loggers_.emplace(target, logger.release()).first->second;
  }

  PyObject* get_logger_;

  mutable std::mutex levels_mutex_;
  std::map<std::string, int, std::less<>> levels_;
  // Touched only by the forwarding thread, with the interpreter lock held.
  // The loggers are kept for the process.
  std::map<std::string, PyObject*, std::less<>> loggers_;

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable done_cv_;
  std::deque<Record> queue_;
  uint64_t accepted_ = 0;
  uint64_t finished_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  pid_t owner_pid_ = 0;
  std::thread thread_;
};

// The installed bridge. Guarded by the interpreter lock. Deliberately never
// destroyed: the facade's own reference dies with the process's static
// objects, and the bridge must not be torn down then.
std::shared_ptr<HostLogBridge>* g_bridge = nullptr;

PyObject* stop_forwarding(PyObject*, PyObject*) noexcept {
  return guarded([] {
    if (g_bridge) (*g_bridge)->stop();
    return none().release();
  });
}

PyMethodDef g_stop_def = {"_stop_log_forwarding", &stop_forwarding, METH_NOARGS, nullptr};

[[noreturn]] void fail_init() {
  // The underlying failure, if any, becomes the cause of the fixed error.
  PyObject* cause = take_current_exception();
  PyErr_SetString(PyExc_RuntimeError, "Failed to initialize python logging");
  if (cause) {
    PyObject* error = take_current_exception();
    PyException_SetCause(error, cause);  // takes over `cause`
    restore_exception(error);
  }
  throw HostErrorSet();
}

}  // namespace

void init_host_logging() {
  if (g_bridge) return;
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) fail_init();
  Ref get_logger = Ref::steal(PyObject_GetAttrString(logging.get(), "getLogger"));
  if (!get_logger) fail_init();
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) fail_init();
  Ref stop_fn = Ref::steal(PyCFunction_New(&g_stop_def, nullptr));
  if (!stop_fn) fail_init();

  auto bridge = std::make_shared<HostLogBridge>(std::move(get_logger));
  // A sink installed earlier (by anyone) stays; this bridge is then dropped.
  if (!install_log_sink_once(bridge)) return;
  g_bridge = new std::shared_ptr<HostLogBridge>(bridge);
  bridge->start();
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop_fn.get()));
  if (!registered) {
    // Without the hook the thread could outlive the interpreter: stop it now.
    PyObject* failure = take_current_exception();
    bridge->stop();
    restore_exception(failure);
    fail_init();
  }
}

void flush_host_logging() {
  if (g_bridge) (*g_bridge)->flush();
}

}  // namespace tarvel::py
