// DequeueResume: where the last read past a queue's window stopped, kept in
// the process that dequeues (never in the store).
//
// A queue's window can be all blocked: its best candidates wait on
// dependencies, and the job they wait on (delayed, of a lower priority, or
// rescheduled for a retry) sits behind them. A walk that met a full window
// of candidates and is still short of the jobs wanted therefore reads on
// past the window, for at most one more window of candidates, starting
// after the place where the last such read of that queue stopped (or after
// the window, when that place is not past it). Where this read stops is
// remembered for the next one; a read that reaches the queue's last
// candidate forgets it, so the next one starts after the window again.
// Successive dequeues thus sweep a backlog of blocked candidates a window
// at a time, round and round, and every candidate that can be taken is
// reached, while no dequeue reads more than two windows of candidates.
//
// A place is kept per queue, namespace and order (the candidates one walk
// sees); each backend chooses what a place holds (the candidate's place in
// the dequeue's order). At most kDequeueResumeSlots places are kept; past
// that the memory starts afresh (a forgotten place costs the sweep its
// progress, nothing more).
//
// Thread safety: any thread, concurrently. Two dequeues of one queue may
// read the same place; the later one to finish sets it (either is sound).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/test_knob.h"
#include "model/namespace_scope.h"

namespace tarvel {

inline constexpr size_t kDequeueResumeSlots = 4096;

// The slot of one walk's candidates: the queue, the caller's namespace
// (strictly read) and the order.
inline std::string dequeue_resume_slot(std::string_view queue, const NamespaceScope& scope,
                                       bool newest_first) {
  std::string slot;
  slot.reserve(queue.size() + 4 + (scope.name() ? scope.name()->size() : 0));
  slot.push_back(newest_first ? 'n' : 'o');
  slot.push_back(scope.name() ? '=' : '-');
  slot.append(scope.name().value_or(std::string()));
  slot.push_back('\0');
  slot.append(queue);
  return slot;
}

template <class Place>
class DequeueResume {
 public:
  std::optional<Place> get(const std::string& slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = places_.find(slot);
    if (it == places_.end()) return std::nullopt;
    return it->second;
  }

  // Remembers `place` for `slot`; none forgets it.
  void set(const std::string& slot, std::optional<Place> place) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!place) {
      places_.erase(slot);
      return;
    }
    if (places_.size() >= kDequeueResumeSlots && !places_.contains(slot)) places_.clear();
    places_.insert_or_assign(slot, std::move(*place));
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Place> places_;
};

// Test knob: when set, called once per queue a dequeue walks, with the
// number of candidates the walk read from the store (the window's and those
// read past it), so a test can hold a walk's cost to its bound.
using DequeueReadTrace = std::function<void(std::string_view queue, int64_t candidates_read)>;
inline TestKnob<DequeueReadTrace> g_dequeue_read_trace;

}  // namespace tarvel
