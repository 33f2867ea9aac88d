/*
 * Turns attach options into a running AttachedExecutor. host_config checks the options and builds
 * the hello settings. The main constructor then parses the address, connects, shakes hands, asks a
 * pool factory (by default one that makes prefork pools) for a pool wired to the new link, and
 * starts the executor threads. Every failure before the threads start is thrown as
 * ExecutorAttachError, or as std::invalid_argument from host_config. wait, stop and is_running
 * work under handle_mutex_. shutdown takes the handle out under that lock, then drains and joins
 * outside it.
 */
#include "worker/executor/executor.h"

#include <fmt/format.h>

#include <limits>

#include "common/log.h"
#include "worker/executor/client.h"
#include "worker/executor/link.h"
#include "worker/executor/transport.h"
#include "worker/prefork/pool.h"
#include "worker/protocol.h"

namespace tarvel {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr const char* kHostLogTarget = "_tarvel::executor";

ExecutorConfig host_config(ExecutorAttachOptions& options) {
  // Both checks run before any connection is tried, so bad options never reach the network.
  if (options.slots == 0) throw std::invalid_argument("slots must be at least 1");
  if (options.tasks.empty()) {
    throw std::invalid_argument("no tasks are registered on this app, so the executor would never be sent any work");
  }
  // Fields not set below keep what executor_config_new gives them, including every timeout and the
  // side channel capacity.
  ExecutorConfig config = executor_config_new("python", "2.0.0");
  if (options.executor_id) config.executor_id = std::move(*options.executor_id);
  config.tasks = std::move(options.tasks);
  config.slots = options.slots;
  config.token = std::move(options.token);
  // The host advertises only steps; the handshake adds "lease" to this list itself.
  config.capabilities = {std::string(kCapSteps)};
  return config;
}

// Each call makes a prefork pool with one child per slot, using the captured app path and
// interpreter.
ExecutorPoolFactory prefork_factory(std::string app_path, std::optional<std::string> default_interpreter) {
  return [app_path = std::move(app_path), default_interpreter = std::move(default_interpreter)](
             const ExecutorPoolRequest& request, std::shared_ptr<ExecutorLink> link) -> std::shared_ptr<DispatchPool> {
    PreforkOptions options;
    options.child_count = request.slots;
    options.app_path = app_path;
    options.relays_steps = request.relays_steps;
    options.default_interpreter = default_interpreter;
    std::shared_ptr<PreforkPool> pool = PreforkPool::create(std::move(options));
    if (!request.relays_steps) {
      log_info(kHostLogTarget,
               "[tarvel] scheduler {} advertises no step store; durable steps on executor {} will be refused rather "
               "than run un-memoized",
               request.scheduler_id, request.executor_id);
    }
    // The link is copied into the side channel relay before it is moved into the step relay, so
    // both relays hold it; swapping these two lines would hand the first one an empty pointer.
    pool->set_side_channel_relay(link);
    pool->set_step_relay(std::move(link));
    return pool;
  };
}

}  // namespace

// host_config moves tasks, token and executor_id out of options but never touches address, which
// the delegated constructor still reads.
AttachedExecutor::AttachedExecutor(ExecutorAttachOptions options, std::string app_path,
                                   std::optional<std::string> default_interpreter)
    : AttachedExecutor(options.address, host_config(options),
                       prefork_factory(std::move(app_path), std::move(default_interpreter))) {}

AttachedExecutor::AttachedExecutor(ExecutorAttachOptions options, ExecutorPoolFactory factory)
    : AttachedExecutor(options.address, host_config(options), std::move(factory)) {}

AttachedExecutor::AttachedExecutor(std::string_view address_text, ExecutorConfig config, ExecutorPoolFactory factory) {
  AttachAddress address;
  try {
    // A rejected address keeps the parser's own message, with no endpoint prefix.
    address = parse_attach_address(address_text);
  } catch (const TransportError& e) {
    throw ExecutorAttachError(e.what());
  }
  const std::string where = attach_endpoint_display(address);
  std::optional<ExecutorTransport> transport;
  try {
    transport.emplace(connect_attach_address(address, kConnectTimeout));
  } catch (const TransportError& e) {
    throw ExecutorAttachError(fmt::format("could not reach the scheduler at {}: {}", where, e.what()));
  }
  auto shaken = attach_handshake(std::move(*transport), std::move(config));
  if (auto* error = std::get_if<AttachError>(&shaken)) {
    // A refusal is reported without the endpoint, so the message points at the token rather than
    // at the address.
    if (error->kind == AttachError::Kind::Refused) throw ExecutorAttachError(error->text());
    throw ExecutorAttachError(fmt::format("could not attach to {}: {}", where, error->text()));
  }
  // session lives inside shaken, so it stays valid until the end of the constructor.
  AttachedSession& session = std::get<AttachedSession>(shaken);
  ExecutorParts parts = executor_link_new(session);
  ExecutorPoolRequest request;
  request.slots = session.config.slots;
  const auto& caps = session.scheduler_capabilities;
  // Steps are relayed only when the scheduler's hello_ack listed kCapSteps.
  request.relays_steps = std::find(caps.begin(), caps.end(), kCapSteps) != caps.end();
  request.scheduler_id = session.scheduler_id;
  request.executor_id = session.config.executor_id;
  std::shared_ptr<DispatchPool> pool;
  try {
    // The link exists at this point but no thread has started, so a factory exception leaves
    // nothing running.
    pool = factory(request, parts.link);
  } catch (const std::exception& e) {
    throw ExecutorAttachError(fmt::format("could not attach to {}: {}", where, e.what()));
  }
  // These copies are taken before the session is moved into start_executor_threads, because the
  // getters read them later without the lock.
  scheduler_id_ = session.scheduler_id;
  executor_id_ = session.config.executor_id;
  peer_ = session.peer;
  capabilities_ = session.scheduler_capabilities;
  handle_ = start_executor_threads(std::move(session), std::move(parts), std::move(pool));
}

AttachedExecutor::~AttachedExecutor() = default;

bool AttachedExecutor::wait(uint64_t timeout_ms) {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (!handle_) return true;
  // kMaxMillis is the largest millisecond count whose nanosecond value still fits in int64. For
  // example, timeout_ms = UINT64_MAX becomes nanoseconds::max(), which executor_wait treats as no
  // deadline.
  constexpr uint64_t kMaxMillis = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000);
  const std::chrono::nanoseconds timeout = timeout_ms > kMaxMillis
                                               ? std::chrono::nanoseconds::max()
                                               : std::chrono::milliseconds(static_cast<int64_t>(timeout_ms));
  return executor_wait(*handle_, timeout);
}

void AttachedExecutor::stop() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  if (!handle_) return;
  // stop leaves handle_ in place, so wait and shutdown still work after it; mark_draining does
  // nothing on a second call.
  handle_->link->mark_draining();
  handle_->pool->request_stop();
}

bool AttachedExecutor::is_running() {
  std::lock_guard<std::mutex> lock(handle_mutex_);
  return handle_ && !handle_->link->closed();
}

// The handle is moved out under the lock, so a second shutdown finds it empty and returns. The
// long drain runs after the lock is released, but it can only begin once any running wait() has
// let go of the lock.
void AttachedExecutor::shutdown() {
  std::unique_ptr<ExecutorHandle> handle;
  {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    handle = std::move(handle_);
  }
  if (!handle) return;
  handle->link->mark_draining();
  handle->pool->request_stop();
  executor_shutdown(std::move(handle));
}

}  // namespace tarvel
