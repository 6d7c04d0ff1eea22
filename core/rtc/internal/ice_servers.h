// Translation of the offering side's ICE servers into what webrtcbin takes:
// one "stun://host:port" (its stun-server holds only one, so the first usable
// one wins) and "turn(s)://user:pass@host:port[?transport=udp|tcp]" for each
// TURN URL (one add-turn-server call each), user and password URL-escaped.
// Entries webrtcbin cannot use are skipped: a credential type other than
// "password", TURN without user name or password, unknown schemes, malformed
// hosts, ports or queries.
//
// Pure functions. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rtc/config.h"

namespace zarn::rtc::internal {

struct IceUrls {
  std::string stun;               // empty: none
  std::vector<std::string> turn;  // in the order given
};

IceUrls TranslateIceServers(const std::vector<IceServer>& servers);

// Percent-escapes every byte outside RFC 3986's unreserved set.
std::string EscapeUserInfo(std::string_view text);

}  // namespace zarn::rtc::internal
