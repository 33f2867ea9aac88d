// How a running worker pool learns that a job was asked to stop, so that
// out-of-process children hear of it without polling storage.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace tarvel {

// Called on the requesting thread with no queue mutex held; must not throw.
// A host caller may hold its interpreter lock while calling.
class CancelNotifier {
 public:
  virtual ~CancelNotifier() = default;
  virtual void notify_cancel(std::string_view job_id) noexcept = 0;
};

// The slot a running worker fills with its pool and clears when it stops.
struct CancelNotifierSlot {
  std::mutex mutex;
  std::shared_ptr<CancelNotifier> notifier;  // guarded by mutex; empty when no pool runs
};

}  // namespace tarvel
