// The executor client: its settings, the attach handshake, and the running
// handle with its wait, drain and shutdown.
//
// attach_handshake turns a connected transport into an AttachedSession:
// hello out (capabilities + "lease"), one hello_ack back within
// handshake_timeout, speaking protocol 1. start_executor_threads builds the
// link (link.h) and starts four threads: the pool's run ("runtime"), the
// result thread, the heartbeat thread and the reader. executor_shutdown
// drains, waits up to shutdown_budget for every job taken to be reported,
// shuts the socket down and joins the threads only when they are done
// (otherwise it leaves them to end on their own: a joinable thread is never
// destroyed, it is detached).
//
// Every wait here is a poll at 20 ms; a deadline past the clock's range
// means no deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "model/job.h"
#include "worker/dispatch_pool.h"
#include "worker/executor/transport.h"
#include "worker/fd_stream.h"
#include "worker/protocol_error.h"

namespace tarvel {

inline constexpr const char* kExecutorLogTarget = "tarvel_core::worker::executor";

struct ExecutorConfig {
  std::string executor_id;  // "{sdk}-executor-{uuid v7}" by default
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  std::vector<std::string> capabilities;  // "lease" is added by the handshake
  std::optional<std::string> token;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // The connection's send timeout, and the longest a frame once begun may
  // take to arrive whole.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds shutdown_budget = std::chrono::seconds(30);
  std::chrono::nanoseconds step_ack_timeout = std::chrono::seconds(30);
  uint64_t side_channel_capacity = 4096;  // 0 is taken as 1
  uint32_t slots = 1;
};

ExecutorConfig executor_config_new(std::string sdk, std::string version);

// Why a handshake failed.
struct AttachError {
  enum class Kind : uint8_t { Io, Protocol, Refused };
  Kind kind = Kind::Refused;
  std::string io_text;     // Io: the transport error's text
  ProtocolError protocol;  // Protocol

  // "attach transport failed: {}", the ProtocolError's text, or "the
  // scheduler refused the attach (check the attach token)".
  std::string text() const;
};

struct AttachedSession {
  ExecutorConfig config;
  std::string scheduler_id;
  std::string peer;
  std::vector<std::string> scheduler_capabilities;
  SplitConnection connection;
};

// Sends hello, reads one frame. Consumes the transport; on failure the
// connection is closed.
std::variant<AttachedSession, AttachError> attach_handshake(ExecutorTransport transport, ExecutorConfig config);

class AttachedLink;

// The running executor: its threads (runtime, results, heartbeat, reader),
// the link and the pool.
struct ExecutorHandle {
  struct Thread;
  std::vector<std::unique_ptr<Thread>> threads;
  std::chrono::nanoseconds shutdown_budget{};
  std::shared_ptr<AttachedLink> link;
  std::shared_ptr<DispatchPool> pool;

  ExecutorHandle();
  // Detaches threads that were not joined.
  ~ExecutorHandle();
  ExecutorHandle(const ExecutorHandle&) = delete;
  ExecutorHandle& operator=(const ExecutorHandle&) = delete;
};

// The link over a session (it takes the session's writer and control
// operations) and the receiving end of its dispatch queue. The pool is made
// after the link, so that it can hold it, and both go to
// start_executor_threads.
struct ExecutorParts {
  std::shared_ptr<AttachedLink> link;
  Receiver<Job> dispatch;
};
ExecutorParts executor_link_new(AttachedSession& session);

// Attaches the link's lease table to the pool, then starts the four
// threads; the pool's run starts on the first of them.
std::unique_ptr<ExecutorHandle> start_executor_threads(AttachedSession session, ExecutorParts parts,
                                                       std::shared_ptr<DispatchPool> pool);

// True once the session has ended; false when `timeout` passed first.
bool executor_wait(const ExecutorHandle& handle, std::chrono::nanoseconds timeout);
// Drains, asks the pool to stop, waits within the budget, disconnects,
// joins when done.
void executor_shutdown(std::unique_ptr<ExecutorHandle> handle);

}  // namespace tarvel
