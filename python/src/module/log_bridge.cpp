#include "module/log_bridge.h"

#include <Python.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "common/channel.h"
#include "common/log.h"
#include "common/owned_thread.h"

namespace tarvel::py {

namespace {

// Records the forwarding thread has not taken yet, at most; beyond that new
// records are dropped.
constexpr size_t kMaxQueued = 65536;
// Records forwarded per take of the interpreter lock, at most.
constexpr size_t kMaxBatch = 1024;

constexpr std::string_view kThreadName = "tarvel-logging";
constexpr std::string_view kLogTarget = "tarvel_core::logging";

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

// One entry of the queue: a record, or a flush mark.
struct Item {
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  // Set on a flush mark only. Fulfilled once every item queued before the
  // mark has been handled; an item dropped unhandled breaks the promise,
  // which wakes the flusher as well.
  std::optional<std::promise<void>> flushed;
};

class HostLogBridge final : public LogSink {
 public:
  // Takes over a reference to logging.getLogger, kept for the process.
  explicit HostLogBridge(Ref get_logger) : get_logger_(get_logger.release()) {
    auto [tx, rx] = make_channel<Item>(kMaxQueued);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  LogLevel max_level() const override { return LogLevel::Debug; }

  bool enabled(LogLevel level, std::string_view target) const override {
    std::lock_guard<std::mutex> lock(levels_mutex_);
    const auto it = levels_.find(target);
    return it == levels_.end() || host_level(level) >= it->second;
  }

  // Queues the record; drops it when the queue is full or closed.
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    tx_.try_send(Item{level, std::string(target), std::string(message), std::nullopt});
  }

  // With the interpreter lock held. Records written before the start are
  // queued and forwarded once the thread runs.
  void start() {
    owner_pid_ = getpid();
    thread_ = OwnedThread(
        std::string(kThreadName), std::string(kLogTarget),
        [this, rx = std::move(rx_)](const StopFlag&) mutable { run(rx); },
        // Closing is what ends the thread: it drains the queue, then sees
        // the end.
        [this] { tx_.close(); });
    started_ = true;
  }

  // With the interpreter lock held (the atexit hook): forwards what is
  // queued, then ends the thread. Later records are dropped.
  void stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    tx_.close();
    // A forked child has no forwarding thread to wait for.
    if (getpid() != owner_pid_) return;
    GilRelease released;
    thread_.stop_and_join();
  }

  // With the interpreter lock held: waits, lock released, until every record
  // queued before the call has been handed over (or dropped at shutdown).
  void flush() {
    if (!started_ || getpid() != owner_pid_) return;
    std::promise<void> done;
    std::future<void> handled = done.get_future();
    GilRelease released;
    Item mark;
    mark.flushed = std::move(done);
    // Closed: the thread is ending or gone, and forwards nothing new.
    if (tx_.send(std::move(mark)) != SendResult::Sent) return;
    handled.wait();
  }

 private:
  // The forwarding thread. Ends once the queue is closed and drained; if it
  // ends otherwise (out of memory), the receiver goes with it, so writers
  // see the queue closed and flushers are released.
  void run(Receiver<Item>& rx) {
    std::vector<Item> batch;
    for (;;) {
      RecvResult<Item> next = rx.recv();
      if (!next.value) return;  // closed, and nothing left to forward
      batch.push_back(std::move(*next.value));
      while (batch.size() < kMaxBatch) {
        next = rx.try_recv();
        if (!next.value) break;
        batch.push_back(std::move(*next.value));
      }
      // The lock is taken holding nothing else. Once finalization has
      // begun it can no longer be taken safely; the batch is dropped.
      if (!interpreter_finalizing()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        for (const Item& item : batch) {
          if (!item.flushed) forward(item);
        }
        PyGILState_Release(gil);
      }
      for (Item& item : batch) {
        if (item.flushed) item.flushed->set_value();
      }
      batch.clear();
    }
  }

  // With the interpreter lock held, on the forwarding thread only.
  void forward(const Item& record) noexcept {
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
                                                 static_cast<Py_ssize_t>(record.message.size()), "replace"));
      Ref result = Ref::steal(PyObject_CallMethod(logger, "log", "iO", level, text.get()));
      if (!result) PyErr_Clear();
    } catch (...) {
      park_if_ended_by_interpreter();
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

  // The queue's sending end, used by every writer; constant after
  // construction (the channel itself is thread-safe).
  Sender<Item> tx_;
  // The receiving end until start() hands it to the forwarding thread.
  Receiver<Item> rx_;
  // Guarded by the interpreter lock.
  bool started_ = false;
  bool stopped_ = false;
  pid_t owner_pid_ = 0;
  OwnedThread thread_;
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
