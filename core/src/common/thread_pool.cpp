/*
 * Runs queued Work on a fixed set of threads that share one mutex-guarded deque and condition
 * variable. submit_work appends and wakes one thread; each thread pops from the front and runs the
 * work outside the lock, and shutdown sets stopping_ and joins the threads once they have drained
 * the queue.
 */
#include "common/thread_pool.h"

#include <exception>
#include <system_error>

#include "common/log.h"
#include "common/owned_thread.h"

namespace tarvel {

ThreadPool::ThreadPool(size_t threads, std::string name, std::string log_target)
    : name_(std::move(name)), log_target_(std::move(log_target)) {
  // A zero count still gets one thread, so queued work has a thread to run it.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run_thread(); });
  } catch (...) {
    // Joins the threads already started before rethrowing; destroying a joinable std::thread would
    // call std::terminate.
    shutdown();
    throw;
  }
}

bool ThreadPool::submit_work(Work work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
  return true;
}

void ThreadPool::shutdown() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void ThreadPool::run_thread() noexcept {
  try {
    set_current_thread_name(name_);
  } catch (...) {
  }
  for (;;) {
    Work work;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is rechecked after every wake, which covers spurious wakeups and a notify
      // sent before this thread began waiting.
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Invariant: after the shutdown began the queue only shrinks, so the
      // threads leave once it is empty.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      log_error(log_target_, "work on thread {} failed: {}", name_, e.what());
    } catch (...) {
      log_error(log_target_, "work on thread {} failed with an unknown error", name_);
    }
    // The work's captures (permits, senders) go here, before the next wait.
    try {
      work = Work();
    } catch (...) {
    }
  }
}

}  // namespace tarvel
