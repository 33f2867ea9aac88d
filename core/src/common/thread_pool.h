// ThreadPool: a fixed number of threads that run submitted work in order of
// submission, for blocking work (a task callable that may run for an hour)
// that must not hold up the thread that hands it out.
//
//   ThreadPool pool(4, "tarvel-task", "tarvel_core::worker");
//   pool.submit([job = std::move(job), permit = std::move(permit)]() mutable { ... });
//   pool.shutdown();   // runs what was submitted, then joins
//
// What it promises:
//   - at most `threads` pieces of work run at once; the others wait in a
//     queue without limit (callers bound it, e.g. with a Semaphore);
//   - work is a move-only callable; nothing it throws escapes: the exception
//     is logged at error level under the pool's log target and the thread
//     takes the next piece;
//   - shutdown(), and the destructor, refuse new work, let the threads finish
//     everything already submitted, and join them. Work submitted after the
//     shutdown began is refused (submit answers false) and destroyed.
//
// Thread-safety: submit() may be called from any thread; shutdown() and the
// destructor belong to the owner. Work must not call shutdown() on its own
// pool (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvel {

// A move-only `void()` callable (std::function needs copyable callables).
class Work {
 public:
  Work() = default;
  template <class F>
  explicit Work(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  Work(Work&&) noexcept = default;
  Work& operator=(Work&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class ThreadPool {
 public:
  // Starts `threads` threads (at least 1) named `name`. Throws
  // std::system_error when a thread cannot be started (those already started
  // are joined first).
  ThreadPool(size_t threads, std::string name, std::string log_target);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() { shutdown(); }

  // Queues `work`; false (and `work` destroyed) once the shutdown began.
  template <class F>
  bool submit(F work) {
    return submit_work(Work(std::move(work)));
  }
  bool submit_work(Work work);

  // Refuses new work, runs what is queued, joins. Idempotent.
  void shutdown() noexcept;

  size_t size() const noexcept { return threads_.size(); }

 private:
  void run_thread() noexcept;

  const std::string name_;
  const std::string log_target_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> queue_;   // guarded by mutex_
  bool stopping_ = false;    // guarded by mutex_
  std::vector<std::thread> threads_;  // touched by the owner only
};

}  // namespace tarvel
