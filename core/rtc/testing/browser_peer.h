// Test-only: headless Chromium as the offering peer, driven through
// tests/e2e/rtc/browser_peer.mjs (one JSON object per line each way).
//
//   BrowserPeer browser({.trickle = true});
//   auto offer = browser.WaitFor("offer", deadline);
//   browser.Send({{"type", "answer"}, {"sdp", answer_sdp}});
//
// Events the test did not wait for yet stay queued, in order.
// Thread-compatible.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "core/rtc/testing/child_process.h"

namespace zarn::rtc::testing {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;

inline bool BrowserAvailable() { return ::access("/usr/bin/chromium", X_OK) == 0; }

struct BrowserOptions {
  bool trickle = false;
  json::array ice_servers;
  bool relay_only = false;
};

class BrowserPeer {
 public:
  explicit BrowserPeer(const BrowserOptions& options)
      : child_({"node", ZARN_RTC_BROWSER_SCRIPT,
                json::serialize(json::object{{"trickle", options.trickle},
                                             {"iceServers", options.ice_servers},
                                             {"relayOnly", options.relay_only}})},
               /*quiet_stderr=*/true) {}

  bool Send(const json::object& message) { return child_.WriteLine(json::serialize(message)); }

  // The next event of any type.
  std::optional<json::object> Next(Clock::time_point deadline) {
    if (!backlog_.empty()) {
      json::object out = std::move(backlog_.front());
      backlog_.pop_front();
      return out;
    }
    return Read(deadline);
  }

  // The first event of this type that matches; the others stay queued.
  std::optional<json::object> WaitFor(
      const std::string& type, Clock::time_point deadline,
      const std::function<bool(const json::object&)>& match = nullptr) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (Is(*it, type, match)) {
        json::object out = std::move(*it);
        backlog_.erase(it);
        return out;
      }
    }
    while (auto event = Read(deadline)) {
      if (Is(*event, type, match)) return event;
      backlog_.push_back(std::move(*event));
    }
    return std::nullopt;
  }

  // Drops queued events of a type (say, candidates nobody needs).
  void Forget(const std::string& type) {
    std::erase_if(backlog_, [&](const json::object& e) { return Str(e, "type") == type; });
  }

  static std::string Str(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  static int64_t Int(const json::object& o, const char* key) {
    auto* v = o.if_contains(key);
    return v && v->is_int64() ? v->as_int64() : 0;
  }

 private:
  static bool Is(const json::object& event, const std::string& type,
                 const std::function<bool(const json::object&)>& match) {
    return Str(event, "type") == type && (!match || match(event));
  }

  std::optional<json::object> Read(Clock::time_point deadline) {
    while (auto line = child_.ReadLine(deadline)) {
      boost::system::error_code ec;
      json::value v = json::parse(*line, ec);
      if (!ec && v.is_object()) return v.as_object();
    }
    return std::nullopt;
  }

  ChildProcess child_;
  std::deque<json::object> backlog_;
};

}  // namespace zarn::rtc::testing
