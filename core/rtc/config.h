// Settings and states of a WebRTC peer connection (see peer_connection.h).
//
//   rtc::Config config;
//   config.ice_servers.push_back({{"turn:turn.example:3478?transport=udp"}, "user", "secret", ""});
//
// Plain values. Thread-compatible.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::rtc {

// One ICE server as the offering side describes it (RTCIceServer).
struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;
  std::string credential_type;  // "" or "password"; other kinds ("oauth") are skipped
};

struct Config {
  std::vector<IceServer> ice_servers;
  // Tests that run only on 127.0.0.1: libnice never gathers loopback
  // addresses by itself. This restricts gathering to 127.0.0.1; the product
  // never sets it.
  bool loopback_for_testing = false;
  // Tests only: a shorter cap on the full answer's wait for gathering
  // (zero: kFullAnswerGatherWait).
  std::chrono::milliseconds gather_wait_for_testing{0};
};

// The peer connection's state (RTCPeerConnectionState).
enum class State { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

std::string_view StateName(State state);

}  // namespace zarn::rtc
