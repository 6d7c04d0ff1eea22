// The signalling link: the PC's standing WebSocket to the control
// service's "/v1/host", over which offers, login checks, revocations and
// keep-alives arrive and answers, candidates, checks and heartbeats go out.
// The agent fills one Host per link epoch and runs it until it cancels.
//
//   transport::Host host;
//   host.Server = profile.server;  host.Token = token;  host.ID = deviceId;
//   host.Name = pcName;  host.Register = pending;  host.RetryRegistration = automatic;
//   host.Dispatch = ...;  host.Snapshot = ...;  host.Online = ...;  host.Updates = updates;
//   base::Status st = host.Run(epochCtx);   // returns when ctx ends or the link must stop
//
// Thread contract: Run on one task at a time; the callbacks are called from
// the link's tasks (the frame loop, the heartbeat task, the answer tasks)
// and must not block for long. The other fields are read-only once Run has
// begun, except Register, which only Run's own connections clear.
//
// Errors of Run: errBadOrigin (the address), ErrAccessExpired (401/403 at
// the handshake, or a "ready" frame for another device or a second one),
// errConnect (any other dial failure) or errSignalLost (an established
// connection ended) when registration is pending without retry, and the
// context's error once it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/chan.h"
#include "core/base/context.h"
#include "core/base/json.h"
#include "core/overview/overview.h"
#include "core/transport/answer.h"
#include "core/transport/errors.h"

namespace zarn::transport {

inline constexpr std::chrono::milliseconds kHandshakeTimeout{12000};
inline constexpr size_t kReadLimit = 524288;
inline constexpr std::chrono::milliseconds kReadDeadline{25000};
inline constexpr std::chrono::milliseconds kWriteDeadline{5000};
inline constexpr std::chrono::milliseconds kVerifyWait{5000};
inline constexpr std::chrono::milliseconds kReconnectPause{4000};
inline constexpr std::chrono::milliseconds kHeartbeatInterval{8000};
inline constexpr std::string_view kHostPath = "/v1/host";

// Handler of one data-channel request: (request context, login, operation
// name, parameters) -> a result that encodes as JSON, or an error whose text
// is ready to show.
using Caller = std::function<base::Result<base::json::Value>(
    const base::Context& ctx, const std::string& login, const std::string& op,
    const base::json::Object& params)>;

class Link;

struct Host {
  std::string Server;   // control-service address as stored; reduced by Origin
  std::string Token;    // the account's bearer token
  std::string ID;       // the device id, 40 lower-case hex
  std::string Name;     // the PC's display name, in every heartbeat
  bool Register = false;  // registration pending; cleared by the first accepted "ready"
  bool RetryRegistration = false;  // keep reconnecting while Register is still set
  Caller Dispatch;                                  // never absent
  std::function<std::vector<overview::Event>()> Snapshot;  // never absent
  std::shared_ptr<base::Signal> Updates;            // a signal asks for a heartbeat now; may be null
  std::function<void(bool)> Online;                 // never absent
  std::function<void(int64_t)> Connections;         // may be absent
  std::function<void(const std::string&)> Revoke;        // may be absent
  std::function<void(const std::string&)> Disconnected;  // may be absent

  base::Status Run(const base::Context& ctx);

  // The time limits of the link; tests shrink them.
  struct Timing {
    std::chrono::milliseconds handshake = kHandshakeTimeout;
    std::chrono::milliseconds read = kReadDeadline;
    std::chrono::milliseconds write = kWriteDeadline;
    std::chrono::milliseconds verify = kVerifyWait;
    std::chrono::milliseconds reconnect = kReconnectPause;
    std::chrono::milliseconds heartbeat = kHeartbeatInterval;
  };
  struct RunOptions {
    Timing timing;
    // PEM text of the only TLS roots to trust instead of the system's.
    std::optional<std::string> root_pem;
    // Sees each connection's link once it is made, before its first read.
    std::function<void(const std::shared_ptr<Link>&)> on_link;
    // Stand-ins for the answering functions.
    Answerer answerer = defaultAnswerer();
  };
  base::Status RunForTesting(const base::Context& ctx, const RunOptions& opts);

 private:
  // One connection; *ended gets its link, whose tasks may still be winding down.
  base::Status join(const base::Context& ctx, const std::string& origin, const RunOptions& opts,
                    std::shared_ptr<Link>* ended);
};

}  // namespace zarn::transport
