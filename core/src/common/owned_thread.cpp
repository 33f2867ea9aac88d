#include "common/owned_thread.h"

#include <pthread.h>

#include <exception>

#include "common/log.h"

namespace tarvel {

// Names the calling thread. Linux takes at most 15 bytes plus the NUL and
// names any thread; macOS names only the calling one, up to 63 bytes.
void set_current_thread_name(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

void OwnedThread::run(State& state, void (*call)(void*, const StopFlag&), void* body) noexcept {
  try {
    set_current_thread_name(state.name);
    call(body, state.stop);
  } catch (const std::exception& e) {
    log_error(state.log_target, "thread {} stopped by an error: {}", state.name, e.what());
  } catch (...) {
    log_error(state.log_target, "thread {} stopped by an unknown error", state.name);
  }
}

bool start_unowned_thread(std::string name, std::string log_target, std::function<void()> body) noexcept {
  try {
    std::thread([name = std::move(name), target = std::move(log_target), body = std::move(body)] {
      try {
        set_current_thread_name(name);
        body();
      } catch (const std::exception& e) {
        log_error(target, "thread {} stopped by an error: {}", name, e.what());
      } catch (...) {
        log_error(target, "thread {} stopped by an unknown error", name);
      }
    }).detach();
    return true;
  } catch (...) {
    return false;
  }
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void OwnedThread::request_stop() noexcept {
  if (!state_) return;
  // The flag first: a body woken by the callback must already see it.
  state_->stop.request();
  if (state_->wake) {
    try {
      state_->wake();
    } catch (const std::exception& e) {
      log_error(state_->log_target, "waking thread {} to stop failed: {}", state_->name, e.what());
    } catch (...) {
      log_error(state_->log_target, "waking thread {} to stop failed", state_->name);
    }
  }
}

void OwnedThread::wake() noexcept {
  if (state_) state_->stop.wake_.notify();
}

void OwnedThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  request_stop();
  try {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  } catch (...) {
    // join and detach fail only for a thread that is not joinable, which
    // was ruled out above.
  }
}

}  // namespace tarvel
