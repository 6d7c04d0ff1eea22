// The idle release of the engine's own Codex process: once every owned
// thread has finished its work for kIdleRelease, the process is stopped and
// the owned threads are forgotten, so other Codex clients may write them.
//
// Narrow in this build: Engine::scheduleIdleRelease (declared in engine.h,
// called under the engine's `mu` whenever a thread becomes owned or a turn
// completes) arms nothing, so the own process runs until the engine closes
// or replaces it.
//
//   base::MutexLock lock(mu_);
//   scheduleIdleRelease(*c);   // re-arms the release of c
//
// Thread contract: only under the engine's `mu`. No errors.
#pragma once

#include <chrono>

namespace zarn::session {

inline constexpr auto kIdleRelease = std::chrono::seconds(15);

}  // namespace zarn::session
