// The idle release of the engine's own Codex process: once every owned
// thread has finished its work for kIdleRelease, and Codex itself confirms
// that nothing is loaded beyond them, running, queued or kept open, the
// process is stopped and the owned threads are forgotten, so other Codex
// clients may write them. The next operation starts a new process.
//
//   base::MutexLock lock(mu_);
//   scheduleIdleRelease(*c);   // (re-)arms the release of c
//
// IdleTimer is the engine's one timer task for it. Thread-safe; fire runs
// on the timer's own task and never under the timer's lock. No errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "core/base/event.h"
#include "core/base/mutex.h"

namespace zarn::session {

inline constexpr auto kIdleRelease = std::chrono::seconds(15);
inline constexpr auto kIdleCheckTimeout = std::chrono::seconds(3);
inline constexpr auto kIdleStopWait = std::chrono::seconds(2);

class IdleTimer {
 public:
  using Fire = std::function<void(uint64_t generation)>;
  explicit IdleTimer(Fire fire);
  ~IdleTimer() { stop(); }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Replaces any armed deadline; the task starts on the first arming.
  void arm(base::TimePoint at, uint64_t generation) ZARN_EXCLUDES(mu_);
  void disarm() ZARN_EXCLUDES(mu_);
  // Ends the task (waiting for a running fire); arming is a no-op afterwards.
  void stop() ZARN_EXCLUDES(mu_);

 private:
  void loop(std::stop_token st) ZARN_EXCLUDES(mu_);

  const Fire fire_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<std::pair<base::TimePoint, uint64_t>> due_ ZARN_GUARDED_BY(mu_);
  bool stopped_ ZARN_GUARDED_BY(mu_) = false;
  std::jthread thread_;  // started under mu_, joined by stop
};

}  // namespace zarn::session
