// Local IPC: a byte-stream endpoint per user, named by a text (for the
// instance pipe the single-instance id). On Linux a Unix stream socket
// "<runtime>/<name>.sock" in the 0700 runtime folder; on Windows the named
// pipe "\\.\pipe\<name>" with an owner-only DACL, local clients only.
//
//   ZARN_ASSIGN_OR_RETURN(auto listener, sys::LocalListener::Listen(id));
//   ZARN_ASSIGN_OR_RETURN(auto conn, listener->Accept());     // another task
//   ZARN_ASSIGN_OR_RETURN(auto c, sys::LocalConn::Dial(id, 250ms));
//   c->SetDeadline(base::SteadyClock::now() + 5s);
//   ZARN_RETURN_IF_ERROR(c->Write("{...}\n"));
//
// Both ends check that the peer runs as the same user: Dial refuses a
// server of another user before anything is sent (kErrIpcPeerRefused) and
// Accept drops a client of another user without a word. A stale socket
// left by a crashed server is replaced safely: the server holds a lock file
// "<name>.lock" for its lifetime, and only the holder of that lock removes
// and binds the socket.
//
// Thread contract: a LocalListener may be closed from any thread while
// another waits in Accept; a LocalConn is used by one thread at a time,
// except Close, which may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/event.h"

namespace zarn::sys {

// No endpoint of that name is served (Windows: the pipe does not exist).
inline constexpr base::Sentinel kErrIpcAbsent{"本机后台未运行"};
// Another server already serves the name.
inline constexpr base::Sentinel kErrIpcInUse{"本机后台已在运行"};
inline constexpr base::Sentinel kErrIpcPeerRefused{"本机连接的另一端不属于当前用户"};
inline constexpr base::Sentinel kErrIpcTimeout{"本机连接超时"};
inline constexpr base::Sentinel kErrIpcClosed{"本机连接已关闭"};

class LocalConn {
 public:
  // Connects within limit; kErrIpcAbsent when nothing serves the name,
  // kErrIpcTimeout when the server stays busy, kErrIpcPeerRefused when it
  // runs as another user.
  static base::Result<std::unique_ptr<LocalConn>> Dial(std::string_view name, base::SteadyClock::duration limit);

  virtual ~LocalConn() = default;
  // Reads and writes after this moment fail with kErrIpcTimeout.
  virtual void SetDeadline(base::TimePoint deadline) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // Up to n bytes; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // The process at the other end (the server for a dialled connection, the
  // client for an accepted one); 0 when the system cannot tell.
  virtual uint32_t PeerPid() const = 0;
  // Ends the connection; a blocked Read or Write returns. Idempotent.
  virtual void Close() = 0;
};

class LocalListener {
 public:
  // kErrIpcInUse when another live server holds the name.
  static base::Result<std::unique_ptr<LocalListener>> Listen(std::string_view name);

  virtual ~LocalListener() = default;
  // The next client of this user; kErrIpcClosed once Close has run.
  virtual base::Result<std::unique_ptr<LocalConn>> Accept() = 0;
  // Stops serving the name: later dials find nothing. Idempotent.
  virtual void Close() = 0;
};

#if !defined(_WIN32)
// The socket path for a name (for tests and diagnostics).
base::Result<std::string> LocalSocketPath(std::string_view name);
#endif

}  // namespace zarn::sys
