// Semaphore: a counting semaphore whose permits are owned values.
//
//   auto slots = std::make_shared<Semaphore>(4);
//   Permit permit = slots->acquire();     // waits while all 4 are out
//   run_elsewhere([p = std::move(permit)] { ... });   // given back when p goes
//
// A Permit gives its place back when it is destroyed or release()d, exactly
// once. A permit keeps its semaphore alive, so the owner may drop the
// semaphore while permits are still out (a pool that ends while jobs run).
//
// Invariant: available() + permits alive == the count given at construction.
//
// Thread-safety: every member may be called from any thread; a Permit object
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvel {

class Semaphore;

class Permit {
 public:
  Permit() noexcept = default;  // holds nothing
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the place back now; later calls do nothing.
  void release() noexcept;

  bool held() const noexcept { return owner_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> owner) noexcept : owner_(std::move(owner)) {}

  std::shared_ptr<Semaphore> owner_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // Must be owned by a shared_ptr: permits hold the semaphore alive.
  explicit Semaphore(size_t permits) : available_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until a place is free and takes it.
  Permit acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return available_ > 0; });
    --available_;
    return Permit(shared_from_this());
  }

  // Takes a place if one is free now.
  std::optional<Permit> try_acquire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (available_ == 0) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  // Takes a place, waiting until `deadline` at most.
  std::optional<Permit> acquire_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!freed_.wait_until(lock, deadline, [&] { return available_ > 0; })) return std::nullopt;
    --available_;
    return Permit(shared_from_this());
  }

  size_t available() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return available_;
  }

 private:
  friend class Permit;

  void give_back() noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++available_;
    }
    freed_.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  size_t available_;  // guarded by mutex_
};

inline void Permit::release() noexcept {
  if (!owner_) return;
  std::shared_ptr<Semaphore> owner = std::move(owner_);
  owner_.reset();
  owner->give_back();
}

}  // namespace tarvel
