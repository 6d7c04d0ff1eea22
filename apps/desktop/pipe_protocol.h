// The instance pipe's records and wire: one JSON request and one JSON reply
// per connection, each a JSON value followed by a line feed, no other framing.
//
//   std::string line = encodeRequest(requestVersion(op, params), op, params);
//   ZARN_ASSIGN_OR_RETURN(json::Value v, readValue(conn, kReplyLimit));
//   ZARN_ASSIGN_OR_RETURN(reply r, decodeReply(v));
//
// Pure functions except readValue and readValueText (read from the connection it is given).
// Decode failures carry errReplyUndecodable or json's syntax error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/sys/local_ipc.h"

namespace zarn::desktop {

namespace json = base::json;

// The protocol level this server speaks, sent in every reply.
inline constexpr int64_t kSessionIPC = 3;
inline constexpr size_t kRequestLimit = 82u << 20;   // 85,983,232 bytes
inline constexpr size_t kReplyLimit = 100u << 20;    // 104,857,600 bytes

struct request {
  int64_t Version = 0;
  std::string Op;
  json::Object Params;  // null arrives as an empty object
};

struct reply {
  std::optional<json::Value> data;  // absent: no value (null counts as none)
  std::string error;
  int64_t sessionIPC = 0;
};

// 2 for "send" with a non-null "nativeQueue" or "nativeQueueStart", else 1.
int64_t requestVersion(std::string_view op, const json::Object& params);
std::string encodeRequest(int64_t version, std::string_view op, const json::Object* params);
// Members "data", "error", "sessionIPC", each left out when empty; compact
// JSON and a line feed.
std::string encodeReply(const reply& r);

// The request keys match without regard to letter case; a key of the wrong
// type (Version not an integer, Op not a text, Params neither an object nor
// null) or a value that is not an object makes it undecodable, as does
// anything but an object or null at the top.
std::optional<request> decodeRequest(const json::Value& v);
base::Result<reply> decodeReply(const json::Value& v);

// Reads exactly one JSON value from the connection, no more than limit
// bytes of it; what follows the value is left unread. readValueText only
// finds where the value ends and gives its text unchecked.
base::Result<json::Value> readValue(sys::LocalConn& conn, size_t limit);
base::Result<std::string> readValueText(sys::LocalConn& conn, size_t limit);

}  // namespace zarn::desktop
