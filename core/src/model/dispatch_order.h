// DispatchOrder: the order in which a dequeue takes the due jobs of each
// queue. Among jobs of equal priority a queue is served oldest first
// (scheduled_at, then id, ascending) unless it is marked newest first
// (both descending); the worker marks the queues whose `dispatch_order`
// setting is "lifo". A queue that is not marked is oldest first.
//
// A plain value, cheap to copy when small; read from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel {

class DispatchOrder {
 public:
  DispatchOrder() = default;

  // Marks `queue` as served newest first.
  DispatchOrder& newest_first(std::string queue) {
    newest_first_.insert(std::move(queue));
    return *this;
  }

  // Whether `queue` is served newest first.
  bool is_newest_first(std::string_view queue) const {
    return newest_first_.find(queue) != newest_first_.end();
  }

 private:
  std::set<std::string, std::less<>> newest_first_;
};

}  // namespace tarvel
