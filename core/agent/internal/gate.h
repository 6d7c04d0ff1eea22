// The update gate: counts the operations in flight, tells whether anything
// was admitted between two looks, and once an update is agreed (or the
// agent closes) admits nothing again.
//
// Thread-safe; its lock is never held across a session-engine call.
#pragma once

#include <cstdint>
#include <functional>

#include "core/base/error.h"
#include "core/base/mutex.h"

namespace zarn::agent {

class updateGate {
 public:
  // errUpdating once an update was agreed, errClosing once the agent closes.
  base::Status enter() ZARN_EXCLUDES(mu_);
  void leave() ZARN_EXCLUDES(mu_);

  struct look {
    uint64_t revision = 0;
    bool idle = false;
  };
  look first() ZARN_EXCLUDES(mu_);
  // The final step of an update decision (see idleForUpdate).
  bool proceed(uint64_t revision, bool begin, const std::function<bool()>& extra) ZARN_EXCLUDES(mu_);
  // Closes for good and waits until every admitted operation has left.
  void closeAndDrain() ZARN_EXCLUDES(mu_);
  bool updating() ZARN_EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar left_;
  int64_t active_ ZARN_GUARDED_BY(mu_) = 0;
  uint64_t revision_ ZARN_GUARDED_BY(mu_) = 0;
  bool updating_ ZARN_GUARDED_BY(mu_) = false;
  bool closed_ ZARN_GUARDED_BY(mu_) = false;
};

// Leaves the gate when it goes out of scope.
class gateTicket {
 public:
  explicit gateTicket(updateGate& g) : g_(&g) {}
  ~gateTicket() { g_->leave(); }
  gateTicket(const gateTicket&) = delete;
  gateTicket& operator=(const gateTicket&) = delete;

 private:
  updateGate* g_;
};

}  // namespace zarn::agent
