/*
 * Translates pieces between their JSON text and the Piece struct, and joins incoming pieces into
 * whole messages. Decoding checks form only: member types and base64. The limits on id length,
 * empty chunks, held messages and held bytes belong to the Assembler, so a decoded piece can still
 * be refused there. Both encoders share one writer, which keeps their text identical. The
 * Assembler keeps total_ equal to the sum of the sizes in parts_, and its limit check depends on
 * that.
 */
#include "core/transport/piece.h"

#include <utility>

#include "core/base/encoding.h"
#include "core/base/json.h"

namespace zarn::transport {

namespace json = base::json;

namespace {

// A member of the given kind, or absent when missing or null; false when
// present with another kind.
bool ReadText(const json::Object& o, std::string_view key, std::string* out) {
  const json::Value* v = json::Find(&o, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}

bool ReadBool(const json::Object& o, std::string_view key, bool* out) {
  const json::Value* v = json::Find(&o, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  *out = v->as_bool();
  return true;
}

// Builds the map aside, so a bad value leaves the output untouched. Values must be integers that
// fit int64: 3 passes, while 1.5, "3" and 9223372036854775808 fail the whole piece. An empty
// object gives a timing that is present but empty, unlike a missing one.
bool ReadTiming(const json::Object& o, std::optional<Timing>* out) {
  const json::Value* v = json::Find(&o, "timing");
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  Timing t;
  for (const auto& m : v->as_object()) {
    if (m.value().is_int64()) {
      t[std::string(m.key())] = m.value().as_int64();
    } else if (m.value().is_uint64() && m.value().as_uint64() <= INT64_MAX) {
      t[std::string(m.key())] = static_cast<int64_t>(m.value().as_uint64());
    } else {
      return false;
    }
  }
  *out = std::move(t);
  return true;
}

}  // namespace

base::Result<Piece> DecodePiece(std::string_view text) {
  auto parsed = json::ParseObject(text);
  if (!parsed.ok()) return base::Error(kErrBadPiece);
  const json::Object& o = *parsed;
  Piece p;
  std::string chunk;
  if (!ReadText(o, "id", &p.id) || !ReadText(o, "chunk", &chunk) || !ReadBool(o, "last", &p.last) ||
      !ReadBool(o, "cancel", &p.cancel) || !ReadBool(o, "cancelRead", &p.cancel_read) ||
      !ReadTiming(o, &p.timing)) {
    return base::Error(kErrBadPiece);
  }
  // A missing, null or empty chunk all end up as an empty string here, which is what lets a bare
  // cancel piece decode.
  if (!chunk.empty()) {
    auto bytes = base::Base64Decode(chunk);
    if (!bytes.ok()) return base::Error(kErrBadPiece);
    p.chunk = std::move(*bytes);
  }
  return p;
}

namespace {

// Base64 needs no escaping in a JSON string, so only the id and the timing
// go through the writer.
std::string WritePiece(std::string_view id, std::string_view chunk, bool last, bool cancel,
                       bool cancel_read, const Timing* timing) {
  std::string out = R"({"id":)";
  // The writer supplies the quotes around the id; the quotes around the chunk are written by hand,
  // the closing one as the first character of the "last" text.
  out += json::Write(json::Value(boost::json::string_view(id.data(), id.size())));
  out += R"(,"chunk":")";
  out += base::Base64Encode(chunk);
  out += last ? R"(","last":true)" : R"(","last":false)";
  if (cancel) out += R"(,"cancel":true)";
  if (cancel_read) out += R"(,"cancelRead":true)";
  if (timing != nullptr) {
    json::Object t;
    for (const auto& [k, ms] : *timing) t[k] = ms;
    out += R"(,"timing":)";
    out += json::Write(t);
  }
  out += '}';
  return out;
}

}  // namespace

std::string EncodePiece(const Piece& piece) {
  return WritePiece(piece.id, piece.chunk, piece.last, piece.cancel, piece.cancel_read,
                    piece.timing ? &*piece.timing : nullptr);
}

std::string EncodeReplyPiece(std::string_view id, std::string_view chunk, bool last,
                             const Timing* timing) {
  return WritePiece(id, chunk, last, false, false, timing);
}

// A refusal changes neither parts_ nor total_, so messages already held can go on. cancel_read
// plays no part here: a piece with that flag and no chunk is refused like any other empty one.
base::Result<std::optional<std::string>> Assembler::Accept(Piece piece) {
  if (piece.id.size() != kRequestIdBytes) return base::Error(kErrPieceRefused);
  auto it = parts_.find(piece.id);
  if (piece.cancel) {
    if (!piece.chunk.empty() || piece.last) return base::Error(kErrPieceRefused);
    // An unknown id is no error, since its message may already be complete.
    if (it != parts_.end()) {
      total_ -= it->second.size();
      parts_.erase(it);
    }
    return std::optional<std::string>();
  }
  // Subtracting from the limit cannot wrap because total_ never exceeds it, whereas adding the
  // sizes could overflow. With one byte less than the limit held, a chunk of 1 byte passes and one
  // of 2 is refused, even if it is the last.
  if (piece.chunk.empty() || piece.chunk.size() > kMaxPartialBytes - total_) {
    return base::Error(kErrPieceRefused);
  }
  if (it == parts_.end()) {
    // A message of one piece is never stored, so it passes even when 16 partial ones are held.
    if (piece.last) return std::optional<std::string>(std::move(piece.chunk));
    if (parts_.size() >= kMaxPartialMessages) return base::Error(kErrPieceRefused);
    // Must be counted before the chunk is moved into the map.
    total_ += piece.chunk.size();
    parts_.emplace(std::move(piece.id), std::move(piece.chunk));
    return std::optional<std::string>();
  }
  if (piece.last) {
    std::string message = std::move(it->second);
    // Only the held part was counted, so it is taken off before the last chunk is appended. With
    // "one," and "two," held, 8 bytes come off, and adding "three" returns 13.
    total_ -= message.size();
    parts_.erase(it);
    message += piece.chunk;
    return std::optional<std::string>(std::move(message));
  }
  it->second += piece.chunk;
  total_ += piece.chunk.size();
  return std::optional<std::string>();
}

}  // namespace zarn::transport
