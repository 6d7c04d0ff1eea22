/*
 * Each function runs on its own thread, whose list entry carries a flag set once the function has
 * returned: Start sweeps out the flagged entries, Idle reads the flags, and Wait empties the list,
 * with the joins done outside the mutex.
 */
#include "core/transport/internal/tasks.h"

#include <utility>

namespace zarn::transport::internal {

void Tasks::Start(std::function<void()> fn) {
  std::list<Task> finished;
  {
    base::MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([done, fn = std::move(fn)] {
                            fn();
                            done->store(true);
                          })});
  }
  // Their threads are ending or have ended: joining them here is short.
  finished.clear();
}

bool Tasks::Idle() {
  base::MutexLock lock(mu_);
  for (const Task& t : tasks_) {
    if (!t.done->load()) return false;
  }
  return true;
}

void Tasks::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      base::MutexLock lock(mu_);
      if (tasks_.empty()) return;
      // Swapped out so that the joins run unlocked: a task being joined may still call Start, and
      // the next round picks up what it added.
      all.swap(tasks_);
    }
    all.clear();
  }
}

}  // namespace zarn::transport::internal
