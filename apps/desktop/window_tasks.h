// The window process's owned tasks (binding calls, the warm-up), joined
// when the window ends: nothing is detached.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "core/base/mutex.h"

namespace zarn::desktop {

// Thread-safe.
class Tasks {
 public:
  template <typename F>
  void start(F&& f) {
    base::MutexLock lock(mu_);
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([f = std::forward<F>(f), done] {
                            f();
                            done->store(true);
                          })});
  }
  void joinAll() {
    std::list<Task> all;
    {
      base::MutexLock lock(mu_);
      all.swap(tasks_);
    }
    all.clear();  // each jthread joins
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  base::Mutex mu_;
  std::list<Task> tasks_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::desktop
