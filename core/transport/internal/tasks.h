// The tasks (threads) of one signalling connection: started by the
// connection's loops, joined when the connection ends. Finished tasks are
// joined as new ones start, so a long connection does not pile them up.
//
// Thread-safe; a task may start further tasks. Wait() must not be called
// from one of the tasks.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "core/base/mutex.h"

namespace zarn::transport::internal {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Wait(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  void Start(std::function<void()> fn) ZARN_EXCLUDES(mu_);
  // Joins every task, also those started while waiting.
  void Wait() ZARN_EXCLUDES(mu_);
  // Every task started so far has returned (joining them is then short).
  bool Idle() ZARN_EXCLUDES(mu_);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  base::Mutex mu_;
  std::list<Task> tasks_ ZARN_GUARDED_BY(mu_);
};

}  // namespace zarn::transport::internal
