// AttachedExecutor: a running attachment to a remote scheduler, the native
// state behind the host's Executor class.
//
// Constructing one parses the attach address, connects (10 s per attempt),
// shakes hands, builds the pool that runs the jobs (prefork children, or
// whatever a factory makes), joins the pool and the executor through the
// link, and starts the executor's threads. Every failure is thrown from
// here, before anything runs:
//   - std::invalid_argument: slots 0 ("slots must be at least 1") or no task
//     ("no tasks are registered on this app, so the executor would never be
//     sent any work"); nothing is connected;
//   - ExecutorAttachError: the address text is refused (the parser's own
//     message), the scheduler cannot be reached ("could not reach the
//     scheduler at {}: {}"), it refuses the attach ("the scheduler refused
//     the attach (check the attach token)") or the handshake fails ("could
//     not attach to {}: {}"). The connection is closed.
//
// Then: wait() until the session ends (the scheduler shut it down or closed
// the connection, or stop() was called), stop() to take no more work, and
// shutdown() to drain what is in flight within 30 s, disconnect and join.
// Destroying an object that was not shut down leaves its threads running
// (detached) until the scheduler ends the session.
//
// Thread-safety: every member may be called from any thread. wait(),
// stop(), is_running() and shutdown() take the object's handle lock, which
// wait() holds for its whole wait: a caller that holds a lock a finishing
// wait() needs (the host's interpreter lock) must release it before calling
// any of the four. shutdown() holds the handle lock only to take the handle
// out. The getters take no lock. Every member blocks; none calls back into
// the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "worker/dispatch_pool.h"
#include "worker/executor_link.h"

namespace tarvel {

struct ExecutorHandle;
struct ExecutorConfig;

// An attach that failed; what() is the whole message.
class ExecutorAttachError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the pool factory learns of the attach.
struct ExecutorPoolRequest {
  uint32_t slots = 1;
  // The scheduler offered "steps": the pool relays durable step commits.
  bool relays_steps = false;
  std::string scheduler_id;
  std::string executor_id;
};

// Builds the pool that runs the executor's jobs. `link` is the executor's
// link: a pool with relay cells installs it there before returning, so no
// job runs without it. Throwing ends the attach (the text is quoted).
using ExecutorPoolFactory =
    std::function<std::shared_ptr<DispatchPool>(const ExecutorPoolRequest& request, std::shared_ptr<ExecutorLink> link)>;

// The arguments of an attach. tasks, slots, token and executor_id go into
// the hello; an absent executor_id becomes "python-executor-{uuid v7}".
struct ExecutorAttachOptions {
  std::string address;
  std::vector<std::string> tasks;
  uint32_t slots = 1;
  std::optional<std::string> token;
  std::optional<std::string> executor_id;
};

class AttachedExecutor {
 public:
  // Attaches and runs the jobs in `slots` prefork children started with
  // `app_path` (the interpreter: TARVEL_PYTHON when set, else
  // `default_interpreter`, else "python").
  AttachedExecutor(ExecutorAttachOptions options, std::string app_path,
                   std::optional<std::string> default_interpreter = std::nullopt);
  // Attaches and runs the jobs in the pool `factory` builds.
  AttachedExecutor(ExecutorAttachOptions options, ExecutorPoolFactory factory);
  // For tests and tools that tune the pacing: `config` as made by
  // executor_config_new (client.h), its fields set as wished.
  AttachedExecutor(std::string_view address, ExecutorConfig config, ExecutorPoolFactory factory);

  // Detaches the threads unless shutdown() ran.
  ~AttachedExecutor();
  AttachedExecutor(const AttachedExecutor&) = delete;
  AttachedExecutor& operator=(const AttachedExecutor&) = delete;

  // Waits at most `timeout_ms` (any value: a wait past the clock's range
  // has no end but is still checked every 20 ms) for the session to end.
  // True when it has ended, or after shutdown().
  bool wait(uint64_t timeout_ms);
  // No further jobs: jobs sent now are declined, a heartbeat with 0 free
  // slots is sent, the pool is asked to stop and the session counts as
  // ended. Jobs in flight still run and are reported. Idempotent.
  void stop();
  // Whether the session is open (not after stop(), shutdown() or the end of
  // the session from the scheduler's side).
  bool is_running();
  // Drains (at most 30 s for what is in flight), disconnects, and joins the
  // threads when everything was reported. Idempotent.
  void shutdown();

  const std::string& scheduler_id() const noexcept { return scheduler_id_; }
  const std::string& executor_id() const noexcept { return executor_id_; }
  // "unix:{path}" or "tcp:{address}" of the connected peer.
  const std::string& peer() const noexcept { return peer_; }
  // The scheduler's capabilities, as its hello_ack listed them.
  const std::vector<std::string>& scheduler_capabilities() const noexcept { return capabilities_; }

 private:
  std::string scheduler_id_;
  std::string executor_id_;
  std::string peer_;
  std::vector<std::string> capabilities_;
  std::mutex handle_mutex_;
  std::unique_ptr<ExecutorHandle> handle_;  // guarded by handle_mutex_; empty after shutdown()
};

}  // namespace tarvel
