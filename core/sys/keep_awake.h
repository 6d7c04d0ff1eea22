// Keeping the PC from sleeping while work runs. The display is not kept on.
//
//   sys::KeepAwake awake;
//   if (!awake.Set(true, "Codex 正在工作").ok()) { ... }   // refused: shown, tried again later
//   awake.Set(false, "");
//
// Linux: a logind "sleep" inhibitor (org.freedesktop.login1.Manager.Inhibit,
// mode "block") over the system D-Bus, held as its file descriptor; with no
// system bus or no logind the request is refused. Windows:
// SetThreadExecutionState on the calling thread, so one object is used from
// one thread only (the agent's monitor).
//
// Thread-compatible. Set fails with kErrPowerRequest; the state stays as it
// was.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace zarn::sys {

inline constexpr base::Sentinel kErrPowerRequest{"power request refused"};

class KeepAwake {
 public:
  KeepAwake() = default;
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // on: hold the request (a second hold keeps the first); off: release it.
  base::Status Set(bool on, std::string_view why);
  bool held() const { return held_; }

 private:
  bool held_ = false;
  int fd_ = -1;  // Linux: the inhibitor
};

}  // namespace zarn::sys
