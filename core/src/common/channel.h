// Channel: a bounded first-in-first-out queue of values between threads.
//
//   auto [tx, rx] = make_channel<JobResult>(2 * workers);
//   tx.try_send(std::move(result));      // Sent, Full or Closed
//   RecvResult<JobResult> r = rx.recv(deadline);   // a value, TimedOut or Closed
//   std::vector<JobResult> all;
//   RecvStatus s = rx.recv_all(all, deadline);    // every buffered value at once
//
// Ends: any number of Sender<T> handles (copyable) and one Receiver<T>
// (movable). The channel closes when
//   - either side calls close(),
//   - the last Sender handle goes away, or
//   - the Receiver goes away.
// Closing is how the end of a stream travels downstream: after a close no
// value can be sent, but the receiver still gets every value buffered before
// it, in order, and only then the answer Closed; a sender that closes with
// take_back() gets the buffered values back instead. When the Receiver goes
// away the buffered values are destroyed with it, and senders see Closed.
//
// Invariant: at most `capacity` values are buffered (capacity >= 1); a value
// is either buffered, handed to exactly one receive or one take_back, or
// left with its sender.
//
// Giving a value back: try_send and send take the value by rvalue reference
// and move from it only when they answer Sent. On any other answer the
// caller's object is untouched, so it can be retried or dropped.
//
// Deadlines are std::chrono::steady_clock time points; std::nullopt waits
// without limit. A deadline already passed still sends or receives when that
// needs no waiting.
//
// Nudges: a receiver that waits with recv_all for values and for something
// else as well (a stop request, other threads' end) hands out a waker; each
// call of it ends the current or the next recv_all wait at once, which then
// answers TimedOut when nothing is buffered. A nudge stays until a wait ends
// empty for it, so one given while the receiver is busy is not lost. A waker
// neither sends nor keeps the channel open, and may outlive both ends.
//
// Thread-safety: every member of every handle may be called from any thread,
// several at once; one handle object must not be moved or destroyed while
// another thread uses it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/notify.h"

namespace tarvel {

enum class TrySendResult : uint8_t { Sent, Full, Closed };
enum class SendResult : uint8_t { Sent, Closed, TimedOut };
// Received: `value` holds it. Empty: try_recv found nothing buffered on an
// open channel. TimedOut: recv's deadline passed with nothing buffered.
// Closed: the channel is closed and drained.
enum class RecvStatus : uint8_t { Received, Empty, TimedOut, Closed };

template <class T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> value;  // engaged exactly when status is Received
};

using ChannelDeadline = std::optional<std::chrono::steady_clock::time_point>;

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(size_t capacity) : capacity_(capacity) {}

  TrySendResult try_send(T&& value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return TrySendResult::Closed;
      if (buffer_.size() >= capacity_) return TrySendResult::Full;
      buffer_.push_back(std::move(value));
    }
    readable_.notify_one();
    return TrySendResult::Sent;
  }

  SendResult send(T&& value, ChannelDeadline deadline) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const auto ready = [&] { return closed_ || buffer_.size() < capacity_; };
      if (deadline) {
        if (!writable_.wait_until(lock, *deadline, ready)) return SendResult::TimedOut;
      } else {
        writable_.wait(lock, ready);
      }
      if (closed_) return SendResult::Closed;
      buffer_.push_back(std::move(value));
    }
    readable_.notify_one();
    return SendResult::Sent;
  }

  RecvResult<T> recv(ChannelDeadline deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return closed_ || !buffer_.empty(); };
    if (deadline) {
      if (!readable_.wait_until(lock, *deadline, ready)) return {RecvStatus::TimedOut, std::nullopt};
    } else {
      readable_.wait(lock, ready);
    }
    return take(lock, RecvStatus::Closed);
  }

  RecvResult<T> try_recv() {
    std::unique_lock<std::mutex> lock(mutex_);
    return take(lock, closed_ ? RecvStatus::Closed : RecvStatus::Empty);
  }

  RecvStatus recv_all(std::vector<T>& out, ChannelDeadline deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [&] { return closed_ || !buffer_.empty() || nudged_; };
    if (deadline) {
      if (!readable_.wait_until(lock, *deadline, ready)) return RecvStatus::TimedOut;
    } else {
      readable_.wait(lock, ready);
    }
    if (buffer_.empty() && !closed_) {
      nudged_ = false;
      return RecvStatus::TimedOut;
    }
    return take_all(lock, out, RecvStatus::Closed);
  }

  void nudge() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      nudged_ = true;
    }
    readable_.notify_all();
  }

  RecvStatus try_recv_all(std::vector<T>& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    return take_all(lock, out, closed_ ? RecvStatus::Closed : RecvStatus::Empty);
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
    roomier_.notify_all();
  }

  // Closes, and hands out what is buffered (taken under the lock, released
  // outside it: a value's destructor may take locks of its own).
  std::deque<T> close_and_take() {
    std::deque<T> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      taken.swap(buffer_);
    }
    readable_.notify_all();
    writable_.notify_all();
    roomier_.notify_all();
    return taken;
  }

  // The receiver went away: closes, and destroys what is buffered.
  void drop_receiver() { (void)close_and_take(); }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  size_t free_places() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_ - buffer_.size();
  }

  void set_room_notify(Notify* notify) {
    std::lock_guard<std::mutex> lock(mutex_);
    room_notify_ = notify;
  }

  size_t capacity() const { return capacity_; }

  size_t wait_for_places(size_t places, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++place_waiters_;
    roomier_.wait_until(lock, deadline, [&] { return closed_ || capacity_ - buffer_.size() >= places; });
    --place_waiters_;
    return capacity_ - buffer_.size();
  }

  // Sender handles alive; the last one to go closes the channel.
  std::atomic<size_t> senders{0};

 private:
  RecvResult<T> take(std::unique_lock<std::mutex>& lock, RecvStatus when_empty) {
    if (buffer_.empty()) return {when_empty, std::nullopt};
    RecvResult<T> result{RecvStatus::Received, std::move(buffer_.front())};
    // Notified under the lock, so a sender that clears the notice knows no
    // receive still holds the pointer.
    if (room_notify_ && buffer_.size() == capacity_ / 2 + 1) room_notify_->notify();
    buffer_.pop_front();
    const bool watched = place_waiters_ > 0;
    lock.unlock();
    writable_.notify_one();
    if (watched) roomier_.notify_all();
    return result;
  }

  // Every buffered value, in order, appended to `out`; the room notice is
  // given as a run of single receives would give it, once.
  RecvStatus take_all(std::unique_lock<std::mutex>& lock, std::vector<T>& out, RecvStatus when_empty) {
    if (buffer_.empty()) return when_empty;
    if (room_notify_ && buffer_.size() > capacity_ / 2) room_notify_->notify();
    for (T& value : buffer_) out.push_back(std::move(value));
    buffer_.clear();
    const bool watched = place_waiters_ > 0;
    lock.unlock();
    writable_.notify_all();
    if (watched) roomier_.notify_all();
    return RecvStatus::Received;
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;  // a value was buffered, or closed
  std::condition_variable writable_;  // room was made, or closed
  std::condition_variable roomier_;   // room was made while place_waiters_ > 0, or closed
  size_t place_waiters_ = 0;          // guarded by mutex_
  std::deque<T> buffer_;              // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_; never reset
  bool nudged_ = false;               // guarded by mutex_
  Notify* room_notify_ = nullptr;     // guarded by mutex_
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;  // a handle of no channel; do not send through it
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Buffers the value if there is room, without waiting.
  TrySendResult try_send(T&& value) { return state_->try_send(std::move(value)); }

  // Buffers the value, waiting for room until `deadline`.
  SendResult send(T&& value, ChannelDeadline deadline = std::nullopt) {
    return state_->send(std::move(value), deadline);
  }

  // Closes the channel for every sender; the receiver drains what is buffered.
  void close() { state_->close(); }

  bool closed() const { return state_->closed(); }

  // Closes the channel for every handle and takes back what is still
  // buffered, in order: the receiver never gets those values and sees
  // Closed at its next receive. For a producer whose values must not be
  // acted on once it has ended.
  std::deque<T> take_back() { return state_->close_and_take(); }

  // A producer that stops offering on a full channel and sleeps can ask to
  // be woken when the receiver has made room: each receive that leaves the
  // buffer at half its capacity, having been above it, notifies `notify`.
  // nullptr removes the notice; once that returns no receive touches the
  // previous one. One notice per channel; the last set wins.
  void set_room_notify(Notify* notify) {
    if (state_) state_->set_room_notify(notify);
  }

  // How many more values fit right now (a snapshot: the receiver may make
  // room meanwhile). A closed channel still answers its empty places; the
  // next send then says Closed.
  size_t free_places() const { return state_->free_places(); }

  size_t capacity() const { return state_->capacity(); }

  // Waits until at least `places` values fit, the channel is closed or
  // `deadline` passes, and answers how many fit then. Unlike a room notice
  // it sees every receive, and it costs a receive nothing while nobody waits.
  size_t wait_for_places(size_t places, std::chrono::steady_clock::time_point deadline) const {
    return state_->wait_for_places(places, deadline);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->senders.fetch_add(1, std::memory_order_relaxed);
  }

  void release() noexcept {
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // a handle of no channel; do not receive through it
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value, waiting until `deadline`; Closed once closed and drained.
  RecvResult<T> recv(ChannelDeadline deadline = std::nullopt) { return state_->recv(deadline); }

  // The next value if one is buffered; Empty or Closed otherwise.
  RecvResult<T> try_recv() { return state_->try_recv(); }

  // Every buffered value at once, appended to `out` in order (Received),
  // waiting until `deadline` for the first; else TimedOut, or Closed once
  // closed and drained. One lock and one wake-up for a run of values.
  RecvStatus recv_all(std::vector<T>& out, ChannelDeadline deadline = std::nullopt) {
    return state_->recv_all(out, deadline);
  }

  // Every buffered value without waiting: Received, Empty or Closed.
  RecvStatus try_recv_all(std::vector<T>& out) { return state_->try_recv_all(out); }

  // A waker of this channel's recv_all waits (see Nudges above); callable
  // from any thread, for as long as it lives.
  std::function<void()> waker() const {
    return [state = state_] { state->nudge(); };
  }

  // Closes the channel: senders see Closed; what is buffered stays receivable.
  void close() { state_->close(); }

  bool closed() const { return state_->closed(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (state_) state_->drop_receiver();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new open channel holding at most `capacity` values; throws
// std::invalid_argument when `capacity` is 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarvel
