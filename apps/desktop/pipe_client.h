// The instance pipe's client side: finding or starting the background,
// one exchange per connection, and the page's road to the agent.
//
//   ZARN_ASSIGN_OR_RETURN(auto conn, connectAgent(app));
//   ZARN_ASSIGN_OR_RETURN(reply r, exchange(*conn, "ping", nullptr, 30s));
//   reply r = forward(app, "status", params);   // never fails: errors become r.error
//
// Thread-safe: the slow path of connectAgent runs under app.start, so two
// tasks that find no background start one, not two.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "apps/desktop/app.h"
#include "apps/desktop/pipe_protocol.h"
#include "core/sys/local_ipc.h"

namespace zarn::desktop {

using Conn = std::unique_ptr<sys::LocalConn>;

inline constexpr auto kDialLimit = std::chrono::milliseconds(250);
inline constexpr auto kStartWait = std::chrono::seconds(12);
inline constexpr auto kRedialFirst = std::chrono::milliseconds(8);
inline constexpr auto kRedialMax = std::chrono::milliseconds(120);
inline constexpr auto kExchangeLimit = std::chrono::seconds(110);
inline constexpr auto kVisibleDial = std::chrono::milliseconds(200);
inline constexpr auto kVisibleExchange = std::chrono::milliseconds(600);

// A connection to the background, starting `<exe> --background` when none
// answers (detached: never our zombie) and redialling for up to 12 s.
base::Result<Conn> connectAgent(App& app);
// connectAgent, then the start of the background watch after a first success.
base::Result<Conn> connect(App& app);

// One exchange; the reply decoded into a raw value. The connection is closed
// on every way out.
base::Result<json::Value> exchangeRaw(Conn conn, std::string_view op, const json::Object* params,
                                      std::chrono::milliseconds limit);
base::Result<reply> exchange(Conn conn, std::string_view op, const json::Object* params,
                             std::chrono::milliseconds limit);

// The transport error comes back as the error; the reply otherwise.
base::Result<reply> rpc(App& app, std::string_view op, const json::Object& params);
// rpc, with a transport error turned into errConnectionLost, and a "status"
// from an older background marked "legacyBackground".
reply forward(App& app, std::string_view op, const json::Object& params);

// The background's process id as this client sees it; 0 when unknown.
uint32_t serverPID(const sys::LocalConn& conn);

}  // namespace zarn::desktop
