// The instance pipe's server side: one exchange per accepted connection.
//
//   serve(app, std::move(conn), agent, [&] { stop(); });   // on its own task
//
// Thread-safe: one serve per connection runs concurrently with others; the
// agent does its own locking.
#pragma once

#include <chrono>
#include <functional>

#include "apps/desktop/agent_handle.h"
#include "apps/desktop/app.h"
#include "apps/desktop/pipe_client.h"

namespace zarn::desktop {

inline constexpr auto kServeLimit = std::chrono::seconds(115);
inline constexpr auto kLocalLimit = std::chrono::seconds(100);
inline constexpr auto kVisibleLocalLimit = std::chrono::milliseconds(500);

// Answers one exchange; runs `stop` after the reply when the request asked
// the background to end.
void serve(App& app, Conn conn, AgentHandle& agent, const std::function<void()>& stop);

// Whether the window process that last sent "visibleThread" has the focus.
bool windowFocused(const App& app);
// Whether a desktop window process runs for this user and data directory.
bool windowRunning(const App& app);

}  // namespace zarn::desktop
