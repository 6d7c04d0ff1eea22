// coturn on 127.0.0.1 with one long-term user, for tests that need relay
// candidates. Only for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/rtc/testing/child_process.h"
#include "tests/support/test_support.h"

namespace zarn::rtc::testing {

// A port free for both UDP and TCP on 127.0.0.1 (0 if none was found).
inline int FreePort() {
  // Up to 20 tries, since the port the kernel picks for UDP may be taken for TCP. Only a number
  // that binds for both is returned.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // sin_port is still 0 here, so the kernel chooses a free UDP port, and getsockname writes that
    // number back into addr.
    if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // addr now holds the UDP port, so this bind tries the same number for TCP while the UDP
      // socket still holds it. On failure port stays 0 and the next attempt starts.
      if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) port = ntohs(addr.sin_port);
      ::close(tcp);
    }
    ::close(udp);
    if (port != 0) return port;
  }
  return 0;
}

inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The kernel completes the connect once a listener exists and refuses it otherwise, so this
  // tells whether coturn is up without sending any data.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The constructor only launches the process. A test asks Available() first, then checks port(),
// then calls WaitReady() before it relies on the server.
class TurnServer {
 public:
  static constexpr const char* kPath = "/usr/bin/turnserver";
  static bool Available() { return ::access(kPath, X_OK) == 0; }

  TurnServer(const std::string& user, const std::string& password)
      : port_(FreePort()),
        child_({kPath, "-n", "--no-cli", "--allow-loopback-peers", "--listening-ip=127.0.0.1",
                "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_), "--lt-cred-mech",
                "--user=" + user + ":" + password, "--realm=zarn", "--no-tls", "--no-dtls",
                "--log-file=" + dir_.Sub("turn.log"), "--no-stdout-log", "--pidfile=" + dir_.Sub("turn.pid"),
                "--userdb=" + dir_.Sub("turndb")},
               /*quiet_stderr=*/true) {
    child_.set_grace(std::chrono::milliseconds(0));  // it does not end with its stdin
  }

  int port() const { return port_; }

  // Probes every 20 ms until the port accepts TCP. A limit of zero or less returns false without a
  // probe.
  bool WaitReady(std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Listening(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  // Members are built in this order: the arguments of child_ use both dir_ and port_. Destruction
  // runs backwards, so the directory outlives the child object that was given paths in it.
  zarn::testing::TempDir dir_;
  int port_;
  ChildProcess child_;
};

}  // namespace zarn::rtc::testing
