// TestKnob: a slot through which a test reaches into a code path, to act as
// another process would at one exact point (between a read and its write,
// say).
//
//   TestKnob<std::function<void(std::string_view)>> g_before_take;
//   ...
//   if (auto knob = g_before_take.get()) knob(job_id);   // hot path
//   ...
//   g_before_take.set([](std::string_view id) { ... });  // a test
//
// `T` is a std::function or a struct of them with an explicit operator bool
// that says whether any is set. While the slot holds nothing armed, get() is
// one atomic load and returns an empty T; otherwise it returns a copy taken
// under the slot's mutex, so a knob may be replaced while another thread runs
// the previous one.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace tarvel {

template <typename T>
class TestKnob {
 public:
  // Installs `value` for every later get(); an empty value disarms the slot.
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool armed = static_cast<bool>(value);
    value_ = std::move(value);
    armed_.store(armed, std::memory_order_release);
  }

  T get() const {
    if (!armed_.load(std::memory_order_acquire)) return T{};
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> armed_{false};
  T value_{};
};

}  // namespace tarvel
