// The data-channel piece: one text message carrying the next part of a
// request or reply, base64-encoded, and the per-channel assembler that joins
// a client's pieces back into whole requests.
//
//   auto p = transport::DecodePiece(text);        // kErrBadPiece when malformed
//   auto done = assembler.Accept(*p);              // kErrPieceRefused on a broken limit
//   if (done.ok() && *done) Run(**done);           // a complete message
//   channel.SendText(transport::EncodePiece(reply_piece));
//
// Wire form, keys in this order: {"id", "chunk" (standard base64 with
// padding), "last", "cancel" and "cancelRead" only when true, "timing" only
// when present}.
//
// DecodePiece and EncodePiece are pure and thread-safe. An Assembler is used
// only by its channel's message handler.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/transport/stage.h"

namespace zarn::transport {

inline constexpr size_t kRequestIdBytes = 32;
// Payload bytes (before base64) of one piece, both directions.
inline constexpr size_t kPiecePayloadBytes = 12'000;
inline constexpr size_t kMaxPartialMessages = 16;
inline constexpr size_t kMaxPartialBytes = 80 * 1024 * 1024;

inline constexpr base::Sentinel kErrBadPiece{"数据通道消息格式错误"};
inline constexpr base::Sentinel kErrPieceRefused{"数据通道消息超出限制"};

struct Piece {
  std::string id;
  std::string chunk;  // decoded bytes
  bool last = false;
  bool cancel = false;
  bool cancel_read = false;
  std::optional<Timing> timing;
};

// Strict: an object whose known members have their types (null reads as
// absent) and whose chunk is canonical base64. Other members are ignored.
base::Result<Piece> DecodePiece(std::string_view text);
std::string EncodePiece(const Piece& piece);
// The same text for a reply piece whose payload is a part of a larger
// reply, written straight out: the payload is neither copied into a Piece
// nor its base64 put in a JSON tree.
std::string EncodeReplyPiece(std::string_view id, std::string_view chunk, bool last,
                             const Timing* timing);

// Joins pieces by id; relies on in-order delivery.
class Assembler {
 public:
  // The complete message when piece finishes one, nothing while it is
  // partial or dropped by a cancel; kErrPieceRefused when a rule is broken.
  base::Result<std::optional<std::string>> Accept(Piece piece);

  size_t partials() const { return parts_.size(); }
  size_t total() const { return total_; }

 private:
  std::map<std::string, std::string> parts_;
  size_t total_ = 0;
};

}  // namespace zarn::transport
