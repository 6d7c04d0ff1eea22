// The signalling protocol's frames: the record every inbound message is
// decoded into (member names matched without regard to case, types checked
// strictly), and the outbound frames with exactly their wire keys.
//
//   ZARN_ASSIGN_OR_RETURN(transport::frame f, transport::decodeFrame(message));
//   if (f.Type == "checked") ...
//   link.send(transport::checkFrame(id, login));
//
// Pure functions; thread-safe. decodeFrame fails with errBadFrame.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/overview/overview.h"

namespace zarn::transport {

inline constexpr base::Sentinel errBadFrame{"信令消息格式无效"};

// One ICE server of an offer, in the WebRTC configuration form.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  // "password" (the default when empty): credential; "oauth": macKey and accessToken.
  std::string credential;
  std::string macKey;
  std::string accessToken;
  std::string credentialType;

  bool operator==(const IceServer&) const = default;
};

struct Frame {
  std::string Type;
  std::string ID;
  std::string Login;
  std::string SDP;
  bool Valid = false;
  bool Delta = false;
  std::vector<IceServer> ICE;
  bool Trickle = false;
  bool Done = false;
  int64_t From = 0;
  std::vector<std::string> Candidates;

  bool operator==(const Frame&) const = default;
};

// A JSON object whose members fill the fields of the same name (any case).
// Absent and null members leave a field empty; a member of the wrong type,
// an integer out of range or a non-object message is refused. Unknown
// members are ignored.
base::Result<Frame> decodeFrame(std::string_view text);

// Outbound frames.
boost::json::object checkFrame(std::string_view id, std::string_view login);

struct AnswerTiming {
  int64_t verifyMs = 0;
  int64_t setupMs = 0;
  int64_t gatherMs = 0;
  std::optional<int64_t> firstCandidateMs;
  std::optional<int64_t> firstRelayMs;
};
// sdpJson: the JSON text of {"type":"answer","sdp":...}.
boost::json::object answerFrame(std::string_view id, std::string_view sdpJson, const AnswerTiming& t);
boost::json::object deniedFrame(std::string_view id);
boost::json::object iceCandidateFrame(std::string_view id, std::string_view login, int64_t from,
                                      std::string_view candidate, int64_t elapsedMs);
boost::json::object heartbeatFrame(std::string_view name, const overview::Beat& beat);

}  // namespace zarn::transport
