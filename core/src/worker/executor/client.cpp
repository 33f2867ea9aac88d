/*
 * Attaches an executor to a scheduler and runs the attached session. attach_handshake splits the
 * transport, sends a hello that always carries the lease capability, and requires a hello_ack with
 * the same protocol version. executor_link_new builds the shared link and a dispatch channel.
 * start_executor_threads starts four threads on that link: the pool runtime, the result sender,
 * the heartbeat and the frame reader. When the reader ends it marks the link draining and stops
 * the pool. executor_shutdown drains within a budget, shuts the socket, and joins the threads only
 * when the results finished.
 */
#include "worker/executor/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/owned_thread.h"
#include "common/uuid.h"
#include "worker/executor/link.h"
#include "worker/frame_codec.h"
#include "worker/job_from_dispatch.h"
#include "worker/protocol.h"
#include "worker/step_snapshot.h"

namespace tarvel {

namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);

// now + `span`, or nothing when that lies past the clock's range.
std::optional<Steady::time_point> deadline_after(std::chrono::nanoseconds span) {
  const auto now = Steady::now();
  // A negative span means the deadline is now.
  if (span.count() < 0) return now;
  // Compared before adding, so now+span cannot overflow; an unreachable deadline becomes nullopt,
  // which passed() never reports as reached.
  if (span >= Steady::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Steady::duration>(span);
}

// Sleeps at most 20 ms, and not past `deadline`.
void nap(std::optional<Steady::time_point> deadline) {
  auto step = std::chrono::duration_cast<Steady::duration>(kPoll);
  // A deadline nearer than 20 ms shrinks the step; one already past gives a non-positive step and
  // no sleep.
  if (deadline) step = std::min(step, *deadline - Steady::now());
  if (step.count() > 0) std::this_thread::sleep_for(step);
}

// No deadline never passes, so such waits end only on their own condition.
bool passed(std::optional<Steady::time_point> deadline) { return deadline && Steady::now() >= *deadline; }

}  // namespace

struct ExecutorHandle::Thread {
  std::string name;
  // Held by shared pointer so the thread's lambda keeps its own reference to the flag.
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

ExecutorHandle::ExecutorHandle() = default;

ExecutorHandle::~ExecutorHandle() {
  for (auto& t : threads) {
    // Threads that executor_shutdown did not join are detached, since destroying a joinable
    // std::thread calls std::terminate.
    if (t && t->thread.joinable()) t->thread.detach();
  }
}

ExecutorConfig executor_config_new(std::string sdk, std::string version) {
  ExecutorConfig config;
  // The id is the sdk, then "-executor-", then a fresh UUIDv7.
  config.executor_id = fmt::format("{}-executor-{}", sdk, new_uuid_v7());
  config.sdk = std::move(sdk);
  config.version = std::move(version);
  return config;
}

std::string AttachError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("attach transport failed: {}", io_text);
    case Kind::Protocol:
      return fmt_protocol_error(protocol);
    case Kind::Refused:
      // Refused falls through to the text after the switch.
      break;
  }
  return "the scheduler refused the attach (check the attach token)";
}

std::variant<AttachedSession, AttachError> attach_handshake(ExecutorTransport transport, ExecutorConfig config) {
  auto io = [](const std::exception& e) { return AttachError{AttachError::Kind::Io, e.what(), {}}; };
  auto protocol = [](ProtocolError e) { return AttachError{AttachError::Kind::Protocol, {}, std::move(e)}; };

  std::string peer = transport.peer_label();
  SplitConnection connection;
  try {
    // split() consumes the transport, so its label is taken first.
    connection = std::move(transport).split();
    connection.control->set_write_timeout(config.write_timeout);
    // Only the handshake read is bounded; the bound is lifted after a good ack so the reader may
    // idle between frames.
    connection.control->set_read_timeout(config.handshake_timeout);
  } catch (const TransportError& e) {
    return io(e);
  }

  std::vector<std::string> capabilities = config.capabilities;
  // The lease capability is added once, never duplicated.
  if (std::find(capabilities.begin(), capabilities.end(), kCapLease) == capabilities.end()) {
    capabilities.emplace_back(kCapLease);
  }
  const ExecutorMessage hello{ExecutorMessage::Hello{config.executor_id, config.sdk, config.version, config.tasks,
                                                      config.slots, kWorkerProtocolVersion, std::move(capabilities),
                                                      config.token}};
  FdByteWriter writer(connection.writer_fd.get(), FdByteWriter::Target::Socket);
  if (WriteResult w = write_executor_frame(writer, hello)) return protocol(*w);

  ProtocolResult<SchedulerFrame> got = read_scheduler_frame(*connection.reader);
  if (!got) {
    // A close in place of the ack counts as the scheduler refusing the attach, not as a protocol
    // fault.
    if (got.error().kind == ProtocolError::Kind::Closed) return AttachError{AttachError::Kind::Refused, {}, {}};
    return protocol(got.error());
  }
  const auto* ack = std::get_if<SchedulerMessage::HelloAck>(&got.value().message.value);
  // The first frame must be a hello_ack carrying this side's protocol version.
  if (!ack) return protocol(ProtocolError::unexpected_frame("hello_ack"));
  if (ack->protocol_version != kWorkerProtocolVersion) {
    return protocol(ProtocolError::version_mismatch(kWorkerProtocolVersion, ack->protocol_version));
  }
  try {
    connection.control->set_read_timeout(std::nullopt);
  } catch (const TransportError& e) {
    return io(e);
  }
  log_info(kExecutorLogTarget, "[tarvel] executor {} attached to scheduler {} at {} with {} slot(s)",
           config.executor_id, ack->scheduler_id, peer, config.slots);
  const auto& caps = ack->capabilities;
  // Without "side_channel" the attach still succeeds; only the notice is logged.
  if (std::find(caps.begin(), caps.end(), "side_channel") == caps.end()) {
    log_info(kExecutorLogTarget,
             "[tarvel] scheduler {} advertises no side-channel; progress and task logs from tasks on executor {} "
             "will be dropped",
             ack->scheduler_id, config.executor_id);
  }
  return AttachedSession{std::move(config), ack->scheduler_id, std::move(peer), ack->capabilities,
                         std::move(connection)};
}

ExecutorParts executor_link_new(AttachedSession& session) {
  const auto& caps = session.scheduler_capabilities;
  AttachedLinkOptions options;
  options.executor_id = session.config.executor_id;
  options.slots = session.config.slots;
  options.step_ack_timeout = session.config.step_ack_timeout;
  options.side_channel_capacity = session.config.side_channel_capacity;
  options.side_channel = std::find(caps.begin(), caps.end(), "side_channel") != caps.end();
  options.steps = std::find(caps.begin(), caps.end(), kCapSteps) != caps.end();
  // At least one slot is assumed, so 0 slots gives capacity 2, and 4 slots gives 8.
  const size_t n = std::max<uint32_t>(session.config.slots, 1);
  auto [dispatch_tx, dispatch_rx] = make_channel<Job>(2 * n);
  auto link = std::make_shared<AttachedLink>(std::move(options), std::move(session.connection.writer_fd),
                                             session.connection.control, std::move(dispatch_tx));
  return ExecutorParts{std::move(link), std::move(dispatch_rx)};
}

namespace {

void reader_loop(FdByteReader& reader, AttachedLink& link, DispatchPool& pool, std::chrono::nanoseconds frame_bound) {
  std::set<std::string> warned;
  const std::string& id = link.executor_id();
  for (;;) {
    // The pause between frames is open; a frame once begun must arrive
    // whole within the bound.
    std::optional<ProtocolResult<FrameOrSkipped>> got;
    try {
      // Waiting for input has no deadline; a failure there becomes an Io protocol error and ends
      // the loop.
      reader.wait_for_input();
    } catch (const IoFailure& e) {
      got.emplace(ProtocolError::io_error(e.error()));
    }
    if (!got) {
      // The bound applies only while one frame is read, and is cleared before the next idle wait.
      reader.set_deadline(deadline_after(frame_bound));
      got.emplace(read_scheduler_frame_or_skip(reader));
      reader.set_deadline(std::nullopt);
    }
    if (!*got) {
      const ProtocolError& error = got->error();
      if (error.kind == ProtocolError::Kind::Closed) {
        log_info(kExecutorLogTarget, "[tarvel] scheduler closed the connection to executor {}", id);
      } else if (!link.draining()) {
        log_warn(kExecutorLogTarget, "[tarvel] executor {} read error: {}", id, fmt_protocol_error(error));
      }
      break;
    }
    FrameOrSkipped& read = got->value();
    if (read.skipped()) {
      // Each unknown frame type is warned about once per connection, then skipped silently.
      if (warned.insert(read.skipped_type).second) {
        log_warn(kExecutorLogTarget,
                 "[tarvel] scheduler sent a '{}' frame executor {} does not know; ignoring it (upgrade the executor "
                 "to use it)",
                 read.skipped_type, id);
      }
      continue;
    }
    SchedulerFrame& frame = *read.frame;
    using S = SchedulerMessage;
    if (std::holds_alternative<S::HelloAck>(frame.message.value)) {
      log_warn(kExecutorLogTarget, "[tarvel] executor {} received a handshake frame mid-stream", id);
    } else if (auto* steps = std::get_if<S::JobSteps>(&frame.message.value)) {
      const std::string_view bytes(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
      try {
        link.store_snapshot(steps->job_id, parse_step_snapshot(steps->job_id, bytes));
      } catch (const QueueError& e) {
        log_warn(kExecutorLogTarget, "[tarvel] executor {} {}", id, e.message());
        // A payload that fails to parse is stored as its error text in place of a snapshot.
        link.store_snapshot(steps->job_id, e.message());
      }
    } else if (auto* ack = std::get_if<S::StepAck>(&frame.message.value)) {
      // Copied out because the ack is moved into answer_step.
      const std::string job_id = ack->job_id;
      const int32_t seq = ack->seq;
      if (!link.answer_step(std::move(*ack))) {
        log_debug(kExecutorLogTarget,
                  "[tarvel] executor {} received a step ack for job {} step {} that nothing was waiting on", id,
                  job_id, seq);
      }
    } else if (auto* cancel = std::get_if<S::Cancel>(&frame.message.value)) {
      pool.cancel_job(cancel->job_id);
    } else if (std::holds_alternative<S::Shutdown>(frame.message.value)) {
      log_info(kExecutorLogTarget, "[tarvel] scheduler asked executor {} to shut down", id);
      // A shutdown request ends the loop the same way a closed connection does.
      break;
    } else if (auto* job = std::get_if<S::Job>(&frame.message.value)) {
      // The middleware list and lease are moved out before conversion; a message that yields no
      // Job is dropped.
      std::vector<std::string> disabled = std::move(job->disabled_middleware);
      std::optional<std::string> lease = std::move(job->lease);
      std::optional<Job> record = job_from_dispatch_message(frame.message, std::move(frame.payload));
      if (record) link.take_job(std::move(*record), std::move(disabled), std::move(lease));
    }
  }
  // Step waiters are cleared, and draining stops the heartbeat. The pool's stopping flag is set,
  // and closed() lets executor_wait return.
  link.clear_step_waiters();
  link.mark_draining();
  pool.request_stop();
  link.set_closed();
}

// Sends the queued task-log lines, oldest first; false when the connection
// failed (the rest is dropped).
bool send_task_logs(AttachedLink& link) {
  for (const TaskLogLine& line : link.take_task_logs()) {
    if (connection_failed(link.send_task_log(line))) return false;
  }
  return true;
}

void result_loop(Receiver<JobResult>& results, AttachedLink& link) {
  for (;;) {
    // Pending progress and task logs go out on every turn, even without a result; any send failure
    // ends the loop.
    if (!link.flush_progress() || !send_task_logs(link)) break;
    // Waits at most 20 ms, so progress and logs are flushed at least that often.
    RecvResult<JobResult> got = results.recv(Steady::now() + kPoll);
    if (got.status == RecvStatus::Received) {
      // What the job said before its end goes out before its end.
      if (!link.flush_progress() || !send_task_logs(link)) break;
      if (connection_failed(link.send_result(std::move(*got.value)))) break;
    } else if (got.status == RecvStatus::Closed) {
      // The last flush on close; the loop ends whatever it returns.
      if (link.flush_progress()) send_task_logs(link);
      break;
    }
  }
  // Nothing more is sent: a pool still reporting must not wait on us.
  results.close();
  if (const uint64_t dropped = link.dropped_task_log_lines()) {
    log_warn(kExecutorLogTarget,
             "[tarvel] executor {} dropped {} task log line(s) that were produced faster than they could be sent",
             link.executor_id(), dropped);
  }
  // Set last, after the close and the drop report; executor_shutdown waits on this flag.
  link.set_results_done();
}

void heartbeat_loop(AttachedLink& link, std::chrono::nanoseconds interval) {
  for (;;) {
    const auto deadline = deadline_after(interval);
    // The interval is cut into naps of at most 20 ms, so a drain is noticed within that time.
    while (!passed(deadline)) {
      if (link.draining()) return;
      nap(deadline);
    }
    if (link.draining()) return;
    // A failed heartbeat send ends only this thread.
    if (connection_failed(link.send_heartbeat())) return;
  }
}

template <class Body>
std::unique_ptr<ExecutorHandle::Thread> start_thread(std::string name, const std::string& executor_id, Body body) {
  auto t = std::make_unique<ExecutorHandle::Thread>();
  t->name = name;
  // The lambda holds its own copies of the name, flag and id, and does not rely on the caller's
  // strings.
  t->thread = std::thread([name, failed = t->failed, executor_id, body = std::move(body)]() mutable {
    set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      // An escaping exception is logged and flagged instead of ending the process;
      // executor_shutdown reports the flag after joining.
      failed->store(true);
      log_error(kExecutorLogTarget, "[tarvel] executor {} thread {} failed: {}", executor_id, name, e.what());
    } catch (...) {
      failed->store(true);
      log_error(kExecutorLogTarget, "[tarvel] executor {} thread {} failed", executor_id, name);
    }
  });
  return t;
}

}  // namespace

std::unique_ptr<ExecutorHandle> start_executor_threads(AttachedSession session, ExecutorParts parts,
                                                       std::shared_ptr<DispatchPool> pool) {
  std::shared_ptr<AttachedLink> link = std::move(parts.link);
  // The lease table is handed over before the runtime thread starts running the pool.
  pool->attach_lease_table(link->leases());
  const size_t n = std::max<uint32_t>(session.config.slots, 1);
  // Sized like the dispatch channel: twice the slots, with at least one slot.
  auto [result_tx, result_rx] = make_channel<JobResult>(2 * n);
  const std::string id = link->executor_id();

  auto handle = std::make_unique<ExecutorHandle>();
  handle->shutdown_budget = session.config.shutdown_budget;
  handle->link = link;
  handle->pool = pool;
  handle->threads.push_back(start_thread(
      "tarvel-executor-runtime", id,
      [pool, link, dispatch = std::move(parts.dispatch), results = std::move(result_tx)]() mutable {
        Sender<JobResult> mine = std::move(results);
        std::deque<Job> unplaced = pool->run(std::move(dispatch), std::move(mine));
        // Jobs the pool took but never started are declined back as stopped.
        for (const Job& job : unplaced) link->decline_job(job, kDeclineStopped);
      }));
  handle->threads.push_back(start_thread("tarvel-executor-results", id,
                                         [link, results = std::move(result_rx)]() mutable {
                                           Receiver<JobResult> mine = std::move(results);
                                           result_loop(mine, *link);
                                         }));
  handle->threads.push_back(start_thread("tarvel-executor-heartbeat", id,
                                         [link, interval = session.config.heartbeat_interval] {
                                           heartbeat_loop(*link, interval);
                                         }));
  handle->threads.push_back(start_thread(
      "tarvel-executor-reader", id,
      [link, pool, reader = std::move(session.connection.reader), reader_fd = std::move(session.connection.reader_fd),
       bound = session.config.write_timeout]() mutable {
        // The moved descriptor lives in this thread, so it stays open while the reader runs and
        // closes when it ends.
        auto fd = std::move(reader_fd);  // closed when the reader ends
        // The write timeout doubles as the bound on reading one frame.
        reader_loop(*reader, *link, *pool, bound);
      }));
  return handle;
}

bool executor_wait(const ExecutorHandle& handle, std::chrono::nanoseconds timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    // True once the reader loop has closed the link; false when the timeout passes first.
    if (handle.link->closed()) return true;
    if (passed(deadline)) return false;
    nap(deadline);
  }
}

void executor_shutdown(std::unique_ptr<ExecutorHandle> handle) {
  AttachedLink& link = *handle->link;
  // Draining stops the heartbeat and silences read warnings, and request_stop sets the pool's
  // stopping flag.
  link.mark_draining();
  handle->pool->request_stop();
  const auto deadline = deadline_after(handle->shutdown_budget);
  while (!link.results_done() && !passed(deadline)) nap(deadline);
  if (const uint32_t left = link.in_flight()) {
    log_warn(kExecutorLogTarget,
             "[tarvel] executor {} did not drain {} job(s) within the shutdown budget; disconnecting \u2014 they "
             "will be reaped",
             link.executor_id(), left);
  }
  (void)link.control()->shutdown_socket();
  // Threads are joined only after the results finished; otherwise the handle's destructor detaches
  // them.
  if (link.results_done()) {
    for (auto& t : handle->threads) {
      if (t->thread.joinable()) t->thread.join();
      if (t->failed->load()) {
        log_error(kExecutorLogTarget, "[tarvel] an executor thread panicked during shutdown of {}", link.executor_id());
      }
    }
  }
  log_info(kExecutorLogTarget, "[tarvel] executor {} detached", link.executor_id());
}

}  // namespace tarvel
