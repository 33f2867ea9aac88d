#include "common/wait_any.h"

namespace tarvel {

NotifyListening::NotifyListening(std::span<Notify* const> notifies, Notify& listener)
    : notifies_(notifies), listener_(listener) {
  for (Notify* n : notifies_) n->add_listener(&listener_);
}

NotifyListening::~NotifyListening() {
  for (Notify* n : notifies_) n->remove_listener(&listener_);
}

std::optional<size_t> wait_any(const Clock& clock, std::span<Notify* const> notifies,
                               Clock::TimePoint deadline, uint64_t random) {
  Notify woken;
  NotifyListening listening(notifies, woken);
  const size_t events = notifies.size() + 1;
  const size_t start = static_cast<size_t>(random % events);
  for (;;) {
    // Registered before the first look: a notify from here on leaves a
    // permit in `woken`, so the wait below cannot miss it.
    for (size_t k = 0; k < events; ++k) {
      const size_t event = (start + k) % events;
      if (event < notifies.size()) {
        if (notifies[event]->try_take()) return event;
      } else if (clock.monotonic_now() >= deadline) {
        return std::nullopt;
      }
    }
    clock.wait_until(woken, deadline);
  }
}

}  // namespace tarvel
