// How a running worker pool of this process hears at once that a job was
// asked to stop: the request is stored first, and every worker, in this
// process or another, also finds it through its cancel watch
// (cancel_watch.h), which reads the stored requests of the jobs it runs.
// This path only spares a prefork pool of the asking process the wait for
// the watch's next read.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarvel {

// Called on the requesting thread with no queue mutex held; must not throw.
// A host caller may hold its interpreter lock while calling.
class CancelNotifier {
 public:
  virtual ~CancelNotifier() = default;
  virtual void notify_cancel(std::string_view job_id) noexcept = 0;
};

// The pools of a queue's running workers. Several runs of one queue may run
// at once: each adds its pool when it starts and removes only its own when
// it stops, and a cancel request reaches every pool in the set.
//
// Thread-safety: every member may be called from any thread; the mutex is
// held only to copy or change the set, never across a notify.
class CancelNotifierSet {
 public:
  void add(std::shared_ptr<CancelNotifier> notifier) {
    if (!notifier) return;
    std::lock_guard<std::mutex> lock(mutex_);
    notifiers_.push_back(std::move(notifier));
  }

  // Removes `notifier` (one entry of it); the others stay.
  void remove(const CancelNotifier* notifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(notifiers_.begin(), notifiers_.end(),
                           [&](const std::shared_ptr<CancelNotifier>& n) { return n.get() == notifier; });
    if (it != notifiers_.end()) notifiers_.erase(it);
  }

  // Tells every pool in the set, outside the mutex.
  void notify_cancel(std::string_view job_id) const noexcept {
    std::vector<std::shared_ptr<CancelNotifier>> targets;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      targets = notifiers_;
    } catch (...) {
      return;  // out of memory copying the set: the workers' cancel watches still find the request
    }
    for (const std::shared_ptr<CancelNotifier>& n : targets) n->notify_cancel(job_id);
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifiers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CancelNotifier>> notifiers_;  // guarded by mutex_
};

}  // namespace tarvel
