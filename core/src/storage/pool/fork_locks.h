// The locks of the process's connection pools, held across fork().
//
// A pool registers its lock for its lifetime. Just before fork() every
// registered lock is taken (in registration order, after the registry's own
// lock), and both parent and child release them right after, so no child
// starts with a pool lock that some thread of its parent held at the moment
// of the fork. Code that holds a pool's lock never takes another pool's.
#pragma once

#include <mutex>

namespace tarvel {

void register_fork_lock(std::mutex& lock);
void unregister_fork_lock(std::mutex& lock);

}  // namespace tarvel
