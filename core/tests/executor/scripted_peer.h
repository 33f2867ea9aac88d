// A scheduler stand-in for the executor tests: a listening socket (Unix or
// TCP), the accepted connection read and written frame by frame, a pool
// that records what it is given and reports when told, and a harness that
// attaches an executor to the peer and runs its threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.h"
#include "support/test_support.h"
#include "worker/executor/client.h"
#include "worker/executor/link.h"
#include "worker/executor/transport.h"
#include "worker/fd_stream.h"
#include "worker/frame_codec.h"

namespace tarvel::executor_test {

using namespace std::chrono_literals;
using E = ExecutorMessage;
using S = SchedulerMessage;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One frame as the peer read it: the header exactly as sent (no line
// feed), the message it decodes to, and the payload.
struct SeenFrame {
  std::string header;
  ExecutorMessage message;
  Bytes payload;
  std::string type() const { return std::string(executor_message_type(message)); }
};

// The scheduler's end of one connection.
class Peer {
 public:
  explicit Peer(UniqueFd fd)
      : fd_(std::move(fd)), reader_(fd_.get()), writer_(fd_.get(), FdByteWriter::Target::Socket) {}

  // The next frame, or nothing when the connection ended (or `limit` passed).
  std::optional<SeenFrame> next(std::chrono::milliseconds limit = 5000ms) {
    reader_.set_deadline(std::chrono::steady_clock::now() + limit);
    ProtocolResult<std::string> header = read_frame_header(reader_);
    if (!header) return std::nullopt;
    SeenFrame seen{header.value().substr(0, header.value().size() - 1), {}, {}};
    try {
      seen.message = executor_message_from_json(header.value());
      seen.payload.resize(declared_payload_len(seen.message));
      if (!seen.payload.empty()) reader_.read_exact(reinterpret_cast<char*>(seen.payload.data()), seen.payload.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unreadable frame from the executor: " << e.what() << " in " << seen.header;
      return std::nullopt;
    }
    return seen;
  }

  // The next frame, which must come; skips heartbeats unless asked for.
  SeenFrame expect(bool skip_heartbeats = true, std::chrono::milliseconds limit = 5000ms) {
    for (;;) {
      std::optional<SeenFrame> f = next(limit);
      if (!f) {
        ADD_FAILURE() << "the executor sent no frame";
        return SeenFrame{"", E{E::Heartbeat{}}, {}};
      }
      if (skip_heartbeats && f->type() == "heartbeat") continue;
      return *f;
    }
  }

  // Every frame until the connection ends (or `limit` passes).
  std::vector<SeenFrame> rest(std::chrono::milliseconds limit = 5000ms) {
    std::vector<SeenFrame> all;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::optional<SeenFrame> f = next(left);
      if (!f) break;
      all.push_back(std::move(*f));
    }
    return all;
  }

  void send(const SchedulerMessage& message, std::string_view payload = {}) {
    WriteResult w = write_scheduler_frame(
        writer_, message, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    if (w && w->kind != ProtocolError::Kind::Io) ADD_FAILURE() << fmt_protocol_error(*w);
  }
  // Bytes as they are, for frames a writer would not make. False when the
  // connection refused them.
  bool send_raw(std::string_view bytes) {
    try {
      writer_.append(bytes);
      writer_.flush_buffer();
      return true;
    } catch (const IoFailure&) {
      return false;
    }
  }
  void hello_ack(std::vector<std::string> capabilities = {"side_channel", "steps"}, uint32_t version = 1) {
    send(S{S::HelloAck{"sched-1", version, std::move(capabilities)}});
  }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  FdByteReader reader_;
  FdByteWriter writer_;
};

// A listening socket; the address text is what an executor is given.
class Listener {
 public:
  static Listener unix_socket(const std::string& path) {
    Listener l;
    l.fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
    ::listen(l.fd_.get(), 16);
    l.address = "unix:" + path;
    return l;
  }
  // On "127.0.0.1" or "::1"; port 0 picks a free one.
  static Listener tcp(const std::string& host = "127.0.0.1", uint16_t port = 0) {
    Listener l;
    const bool v6 = host.find(':') != std::string::npos;
    l.fd_ = UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(l.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      ::setsockopt(l.fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof(sockaddr_in);
    }
    if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0) throw std::runtime_error("bind");
    ::listen(l.fd_.get(), 16);
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof(bound);
    ::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
    l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    l.address = v6 ? "[" + host + "]:" + std::to_string(l.port) : host + ":" + std::to_string(l.port);
    return l;
  }

  std::unique_ptr<Peer> accept() {
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept");
    return std::make_unique<Peer>(UniqueFd(fd));
  }

  std::string address;
  uint16_t port = 0;

 private:
  UniqueFd fd_;
};

// A pool that records the jobs it takes and reports only when told (or at
// once, when `auto_succeed` is set: a success echoing the payload).
class FakePool final : public DispatchPool {
 public:
  std::deque<Job> run(Receiver<Job> dispatch, Sender<JobResult> results) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      results_ = results;
    }
    for (;;) {
      if (stop_now_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.reset();
        return {};
      }
      if (!take_.load()) {
        if (stopping_.load() || dispatch.closed()) break;
        std::this_thread::sleep_for(2ms);
        continue;
      }
      RecvResult<Job> got = dispatch.recv(std::chrono::steady_clock::now() + 5ms);
      if (got.status == RecvStatus::Closed) break;
      if (got.status == RecvStatus::Received) {
        Job job = std::move(*got.value);
        if (auto_succeed_) {
          results.send(JobSucceeded{job.id, job.task_name, job.payload, 1, std::nullopt});
        } else {
          std::lock_guard<std::mutex> lock(mutex_);
          running_.push_back(job.id);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.push_back(std::move(job));
        changed_.notify_all();
      }
    }
    // Like a real pool, run what was taken to its end before returning.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return running_.empty() || released_; });
    results_.reset();
    return {};
  }
  void request_stop() noexcept override { stopping_.store(true); }
  void cancel_job(std::string_view job_id) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.emplace_back(job_id);
  }
  void attach_lease_table(std::shared_ptr<LeaseTable> table) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    leases_ = std::move(table);
  }

  // Reports a job taken earlier.
  void report(JobResult result) {
    std::optional<Sender<JobResult>> tx;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tx = results_;
      std::erase(running_, result_job_id(result));
    }
    if (tx) tx->send(std::move(result));
    changed_.notify_all();
  }
  // Lets run() return with jobs unreported.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The jobs taken so far, waiting until there are at least `n`.
  std::vector<Job> taken(size_t n = 0, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return taken_.size() >= n; });
    return std::vector<Job>(taken_.begin(), taken_.end());
  }
  std::vector<std::string> cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  std::shared_ptr<LeaseTable> lease_table() {
    std::lock_guard<std::mutex> lock(mutex_);
    return leases_;
  }

  std::atomic<bool> take_{true};       // false: leaves jobs in the queue
  std::atomic<bool> stop_now_{false};  // true: run() returns at once, dropping the queue
  bool auto_succeed_ = false;          // set before run()

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Sender<JobResult>> results_;
  std::deque<Job> taken_;
  std::vector<std::string> running_;
  std::vector<std::string> cancels_;
  std::shared_ptr<LeaseTable> leases_;
  std::atomic<bool> stopping_{false};
  bool released_ = false;
};

// A job frame with `payload`.
inline S job_frame(const std::string& id, size_t payload_len, std::optional<std::string> lease = std::nullopt,
                   std::vector<std::string> disabled = {}) {
  return S{S::Job{id, "t", payload_len, 0, 3, "default", 1000, std::nullopt, std::move(disabled), std::nullopt,
                  std::move(lease)}};
}

// The config the tests attach with: short paces so nothing waits long.
inline ExecutorConfig test_config(uint32_t slots = 1) {
  ExecutorConfig config = executor_config_new("test", "0.1");
  config.executor_id = "ex-1";
  config.tasks = {"t"};
  config.capabilities = {"steps"};
  config.slots = slots;
  config.heartbeat_interval = std::chrono::hours(1);
  config.shutdown_budget = 2s;
  config.handshake_timeout = 2s;
  config.write_timeout = 2s;
  return config;
}

// Attaches (over a Unix socket unless told otherwise) and starts the
// threads around a FakePool.
class Harness {
 public:
  explicit Harness(ExecutorConfig config = test_config(),
                   std::vector<std::string> capabilities = {"side_channel", "steps"}, bool tcp = false,
                   bool auto_succeed = false, bool pool_takes = true)
      : listener(tcp ? Listener::tcp() : Listener::unix_socket(dir.file("s.sock"))) {
    pool->auto_succeed_ = auto_succeed;
    pool->take_ = pool_takes;
    AttachAddress address = parse_attach_address(listener.address);
    auto attached = std::async(std::launch::async, [address, config] {
      return attach_handshake(connect_attach_address(address, 5s), config);
    });
    peer = listener.accept();
    hello = peer->expect();
    peer->hello_ack(std::move(capabilities));
    auto result = attached.get();
    if (auto* error = std::get_if<AttachError>(&result)) throw std::runtime_error(error->text());
    AttachedSession session = std::move(std::get<AttachedSession>(result));
    ExecutorParts parts = executor_link_new(session);
    link = parts.link;
    handle = start_executor_threads(std::move(session), std::move(parts), pool);
  }
  ~Harness() { finish(); }

  // Shuts down as the host does; the pool gives up what it still runs.
  void finish() {
    if (!handle) return;
    pool->release();
    handle->link->mark_draining();
    handle->pool->request_stop();
    executor_shutdown(std::move(handle));
  }

  testing::TempDir dir;
  Listener listener;
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::unique_ptr<Peer> peer;
  SeenFrame hello;
  std::shared_ptr<AttachedLink> link;
  std::unique_ptr<ExecutorHandle> handle;
};

// Installs a capturing log sink for the scope.
struct LogCapture {
  std::shared_ptr<testing::CapturedLog> log = std::make_shared<testing::CapturedLog>();
  LogCapture() { set_log_sink(log); }
  ~LogCapture() { set_log_sink(nullptr); }
  size_t count(std::string_view text) const {
    size_t n = 0;
    for (const std::string& line : log->lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

}  // namespace tarvel::executor_test
