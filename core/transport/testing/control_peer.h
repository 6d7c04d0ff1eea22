// A scripted stand-in for the control service's "/v1/host" endpoint, in
// process, for the link's unit tests: a Beast WebSocket server on
// 127.0.0.1 (plain or TLS) that records each upgrade request, can refuse it
// with an HTTP status, and hands each accepted connection to the test,
// which sends frames and reads what the host wrote. Only for tests.
//
//   ControlPeer peer;
//   auto s = peer.Accept();                       // the host connected
//   s->Send({{"Type", "ready"}, {"ID", kDevice}});
//   auto hb = s->NextOf("heartbeat");             // skips other frames
//
// Thread-safe.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/chan.h"
#include "core/base/event.h"
#include "core/net/testing/certs.h"

namespace zarn::transport::testing {

using namespace std::chrono_literals;

struct Upgrade {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

class PeerSession {
 public:
  struct State {
    Upgrade upgrade;
    base::Channel<std::string> inbox{1 << 16};
    base::Event closed;
  };
  struct Ops {
    virtual ~Ops() = default;
    virtual void Send(std::string text) = 0;
    virtual void Drop() = 0;
  };
  PeerSession(std::shared_ptr<State> state, std::weak_ptr<Ops> ops)
      : state_(std::move(state)), ops_(std::move(ops)) {}

  const Upgrade& upgrade() const { return state_->upgrade; }
  std::string header(const std::string& lower_name) const;
  void Send(std::string text);
  void Send(const boost::json::object& frame);
  // The next message the host sent; nothing at the timeout or the end.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s);
  // The next frame whose "Type" is type, skipping the others.
  std::optional<boost::json::object> NextOf(std::string_view type,
                                            std::chrono::milliseconds timeout = 5s);
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) const;
  bool closed() const { return state_->closed.IsSet(); }
  // Closes the TCP connection without a close frame.
  void Drop();

 private:
  std::shared_ptr<State> state_;
  std::weak_ptr<Ops> ops_;
};

class ControlPeer {
 public:
  explicit ControlPeer(std::optional<net::testing::KeyPair> tls = std::nullopt);
  ~ControlPeer();
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:N", or "https://localhost:N" with TLS.
  std::string origin() const;
  // Answer later upgrade requests with this status; 0 accepts them.
  void SetStatus(int status);
  // Upgrade requests read so far (accepted or refused).
  int upgrades() const;
  // The next accepted connection; null at the timeout.
  std::shared_ptr<PeerSession> Accept(std::chrono::milliseconds timeout = 5s);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::transport::testing
