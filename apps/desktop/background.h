// The background process: the instance pipe listener and its accept loop,
// the agent with the hooks the shell gives it, the tray, and the ordered
// stop (close the listener, give the tray at most 2 s, close the agent).
//
//   base::Status st = background(app, dataDir, sid, agents);  // until stopped
//
// Thread contract: background runs on the process's main thread, which
// also carries the tray's loop; everything else runs on tasks it owns.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "apps/desktop/agent_handle.h"
#include "apps/desktop/app.h"
#include "core/base/context.h"
#include "core/base/event.h"

namespace zarn::desktop {

inline constexpr auto kTrayLimit = std::chrono::seconds(2);
inline constexpr auto kQuitPoll = std::chrono::seconds(1);
inline constexpr char kTestNoticeText[] = "本机通知已就绪";

base::Status background(App& app, const std::string& dir, const std::string& sid, const AgentFactory& agents);

// Waits for the stop and for the listener and the tray to be done, within
// limit from the moment the listener began to close.
void drainShell(const base::Context& run, const std::function<void()>& closeListener, const base::Event& trayDone,
                base::SteadyClock::duration limit);
// drainShell, then closeAgent; whether the tray had ended by then.
bool finishBackground(const base::Context& run, const std::function<void()>& closeListener,
                      const base::Event& trayDone, base::SteadyClock::duration limit,
                      const std::function<void()>& closeAgent);

}  // namespace zarn::desktop
